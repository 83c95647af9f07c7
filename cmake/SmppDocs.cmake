# What Debian wants beside each program: a man page and a copyright file.
# The pages are made from the programs' --help with help2man, so they say
# what the programs say; the window has no --help and a written page.
find_program(HELP2MAN help2man)
set(SMPP_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(SMPP_MAN_PAGES "")  # component:page, for the package check

function(smpp_man_page target component summary)
  if(NOT TARGET ${target} OR NOT HELP2MAN)
    return()
  endif()
  set(_page ${SMPP_MAN_DIR}/${target}.1.gz)
  add_custom_command(OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SMPP_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --name=${summary}
            --output=${SMPP_MAN_DIR}/${target}.1 $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${SMPP_MAN_DIR}/${target}.1
    DEPENDS ${target}
    COMMENT "man page of ${target}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY SMPP_MAN_OUTPUTS ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
  set(SMPP_MAN_PAGES ${SMPP_MAN_PAGES} ${component}:${target} PARENT_SCOPE)
endfunction()

if(NOT HELP2MAN)
  message(STATUS "help2man not found: no man pages (apt-get install help2man)")
endif()
smpp_man_page(smscsim smscsim "SMPP 3.4 SMSC simulator on loopback")
smpp_man_page(smppcli smppcli "command-line SMPP 3.4 ESME for scripts and operators")
smpp_man_page(smppgw smppgw "SMPP gateway sharing its work through Redis Streams")
smpp_man_page(smppgw-send smppgw "write requests to smppgw and print their results")
get_property(_pages GLOBAL PROPERTY SMPP_MAN_OUTPUTS)
add_custom_target(manpages ALL DEPENDS ${_pages})
if(TARGET usmppclientdemo)
  add_custom_command(OUTPUT ${SMPP_MAN_DIR}/usmppclientdemo.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SMPP_MAN_DIR}
    COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/cmake/debian/usmppclientdemo.1' > '${SMPP_MAN_DIR}/usmppclientdemo.1.gz'"
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/usmppclientdemo.1
    VERBATIM)
  add_custom_target(demo_manpage ALL DEPENDS ${SMPP_MAN_DIR}/usmppclientdemo.1.gz)
  add_dependencies(manpages demo_manpage)
  install(FILES ${SMPP_MAN_DIR}/usmppclientdemo.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
  list(APPEND SMPP_MAN_PAGES demo:usmppclientdemo)
endif()

# The copyright file, under each package's own name.
function(smpp_copyright component package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endfunction()
smpp_copyright(dev libsmppclient-dev)
if(SMPP_LIBRARY_TYPE STREQUAL "SHARED")
  smpp_copyright(runtime libsmppclient${SMPP_SOVERSION})
endif()
foreach(_program smscsim smppcli smppgw)
  if(TARGET ${_program})
    smpp_copyright(${_program} ${_program})
  endif()
endforeach()
if(TARGET usmppclientdemo)
  smpp_copyright(demo usmppclientdemo)
endif()
