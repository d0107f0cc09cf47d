// Feeds arbitrary bytes, in pieces of arbitrary sizes, to the HTTP answer
// parser as a server's answer, in-process: no socket, no event loop.
//
// Input: byte 0 says how many of the next bytes (0 to 7) give piece sizes
// (1 to 256 bytes each, used in turn); the rest is the answer.
//
// Checks: the answer read in those pieces comes out as it does read in one
// piece; body pieces are never empty nor larger than the parser's piece size;
// an ended answer takes no more bytes. A Location and a Digest challenge are
// handed to the address codec and the Digest answer, as the client would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QByteArray>
#include <QList>

#include "fetch/AddressCodec.h"
#include "fetch/DigestAuth.h"
#include "fetch/HttpAnswerParser.h"

namespace {

using TStep = THttpAnswerParser::TStep;

struct Outcome
{
    TStep End = TStep::More;
    int Status = 0;
    QString Reason;
    qint64 ContentLength = -1;
    QByteArray Body;
    QString Error;
    int ErrorStatus = 0;
    bool TooLarge = false;
    bool HeaderDone = false;
    bool ReadNoMore = false;
    bool Playlist = false;
    bool HasLocation = false;
    QString Location;
    QList<QByteArray> Challenges;

    bool operator==(const Outcome&) const = default;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads the answer as the client does, taking every step until the bytes run
// out, then the connection's end.
Outcome Read(const QByteArray& answer, const std::vector<int>& pieces)
{
    THttpAnswerParser parser;
    parser.NextAnswer(true);
    Outcome out;
    qsizetype pos = 0;
    size_t piece = 0;
    TStep step = TStep::More;
    while (step != TStep::Complete && step != TStep::Failed) {
        if (pos >= answer.size()) {
            step = parser.Closed();
            break;
        }
        const qsizetype len = pieces.empty() ? answer.size() - pos
                                             : std::min<qsizetype>(pieces[piece++ % pieces.size()],
                                                                   answer.size() - pos);
        const QByteArray bytes = answer.mid(pos, len);
        qsizetype taken = 0;
        for (;;) {
            qsizetype used = 0;
            const bool noMoreBefore = parser.ReadNoMore();
            step = parser.Feed(bytes.constData() + taken, bytes.size() - taken, &used);
            taken += used;
            Check(taken <= bytes.size());
            Check(!noMoreBefore || parser.ReadNoMore());
            if (step == TStep::Body) {
                Check(!parser.Piece().isEmpty() &&
                      parser.Piece().size() <= THttpAnswerParser::kMaxPiece);
                out.Body.append(parser.Piece());
            } else if (step == TStep::HeaderDone) {
                Check(!out.HeaderDone);
                out.HeaderDone = true;
            } else if (step != TStep::More || taken >= bytes.size()) {
                break;
            }
        }
        pos += len;
    }
    // An ended answer stays ended and takes nothing.
    qsizetype used = 0;
    Check(parser.Feed("x", 1, &used) == step && used == 0);

    out.End = step;
    out.Status = parser.StatusCode();
    out.Reason = parser.ReasonPhrase();
    out.ContentLength = parser.ContentLength();
    out.Error = parser.ErrorText();
    out.ErrorStatus = parser.ErrorStatus();
    out.TooLarge = parser.BodyTooLarge();
    out.ReadNoMore = parser.ReadNoMore();
    out.Playlist = parser.IsPlaylist();
    out.HasLocation = parser.HasLocation();
    out.Location = parser.Location();
    out.Challenges = parser.Challenges();
    Check(out.Challenges.size() <= THttpAnswerParser::kMaxChallenges);
    Check(out.Body.size() <= THttpAnswerParser::kMaxBodySize);
    Check((step == TStep::Failed) == !out.Error.isEmpty());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = std::min<size_t>(data[0] % 8, size - 1);
    std::vector<int> pieces;
    for (size_t i = 0; i < count; ++i)
        pieces.push_back(1 + data[1 + i]);
    const QByteArray answer(reinterpret_cast<const char*>(data) + 1 + count,
                            qsizetype(size - 1 - count));

    const Outcome whole = Read(answer, {});
    const Outcome inPieces = Read(answer, pieces);
    Check(whole == inPieces);

    if (whole.HasLocation) {
        TRequestAddress request =
            RequestAddressOf(SplitAddress(QStringLiteral("http://cam:pw@127.0.0.1:8080/a/b.jpg")));
        const QString refused = FollowLocation(whole.Location, &request);
        Check(refused.isEmpty() || request.Path == QLatin1String("/a/b.jpg"));
        Check(!request.Target.contains('\r') && !request.Target.contains('\n') &&
              !request.Target.contains(' '));
    }
    TDigestChallenge challenge;
    if (ParseDigestChallenge(whole.Challenges, &challenge)) {
        const QByteArray answerLine =
            DigestAuthorization(challenge, "cam", "pw", "GET", "/a/b.jpg", 1, "0123456789abcdef");
        Check(answerLine.startsWith("Digest ") && !answerLine.contains('\n'));
    }
    return 0;
}
