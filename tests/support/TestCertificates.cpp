/*
 * Prepares throwaway TLS identities for tests by running the openssl command line tool in one
 * directory, where each step finds the files of the step before. The authority comes first because
 * signing a server certificate reads ca.crt and ca.key. Errors travel as text, and the first one
 * that is not empty stops the chain. Trusting the authority is a separate step that reads the
 * finished ca.crt back.
 */
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace {

QString Openssl(const QString& dir, const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A program that cannot start also makes waitForFinished return false, so a missing openssl
    // ends up in this message too. Merged channels put the tool's own complaint into readAll.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2 %3")
            .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                 QString::fromLocal8Bit(openssl.readAll()));
    return QString();
}

// With -nodes the key file has no passphrase, so nothing stops to ask for one.
QStringList NewKey(const QString& name)
{
    return {"-newkey", "ec",      "-pkeyopt",   "ec_paramgen_curve:prime256v1",
            "-nodes",  "-keyout", name + ".key"};
}

QString SignedCertificate(const QString& dir, const QString& name, const QString& altNames)
{
    QFile extensions(dir + "/" + name + ".ext");
    if (!extensions.open(QIODevice::WriteOnly))
        return "cannot write " + extensions.fileName();
    // Signing a request with x509 does not copy extensions from it by default, so the names go in
    // through this file.
    extensions.write(("subjectAltName=" + altNames +
                      "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
                         .toLatin1());
    extensions.close();
    QString error = Openssl(dir, QStringList{"req", "-new"} + NewKey(name) +
                                     QStringList{"-subj", "/CN=" + name, "-out", name + ".csr"});
    if (!error.isEmpty())
        return error;
    return Openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                         "-CAcreateserial", "-days", "3", "-sha256", "-extfile", name + ".ext",
                         "-out", name + ".crt"});
}

} // namespace

QString MakeTestCertificates(const QString& dir)
{
    QString error =
        Openssl(dir, QStringList{"req", "-x509"} + NewKey("ca") +
                         QStringList{"-subj", "/CN=Orlumen Test Authority", "-days", "3", "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.crt"});
    if (error.isEmpty())
        error = SignedCertificate(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
    if (error.isEmpty())
        error = SignedCertificate(dir, "other", "DNS:camera.example");
    // Carries the same names as localhost.crt, so only the signer differs between the two.
    if (error.isEmpty())
        error = Openssl(dir, QStringList{"req", "-x509"} + NewKey("self") +
                                 QStringList{"-subj", "/CN=localhost", "-days", "3", "-addext",
                                             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out",
                                             "self.crt"});
    return error;
}

bool TrustTestAuthority(const QString& dir)
{
    // A missing or unreadable file gives an empty list, which ends here as false.
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(dir + "/ca.crt");
    if (authority.size() != 1)
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
