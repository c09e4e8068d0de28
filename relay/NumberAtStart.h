#pragma once

#include <QString>
#include <QtGlobal>

// The value of the number that a text begins with, as the port boxes are read
// ("25 - SMTP" gives 25). Blanks (space, tab, line feed) are skipped wherever
// they stand; an optional sign, digits, one decimal point and an exponent (E or
// D) are read, or "&H" and hexadecimal digits. Reading stops at the first
// character that cannot continue the number; a text without one gives 0.
double NumberAtStart(const QString &text);

// value rounded to the nearest whole number, halves to the even neighbour.
// Throws KvError 6 when the result lies outside the 32-bit range.
qint32 RoundToInt32(double value);
