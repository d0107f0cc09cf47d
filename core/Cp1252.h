#pragma once

#include <QByteArray>
#include <QString>

// Windows-1252, the code page camera records were written in. The five bytes it
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of
// the same value, so every byte reads back as it was.

// A character the code page cannot hold becomes '?'.
QByteArray ToCp1252(const QString& text);
QString FromCp1252(const QByteArray& bytes);
