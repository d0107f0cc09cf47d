/*
 * Converts text to and from single-byte Windows-1252 through one table for 0x80 to 0x9F; other
 * bytes equal their character codes.
 */
#include "core/Cp1252.h"

#include <QList>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80-0x9F.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// U+20AC becomes 0x80 and U+0081 stays 0x81, but U+0080 is not in the table and becomes '?'.
char ByteOf(char32_t code)
{
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return char(code);
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] == code)
            return char(0x80 + i);
    }
    return '?';
}

} // namespace

QByteArray ToCp1252(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    // Whole code points are converted, so a surrogate pair gives one '?' rather than two.
    for (const char32_t code : text.toUcs4())
        out += ByteOf(code);
    return out;
}

QString FromCp1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* to = out.data();
    for (const char c : bytes) {
        // A plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // miss the table range.
        const auto byte = static_cast<unsigned char>(c);
        *to++ = QChar(byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : char16_t(byte));
    }
    return out;
}
