# What `cmake --install` puts in place beyond the targets' own rules, and
# the Debian packages CPack makes of it, one per component:
#   tools   kolvar (and kolvard), manual pages, bash completion, the example
#           configuration and the server's systemd unit      -> kolvar
#   modules the orvane and posix layers                      -> kolvar-modules
#   cephfs  the cephfs layer (brings in libcephfs)            -> kolvar-module-cephfs
#   host    libkolvar_host.so.N                                -> libkolvar-host0
#   dev     headers, the link name, pkg-config file            -> libkolvar-host-dev

set(KOLVAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kolvar)

# Headers for third-party layers, and a pkg-config file to build them with.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/host/include/kolvar
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The prefix is found from where the file lies, so it holds wherever the
# tree is installed (cmake --install --prefix, or the packages' /usr).
file(RELATIVE_PATH KOLVAR_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_SOURCE_DIR}/packaging/kolvar-host.pc.in
  ${CMAKE_BINARY_DIR}/kolvar-host.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kolvar-host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/smb.conf.example
  DESTINATION ${KOLVAR_DOC_DIR}/examples RENAME smb.conf COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kolvard.service
  DESTINATION lib/systemd/system COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/kolvar
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)

# Manual pages: the configuration's written by hand, the programs' made
# from their own --help by help2man where it is installed.
set(KOLVAR_MAN_DIR ${CMAKE_BINARY_DIR}/man)
configure_file(${CMAKE_SOURCE_DIR}/packaging/man/kolvar.conf.5 ${KOLVAR_MAN_DIR}/kolvar.conf.5 @ONLY)
install(FILES ${KOLVAR_MAN_DIR}/kolvar.conf.5
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tools)
find_program(HELP2MAN help2man)
# kolvar_manual(TARGET SECTION DESCRIPTION): TARGET.SECTION from TARGET --help.
function(kolvar_manual target section description)
  if(NOT HELP2MAN OR NOT TARGET ${target})
    return()
  endif()
  set(page ${KOLVAR_MAN_DIR}/${target}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND ${HELP2MAN} --no-info --section=${section} --name=${description}
            --version-string=${PROJECT_VERSION}
            --include=${CMAKE_SOURCE_DIR}/packaging/man/${target}.h2m
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/packaging/man/${target}.h2m
    COMMENT "Manual page ${target}(${section})")
  add_custom_target(${target}_manual ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
endfunction()
kolvar_manual(kolvar 1 "previous versions of CephFS shares, from the command line")
kolvar_manual(kolvard 8 "SMB2/3 server for CephFS shares with previous versions")
if(NOT HELP2MAN)
  message(STATUS "help2man not found: the programs' manual pages are not made")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvar)
set(CPACK_PACKAGE_VENDOR "the kolvar developers")
set(CPACK_PACKAGE_CONTACT "kolvar developers <kolvar@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CephFS snapshots as previous versions for SMB clients")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host library comes in a package of its own; the others depend on it
# by component, so dpkg-shlibdeps only has to find it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_COMPONENTS_ALL tools modules cephfs host dev)
# Packages depending on each other's exact version: they share one ABI.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kolvar)
set(CPACK_DEBIAN_MODULES_PACKAGE_NAME kolvar-modules)
set(CPACK_DEBIAN_CEPHFS_PACKAGE_NAME kolvar-module-cephfs)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME libkolvar-host0)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkolvar-host-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "kolvar-module-cephfs")
# Loaded by kolvar's shell at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libedit2")
set(CPACK_DEBIAN_CEPHFS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_TOOLS_DEPENDS modules host)
set(CPACK_COMPONENT_MODULES_DEPENDS host)
set(CPACK_COMPONENT_CEPHFS_DEPENDS host)
set(CPACK_COMPONENT_DEV_DEPENDS host)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command line and SMB server for CephFS previous versions")
set(CPACK_COMPONENT_MODULES_DESCRIPTION "the orvane previous-versions layer and the posix bottom layer")
set(CPACK_COMPONENT_CEPHFS_DESCRIPTION "the cephfs bottom layer, on libcephfs")
set(CPACK_COMPONENT_HOST_DESCRIPTION "the host layer the tools and layers share")
set(CPACK_COMPONENT_DEV_DESCRIPTION "headers and link name for building third-party layers")
include(CPack)
