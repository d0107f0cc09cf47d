# The Debian package, built by tools/package with CPack's DEB generator.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlumen)
set(CPACK_PACKAGE_VENDOR "Velmorak Software")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Velmorak Software <orlumen@velmorak.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for public web cameras")
set(CPACK_PACKAGE_INSTALL_DIRECTORY orlumen)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# dist/CMakeLists.txt also strips the sections Debian's dh_strip drops.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmorak.org/orlumen/")
# The synopsis is the summary above; CPack indents these lines for the
# control file and turns the empty line into a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orlumen keeps a catalogue of web cameras (title, picture address, homepage,
group, refresh interval) and lists them by group in its Web-cams menu. It
downloads the chosen camera's current JPEG picture over HTTP or HTTPS, shows
it, counts the refresh interval down in the status bar and fetches again.
Stream cameras (RTSP, RTSPS, HLS and motion JPEG) play live in the window.

The window zooms to 50 to 200 % of the picture, stretches it, saves it as a
JPEG file and opens the camera's homepage in the web browser. The camera wall
shows a whole group of cameras at once, full screen on a spare monitor if
wanted. Every new picture is kept for a while to look back at what a camera
showed and to export a time-lapse video. A desktop notification tells when a
camera goes offline and when it is back, and an icon in the desktop's tray
counts the cameras offline.

The package also holds orlumen-democam, a small picture server on 127.0.0.1
that draws moving scenes, to see the viewer at work without a camera of one's
own.")
# Libraries the executable links are found by dpkg-shlibdeps; the SVG plugins
# that draw the toolbar and menu pictures are loaded at run time, so they are
# named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")

# cpack must not rebuild the whole tree (tests and all) before it installs:
# tools/package builds what the package holds first, with Debian's build flags.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(CPack)
