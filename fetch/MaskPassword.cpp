#include "fetch/MaskPassword.h"

#include "fetch/SplitAddress.h"

QString MaskPassword(const QString& address)
{
    // Mask exactly what the client reads as the password, so nothing it
    // would send stays visible and nothing else is hidden.
    const TAddressParts parts = SplitAddress(address);
    if (parts.Password.isEmpty())
        return address;
    // The path is the tail of the address; the authority ends where it begins,
    // and its last '@' closes the user information.
    const qsizetype authorityEnd = address.size() - parts.Path.size();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    const qsizetype start = at - parts.Password.size();
    if (at < 0 || start < 1 || address.at(start - 1) != QLatin1Char(':'))
        return address;
    return address.left(start) + QStringLiteral("***") + address.mid(at);
}
