#pragma once

#include <QString>

// Makes, with the openssl tool, a private certificate authority and server
// certificates in dir:
//   ca.crt                      the authority the tests trust
//   localhost.crt/.key          for localhost and 127.0.0.1, signed by it
//   other.crt/.key              for camera.example only, signed by it
//   self.crt/.key               self-signed for localhost, trusted by no one
// Returns an empty text on success, else what went wrong.
QString MakeTestCertificates(const QString& dir);

// Adds ca.crt to Qt's default TLS configuration of this process.
bool TrustTestAuthority(const QString& dir);
