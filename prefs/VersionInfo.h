#pragma once

#include <QByteArray>
#include <QString>

// Version information of an executable, as orlumen_embed_version() puts it into
// the section ".orlumen_version". Every lookup gives an empty text when the file
// has no such section or the section is damaged.

// The raw section of the file at executablePath, or an empty array. The file is
// read with bounded reads only; no offset or size in it is trusted.
QByteArray ReadVersionSection(const QString& executablePath);

// The named entry of the string block chosen by the translation list, looked up
// in a section's bytes.
QString NamedStringIn(const QByteArray& section, const QString& name);

// The named entry ("Version", "ProductName", "LegalCopyright", ...) of the file
// at executablePath.
QString NamedString(const QString& executablePath, const QString& name);

// The named entry of the running executable.
QString NamedString(const QString& name);
