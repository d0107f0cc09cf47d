/*
 * Joins a verified TLS connection to an RTSPS server with one plain TCP connection on the loopback
 * address, copying bytes both ways. StartFor() does the set-up on the caller's thread in a fixed
 * order: connect, handshake, then listen, so no local port exists before the server's certificate
 * has passed. Run() then takes over on the lane: it accepts one connection from this process,
 * closes the listener and pumps until a side ends or Stopped() turns true. PlainUrl() gives the
 * address to open instead, and depends on the port that listening has set. Sockets are
 * non-blocking, and waits on them come back to Stopped() through short polls.
 */
#include "stream/TTlsRelay.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Work.h"
#include "fetch/SplitAddress.h"
#include "stream/StreamFailure.h"

namespace {

// The longest single poll, in milliseconds, and so about how late a waiting loop notices
// Stopped().
constexpr int kPollMs = 100;
// Used when the address names no port.
constexpr uint kRtspsPort = 322;
// Size of the buffer for each direction; a TLS record carries at most 16 KB of data, so a whole
// one fits.
constexpr size_t kBufferSize = 64 * 1024;

// Resets fd to -1, the mark for no socket, so closing twice is harmless: Run() and the destructor
// both close the same members.
void CloseSocket(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Adds O_NONBLOCK to the flags already set. On failure errno is left for the caller to report.
bool MakeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The loopback address and port as /proc/net/tcp writes them.
QByteArray ProcAddress(quint16 port)
{
    return "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

// Whether the connection from 127.0.0.1:peerPort to 127.0.0.1:localPort
// starts at a socket this process holds.
bool FromThisProcess(quint16 peerPort, quint16 localPort)
{
    // Finds the connection's inode in the kernel's TCP table, then looks for a descriptor of this
    // process that refers to that inode. Whatever cannot be read or found counts as not ours.
    QFile table(QStringLiteral("/proc/self/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray from = ProcAddress(peerPort);
    const QByteArray to = ProcAddress(localPort);
    QByteArray inode;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A loopback connection has a row for each end. The one wanted is the connecting end's,
        // whose local address is the peer's port and whose remote address is the relay's; the
        // accepted socket has them the other way round and would prove nothing, being held here in
        // any case.
        if (fields.size() > 9 && fields.at(1) == from && fields.at(2) == to) {
            inode = fields.at(9);
            break;
        }
    }
    if (inode.isEmpty())
        return false;
    const QString socket = QStringLiteral("socket:[%1]").arg(QString::fromLatin1(inode));
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The System filter is what makes the listing include sockets.
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : entries) {
        // The link's text is like socket:[123], which Qt takes for a relative path and puts the
        // directory before; the part after the last slash is the text again.
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().section(u'/', -1) == socket)
            return true;
    }
    return false;
}

} // namespace

TTlsRelay::TTlsRelay() = default;

TTlsRelay::~TTlsRelay()
{
    // The flag comes first so that Run()'s loops end, and the lane goes before the TLS session and
    // the sockets it works on. The session is freed before the credentials it refers to.
    m_ending = true;
    m_lane.reset();
    if (m_session != nullptr)
        gnutls_deinit(m_session);
    if (m_credentials != nullptr)
        gnutls_certificate_free_credentials(m_credentials);
    CloseSocket(m_socket);
    CloseSocket(m_listener);
}

// Returns a running relay, or null. With null, why holds the failure, except when stop() is true:
// then it stays empty, and the caller has to tell the reason itself.
std::unique_ptr<TTlsRelay> TTlsRelay::StartFor(const QString& address, const QString& authorities,
                                               TStop stop, std::optional<TFetchResult>* why)
{
    why->reset();
    const TAddressParts parts = SplitAddress(address);
    bool valid = true;
    // No port means 322. Text that is no number clears valid, and 0 or 70000 parse but fall to the
    // range check, which keeps the cast to quint16 below from cutting anything off.
    const uint port = parts.Port.isEmpty() ? kRtspsPort : parts.Port.toUInt(&valid);
    if (!valid || port == 0 || port > 65535) {
        *why = StreamFailure::Make(StreamFailure::kHaltStatus,
                                   QStringLiteral("Cannot connect to the stream: no such port"),
                                   THttpFailure::Server);
        return nullptr;
    }
    auto relay = std::make_unique<TTlsRelay>();
    TFailure failure = TFailure::None;
    const QString problem = relay->Start(parts.Host, quint16(port), authorities, stop, &failure);
    if (problem.isEmpty())
        return relay;
    if (!stop())
        *why = StreamFailure::Make(StreamFailure::kHaltStatus, problem,
                                   failure == TFailure::Certificate ? THttpFailure::Certificate
                                                                    : THttpFailure::Network);
    return nullptr;
}

QByteArray TTlsRelay::PlainUrl(const QString& address) const
{
    const TAddressParts parts = SplitAddress(address);
    QString login;
    if (!parts.User.isEmpty() || !parts.Password.isEmpty())
        login = parts.User + (parts.Password.isEmpty() ? QString() : u':' + parts.Password) + u'@';
    return (QStringLiteral("rtsp://") + login + QStringLiteral("127.0.0.1:%1").arg(m_localPort) +
            parts.Path)
        .toUtf8();
}

// Asked on the caller's thread during Start() and on the lane afterwards, so the stop function has
// to bear calls from both and outlive the relay's work.
bool TTlsRelay::Stopped() const
{
    return m_ending || (m_stop && m_stop());
}

// Returns an empty string on success, else the text to report. The failure kind is Network from
// the outset, and Handshake() changes it where the certificate check is to blame.
QString TTlsRelay::Start(const QString& host, quint16 port, const QString& authorities, TStop stop,
                         TFailure* failure)
{
    m_stop = std::move(stop);
    *failure = TFailure::Network;
    QString error = Connect(host, port);
    if (error.isEmpty())
        error = Handshake(host, authorities, failure);
    if (error.isEmpty())
        error = Listen();
    if (!error.isEmpty())
        return error;
    *failure = TFailure::None;
    // The thread starts last: from here on the session and the sockets are used by Run().
    m_lane = std::make_unique<TWorkLane>();
    m_lane->Queue([this] { Run(); });
    return {};
}

// Tries the host's addresses in turn until one connects; the loop goes on while m_socket is -1, so
// each failed try has to close its socket. The error reported is that of the last try.
QString TTlsRelay::Connect(const QString& host, quint16 port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.toUtf8().constData(),
                                     QByteArray::number(port).constData(), &hints, &found);
    if (lookup != 0)
        return QStringLiteral("Cannot find the stream's host %1: %2")
            .arg(host, QString::fromLocal8Bit(::gai_strerror(lookup)));

    int lastError = ECONNREFUSED;
    for (const addrinfo* address = found; address != nullptr && m_socket < 0;
         address = address->ai_next) {
        m_socket =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (m_socket < 0 || !MakeNonBlocking(m_socket)) {
            // Saved before closing, since close() may change errno.
            lastError = errno;
            CloseSocket(m_socket);
            continue;
        }
        if (::connect(m_socket, address->ai_addr, address->ai_addrlen) != 0 &&
            errno != EINPROGRESS) {
            lastError = errno;
            CloseSocket(m_socket);
            continue;
        }
        // A non-blocking connect reports its end by making the socket writable, on failure too, so
        // SO_ERROR is read afterwards to tell the two apart.
        pollfd waiting{m_socket, POLLOUT, 0};
        while (::poll(&waiting, 1, kPollMs) == 0 && !Stopped()) {
        }
        int result = 0;
        socklen_t length = sizeof result;
        if (Stopped() || ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &result, &length) != 0 ||
            result != 0) {
            // Being stopped is reported as a time-out, and the remaining addresses are then not
            // tried.
            lastError = Stopped() ? ETIMEDOUT : result;
            CloseSocket(m_socket);
            if (Stopped())
                break;
        }
    }
    ::freeaddrinfo(found);
    if (m_socket < 0)
        return QStringLiteral("Cannot connect to the stream: ") + ErrnoText(lastError);
    return {};
}

QString TTlsRelay::Handshake(const QString& host, const QString& authorities, TFailure* failure)
{
    if (gnutls_certificate_allocate_credentials(&m_credentials) < 0)
        return QStringLiteral("Out of memory");
    // Both calls return the number of certificates loaded or a negative error. Zero is refused as
    // well, since no chain could be verified against an empty list.
    const int trusted =
        authorities.isEmpty()
            ? gnutls_certificate_set_x509_system_trust(m_credentials)
            : gnutls_certificate_set_x509_trust_file(
                  m_credentials, QFile::encodeName(authorities).constData(), GNUTLS_X509_FMT_PEM);
    if (trusted <= 0) {
        *failure = TFailure::Certificate;
        return QStringLiteral("TLS handshake failed: no trusted certificate authorities");
    }
    if (gnutls_init(&m_session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0 ||
        gnutls_set_default_priority(m_session) < 0 ||
        gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials) < 0)
        return QStringLiteral("TLS handshake failed: cannot set up TLS");
    // gnutls keeps the pointer given for verification, not a copy, so this array has to live
    // through the handshake loop.
    const QByteArray name = host.toUtf8();
    // Names, not addresses, go into the server name indication.
    if (QHostAddress(host).isNull())
        gnutls_server_name_set(m_session, GNUTLS_NAME_DNS, name.constData(), size_t(name.size()));
    // The chain up to a trusted authority, and the name (or address) in it.
    gnutls_session_set_verify_cert(m_session, name.constData(), 0);
    gnutls_transport_set_int(m_session, m_socket);

    int result = 0;
    // On a non-blocking socket the handshake returns a non-fatal error whenever it has to wait,
    // and is called again to go on. The record direction tells whether it waits to write (1) or to
    // read (0).
    while ((result = gnutls_handshake(m_session)) < 0 && gnutls_error_is_fatal(result) == 0) {
        pollfd waiting{m_socket, short(gnutls_record_get_direction(m_session) ? POLLOUT : POLLIN),
                       0};
        ::poll(&waiting, 1, kPollMs);
        if (Stopped())
            return QStringLiteral("Cannot connect to the stream: ") + ErrnoText(ETIMEDOUT);
    }
    if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        *failure = TFailure::Certificate;
        gnutls_datum_t text{};
        QString detail;
        if (gnutls_certificate_verification_status_print(
                gnutls_session_get_verify_cert_status(m_session), GNUTLS_CRT_X509, &text, 0) == 0) {
            detail = QString::fromUtf8(reinterpret_cast<const char*>(text.data), int(text.size));
            // The text was allocated by gnutls and is the caller's to free.
            gnutls_free(text.data);
        }
        return QStringLiteral("TLS handshake failed: ") + detail.trimmed();
    }
    if (result < 0)
        return QStringLiteral("TLS handshake failed: ") +
               QString::fromUtf8(gnutls_strerror(result));
    return {};
}

QString TTlsRelay::Listen()
{
    // The address leaves the port at 0, so the kernel picks a free one and getsockname() reads it
    // back. Binding to the loopback address keeps other computers out.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QStringLiteral("Cannot relay the stream: ") + ErrnoText(errno);
    m_localPort = ntohs(address.sin_port);
    return {};
}

// Returns the accepted socket, which the caller closes, or -1 once stopped. A connection from
// another process is closed and the wait goes on, so it does not use up the relay's one
// connection.
int TTlsRelay::AcceptOwn()
{
    while (!Stopped()) {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int local = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (local < 0)
            continue;
        if (peer.sin_family == AF_INET && FromThisProcess(ntohs(peer.sin_port), m_localPort))
            return local;
        // Someone else on this computer: not theirs to use.
        CloseSocket(local);
    }
    return -1;
}

void TTlsRelay::Run()
{
    int local = AcceptOwn();
    // One connection is all a relay serves; opening the stream again takes a new relay.
    CloseSocket(m_listener);
    if (local < 0)
        return;
    Pump(local);
    // Tells the server that no more data follows, without waiting for its own closing message.
    gnutls_bye(m_session, GNUTLS_SHUT_WR);
    CloseSocket(local);
    CloseSocket(m_socket);
}

// Returns when either side closes or fails, or when stopped; closing the sockets is left to Run().
// Each round tries both directions without blocking and sleeps only if nothing moved.
void TTlsRelay::Pump(int local)
{
    // Bytes read from one side and not yet written to the other. A side is
    // read only while its buffer is empty, so neither grows past its size.
    std::vector<char> toServer(kBufferSize);
    std::vector<char> toLocal(kBufferSize);
    size_t serverStart = 0, serverEnd = 0;
    size_t localStart = 0, localEnd = 0;

    while (!Stopped()) {
        bool moved = false;
        if (localStart == localEnd) {
            // Zero is the server's orderly end. As it is met only with this buffer empty,
            // everything received before it has already been passed to the local side.
            const ssize_t got = gnutls_record_recv(m_session, toLocal.data(), toLocal.size());
            if (got == 0 || (got < 0 && gnutls_error_is_fatal(int(got)) != 0))
                return;
            if (got > 0) {
                localStart = 0;
                localEnd = size_t(got);
                moved = true;
            }
        }
        // If 16384 bytes came and send() takes 10000, localStart becomes 10000 and the other 6384
        // go out in later rounds; the server is not read until they have, which holds it back to
        // the local reader's pace.
        if (localStart < localEnd) {
            const ssize_t sent = ::send(local, toLocal.data() + localStart, localEnd - localStart,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            if (sent > 0) {
                localStart += size_t(sent);
                moved = true;
            }
        }
        if (serverStart == serverEnd) {
            const ssize_t got = ::recv(local, toServer.data(), toServer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
            if (got > 0) {
                serverStart = 0;
                serverEnd = size_t(got);
                moved = true;
            }
        }
        if (serverStart < serverEnd) {
            // After a would-block error gnutls expects the same data again. It gets it, because
            // neither the start nor the buffer changes until a send succeeds.
            const ssize_t sent = gnutls_record_send(m_session, toServer.data() + serverStart,
                                                    serverEnd - serverStart);
            if (sent < 0 && gnutls_error_is_fatal(int(sent)) != 0)
                return;
            if (sent > 0) {
                serverStart += size_t(sent);
                moved = true;
            }
        }
        // Bytes gnutls has already decrypted do not make the socket readable, so polling now could
        // sleep while they wait.
        if (moved || gnutls_record_check_pending(m_session) > 0)
            continue;
        // Asks for reading where a buffer is empty and for writing where it holds bytes. Asking
        // for both regardless would make poll() return at once for data that cannot be taken yet,
        // and the loop would spin.
        pollfd waiting[2] = {
            {local,
             short((serverStart == serverEnd ? POLLIN : 0) | (localStart < localEnd ? POLLOUT : 0)),
             0},
            {m_socket,
             short((localStart == localEnd ? POLLIN : 0) | (serverStart < serverEnd ? POLLOUT : 0)),
             0}};
        ::poll(waiting, 2, kPollMs);
    }
}
