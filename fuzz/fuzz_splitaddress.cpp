// Splits arbitrary text as a camera address.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "fetch/SplitAddress.h"

namespace {

void Check(const QString& address)
{
    const TAddressParts parts = SplitAddress(address);
    // Nothing is unescaped or added: every part is a piece of the address,
    // but for the scheme an address without one is given.
    for (const QString* part :
         {&parts.User, &parts.Password, &parts.Host, &parts.Port, &parts.Path}) {
        if (!address.contains(*part))
            std::abort();
    }
    if (!address.contains(parts.Scheme, Qt::CaseInsensitive) &&
        parts.Scheme != QLatin1String("http"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    Check(QString::fromUtf8(text, qsizetype(size)));
    Check(QString::fromLatin1(text, qsizetype(size)));
    return 0;
}
