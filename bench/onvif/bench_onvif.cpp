// bench_onvif write DIR: writes the documents (an entity bomb, an answer of
//   1 MiB with ten thousand profiles, one nested 10000 deep) into DIR.
// bench_onvif parse FILE: reads FILE once with the ONVIF answer reader and
//   prints the time it took, the process's peak memory and the outcome.

#include <chrono>
#include <cstdio>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/resource.h>

#include "onvif/SafeXml.h"

namespace {

QByteArray Bomb()
{
    QByteArray dtd = "<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        QByteArray value;
        for (int j = 0; j < 10; ++j)
            value += "&lol" + (i == 1 ? QByteArray() : QByteArray::number(i - 1)) + ";";
        dtd += "<!ENTITY lol" + QByteArray::number(i) + " \"" + value + "\">";
    }
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE e [" + dtd + "]>\n<e>&lol9;</e>\n";
}

QByteArray Profiles()
{
    QByteArray out = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                     "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                     "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>"
                     "<trt:GetProfilesResponse>";
    for (int i = 0; out.size() < 1000 * 1000; ++i)
        out += "<trt:Profiles token=\"p" + QByteArray::number(i) +
               "\"><tt:Name>Profile</tt:Name><tt:VideoEncoderConfiguration><tt:Resolution>"
               "<tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
               "</tt:VideoEncoderConfiguration></trt:Profiles>";
    return out + "</trt:GetProfilesResponse></s:Body></s:Envelope>\n";
}

QByteArray Deep()
{
    return QByteArray("<a>").repeated(10000) + QByteArray("</a>").repeated(10000);
}

bool Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "write") {
        const QString dir = QString::fromLocal8Bit(argv[2]);
        const bool ok = Write(dir + QStringLiteral("/bomb.xml"), Bomb()) &&
                        Write(dir + QStringLiteral("/profiles.xml"), Profiles()) &&
                        Write(dir + QStringLiteral("/deep.xml"), Deep());
        return ok ? 0 : 1;
    }
    if (argc != 3 || QByteArray(argv[1]) != "parse") {
        std::fprintf(stderr, "usage: bench_onvif write DIR | parse FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    // The reader's bound is 1 MiB; the bench reads the file whole either way.
    const QByteArray bytes = file.readAll();
    const auto start = std::chrono::steady_clock::now();
    QString error;
    const auto root = Onvif::ParseSafeXml(bytes, &error);
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%9.3f ms %8ld kB peak  %s\n", took.count(), usage.ru_maxrss,
                root ? "read" : qPrintable(QStringLiteral("refused: ") + error));
    return 0;
}
