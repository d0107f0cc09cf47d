#pragma once

#include <QTcpServer>
#include <QtGlobal>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port that refuses every connection for as long as this object
// lives: a socket bound to it but never listening holds it, so no other
// program can take it in the meantime (picking a free port and releasing it
// could not promise that). The same port is held on ::1 too where there is
// IPv6, for addresses that resolve there first.
class RefusingPort
{
public:
    RefusingPort()
    {
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            Close();
            m_v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof v4;
            if (m_v4 < 0 || ::bind(m_v4, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != 0 ||
                ::getsockname(m_v4, reinterpret_cast<sockaddr*>(&v4), &length) != 0)
                continue;
            m_v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_v6 >= 0) {
                const int only = 1;
                ::setsockopt(m_v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                sockaddr_in6 v6{};
                v6.sin6_family = AF_INET6;
                v6.sin6_addr = in6addr_loopback;
                v6.sin6_port = v4.sin_port;
                // Taken on ::1 by someone else: try another port.
                if (::bind(m_v6, reinterpret_cast<sockaddr*>(&v6), sizeof v6) != 0 &&
                    errno == EADDRINUSE)
                    continue;
            }
            m_port = ntohs(v4.sin_port);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { Close(); }

    // 0 when no port could be held.
    quint16 port() const { return m_port; }

    // The server that was away comes back: the held port on 127.0.0.1 starts
    // listening and goes to server, with no moment in which another program
    // could take it. ::1 stays refused.
    bool ListenWith(QTcpServer& server)
    {
        if (m_v4 < 0 || ::listen(m_v4, SOMAXCONN) != 0 || !server.setSocketDescriptor(m_v4))
            return false;
        m_v4 = -1;
        return true;
    }

private:
    void Close()
    {
        if (m_v4 >= 0)
            ::close(m_v4);
        if (m_v6 >= 0)
            ::close(m_v6);
        m_v4 = m_v6 = -1;
    }

    int m_v4 = -1;
    int m_v6 = -1;
    quint16 m_port = 0;
};
