#pragma once

#include "FileStamp.h"
#include "LogIndex.h"
#include "RtfView.h"
#include "StepTask.h"

#include <QFile>
#include <QObject>

#include <memory>

// The log file a view shows and the index of its units. A large file is
// indexed in slices between events; until then a preview shows its newest
// entries: the file's last few MiB, indexed at once with the reader in the
// state the file's start leaves it in. Once the whole file is indexed, the
// index takes the preview's place (Switched). An appended line is indexed on
// top of what is shown where the file grew as expected. Positions count
// characters of the plain text of what is shown.
class ShownLog : public QObject {
    Q_OBJECT
public:
    explicit ShownLog(QObject *parent = nullptr);

    // Opens path and indexes its start; throws KvError and keeps what it
    // showed when the file cannot be read.
    void Load(const QString &path);
    // Indexes just the appended line; false when this log does not hold the
    // file as it was before the append, so that it must be loaded afresh.
    bool Extend(const RtfAppend &append);
    // Shows no file until the next load.
    void Clear();

    const QString &Path() const { return m_path; }
    bool Indexing() const { return m_indexing.Running(); }
    // Indexes the next slice at once (a search that must see the whole file
    // drives the indexing); false once the whole file is indexed.
    bool IndexMore();
    // How much of the file is indexed, 0 to 100.
    int IndexedPercent() const;
    // Whether the newest entries are shown before the whole file is indexed.
    bool Previewing() const { return m_preview != nullptr; }

    qint64 Length() const { return Shown().CharCount(); }
    qint64 UnitCount() const { return Shown().UnitCount(); }
    std::vector<LogUnit> Units(qint64 first, qint64 last) const;
    qint64 UnitOf(qint64 position) const;
    // The plain text's bytes from position from to to, a line feed for each
    // break; ShownText makes them the text seen.
    QByteArray PlainBytes(qint64 from, qint64 to) const;
    // The same as the view shows it.
    QString Text(qint64 from, qint64 to) const;
    // The data bytes from position from to to, as they were relayed.
    QByteArray Bytes(qint64 from, qint64 to) const;
    // For a search: the index of what is shown and the file it reads.
    const LogIndex &Index() const { return Shown(); }
    QFile &File() const { return *m_file; }

signals:
    // A slice was indexed: units from fromUnit on may have changed, and the
    // text was lengthBefore characters long before.
    void Extended(qint64 fromUnit, qint64 lengthBefore);
    // The whole file is indexed and shown instead of the preview, which was
    // lengthBefore characters long: the preview's units and positions are
    // now unitShift and charShift further on. Not exact: the preview was
    // rendered differently (a file not in the writer's layout), and its
    // positions are near their place at best.
    void Switched(qint64 unitShift, qint64 charShift, qint64 lengthBefore, bool exact);

private:
    const LogIndex &Shown() const { return m_preview ? *m_preview : *m_index; }
    // Indexes up to budget more bytes; true once the whole file is indexed.
    bool IndexSlice(qint64 budget);
    // Indexes the newest entries of a file whose start is indexed so far.
    void StartPreview();
    // Shows the whole file's index instead of the preview.
    void EndPreview();
    // Notes where the index stands when it reaches the preview's start.
    void NoteJunction();
    // Whether the open file grew by just the appended line where this log
    // expects it.
    bool Holds(const RtfAppend &append) const;

    QString m_path;
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<LogIndex> m_index;
    qint64 m_fileSize = 0;     // what the file holds as far as this log knows
    FileStamp m_fileStamp;     // which file m_file is
    bool m_extendable = false; // appends can be indexed on top of the index
    StepTask m_indexing;
    std::unique_ptr<LogIndex> m_preview;
    qint64 m_previewFrom = 0; // where the preview starts in the file
    // Where the index passed the preview's start: its unit and characters;
    // junctionClean: at a unit's start, between tokens.
    qint64 m_junctionUnit = -1;
    qint64 m_junctionChars = 0;
    bool m_junctionClean = false;
};
