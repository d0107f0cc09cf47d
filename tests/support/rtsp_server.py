#!/usr/bin/python3
# GStreamer's RTSP server on 127.0.0.1, serving one stream at /stream for the
# tests and benchmarks. Run with the system python3 (python3-gi and
# gir1.2-gst-rtsp-server-1.0).
#
#   --port N            the port to listen on (taken: says "Address already in use")
#   --codec h264|h265   the video encoder (x264enc, x265enc)
#   --size WxH, --fps N, --keyint N (frames between keyframes)
#   --pattern NAME      a videotestsrc pattern; --colour RRGGBB for a solid colour
#   --file PATH         an MPEG-TS file of H.264 or H.265 instead, played from its
#                       start for every client
#   --audio-only        an Opus stream and no video
#   --user U --password P --auth basic|digest
#   --cert F --key F    RTSPS: TLS with this certificate and key
#   --shared            one encode for every client
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def pipeline(args):
    if args.audio_only:
        return ("( audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! "
                "opusenc ! rtpopuspay name=pay0 pt=97 )")
    if args.file:
        demux = "h265parse ! rtph265pay" if args.codec == "h265" else "h264parse ! rtph264pay"
        return "( filesrc location=%s ! tsdemux ! %s name=pay0 pt=96 config-interval=-1 )" % (
            args.file, demux)
    width, height = args.size.split("x")
    if args.colour:
        source = "videotestsrc is-live=true pattern=solid-color foreground-color=0xff%s" % (
            args.colour)
    else:
        source = "videotestsrc is-live=true pattern=%s" % args.pattern
    caps = "video/x-raw,width=%s,height=%s,framerate=%d/1,format=I420" % (width, height, args.fps)
    if args.codec == "h265":
        encoder = ("x265enc speed-preset=ultrafast tune=zerolatency key-int-max=%d ! "
                   "video/x-h265,profile=main ! h265parse ! rtph265pay" % args.keyint)
    else:
        encoder = ("x264enc speed-preset=ultrafast tune=zerolatency key-int-max=%d "
                   "threads=1 ! video/x-h264,profile=baseline ! h264parse ! rtph264pay"
                   % args.keyint)
    return "( %s ! %s ! %s name=pay0 pt=96 config-interval=-1 )" % (source, caps, encoder)


def client_connected(server, client):
    print("client connected", flush=True)
    client.connect("closed", lambda client: print("client closed", flush=True))


def missing_elements(launch):
    names = [word for word in launch.replace("(", " ").replace(")", " ").split()
             if word not in ("!",) and "=" not in word and "/" not in word]
    return [name for name in names if Gst.ElementFactory.find(name) is None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--codec", default="h264", choices=["h264", "h265"])
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--fps", type=int, default=10)
    parser.add_argument("--keyint", type=int, default=10)
    parser.add_argument("--pattern", default="smpte")
    parser.add_argument("--colour")
    parser.add_argument("--file")
    parser.add_argument("--audio-only", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth", default="basic", choices=["basic", "digest"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--shared", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    launch = pipeline(args)
    missing = missing_elements(launch)
    if missing:
        print("missing GStreamer elements: %s" % " ".join(missing), flush=True)
        sys.exit(2)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(args.shared)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)

    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
    if args.cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.cert, args.key))
    if args.user is None:
        auth.set_default_token(token)
    elif args.auth == "digest":
        auth.add_digest(args.user, args.password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    else:
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    factory.add_role_from_structure(Gst.Structure.new_from_string(
        "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
    server.set_auth(auth)

    server.get_mount_points().add_factory("/stream", factory)
    # One line per client coming and going, for tests that count sessions.
    server.connect("client-connected", client_connected)
    try:
        if server.attach(None) == 0:
            raise GLib.Error("attach failed")
    except GLib.Error as error:
        print("Address already in use: %s" % error, flush=True)
        sys.exit(1)
    print("listening on 127.0.0.1:%d" % args.port, flush=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
