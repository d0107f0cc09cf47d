# What every build of Orlumen shares, the program's and the fuzz targets' alike:
# the language, Qt as a Qt 6 project sets it up, libjpeg, the Qt definitions
# the code keeps to, and one include root: every header is named from the top
# of the tree ("fetch/THttpCli.h").
get_filename_component(ORLUMEN_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus)
qt_standard_project_setup()
set(CMAKE_AUTORCC ON)
find_package(JPEG REQUIRED)

add_compile_definitions(QT_NO_FOREACH QT_NO_URL_CAST_FROM_STRING QT_NO_KEYWORDS)
include_directories("${ORLUMEN_SOURCE_ROOT}")

# orlumen_embed_version(<target>)
# Gives an executable the version information that NamedString() reads: a
# section of its own, generated from the project version.
function(orlumen_embed_version target)
  set(ORLUMEN_VERSION_SHORT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  set(ORLUMEN_VERSION_FULL "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
  set(ORLUMEN_TARGET_NAME "${target}")
  string(MAKE_C_IDENTIFIER "${target}" ORLUMEN_VERSION_SYMBOL)
  set(generated "${CMAKE_BINARY_DIR}/version/version-${target}.cpp")
  configure_file("${ORLUMEN_SOURCE_ROOT}/prefs/VersionResource.cpp.in" "${generated}" @ONLY)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
