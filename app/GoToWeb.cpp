/*
 * Finds the command of the desktop's default web browser in the XDG configuration files and starts
 * it with an address. The lookup goes from mimeapps.list files to desktop IDs, from an ID to a
 * desktop file, and from its Exec line to a program with arguments. An ID that gives no usable
 * command makes the search move on to the next, and an empty optional means that none was left.
 * Nothing found is cached, so each lookup reads the environment and the files again.
 */
#include "app/GoToWeb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QString>

namespace {

const QString kWebPageType = QStringLiteral("text/html");

// Desktop files and mimeapps.list are small; anything larger is not one of them.
constexpr qint64 kMaxConfigFileSize = 1024 * 1024;

// One group of a desktop-entry style file: keys in file order, first one wins.
using Entries = QList<std::pair<QString, QString>>;

QString firstValue(const Entries& entries, const QString& key)
{
    for (const auto& [k, v] : entries)
        if (k == key)
            return v;
    return {};
}

bool hasKey(const Entries& entries, const QString& key)
{
    for (const auto& entry : entries)
        if (entry.first == key)
            return true;
    return false;
}

// Returns nothing for an unreadable or oversized file or a missing group, but an empty list for a
// group without keys.
std::optional<Entries> readGroup(const QString& fileName, const QString& group)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxConfigFileSize)
        return std::nullopt;
    const QString text = QString::fromUtf8(file.read(kMaxConfigFileSize));
    Entries entries;
    bool inGroup = false;
    bool found = false;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // A group may appear only once; a repeat is ignored rather than merged.
            inGroup = !found && line.mid(1, line.size() - 2) == group;
            found = found || inGroup;
            continue;
        }
        // Only the first '=' splits the line, so "Exec=app --x=1" keeps "app --x=1" as its value;
        // a line without '=' or without a key is skipped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!inGroup || eq <= 0)
            continue;
        entries.append({line.left(eq).trimmed().toString(), line.mid(eq + 1).trimmed().toString()});
    }
    if (!found)
        return std::nullopt;
    return entries;
}

QString homeDir()
{
    return QDir::homePath();
}

// An XDG base directory variable: only absolute paths count.
QString baseDir(const char* variable, const QString& fallback)
{
    const QString value = qEnvironmentVariable(variable);
    return QDir::isAbsolutePath(value) ? value : fallback;
}

QStringList baseDirs(const char* variable, const QStringList& fallback)
{
    QStringList dirs;
    // An unset variable splits into one empty part, which is not absolute, so the fallback
    // applies. Relative parts are dropped one by one.
    const QStringList parts = qEnvironmentVariable(variable).split(QLatin1Char(':'));
    for (const QString& part : parts)
        if (QDir::isAbsolutePath(part))
            dirs.append(part);
    return dirs.isEmpty() ? fallback : dirs;
}

// The user's folder comes first, so findDesktopFile prefers a user's entry to a system one with
// the same ID.
QStringList applicationDirs()
{
    QStringList dirs{baseDir("XDG_DATA_HOME", homeDir() + QStringLiteral("/.local/share")) +
                     QStringLiteral("/applications")};
    const QStringList dataDirs = baseDirs(
        "XDG_DATA_DIRS", {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")});
    for (const QString& dir : dataDirs)
        dirs.append(dir + QStringLiteral("/applications"));
    return dirs;
}

// mimeapps.list files, most important first, as the XDG association rules order them.
QStringList mimeappsFiles()
{
    QStringList dirs{baseDir("XDG_CONFIG_HOME", homeDir() + QStringLiteral("/.config"))};
    dirs += baseDirs("XDG_CONFIG_DIRS", {QStringLiteral("/etc/xdg")});
    dirs += applicationDirs();

    // Each folder lists its desktop-specific files ahead of the plain one: "X:GNOME" gives
    // x-mimeapps.list, gnome-mimeapps.list, then mimeapps.list. A name with a slash is skipped,
    // since it would point into another folder.
    QStringList desktops;
    const QStringList current = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    for (const QString& name : current)
        if (!name.isEmpty() && !name.contains(QLatin1Char('/')))
            desktops.append(name.toLower());

    QStringList files;
    for (const QString& dir : std::as_const(dirs)) {
        for (const QString& desktop : std::as_const(desktops))
            files.append(dir + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list"));
        files.append(dir + QStringLiteral("/mimeapps.list"));
    }
    return files;
}

// Collects the IDs in file order, also across repeated keys. "a.desktop;b.desktop;" gives two, as
// the empty part after the last semicolon is dropped.
QStringList desktopIds(const Entries& entries, const QString& mimeType)
{
    QStringList ids;
    for (const auto& [key, value] : entries) {
        if (key.compare(mimeType, Qt::CaseInsensitive) != 0)
            continue;
        const QStringList parts = value.split(QLatin1Char(';'));
        for (const QString& part : parts)
            if (!part.trimmed().isEmpty())
                ids.append(part.trimmed());
    }
    return ids;
}

// A desktop ID names a file below an applications folder; "a-b.desktop" may also
// live at "a/b.desktop". IDs that could leave the folder are refused.
std::optional<QString> findDesktopFile(const QString& id)
{
    if (!id.endsWith(QStringLiteral(".desktop")) || id.startsWith(QLatin1Char('.')) ||
        id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) || id.contains(QChar(0)))
        return std::nullopt;
    // For "a-b-c.desktop" the candidates are that name, "a/b-c.desktop" and "a/b/c.desktop", since
    // each round replaces one more dash from the left. A leading dash ends the loop at once, so no
    // candidate begins with a slash.
    QStringList candidates{id};
    QString nested = id;
    for (qsizetype dash = nested.indexOf(QLatin1Char('-')); dash > 0;
         dash = nested.indexOf(QLatin1Char('-'), dash + 1)) {
        nested[dash] = QLatin1Char('/');
        candidates.append(nested);
    }
    const QStringList dirs = applicationDirs();
    for (const QString& dir : dirs)
        for (const QString& candidate : std::as_const(candidates))
            if (QFileInfo(dir + QLatin1Char('/') + candidate).isFile())
                return dir + QLatin1Char('/') + candidate;
    return std::nullopt;
}

// The escapes of a desktop-entry string value, applied before the Exec quoting.
QString unescapeString(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        default:
            // An unknown escape keeps its backslash, because splitExec still needs it: \" or \$
            // passes through here and is resolved inside the quotes there.
            out += c;
            out += next;
        }
    }
    return out;
}

// The Exec key's arguments with field codes removed; nothing for a malformed line.
std::optional<QStringList> splitExec(const QString& exec)
{
    // Quotes may make an empty argument, so "no argument yet" is kept apart from "".
    QStringList arguments;
    std::optional<QString> current;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (current)
                arguments.append(*current);
            current.reset();
            continue;
        }
        if (!current)
            current = QString();
        // Quoted text joins what stands around it: a"b c"d becomes the single argument "ab cd".
        if (c != QLatin1Char('"')) {
            *current += c;
            continue;
        }
        // Runs to the closing quote and leaves i on it for the outer loop to step over; a quote
        // that is not closed makes the whole line malformed.
        for (++i;; ++i) {
            if (i >= exec.size())
                return std::nullopt;
            const QChar q = exec[i];
            if (q == QLatin1Char('"'))
                break;
            // Inside quotes a backslash escapes only these four characters; before anything else
            // it is kept as text.
            if (q == QLatin1Char('\\') && i + 1 < exec.size() &&
                QStringLiteral("\"`$\\").contains(exec[i + 1]))
                *current += exec[++i];
            else
                *current += q;
        }
    }
    if (current)
        arguments.append(*current);

    // Field codes are handled after splitting, when the quotes are gone, so a quoted "%u" is
    // removed too. The line app "a b" %u ends as "app" and "a b", and "100%%" becomes "100%".
    QStringList result;
    for (const QString& argument : std::as_const(arguments)) {
        QString text;
        bool hadCode = false;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            const QChar c = argument[i];
            if (c == QLatin1Char('%') && i + 1 < argument.size()) {
                const QChar code = argument[++i];
                if (code == QLatin1Char('%'))
                    text += code;
                else
                    hadCode = true; // dropped: the address is appended on its own
                continue;
            }
            text += c;
        }
        // An argument that held nothing but field codes goes; an explicit "" stays.
        if (hadCode && text.isEmpty())
            continue;
        result.append(text);
    }
    // The first argument is the program, so a result must have a non-empty one; Open() relies on
    // this when it takes first().
    if (result.isEmpty() || result.first().isEmpty())
        return std::nullopt;
    return result;
}

bool isTrue(const QString& value)
{
    return value == QStringLiteral("true");
}

bool executableExists(const QString& program)
{
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

std::optional<QStringList> commandOf(const QString& desktopFile)
{
    const std::optional<Entries> entry = readGroup(desktopFile, QStringLiteral("Desktop Entry"));
    if (!entry)
        return std::nullopt;
    // A missing Type is accepted, while an empty or different one is refused; that is why hasKey
    // is asked first.
    if (hasKey(*entry, QStringLiteral("Type")) &&
        firstValue(*entry, QStringLiteral("Type")) != QStringLiteral("Application"))
        return std::nullopt;
    if (isTrue(firstValue(*entry, QStringLiteral("Hidden"))))
        return std::nullopt;
    // TryExec is optional: when it is missing the value is empty and the check is skipped. A
    // missing Exec, in contrast, makes splitExec return nothing.
    const QString tryExec = unescapeString(firstValue(*entry, QStringLiteral("TryExec")));
    if (!tryExec.isEmpty() && !executableExists(tryExec))
        return std::nullopt;
    return splitExec(unescapeString(firstValue(*entry, QStringLiteral("Exec"))));
}

// Only the first file found is read. If it is hidden or unusable, no entry with the same ID in a
// later folder is tried, so a user's "Hidden=true" turns off the system's entry.
std::optional<QStringList> commandOfId(const QString& id)
{
    const std::optional<QString> file = findDesktopFile(id);
    return file ? commandOf(*file) : std::nullopt;
}

// Makes two passes over the same files: the defaults of all files come before the first added
// association, however important its file is. Within a list, an ID that is not installed gives way
// to the next.
std::optional<QStringList> defaultCommandFor(const QString& mimeType)
{
    const QStringList files = mimeappsFiles();
    for (const QString& file : files) {
        const auto defaults = readGroup(file, QStringLiteral("Default Applications"));
        if (!defaults)
            continue;
        const QStringList ids = desktopIds(*defaults, mimeType);
        for (const QString& id : ids)
            if (auto command = commandOfId(id))
                return command;
    }
    // Removals build up from the most important file down and are read before the same file's
    // additions. So a removal affects its own file and those after it, but not an addition in a
    // file already passed.
    QSet<QString> removed;
    for (const QString& file : files) {
        if (const auto removals = readGroup(file, QStringLiteral("Removed Associations"))) {
            const QStringList ids = desktopIds(*removals, mimeType);
            for (const QString& id : ids)
                removed.insert(id);
        }
        const auto added = readGroup(file, QStringLiteral("Added Associations"));
        if (!added)
            continue;
        const QStringList ids = desktopIds(*added, mimeType);
        for (const QString& id : ids)
            if (!removed.contains(id))
                if (auto command = commandOfId(id))
                    return command;
    }
    return std::nullopt;
}

} // namespace

bool TGoToWeb::BrowserRegistered() const
{
    return BrowserCommand().has_value();
}

std::optional<QStringList> TGoToWeb::BrowserCommand() const
{
    return defaultCommandFor(kWebPageType);
}

std::optional<QStringList> TGoToWeb::LaunchCommand(const QString& url) const
{
    if (url.startsWith(QLatin1Char('-')) || url.contains(QChar(0)))
        return std::nullopt;
    std::optional<QStringList> command = BrowserCommand();
    if (command)
        command->append(url);
    return command;
}

void TGoToWeb::Open(const QString& url) const
{
    // Program and arguments stay separate, so spaces or quotes in the address need no escaping.
    // Without a command nothing happens and the caller is not told.
    if (const std::optional<QStringList> command = LaunchCommand(url))
        QProcess::startDetached(command->first(), command->mid(1));
}
