#pragma once

#include <QByteArray>
#include <QList>

// One Digest challenge of a WWW-Authenticate field (RFC 7616), reduced to
// what an answer needs.
struct TDigestChallenge
{
    enum class Hash
    {
        Md5,
        Sha256
    };
    Hash Algorithm = Hash::Md5;
    bool Session = false;       // the "-sess" form of the algorithm
    bool AlgorithmSent = false; // echo the algorithm only when the server named it
    bool Qop = false;           // qop=auth; without it the RFC 2069 form
    bool Stale = false;
    QByteArray Realm;
    QByteArray Nonce;
    QByteArray Opaque;
    bool HasOpaque = false;
    quint32 Count = 0; // answers already made with this nonce
};

// The first Digest challenge this client can answer among the values of the
// WWW-Authenticate fields, SHA-256 before MD5; false when there is none.
bool ParseDigestChallenge(const QList<QByteArray>& fieldValues, TDigestChallenge* challenge);

// The "response" value: lower-case hex of the chosen hash.
QByteArray DigestResponse(const TDigestChallenge& challenge, const QByteArray& user,
                          const QByteArray& password, const QByteArray& method,
                          const QByteArray& uri, quint32 nonceCount, const QByteArray& cnonce);

// The value of the Authorization field that answers the challenge.
QByteArray DigestAuthorization(const TDigestChallenge& challenge, const QByteArray& user,
                               const QByteArray& password, const QByteArray& method,
                               const QByteArray& uri, quint32 nonceCount, const QByteArray& cnonce);

// A fresh client nonce: 32 hex digits from the system's random source.
QByteArray NewDigestCnonce();
