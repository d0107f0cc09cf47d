#pragma once

#include <optional>

#include <QStringList>

// Opens web addresses in the desktop's registered web browser: the XDG default
// application for text/html, the type of .htm, .html, .shtml and .shtm pages.
// The lookup follows the XDG environment at each call.
class TGoToWeb
{
public:
    // True when the desktop names a usable command for web pages.
    bool BrowserRegistered() const;

    // The registered browser's command: program first, then the arguments its
    // desktop entry carries, with every field code (%u, %f, ...) removed.
    std::optional<QStringList> BrowserCommand() const;

    // The command that Open() runs for `url`: the browser's command with the
    // address appended unchanged as the one last argument. Nothing when no
    // browser is registered, or when the address could not reach the browser
    // as a plain address (it starts with '-', which a browser reads as an
    // option, or holds a NUL, which no argument can carry).
    std::optional<QStringList> LaunchCommand(const QString& url) const;

    // Starts the browser detached, without a shell; the outcome is not checked.
    void Open(const QString& url) const;
};
