#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "fetch/TPictureSource.h"

class TWorkLane;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

// RTSP over TLS with the server's certificate checked. libav's RTSP opens its
// TLS connection without taking any option (FFmpeg 5.1), so it checks no
// certificate at all. The relay makes the TLS connection itself with GnuTLS,
// checks the certificate against the system's store (or the given
// authorities) and the host name, and offers the connection as plain RTSP on
// a loopback port; libav speaks RTSP to that port. Only a connection from
// this very process is taken there.
class TTlsRelay
{
public:
    // Asked often while waiting; true ends the wait and the relay.
    using TStop = std::function<bool()>;
    enum class TFailure
    {
        None,
        Network,
        Certificate
    };

    TTlsRelay();
    // Ends the relay; its lane notices within 100 ms.
    ~TTlsRelay();
    TTlsRelay(const TTlsRelay&) = delete;
    TTlsRelay& operator=(const TTlsRelay&) = delete;

    // Connects to host:port, completes the handshake with the certificate
    // checked, then listens on a loopback port and relays on a work lane of
    // its own. authorities is a PEM file, or empty for the system's store.
    // Returns an empty text, or what failed (and failure says how).
    QString Start(const QString& host, quint16 port, const QString& authorities, TStop stop,
                  TFailure* failure);
    quint16 LocalPort() const { return m_localPort; }

    // A relay to the server of an rtsps:// address, started. Null when it
    // did not start: why then says what the user is told, or stays empty
    // when stop ended it (aborted, or out of time: the session tells which).
    static std::unique_ptr<TTlsRelay> StartFor(const QString& address, const QString& authorities,
                                               TStop stop, std::optional<TFetchResult>* why);
    // The rtsp:// address libav speaks to the relay: its loopback port, the
    // address's path and login.
    QByteArray PlainUrl(const QString& address) const;

private:
    QString Connect(const QString& host, quint16 port);
    QString Handshake(const QString& host, const QString& authorities, TFailure* failure);
    QString Listen();
    bool Stopped() const;
    void Run();
    // Waits for this process's own connection to the loopback port.
    int AcceptOwn();
    void Pump(int local);

    TStop m_stop;
    std::atomic<bool> m_ending{false};
    int m_socket = -1;
    int m_listener = -1;
    quint16 m_localPort = 0;
    gnutls_session_int* m_session = nullptr;
    gnutls_certificate_credentials_st* m_credentials = nullptr;
    std::unique_ptr<TWorkLane> m_lane;
};
