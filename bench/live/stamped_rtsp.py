#!/usr/bin/python3
# GStreamer's RTSP server on 127.0.0.1 serving, at /stream, H.264 of the raw
# 320x240 RGB frames read on standard input (bench_live --raw), encoded as
# they come (x264, zero latency, a keyframe every second) by the tests' own
# live camera (tests/support/rtsp_server.py), which every client joins.
# Run with the system python3:  bench_live --raw | stamped_rtsp.py --port N
import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
import rtsp_server  # noqa: E402
from rtsp_server import Camera, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    port = parser.parse_args().port
    # The test camera's settings, its source replaced by standard input.
    args = argparse.Namespace(size="320x240", fps=25, keyint=25, pattern="smpte", speed=0,
                              colour=None, colorimetry=None, codec="h264",
                              intra_refresh=False)
    Gst.init(None)
    camera = Camera(args)
    camera.launch = (
        "fdsrc fd=0 blocksize=230400 ! rawvideoparse width=320 height=240 format=rgb "
        "framerate=25/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc "
        "speed-preset=ultrafast tune=zerolatency key-int-max=25 threads=1 ! "
        "video/x-h264,profile=baseline ! h264parse config-interval=-1 ! "
        "appsink name=out emit-signals=true sync=false")
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(camera.media())
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    factory.connect("media-configure", camera.configure)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: os._exit(0))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, lambda: os._exit(0))
    camera.start()
    for _ in range(1000):
        if camera.caps is not None:
            break
        time.sleep(0.01)
    else:
        print("no frames on standard input", flush=True)
        sys.exit(2)
    server.get_mount_points().add_factory("/stream", factory)
    server.connect("client-connected", rtsp_server.client_connected)
    if server.attach(None) == 0:
        print("Address already in use", flush=True)
        sys.exit(1)
    print("listening on 127.0.0.1:%d" % port, flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
