#!/usr/bin/python3
# GStreamer's RTSP server on 127.0.0.1, serving one stream at /stream for the
# tests and benchmarks. Run with the system python3 (python3-gi and
# gir1.2-gst-rtsp-server-1.0).
#
#   --port N            the port to listen on (taken: says "Address already in use")
#   --codec h264|h265   the video encoder (x264enc, x265enc)
#   --size WxH, --fps N, --keyint N (frames between keyframes)
#   --pattern NAME      a videotestsrc pattern; --colour RRGGBB for a solid colour
#   --speed N           the pattern moves N pixels to the side every frame
#   --colorimetry NAME  the colours the video declares (bt601, bt709, ...)
#   --file PATH         an MPEG-TS file of H.264 or H.265 instead, played from its
#                       start for every client
#   --audio-only        an Opus stream and no video
#   --protocols tcp|udp|both  the lower transports offered (default both)
#   --intra-refresh     H.264 with a refresh wave instead of keyframes: only
#                       the first picture is one
#   --user U --password P --auth basic|digest
#   --cert F --key F    RTSPS: TLS with this certificate and key
#
# SIGUSR1 makes the camera send a keyframe at once, so a test with keyframes
# far apart decides when a waiting client gets its picture.
#
# The live video is encoded once, from the start, as a camera does: every
# client joins the running stream and waits for its next keyframe. (A media
# pipeline of the server's own would restart the encoder, and so the
# keyframes, at every client's PLAY.)
import argparse
import os
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


class Camera:
    """The one live encode; each client's media is fed from it."""

    def __init__(self, args):
        width, height = args.size.split("x")
        if args.colour:
            source = "videotestsrc is-live=true pattern=solid-color foreground-color=0xff%s" % (
                args.colour)
        else:
            source = "videotestsrc is-live=true pattern=%s horizontal-speed=%d" % (
                args.pattern, args.speed)
        caps = "video/x-raw,width=%s,height=%s,framerate=%d/1,format=I420" % (
            width, height, args.fps)
        if args.colorimetry:
            caps += ",colorimetry=%s" % args.colorimetry
        if args.codec == "h265":
            encoder = ("x265enc speed-preset=ultrafast tune=zerolatency key-int-max=%d ! "
                       "video/x-h265,profile=main ! h265parse config-interval=-1" % args.keyint)
        else:
            encoder = ("x264enc speed-preset=ultrafast tune=zerolatency key-int-max=%d "
                       "threads=1%s ! video/x-h264,profile=baseline ! h264parse config-interval=-1"
                       % (args.keyint, " intra-refresh=true" if args.intra_refresh else ""))
        self.launch = "%s ! %s ! %s ! appsink name=out emit-signals=true sync=false" % (
            source, caps, encoder)
        self.codec = args.codec
        self.feeds = []
        self.caps = None

    def media(self):
        parse = "h265parse ! rtph265pay" if self.codec == "h265" else "h264parse ! rtph264pay"
        return ("( appsrc name=feed is-live=true format=time do-timestamp=true max-bytes=4000000 leaky-type=downstream ! "
                "%s name=pay0 pt=96 config-interval=-1 )" % parse)

    def start(self):
        self.pipeline = Gst.parse_launch(self.launch)
        self.pipeline.get_by_name("out").connect("new-sample", self.on_sample)
        self.pipeline.set_state(Gst.State.PLAYING)

    def keyframe(self):
        event = Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM, Gst.Structure.new_from_string(
            "GstForceKeyUnit, all-headers=(boolean)true"))
        self.pipeline.get_by_name("out").send_event(event)
        return GLib.SOURCE_CONTINUE

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        self.caps = sample.get_caps()
        for feed in list(self.feeds):
            if feed.get_property("caps") is None:
                feed.set_property("caps", self.caps)
            # Stamped anew by the feed: the encoder's times are its own.
            buffer = sample.get_buffer().copy()
            buffer.pts = Gst.CLOCK_TIME_NONE
            buffer.dts = Gst.CLOCK_TIME_NONE
            feed.emit("push-buffer", buffer)
        return Gst.FlowReturn.OK

    def configure(self, factory, media):
        feed = media.get_element().get_by_name("feed")
        if self.caps is not None:
            feed.set_property("caps", self.caps)
        self.feeds.append(feed)
        media.connect("unprepared", lambda media: self.feeds.remove(feed))


def pipeline(args):
    if args.audio_only:
        return ("( audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! "
                "opusenc ! rtpopuspay name=pay0 pt=97 )")
    demux = "h265parse ! rtph265pay" if args.codec == "h265" else "h264parse ! rtph264pay"
    return "( filesrc location=%s ! tsdemux ! %s name=pay0 pt=96 config-interval=-1 )" % (
        args.file, demux)


def missing_elements(launch):
    names = [word for word in launch.replace("(", " ").replace(")", " ").split()
             if word not in ("!",) and "=" not in word and "/" not in word]
    return [name for name in names if Gst.ElementFactory.find(name) is None]


def client_connected(server, client):
    print("client connected", flush=True)
    client.connect("closed", lambda client: print("client closed", flush=True))
    client.connect("describe-request", lambda client, context: print("describe", flush=True))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--codec", default="h264", choices=["h264", "h265"])
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--fps", type=int, default=10)
    parser.add_argument("--keyint", type=int, default=10)
    parser.add_argument("--pattern", default="smpte")
    parser.add_argument("--speed", type=int, default=0)
    parser.add_argument("--colour")
    parser.add_argument("--colorimetry")
    parser.add_argument("--file")
    parser.add_argument("--audio-only", action="store_true")
    parser.add_argument("--protocols", default="both", choices=["tcp", "udp", "both"])
    parser.add_argument("--intra-refresh", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth", default="basic", choices=["basic", "digest"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Gst.init(None)
    camera = None
    if args.audio_only or args.file:
        launch = pipeline(args)
    else:
        camera = Camera(args)
        launch = camera.media()
    missing = missing_elements(launch + (camera.launch if camera else ""))
    if missing:
        print("missing GStreamer elements: %s" % " ".join(missing), flush=True)
        sys.exit(2)

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_protocols({"tcp": GstRtsp.RTSPLowerTrans.TCP, "udp": GstRtsp.RTSPLowerTrans.UDP,
                           "both": GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP}[
                               args.protocols])
    if camera is not None:
        factory.connect("media-configure", camera.configure)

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

    loop = GLib.MainLoop()
    # Ends at once: a clean shutdown would wait for the encoder's thread,
    # which waits for the interpreter.
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: os._exit(0))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, lambda: os._exit(0))
    if camera is not None:
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, camera.keyframe)
        # Clients are taken once the camera runs: a media made before its
        # first picture would wait for caps that never come.
        camera.start()
        for _ in range(1000):
            if camera.caps is not None:
                break
            time.sleep(0.01)
        else:
            print("the camera gives no pictures", flush=True)
            sys.exit(2)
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

    loop.run()


if __name__ == "__main__":
    main()
