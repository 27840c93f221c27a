# What `cmake --install` puts in place, and the packages CPack makes of it: on Linux a Debian
# package (kelt, kelt-recv, their manuals and documentation, the systemd unit and its settings
# file), on Windows a .zip of kelt.exe with a read-me.
set(CPACK_PACKAGE_NAME kelt)
set(CPACK_PACKAGE_VENDOR "The kelt developers")
set(CPACK_PACKAGE_CONTACT "The kelt developers <kelt@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload a directory tree to a server over one TCP connection")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS kelt RUNTIME DESTINATION .)
  # Windows users read text with CRLF line ends.
  configure_file(${CMAKE_SOURCE_DIR}/deploy/README-windows.txt
    ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY
    NEWLINE_STYLE CRLF)
  # The sample nightly run, and stunnel's configuration as Windows stunnel takes it: no
  # foreground line (a Unix option), the machine's files beside it.
  configure_file(${CMAKE_SOURCE_DIR}/deploy/nightly-upload.cmd
    ${CMAKE_BINARY_DIR}/nightly-upload.cmd @ONLY NEWLINE_STYLE CRLF)
  file(READ ${CMAKE_SOURCE_DIR}/deploy/stunnel-kelt.conf stunnel_conf)
  string(REGEX REPLACE "; Debian's stunnel@.service[^\n]*\nforeground = yes\n\n" ""
    stunnel_conf "${stunnel_conf}")
  string(REPLACE "/etc/stunnel/kelt/" "" stunnel_conf "${stunnel_conf}")
  file(WRITE ${CMAKE_BINARY_DIR}/stunnel-kelt.lf.conf "${stunnel_conf}")
  configure_file(${CMAKE_BINARY_DIR}/stunnel-kelt.lf.conf ${CMAKE_BINARY_DIR}/stunnel-kelt.conf
    @ONLY NEWLINE_STYLE CRLF)
  # kelt(1) as text, for the messages and the exit status offline.
  find_program(MANDOC_PROGRAM mandoc)
  if(MANDOC_PROGRAM)
    execute_process(COMMAND ${MANDOC_PROGRAM} -T ascii -O width=78 ${CMAKE_SOURCE_DIR}/man/kelt.1
      COMMAND col -b OUTPUT_FILE ${CMAKE_BINARY_DIR}/kelt.lf.txt)
    configure_file(${CMAKE_BINARY_DIR}/kelt.lf.txt ${CMAKE_BINARY_DIR}/kelt.txt @ONLY
      NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/kelt.txt DESTINATION .)
  else()
    message(WARNING "mandoc not found: the .zip will lack kelt.txt")
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt
    ${CMAKE_BINARY_DIR}/nightly-upload.cmd ${CMAKE_BINARY_DIR}/stunnel-kelt.conf DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kelt-${PROJECT_VERSION}-windows-x86)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

# Where a system keeps what it starts and how it is set: for a package installed under /usr,
# Debian's own places; else below the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(default_unit_dir /lib/systemd/system)
  set(default_config_dir /etc)
else()
  set(default_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  set(default_config_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()
set(KELT_SYSTEMD_UNIT_DIR ${default_unit_dir} CACHE PATH "Where the systemd unit goes")
set(KELT_CONFIG_DIR ${default_config_dir} CACHE PATH "Where the service's settings file goes")
set(KELT_CONFIG_FILE ${KELT_CONFIG_DIR}/kelt-recv.conf)

install(TARGETS kelt kelt-recv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README points to, where its links find them.
file(GLOB kelt_doc_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${kelt_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# Working examples for the load balancer and for Prometheus, with the alert rules and their tests,
# and for TLS with client certificates (HAProxy, stunnel and the CA).
install(FILES ${CMAKE_SOURCE_DIR}/deploy/haproxy.cfg ${CMAKE_SOURCE_DIR}/deploy/prometheus.yml
  ${CMAKE_SOURCE_DIR}/deploy/kelt-recv.rules.yml ${CMAKE_SOURCE_DIR}/deploy/kelt-recv.rules.test.yml
  ${CMAKE_SOURCE_DIR}/deploy/haproxy-tls.cfg ${CMAKE_SOURCE_DIR}/deploy/stunnel-kelt.conf
  ${CMAKE_SOURCE_DIR}/deploy/kelt-ca.cnf ${CMAKE_SOURCE_DIR}/deploy/kelt-ca-crl.service
  ${CMAKE_SOURCE_DIR}/deploy/kelt-ca-crl.timer
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The CA script runs from there, beside the configuration it copies.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/kelt-ca DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The unit, and a template of it for several receivers on one host, each with settings of its
# own in KELT_CONFIG_DIR/kelt-recv/NAME.conf.
set(KELT_UNIT_CONFIG ${KELT_CONFIG_FILE})
set(KELT_UNIT_DESCRIPTION "kelt-recv, the receiver of kelt uploads")
configure_file(${CMAKE_SOURCE_DIR}/deploy/kelt-recv.service.in
  ${CMAKE_BINARY_DIR}/kelt-recv.service @ONLY)
set(KELT_UNIT_CONFIG ${KELT_CONFIG_DIR}/kelt-recv/%i.conf)
set(KELT_UNIT_DESCRIPTION "kelt-recv %i, a receiver of kelt uploads")
configure_file(${CMAKE_SOURCE_DIR}/deploy/kelt-recv.service.in
  ${CMAKE_BINARY_DIR}/kelt-recv@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelt-recv.service ${CMAKE_BINARY_DIR}/kelt-recv@.service
  DESTINATION ${KELT_SYSTEMD_UNIT_DIR})
# The service's user and the group that may read what it stores.
set(KELT_SYSUSERS_DIR ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d CACHE PATH "Where sysusers.d files go")
install(FILES ${CMAKE_SOURCE_DIR}/deploy/kelt-recv.sysusers DESTINATION ${KELT_SYSUSERS_DIR}
  RENAME kelt-recv.conf)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/kelt-recv.conf DESTINATION ${KELT_CONFIG_DIR})

option(KELT_DEBIAN_LAYOUT "Install as a Debian package wants it (compressed manuals, copyright)" OFF)
if(KELT_DEBIAN_LAYOUT)
  # Debian wants manuals and the changelog (of a native package: changelog.gz) compressed, with
  # no time stamp in them, and the licence as the package's copyright file.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(staged ${CMAKE_BINARY_DIR}/debian-files)
  file(MAKE_DIRECTORY ${staged})
  set(kelt_man_pages kelt.1 kelt-recv.8 kelt-recv.conf.5)
  foreach(page ${kelt_man_pages})
    add_custom_command(OUTPUT ${staged}/${page}.gz
      COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${staged}/${page}.gz
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page})
  endforeach()
  add_custom_command(OUTPUT ${staged}/changelog.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/deploy/debian/changelog > ${staged}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/deploy/debian/changelog)
  add_custom_target(debian_files ALL DEPENDS ${staged}/kelt.1.gz ${staged}/kelt-recv.8.gz
    ${staged}/kelt-recv.conf.5.gz ${staged}/changelog.gz)
  install(FILES ${staged}/kelt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${staged}/kelt-recv.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${staged}/kelt-recv.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${staged}/changelog.gz ${CMAKE_SOURCE_DIR}/deploy/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_SOURCE_DIR}/man/kelt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/man/kelt-recv.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${CMAKE_SOURCE_DIR}/man/kelt-recv.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kelt.example.org/)
# The libraries kelt-recv links (libsystemd0, libsqlite3-0) become dependencies by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION
  "kelt walks a directory tree and sends every file that matches a mask to a\n\
server, one file at a time, over a small request/reply protocol; it runs\n\
unattended from scripts. kelt-recv is the receiver that stores what kelt\n\
sends, with atomic renames, limits, access control, optional flushing to\n\
stable storage and a hardened systemd unit.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
  ${CMAKE_SOURCE_DIR}/deploy/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
