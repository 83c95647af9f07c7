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
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# cpack installs what was built and builds nothing more: ./run package builds
# the programs alone, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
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
  # The Redis server may well run on another machine.
  set(CPACK_DEBIAN_SMPPGW_PACKAGE_RECOMMENDS "redis-server")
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

# What the package check (tests/install/deb_check.sh, run by ./run package
# and the suite) expects of the packages, one a line.
set(_dev libsmppclient-dev)
set(_lib usr/${CMAKE_INSTALL_LIBDIR})
set(_expect
  has:${_dev}:usr/include/smppclient/smppclient.h
  has:${_dev}:usr/include/smppclient/pdu/pdu.h
  has:${_dev}:usr/include/smppclient/platform/platform.h
  has:${_dev}:usr/include/smppclient/version.h
  has:${_dev}:${_lib}/cmake/SmppClient/SmppClientConfig.cmake
  has:${_dev}:${_lib}/cmake/SmppClient/SmppClientConfigVersion.cmake
  has:${_dev}:${_lib}/pkgconfig/smppclient.pc
  depends:${_dev}:qt6-base-dev)
if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
  list(APPEND _expect has:${_dev}:${_lib}/libsmppclient.so
       has:${_runtime}:${_lib}/libsmppclient.so.${SMPP_SOVERSION}
       depends:${_dev}:${_runtime})
else()
  list(APPEND _expect has:${_dev}:${_lib}/libsmppclient.a)
endif()
foreach(_c ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${_c} _C)
  list(APPEND _expect
       has:${CPACK_DEBIAN_${_C}_PACKAGE_NAME}:usr/share/doc/${CPACK_DEBIAN_${_C}_PACKAGE_NAME}/copyright)
endforeach()
foreach(_page ${SMPP_MAN_PAGES})
  string(REPLACE ":" ";" _page ${_page})
  list(GET _page 0 _c)
  list(GET _page 1 _p)
  string(TOUPPER ${_c} _C)
  list(APPEND _expect
       has:${CPACK_DEBIAN_${_C}_PACKAGE_NAME}:usr/share/man/man1/${_p}.1.gz)
endforeach()
# A server install: no GUI library below the programs that need none.
foreach(_p smscsim smppcli smppgw)
  if(TARGET ${_p})
    list(APPEND _expect has:${_p}:usr/bin/${_p} lacks:${_p}:libqt6gui6)
  endif()
endforeach()
if(TARGET smppgw)
  list(APPEND _expect recommends:smppgw:redis-server)
endif()
if(TARGET usmppclientdemo)
  list(APPEND _expect has:usmppclientdemo:usr/bin/usmppclientdemo
       depends:usmppclientdemo:qt6-qpa-plugins)
endif()
string(REPLACE ";" "\n" _expect "${_expect}")
file(WRITE ${PROJECT_BINARY_DIR}/deb_expect.txt "${_expect}\n")
