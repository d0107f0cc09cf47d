#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Onvif {

// One answer to a probe.
struct TDevice
{
    QHostAddress from;  // the address the answer came from
    QList<QUrl> xaddrs; // device service addresses it named
    QString endpoint;   // urn:uuid:...
    QString name, hardware;
    QStringList scopes;
};

struct TProfile
{
    QString token, name, encoding;
    int width = 0, height = 0;
};

// What a device tells us, as a camera to add.
struct TProposal
{
    QString title; // GetDeviceInformation's Manufacturer and Model, else the scope name
    // The picture address: the snapshot address, or the main stream when the
    // device has no snapshot (then hasSnapshot is false).
    QString picture;
    bool hasSnapshot = false;
    QString mainStream;  // the largest profile's RTSP address
    QString smallStream; // the smallest profile's RTSP address (empty with one profile)
    QString ptzService;  // PTZ service address, empty when none
    QString ptzProfile;  // profile token for PTZ calls
    // Addresses the device named on another host than it was found at: shown,
    // never fetched with the login unless the user confirms.
    QStringList offHost;
    QList<TProfile> profiles; // every profile the device has, as it listed them
};

} // namespace Onvif
