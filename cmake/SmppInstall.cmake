# `cmake --install` for programs outside this tree: the headers, the library,
# a CMake package (find_package(SmppClient CONFIG) gives smpp::client) and a
# pkg-config file (smppclient.pc). Components: dev (headers, archive or .so
# link, package files), runtime (the shared library), smscsim, demo.
include(CMakePackageConfigHelpers)
set(SMPP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SmppClient)

install(TARGETS smppclient EXPORT SmppClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT dev)
# Every header of the component: the ones smppclient.h includes, and the
# platform ones a host uses (code page, exception hook). The socket's
# streams stay inside: they need Qt's headers.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/smppclient/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/smppclient COMPONENT dev
        FILES_MATCHING PATTERN "*.h"
        PATTERN "socketcore.h" EXCLUDE
        PATTERN "directstream.h" EXCLUDE
        PATTERN "qtstream.h" EXCLUDE)
install(FILES ${SMPP_GENERATED_INCLUDE_DIR}/smppclient/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/smppclient COMPONENT dev)

install(EXPORT SmppClientTargets NAMESPACE smpp:: FILE SmppClientTargets.cmake
        DESTINATION ${SMPP_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/SmppClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SmppClientConfig.cmake
  INSTALL_DESTINATION ${SMPP_CMAKE_DIR})
# Same rule as the SONAME: 0.x releases are compatible within one minor.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_compat SameMinorVersion)
else()
  set(_compat SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SmppClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${_compat})
install(FILES ${PROJECT_BINARY_DIR}/SmppClientConfig.cmake
              ${PROJECT_BINARY_DIR}/SmppClientConfigVersion.cmake
        DESTINATION ${SMPP_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from where the .pc file lies, so one
# install tree works wherever it is put. A static library passes Qt on to
# the link line; a shared one needs it only for itself.
file(RELATIVE_PATH SMPP_PC_TO_PREFIX
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" SMPP_PC_TO_PREFIX "${SMPP_PC_TO_PREFIX}")
if(SMPP_LIBRARY_TYPE STREQUAL "STATIC")
  set(SMPP_PC_QT_REQUIRES "Requires")
else()
  set(SMPP_PC_QT_REQUIRES "Requires.private")
endif()
configure_file(cmake/smppclient.pc.in ${PROJECT_BINARY_DIR}/smppclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/smppclient.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The programs.
if(TARGET smscsim)
  install(TARGETS smscsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT smscsim)
endif()
if(TARGET usmppclientdemo)
  # Installed without the .ini of the build tree: an installed window takes
  # its password from SMPPDEMO_PASSWORD or the edit.
  install(TARGETS usmppclientdemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT demo)
endif()

# Man pages and copyright files.
include(cmake/SmppDocs.cmake)
