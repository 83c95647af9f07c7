# How the component library is built: static unless SMPP_SHARED (or
# BUILD_SHARED_LIBS) asks for a shared one, and its version header.
include(GNUInstallDirs)
if(SMPP_SHARED OR BUILD_SHARED_LIBS)
  set(SMPP_LIBRARY_TYPE SHARED)
else()
  set(SMPP_LIBRARY_TYPE STATIC)
endif()
# The shared library's SONAME: while the major version is 0 every minor
# release may break the ABI.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SMPP_SOVERSION 0.${PROJECT_VERSION_MINOR})
else()
  set(SMPP_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
# smppclient/version.h, from the project version.
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(PROJECT_VERSION_PATCH 0)
endif()
set(SMPP_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(src/smppclient/version.h.in
               ${SMPP_GENERATED_INCLUDE_DIR}/smppclient/version.h @ONLY)
