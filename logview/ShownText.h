#pragma once

#include <QByteArrayView>
#include <QString>

#include <vector>

// How the view shows the bytes of the log: a run of bytes that is valid UTF-8
// (two to four bytes, no overlong form, no surrogate, nothing past U+10FFFF)
// is the character it encodes; every other byte is its Latin-1 character.
// Layout, find and copy all show text through ShownText, so that what is
// found and copied is what is seen.
//
// Every byte that is not a UTF-8 continuation byte (0x80 to 0xBF) starts a
// character, so decoding may start 3 bytes before a place and agrees with a
// decoding of the whole text from that place on.

// The shown text of bytes. With starts, also where each UTF-16 unit of the
// result begins in bytes, and one more entry: bytes.size().
QString ShownText(QByteArrayView bytes, std::vector<qsizetype> *starts = nullptr);

// The length of the valid UTF-8 sequence of two or more bytes that bytes
// start with; 0 when there is none.
int Utf8SequenceLength(QByteArrayView bytes);

// How many more bytes the UTF-8 sequence that bytes end in needs: 0 when
// their end is not inside a sequence that could still be completed.
int Utf8Missing(QByteArrayView bytes);
