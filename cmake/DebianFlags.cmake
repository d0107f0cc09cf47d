# A Release build with GCC is compiled with Debian's build flags, every
# hardening feature on (bindnow is off by default), so the tree ./run and
# ./test build is the one tools/package makes the .deb from. Asked from the
# source folder, so -ffile-prefix-map keeps its path out of the files;
# DEB_BUILD_MAINT_OPTIONS in the environment at configure time still has the
# last word. -g is left out: the package's programs are stripped, and debug
# information would only make every compile and link slower. Debian's -O2 comes
# before the build type's -O3, which wins, as it did for the package before.
find_program(ORLUMEN_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(ORLUMEN_DPKG_BUILDFLAGS)
set(default OFF)
if(ORLUMEN_DPKG_BUILDFLAGS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release"
   AND NOT ORLUMEN_SANITIZE)
  set(default ON)
endif()
option(ORLUMEN_DEBIAN_FLAGS "Compile with Debian's build flags and every hardening feature" ${default})
unset(default)

function(orlumen_debian_flags kind out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
            "${ORLUMEN_DPKG_BUILDFLAGS}" --get ${kind}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(REMOVE_ITEM flags -g)
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

if(ORLUMEN_DEBIAN_FLAGS)
  if(NOT ORLUMEN_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ORLUMEN_DEBIAN_FLAGS needs dpkg-buildflags (package dpkg-dev)")
  endif()
  orlumen_debian_flags(CPPFLAGS cpp_flags)
  orlumen_debian_flags(CXXFLAGS cxx_flags)
  orlumen_debian_flags(LDFLAGS ld_flags)
  string(PREPEND CMAKE_CXX_FLAGS "${cpp_flags} ${cxx_flags} ")
  string(PREPEND CMAKE_EXE_LINKER_FLAGS "${ld_flags} ")
  message(STATUS "Debian's build flags: ${cpp_flags} ${cxx_flags}; linking: ${ld_flags}")
endif()
