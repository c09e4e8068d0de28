// Feeds arbitrary bytes to the RTF reader: no input may crash it, hang it, make
// up characters, or render differently when it arrives in two pieces, or when
// a copy of the reader taken between two tokens carries on in its place.
#include "RtfReader.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// Everything the reader said, as one string, so two readings can be compared:
// runs of the same looks are joined, since a cut may fall inside one.
class Transcript : public RtfSink {
public:
    void Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) override
    {
        const QByteArray key = '[' + QByteArray::number(looks.rgb) + looks.font +
                               QByteArray::number(looks.halfPoints) + (looks.bold ? "b" : "") +
                               (looks.italic ? "i" : "") + QByteArray::number(para.firstIndent) +
                               ',' + QByteArray::number(para.leftIndent) + ']';
        if (key != m_key)
            Flush();
        m_key = key;
        m_run += chars.toByteArray();
        characters += chars.size();
    }
    void Break(RtfBreak kind, const RtfLooks &, const RtfPara &) override
    {
        Flush();
        m_out += "|" + QByteArray::number(static_cast<int>(kind));
        ++characters;
    }
    void Unshown(QByteArrayView bytes) override
    {
        Flush();
        m_out += "|U" + bytes.toByteArray();
    }
    bool Pause() const override { return pauseAt >= 0 && characters >= pauseAt; }
    QByteArray Out()
    {
        Flush();
        return m_out;
    }

    qsizetype characters = 0;
    qsizetype pauseAt = -1;

private:
    void Flush()
    {
        if (!m_run.isEmpty())
            m_out += m_run + m_key;
        m_run.clear();
        m_key.clear();
    }

    QByteArray m_out;
    QByteArray m_run;
    QByteArray m_key;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(data, static_cast<qsizetype>(size));

    Transcript whole;
    RtfReader reader;
    reader.Feed(input, whole);
    reader.Finish(whole);
    if (whole.characters > input.size())
        __builtin_trap(); // more characters than bytes: text made up

    // The first byte chooses where the input is cut.
    const qsizetype cut = size > 0 ? data[0] % (input.size() + 1) : 0;
    Transcript pieces;
    RtfReader split;
    split.Feed(input.first(cut), pieces);
    split.Feed(input.sliced(cut), pieces);
    split.Finish(pieces);
    if (pieces.Out() != whole.Out())
        __builtin_trap();

    // The second byte chooses after how many characters a copy takes over.
    Transcript paused;
    paused.pauseAt = size > 1 ? data[1] : 0;
    RtfReader first;
    const qsizetype used = first.Feed(input, paused);
    if (used < input.size() && !first.BetweenTokens())
        __builtin_trap(); // a pause only between two tokens
    RtfReader copy = first;
    paused.pauseAt = -1;
    copy.Feed(input.sliced(used), paused);
    copy.Finish(paused);
    if (paused.Out() != whole.Out())
        __builtin_trap();
    return 0;
}
