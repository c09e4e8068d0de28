// Reads arbitrary bytes as a settings hive file. No input may crash or hang
// the reader; formatting what was read and reading that again keeps every
// value; and every value read is written as lines that read back as itself.
#include "RegFile.h"

#include <cstddef>
#include <cstdint>

namespace {

using RegFile::Hive;

bool SameValues(const Hive &a, const Hive &b)
{
    if (a.sections.size() != b.sections.size())
        return false;
    for (qsizetype s = 0; s < a.sections.size(); ++s) {
        const auto &x = a.sections[s];
        const auto &y = b.sections[s];
        if (x.path != y.path || x.entries.size() != y.entries.size())
            return false;
        for (qsizetype e = 0; e < x.entries.size(); ++e) {
            const auto &p = x.entries[e];
            const auto &q = y.entries[e];
            if (p.name != q.name ||
                (p.name && (p.value.type != q.value.type || p.value.data != q.value.data)))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const Hive hive = RegFile::Parse(text);

    const QByteArray formatted = RegFile::Format(hive);
    const Hive reread = RegFile::Parse(formatted);
    if (!SameValues(hive, reread) || RegFile::Format(reread) != formatted)
        __builtin_trap();

    for (const auto &section : hive.sections) {
        for (const auto &entry : section.entries) {
            if (!entry.name)
                continue;
            Hive single;
            single.sections.append({section.path, {}, {}});
            single.sections.last().entries.append(RegFile::Entry{*entry.name, entry.value, {}});
            const Hive back = RegFile::Parse(RegFile::Format(single));
            if (back.sections.size() != 1 || back.sections.first().entries.size() != 1)
                __builtin_trap();
            const auto &value = back.sections.first().entries.first();
            if (value.name != entry.name || value.value.type != entry.value.type ||
                value.value.data != entry.value.data)
                __builtin_trap();
        }
    }
    return 0;
}
