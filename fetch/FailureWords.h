#pragma once

#include <QString>

struct TFetchResult;

// A failed fetch in the user's words, without the status codes and socket
// error numbers the main window's status bar shows: "the connection was
// refused", "the name harbour.example is unknown", "the server has no picture
// at that address". host is the one the camera's address names.
QString FailureWords(const TFetchResult& failure, const QString& host);

// The same as a sentence of its own, for a notification's body under
// "Harbour is offline": "The connection was refused."
QString FailureSentence(const TFetchResult& failure, const QString& host);

// The same, said of a camera: "Harbour is offline: the connection was
// refused" when the network or a server that is away failed it, "Harbour: the
// server has no picture at that address" for what a server answered.
QString CameraFailureText(const QString& title, const TFetchResult& failure, const QString& host);
