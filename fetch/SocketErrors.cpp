/*
 * Turns a Qt socket error into a Windows Sockets number and such a number into its text, through
 * two switches that keep no state. THttpCli::OnSocketError calls them in that order while a
 * connection is being made, so a refused connection becomes 10061 and then "Connection refused
 * (Error #10061)". Failures of the TLS handshake and of the name lookup get their texts in
 * THttpCli without passing through here.
 */
#include "fetch/SocketErrors.h"

// Each number WSocketErrorNumber can return has a case here. A number newly returned there needs
// its own case too, or the user reads the default text beside it. THttpCli also asks for 10022
// directly, when the address gives port 0.
QString WSocketErrorDesc(int number)
{
    switch (number) {
    case 0:
        return QStringLiteral("No Error");
    case 10004:
        return QStringLiteral("Interrupted system call");
    case 10009:
        return QStringLiteral("Bad file number");
    case 10013:
        return QStringLiteral("Permission denied");
    case 10014:
        return QStringLiteral("Bad address");
    case 10022:
        return QStringLiteral("Invalid argument");
    case 10024:
        return QStringLiteral("Too many open files");
    case 10035:
        return QStringLiteral("Operation would block");
    case 10036:
        return QStringLiteral("Operation now in progress");
    case 10037:
        return QStringLiteral("Operation already in progress");
    case 10038:
        return QStringLiteral("Socket operation on non-socket");
    case 10039:
        return QStringLiteral("Destination address required");
    case 10040:
        return QStringLiteral("Message too long");
    case 10041:
        return QStringLiteral("Protocol wrong type for socket");
    case 10042:
        return QStringLiteral("Protocol not available");
    case 10043:
        return QStringLiteral("Protocol not supported");
    case 10044:
        return QStringLiteral("Socket type not supported");
    case 10045:
        return QStringLiteral("Operation not supported on socket");
    case 10046:
        return QStringLiteral("Protocol family not supported");
    case 10047:
        return QStringLiteral("Address family not supported by protocol family");
    case 10048:
        return QStringLiteral("Address already in use");
    case 10049:
        return QStringLiteral("Address not available");
    case 10050:
        return QStringLiteral("Network is down");
    case 10051:
        return QStringLiteral("Network is unreachable");
    case 10052:
        return QStringLiteral("Network dropped connection on reset");
    case 10053:
        return QStringLiteral("Connection aborted");
    case 10054:
        return QStringLiteral("Connection reset by peer");
    case 10055:
        return QStringLiteral("No buffer space available");
    case 10056:
        return QStringLiteral("Socket is already connected");
    case 10057:
        return QStringLiteral("Socket is not connected");
    case 10058:
        return QStringLiteral("Can't send after socket shutdown");
    case 10059:
        return QStringLiteral("Too many references: can't splice");
    case 10060:
        return QStringLiteral("Connection timed out");
    case 10061:
        return QStringLiteral("Connection refused");
    case 10062:
        return QStringLiteral("Too many levels of symbolic links");
    case 10063:
        return QStringLiteral("File name too long");
    case 10064:
        return QStringLiteral("Host is down");
    case 10065:
        return QStringLiteral("No route to host");
    case 10066:
        return QStringLiteral("Directory not empty");
    case 10067:
        return QStringLiteral("Too many processes");
    case 10068:
        return QStringLiteral("Too many users");
    case 10069:
        return QStringLiteral("Disc quota exceeded");
    case 10070:
        return QStringLiteral("Stale NFS file handle");
    case 10071:
        return QStringLiteral("Too many levels of remote in path");
    case 10091:
        return QStringLiteral("Network sub-system is unusable");
    case 10092:
        return QStringLiteral("WinSock DLL cannot support this application");
    case 10093:
        return QStringLiteral("WinSock not initialized");
    // From here on the numbers concern looking up a host name, not the socket itself.
    case 11001:
        return QStringLiteral("Host not found");
    case 11002:
        return QStringLiteral("Non-authoritative host not found");
    case 11003:
        return QStringLiteral("Non-recoverable error");
    case 11004:
        return QStringLiteral("No Data");
    // An unknown number still yields a text, so callers can put the result into a message
    // unchecked.
    default:
        return QStringLiteral("Not a WinSock error");
    }
}

// Several Qt errors share one number, so the Qt error can't be recovered from the result. The
// detail matters for NetworkError alone.
int WSocketErrorNumber(QAbstractSocket::SocketError error, const QString& detail)
{
    switch (error) {
    // A proxy's failure gets the number of the same failure at the server, so the resulting text
    // doesn't tell which of the two refused.
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
        return 10061;
    // Qt reports an orderly close by the peer this way too, so the text "Connection reset by peer"
    // doesn't prove a reset.
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return 10054;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ProxyNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10024;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return 10060;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    // The detail is matched against English words. An empty detail, or one in another language,
    // falls through both tests to the general 10050, "Network is down".
    case QAbstractSocket::NetworkError:
        // Qt folds "host unreachable" and "network unreachable" into one code.
        if (detail.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive))
            return 10065;
        if (detail.contains(QLatin1String("Network unreachable"), Qt::CaseInsensitive))
            return 10051;
        return 10050;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    // Qt gives a system without IPv6 as an example of this error, hence the number for an
    // unsupported address family.
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10047;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return 10036;
    case QAbstractSocket::TemporaryError:
        return 10035;
    case QAbstractSocket::OperationError:
        return 10022;
    // What has no case above, such as an unknown error or a proxy protocol error, counts as an
    // aborted connection; 0, "No Error", is never returned.
    default:
        return 10053;
    }
}
