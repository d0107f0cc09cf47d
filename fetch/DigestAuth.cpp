/*
 * Picks a Digest challenge out of WWW-Authenticate values and computes the answer to it.
 * ParseDigestChallenge splits each value into raw challenges, turns the ones it can answer into a
 * TDigestChallenge and keeps one of them. DigestAuthorization then writes the field text around
 * the hash that DigestResponse computes. No state is held between calls: the caller supplies the
 * nonce count and client nonce, and the same two values must go into both the hash and the field
 * text.
 */
#include "fetch/DigestAuth.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {

// A challenge as split, before its meaning is checked. Parameter names are in lower case, quoted
// values have lost their quotes and escapes, and order and duplicates are kept.
struct Challenge
{
    QByteArray Scheme;
    QList<std::pair<QByteArray, QByteArray>> Params;
};

bool IsBlank(char c)
{
    // The comma counts as a blank because it separates parameters as well as whole challenges;
    // empty list items vanish with it.
    return c == ' ' || c == '\t' || c == ',';
}

bool IsTokenChar(char c)
{
    return c > ' ' && c != ',' && c != '=' && c != '"' && c != 0x7f;
}

// Splits a WWW-Authenticate value into its challenges: a scheme name, then
// name=value parameters until the next scheme name.
QList<Challenge> SplitChallenges(const QByteArray& value)
{
    // For example, Digest realm="a, b", Basic realm=c gives two entries: Digest with realm "a, b"
    // and Basic with realm "c".
    QList<Challenge> out;
    qsizetype i = 0;
    const qsizetype n = value.size();
    while (i < n) {
        while (i < n && IsBlank(value[i]))
            ++i;
        const qsizetype start = i;
        while (i < n && IsTokenChar(value[i]))
            ++i;
        // No token means a stray character or the end of the text. The step forward keeps the loop
        // from standing still.
        if (i == start) {
            ++i; // a stray character: skip it
            continue;
        }
        const QByteArray token = value.mid(start, i - start);
        qsizetype j = i;
        while (j < n && (value[j] == ' ' || value[j] == '\t'))
            ++j;
        // Only the '=' after a token tells a parameter from a scheme name, so blanks before it are
        // looked past first. Otherwise "realm = x" would start a new challenge called realm.
        if (j < n && value[j] == '=' && !out.isEmpty()) {
            i = j + 1;
            while (i < n && (value[i] == ' ' || value[i] == '\t'))
                ++i;
            QByteArray param;
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    // The character after a backslash is taken literally, so an escaped quote does
                    // not close the value.
                    if (value[i] == '\\' && i + 1 < n)
                        ++i;
                    param += value[i++];
                }
                // Steps over the closing quote. If that quote is missing, i ends at n + 1, which
                // the loop conditions treat as the end.
                ++i;
            } else {
                const qsizetype vstart = i;
                while (i < n && !IsBlank(value[i]))
                    ++i;
                param = value.mid(vstart, i - vstart);
            }
            out.last().Params.append({token.toLower(), param});
        } else if (j < n && value[j] == '=') {
            // token68 without a scheme before it: nothing to answer.
            i = j + 1;
        } else {
            out.append({token, {}});
        }
    }
    return out;
}

// False for another scheme, an unknown algorithm, a missing nonce or a qop list without "auth". *c
// may be half filled by then, so the caller passes a scratch value. A repeated parameter
// overwrites the earlier one, except that Qop stays set.
bool ToChallenge(const Challenge& raw, TDigestChallenge* c)
{
    if (raw.Scheme.compare("digest", Qt::CaseInsensitive) != 0)
        return false;
    *c = TDigestChallenge();
    bool hasNonce = false;
    bool qopOffered = false;
    for (const auto& [name, value] : raw.Params) {
        if (name == "realm") {
            c->Realm = value;
        } else if (name == "nonce") {
            c->Nonce = value;
            hasNonce = true;
        } else if (name == "opaque") {
            c->Opaque = value;
            c->HasOpaque = true;
        } else if (name == "stale") {
            c->Stale = value.compare("true", Qt::CaseInsensitive) == 0;
        } else if (name == "qop") {
            qopOffered = true;
            for (const QByteArray& option : value.split(',')) {
                // Whole options are compared: "auth-int,auth" sets Qop, "auth-int" alone does not.
                if (option.trimmed().compare("auth", Qt::CaseInsensitive) == 0)
                    c->Qop = true;
            }
        } else if (name == "algorithm") {
            c->AlgorithmSent = true;
            const QByteArray a = value.toUpper();
            if (a == "MD5" || a == "MD5-SESS")
                c->Algorithm = TDigestChallenge::Hash::Md5;
            else if (a == "SHA-256" || a == "SHA-256-SESS")
                c->Algorithm = TDigestChallenge::Hash::Sha256;
            else
                return false;
            c->Session = a.endsWith("-SESS");
        }
    }
    // A qop list without "auth" (auth-int only) cannot be answered for a GET
    // without hashing a body this client never sends.
    return hasNonce && (!qopOffered || c->Qop);
}

QByteArray Hex(TDigestChallenge::Hash hash, const QByteArray& data)
{
    return QCryptographicHash::hash(data, hash == TDigestChallenge::Hash::Md5
                                              ? QCryptographicHash::Md5
                                              : QCryptographicHash::Sha256)
        .toHex();
}

// Puts back the escapes that SplitChallenges removed, so a quote inside a realm cannot end the
// parameter early.
QByteArray Quoted(const QByteArray& text)
{
    QByteArray out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

QByteArray CountText(quint32 count)
{
    // The count is eight hex digits wide, so 26 gives 0000001a. The hash and the nc parameter must
    // use this same text.
    return QByteArray::number(count, 16).rightJustified(8, '0');
}

} // namespace

bool ParseDigestChallenge(const QList<QByteArray>& fieldValues, TDigestChallenge* challenge)
{
    bool found = false;
    for (const QByteArray& value : fieldValues) {
        for (const Challenge& raw : SplitChallenges(value)) {
            TDigestChallenge c;
            if (!ToChallenge(raw, &c))
                continue;
            // After the first usable challenge, only SHA-256 replaces a held MD5: from MD5,
            // SHA-256, SHA-256 the second is kept. *challenge stays untouched when none fits.
            if (!found || (c.Algorithm == TDigestChallenge::Hash::Sha256 &&
                           challenge->Algorithm == TDigestChallenge::Hash::Md5)) {
                *challenge = c;
                found = true;
            }
        }
    }
    return found;
}

QByteArray DigestResponse(const TDigestChallenge& c, const QByteArray& user,
                          const QByteArray& password, const QByteArray& method,
                          const QByteArray& uri, quint32 nonceCount, const QByteArray& cnonce)
{
    // Each later hash takes the hex text of the earlier ones, not their raw bytes.
    QByteArray ha1 = Hex(c.Algorithm, user + ':' + c.Realm + ':' + password);
    if (c.Session)
        ha1 = Hex(c.Algorithm, ha1 + ':' + c.Nonce + ':' + cnonce);
    const QByteArray ha2 = Hex(c.Algorithm, method + ':' + uri);
    if (!c.Qop)
        return Hex(c.Algorithm, ha1 + ':' + c.Nonce + ':' + ha2);
    return Hex(c.Algorithm,
               ha1 + ':' + c.Nonce + ':' + CountText(nonceCount) + ':' + cnonce + ":auth:" + ha2);
}

QByteArray DigestAuthorization(const TDigestChallenge& c, const QByteArray& user,
                               const QByteArray& password, const QByteArray& method,
                               const QByteArray& uri, quint32 nonceCount, const QByteArray& cnonce)
{
    QByteArray out = "Digest username=" + Quoted(user) + ", realm=" + Quoted(c.Realm) +
                     ", nonce=" + Quoted(c.Nonce) + ", uri=" + Quoted(uri);
    if (c.AlgorithmSent) {
        out +=
            c.Algorithm == TDigestChallenge::Hash::Md5 ? ", algorithm=MD5" : ", algorithm=SHA-256";
        if (c.Session)
            out += "-sess";
    }
    out +=
        ", response=\"" + DigestResponse(c, user, password, method, uri, nonceCount, cnonce) + '"';
    if (c.HasOpaque)
        out += ", opaque=" + Quoted(c.Opaque);
    // A session hash depends on cnonce even without qop, so the server has to be sent it in that
    // case too.
    if (c.Qop)
        out += ", qop=auth, nc=" + CountText(nonceCount) + ", cnonce=\"" + cnonce + '"';
    else if (c.Session)
        out += ", cnonce=\"" + cnonce + '"';
    return out;
}

QByteArray NewDigestCnonce()
{
    // Four 32-bit words are 16 bytes, hence 32 hex digits. Hex needs no escaping, which lets
    // DigestAuthorization quote the value as it is.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}
