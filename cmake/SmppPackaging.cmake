# Debian packages with CPack: `cpack -G DEB` in the build tree (./run package).
#   libsmppclient-dev   headers, the archive (or the .so link), CMake and
#                       pkg-config files
#   libsmppclient<so>   the shared library, only with SMPP_SHARED: a static
#                       library is linked into the program, nothing runs it
#   smscsim             the SMSC simulator
#   smppcli             the command-line ESME
#   smppgw              the Redis Streams gateway and smppgw-send
#   usmppclientdemo     the demo window
# Dependencies on Debian's libraries come from dpkg-shlibdeps; what the
# binaries do not name (Qt's platform plugins, the -dev tools) is explicit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME smppclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "smppclient developers <smppclient@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMPP 3.4 client (ESME) toolkit on Qt 6")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Where dpkg-shlibdeps finds our own shared library for the window.
get_target_property(_lib_dir smppclient BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_lib_dir})

set(_deb_version "${PROJECT_VERSION}")
set(_runtime libsmppclient${SMPP_SOVERSION})
set(CPACK_COMPONENTS_ALL dev)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsmppclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "SMPP 3.4 client component: headers, library, CMake and pkg-config files")
# find_dependency(Qt6) and the Qt libraries on the link line.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev, libpng-dev")

if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "SMPP 3.4 client component: shared library")
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", ${_runtime} (= ${_deb_version})")
endif()

if(TARGET smscsim)
  list(APPEND CPACK_COMPONENTS_ALL smscsim)
  set(CPACK_DEBIAN_SMSCSIM_PACKAGE_NAME smscsim)
  set(CPACK_COMPONENT_SMSCSIM_DESCRIPTION "SMPP 3.4 SMSC simulator for tests on loopback")
endif()

if(TARGET smppcli)
  list(APPEND CPACK_COMPONENTS_ALL smppcli)
  set(CPACK_DEBIAN_SMPPCLI_PACKAGE_NAME smppcli)
  set(CPACK_COMPONENT_SMPPCLI_DESCRIPTION "SMPP 3.4 command-line ESME for scripts and operators")
  if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
    set(CPACK_DEBIAN_SMPPCLI_PACKAGE_DEPENDS "${_runtime} (= ${_deb_version})")
  endif()
endif()

if(TARGET smppgw)
  list(APPEND CPACK_COMPONENTS_ALL smppgw)
  set(CPACK_DEBIAN_SMPPGW_PACKAGE_NAME smppgw)
  set(CPACK_COMPONENT_SMPPGW_DESCRIPTION "SMPP gateway sharing its work through Redis Streams, and its producer")
  if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
    set(CPACK_DEBIAN_SMPPGW_PACKAGE_DEPENDS "${_runtime} (= ${_deb_version})")
  endif()
endif()

if(TARGET usmppclientdemo)
  list(APPEND CPACK_COMPONENTS_ALL demo)
  set(CPACK_DEBIAN_DEMO_PACKAGE_NAME usmppclientdemo)
  set(CPACK_COMPONENT_DEMO_DESCRIPTION "SMPP 3.4 client demo window")
  # The window needs a platform plugin (xcb) that no binary names.
  set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "qt6-qpa-plugins")
  if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
    string(APPEND CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS ", ${_runtime} (= ${_deb_version})")
  endif()
endif()

include(CPack)
