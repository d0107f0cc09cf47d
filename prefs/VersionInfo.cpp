/*
 * Finds one named section in an ELF executable and looks up version strings in it. ElfReader walks
 * the file from the ELF header to the section table and the name table, and returns the bytes of
 * the first section with the wanted name. ParseEntries() turns those bytes into a map of
 * lower-case paths to values, BlockName() picks the language block from that map, and
 * NamedStringIn() joins the block and the name into the path to look up. Failures along the way
 * end as an empty result, with no exception or message.
 */
#include "prefs/VersionInfo.h"

#include <cstdint>
#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QStringList>

namespace {

constexpr char kSectionName[] = ".orlumen_version";
constexpr QByteArrayView kMagic = "OrlumenVersionInfo 1";

// Limits well above anything a real build produces; a file that claims more is
// not ours to believe.
constexpr qint64 kMaxSectionHeaders = 1 << 16;
constexpr qint64 kMaxNameTable = 1 << 20;
constexpr qint64 kMaxVersionSection = 1 << 16;

// Holds a reference to a file that must be open and outlive the reader. section() sets m_is64 and
// m_bigEndian from the first 16 bytes; the helpers that decode headers depend on both.
class ElfReader
{
public:
    explicit ElfReader(QFile& file) : m_file(file), m_size(file.size()) {}

    QByteArray section(QByteArrayView wanted)
    {
        const QByteArray ident = read(0, 16);
        // The literal is split because a hex escape takes in all hex digits that follow, and the E
        // of ELF is one.
        if (ident.size() != 16 || !ident.startsWith("\x7f"
                                                    "ELF"))
            return {};
        m_is64 = ident[4] == 2;
        if (ident[4] != 1 && ident[4] != 2)
            return {};
        if (ident[5] != 1 && ident[5] != 2)
            return {};
        m_bigEndian = ident[5] == 2;

        const QByteArray header = read(0, m_is64 ? 64 : 52);
        if (header.size() != (m_is64 ? 64 : 52))
            return {};
        const quint64 shoff = m_is64 ? field(header, 0x28, 8) : field(header, 0x20, 4);
        const quint64 shentsize = field(header, m_is64 ? 0x3a : 0x2e, 2);
        quint64 shnum = field(header, m_is64 ? 0x3c : 0x30, 2);
        quint64 shstrndx = field(header, m_is64 ? 0x3e : 0x32, 2);
        // Entries may be longer than the standard header but not shorter: the stride is shentsize,
        // while 64 or 40 bytes of each entry are decoded.
        const quint64 minEntry = m_is64 ? 64 : 40;
        if (shoff == 0 || shentsize < minEntry)
            return {};

        // Extended numbering: the real counts live in the first section header.
        if (shnum == 0 || shstrndx == 0xffff) {
            const auto first = sectionHeader(shoff, shentsize, 0);
            if (!first)
                return {};
            if (shnum == 0)
                shnum = first->size;
            if (shstrndx == 0xffff)
                shstrndx = first->link;
        }
        // With at most 65536 headers and a 16-bit entry size, the product in the next check stays
        // below 2^32 and cannot wrap.
        if (shnum == 0 || shnum > quint64(kMaxSectionHeaders) || shstrndx >= shnum)
            return {};
        // The whole table must lie in the file, or none of it is believed.
        if (shoff > quint64(m_size) || shnum * shentsize > quint64(m_size) - shoff)
            return {};

        const auto names = sectionHeader(shoff, shentsize, shstrndx);
        if (!names || names->isNoBits() || names->size > quint64(kMaxNameTable))
            return {};
        const QByteArray nameTable = readExactly(names->offset, names->size);
        if (nameTable.isNull())
            return {};

        // Entry 0 is ELF's reserved null section, so the search starts at 1.
        for (quint64 i = 1; i < shnum; ++i) {
            const auto header = sectionHeader(shoff, shentsize, i);
            if (!header)
                return {};
            if (header->name >= quint64(nameTable.size()))
                continue;
            const char* name = nameTable.constData() + header->name;
            const qsizetype room = nameTable.size() - qsizetype(header->name);
            // The length is bounded by the end of the table, so a last name without a terminating
            // zero is not read past it.
            if (QByteArrayView(name, qstrnlen(name, room)) != wanted)
                continue;
            if (header->isNoBits() || header->size > quint64(kMaxVersionSection))
                return {};
            return readExactly(header->offset, header->size);
        }
        return {};
    }

private:
    struct SectionHeader
    {
        quint64 name = 0;
        quint64 type = 0;
        quint64 offset = 0;
        quint64 size = 0;
        quint64 link = 0;
        // Type 8 is ELF's SHT_NOBITS, a section that takes up no bytes in the file, so there is
        // nothing to read at its offset.
        bool isNoBits() const { return type == 8; }
    };

    std::optional<SectionHeader> sectionHeader(quint64 shoff, quint64 shentsize, quint64 index)
    {
        // These limits keep index * shentsize at or below 2^28. That leaves the addition as the
        // one step that can wrap, which the comparison with shoff catches.
        if (index > quint64(kMaxSectionHeaders) || shentsize > 4096)
            return std::nullopt;
        const quint64 at = shoff + index * shentsize;
        if (at < shoff)
            return std::nullopt;
        const QByteArray raw = readExactly(at, m_is64 ? 64 : 40);
        if (raw.isNull())
            return std::nullopt;
        SectionHeader h;
        h.name = field(raw, 0, 4);
        h.type = field(raw, 4, 4);
        if (m_is64) {
            h.offset = field(raw, 0x18, 8);
            h.size = field(raw, 0x20, 8);
            h.link = field(raw, 0x28, 4);
        } else {
            h.offset = field(raw, 0x10, 4);
            h.size = field(raw, 0x14, 4);
            h.link = field(raw, 0x18, 4);
        }
        return h;
    }

    quint64 field(const QByteArray& bytes, int at, int width) const
    {
        quint64 value = 0;
        for (int i = 0; i < width; ++i) {
            // Goes from the most significant byte down. For the little-endian bytes 34 12 it takes
            // 12 first, then 34, giving 0x1234. The cast to quint8 keeps bytes above 0x7f from
            // being sign-extended. The caller must make sure that at + width lies within bytes.
            const quint64 byte = quint8(bytes[at + (m_bigEndian ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

    // Exactly size bytes at offset, or a null array when they are not all there.
    QByteArray readExactly(quint64 offset, quint64 size)
    {
        // Written as a subtraction because offset + size could wrap; the first test ensures that
        // the difference is not negative.
        if (offset > quint64(m_size) || size > quint64(m_size) - offset)
            return {};
        QByteArray bytes = read(qint64(offset), qint64(size));
        if (bytes.size() != qsizetype(size))
            return {};
        // Null means failure to the callers, so a successful read of zero bytes must come back
        // empty but not null.
        if (bytes.isNull())
            bytes = QByteArray("", 0);
        return bytes;
    }

    QByteArray read(qint64 offset, qint64 size)
    {
        if (!m_file.seek(offset))
            return {};
        return m_file.read(size);
    }

    QFile& m_file;
    qint64 m_size = 0;
    bool m_is64 = false;
    bool m_bigEndian = false;
};

QHash<QByteArray, QByteArray> ParseEntries(const QByteArray& section)
{
    QHash<QByteArray, QByteArray> entries;
    // The bytes "magic, path, value", each ended by a zero, split into four parts, the last one
    // empty. The loop takes parts 1 and 2 as a pair and leaves the empty rest.
    const QList<QByteArray> parts = section.split('\0');
    if (parts.isEmpty() || parts.front() != kMagic)
        return entries;
    // Pairs of path and value; an odd one out at the end is an unfinished pair.
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
        const QByteArray path = parts[i].toLower();
        // When a path occurs twice, the first value stays.
        if (!entries.contains(path))
            entries.insert(path, parts[i + 1]);
    }
    return entries;
}

// Paths compare without regard to case, as in the resource lookup they mirror.
// The block named by the first pair of the translation list: language and code
// page as four hexadecimal digits each, 0409 and 04E4 standing in for zeros.
QByteArray BlockName(const QHash<QByteArray, QByteArray>& entries)
{
    const auto translation = entries.constFind("\\varfileinfo\\translation");
    if (translation == entries.constEnd())
        return "040904E4";
    const QList<QByteArray> words = translation->simplified().split(' ');
    bool languageOk = false;
    bool codePageOk = false;
    uint language = words.value(0).toUInt(&languageOk, 16);
    uint codePage = words.value(1).toUInt(&codePageOk, 16);
    // A failed conversion also yields 0, so the flags tell bad or absent words from a real zero.
    // "407 4b0" gives 040704B0 and "0 4b0" gives 040904B0, while a single word falls back to the
    // default block.
    if (!languageOk || !codePageOk || language > 0xffff || codePage > 0xffff)
        return "040904E4";
    if (language == 0)
        language = 0x0409;
    if (codePage == 0)
        codePage = 0x04E4;
    return QByteArray::number(language, 16).rightJustified(4, '0').toUpper() +
           QByteArray::number(codePage, 16).rightJustified(4, '0').toUpper();
}

} // namespace

QByteArray ReadVersionSection(const QString& executablePath)
{
    QFile file(executablePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    ElfReader reader(file);
    return reader.section(kSectionName);
}

QString NamedStringIn(const QByteArray& section, const QString& name)
{
    const QHash<QByteArray, QByteArray> entries = ParseEntries(section);
    if (entries.isEmpty())
        return {};
    // Lower-cased as a whole to match the keys of ParseEntries(), for example
    // \stringfileinfo\040904e4\productname.
    const QByteArray path =
        ("\\StringFileInfo\\" + BlockName(entries) + '\\' + name.toUtf8()).toLower();
    return QString::fromUtf8(entries.value(path));
}

QString NamedString(const QString& executablePath, const QString& name)
{
    return NamedStringIn(ReadVersionSection(executablePath), name);
}

QString NamedString(const QString& name)
{
    return NamedString(QCoreApplication::applicationFilePath(), name);
}
