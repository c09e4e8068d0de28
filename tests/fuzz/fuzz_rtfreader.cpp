// Feeds arbitrary bytes to the RTF reader: no input may crash it, hang it or
// render differently when it arrives in two pieces instead of one.
#include "RtfReader.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Fonts and layout need a GUI application; it lives as long as the process.
    static QGuiApplication app(*argc, *argv);
    // Load the font database now, so its caches are not taken for a leak of
    // the first input.
    QTextDocument warmUp;
    RenderRtf(QByteArrayView("{\\rtf1{\\fonttbl{\\f0 Verdana;}}\\f0 x}"), &warmUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(data, static_cast<qsizetype>(size));

    QTextDocument whole;
    whole.setUndoRedoEnabled(false);
    RenderRtf(input, &whole);
    if (whole.characterCount() - 1 > input.size())
        __builtin_trap(); // more characters than bytes: text made up

    // The first byte chooses where the input is cut.
    const qsizetype cut = size > 0 ? data[0] % (input.size() + 1) : 0;
    QTextDocument pieces;
    pieces.setUndoRedoEnabled(false);
    RtfReader reader(&pieces);
    reader.Feed(input.first(cut));
    reader.Feed(input.sliced(cut));
    reader.Finish();
    if (pieces.toRawText() != whole.toRawText())
        __builtin_trap();
    return 0;
}
