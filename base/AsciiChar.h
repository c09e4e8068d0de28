#pragma once

// Character classes of plain ASCII, for texts whose syntax is ASCII whatever
// the locale (numbers in port boxes and log files, RTF control words, hive
// files). Callers pass a char or a QChar's unicode(); a byte above 0x7F or any
// other code unit belongs to no class.
namespace Ascii {

constexpr bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

constexpr bool IsLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int HexValue(char16_t c)
{
    if (IsDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The blanks a number text may hold anywhere, even between its digits: space,
// tab and line feed.
constexpr bool IsNumberBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

} // namespace Ascii
