# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it:
# the two programs, their manual pages and the completion scripts, all generated at build time
# from the built command trees.
include(GNUInstallDirs)

# The manual pages: a small generator renders the command trees; gzip -n keeps them byte-equal
# from build to build.
add_executable(ulvane-man-pages packaging/man_pages.cpp)
target_link_libraries(ulvane-man-pages PRIVATE ulvane_cli ulvane_emulator)
find_program(GZIP_PROGRAM gzip REQUIRED)
# The date on the pages: SOURCE_DATE_EPOCH when set (reproducible builds), else today.
string(TIMESTAMP ulvane_man_date "%Y-%m-%d" UTC)
set(ulvane_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${ulvane_man_dir}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ulvane_man_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ulvane_man_dir}
  COMMAND ulvane-man-pages ${ulvane_man_dir} ${PROJECT_VERSION} ${ulvane_man_date}
          ${CMAKE_CURRENT_SOURCE_DIR}/examples
  COMMAND sh -c "${GZIP_PROGRAM} -9nf ${ulvane_man_dir}/*.1 ${ulvane_man_dir}/*.5"
  COMMAND ${CMAKE_COMMAND} -E touch ${ulvane_man_dir}/stamp
  DEPENDS ulvane-man-pages ${CMAKE_CURRENT_SOURCE_DIR}/examples/deployment.yaml
          ${CMAKE_CURRENT_SOURCE_DIR}/examples/docker-deployment.yaml
  COMMENT "Manual pages"
  VERBATIM)

set(ulvane_completion_dir ${CMAKE_CURRENT_BINARY_DIR}/completions)
add_custom_command(
  OUTPUT ${ulvane_completion_dir}/ulvane ${ulvane_completion_dir}/_ulvane ${ulvane_completion_dir}/ulvane.fish
  COMMAND ${CMAKE_COMMAND} -DULVANE=$<TARGET_FILE:ulvane> -DOUT=${ulvane_completion_dir}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/completions.cmake
  DEPENDS ulvane ${CMAKE_CURRENT_SOURCE_DIR}/packaging/completions.cmake
  COMMENT "Completion scripts"
  VERBATIM)

# Who answers for the package: its Maintainer field and the changelog's signature. The default is a
# reserved example address: a distributor sets its own.
set(ULVANE_MAINTAINER_NAME "ulvane developers" CACHE STRING "package maintainer's name")
set(ULVANE_MAINTAINER_EMAIL "maintainers@ulvane.example" CACHE STRING "package maintainer's e-mail address")

# The Debian changelog, its newest entry naming the project's version, compressed as policy wants.
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(ulvane_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${ulvane_changelog}
  COMMAND sh -c "${GZIP_PROGRAM} -9n < ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${ulvane_changelog}"
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
  VERBATIM)

add_custom_target(ulvane_docs ALL DEPENDS ${ulvane_man_dir}/stamp ${ulvane_completion_dir}/ulvane ${ulvane_changelog})

install(TARGETS ulvane ulvane-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${ulvane_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
install(DIRECTORY ${ulvane_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 FILES_MATCHING PATTERN "*.5.gz")
# The deployment files ulvane-deployment(5) shows, and the manifest the first one names.
install(FILES examples/deployment.yaml examples/guestbook.yaml examples/docker-deployment.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${ulvane_completion_dir}/ulvane DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${ulvane_completion_dir}/_ulvane DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${ulvane_completion_dir}/ulvane.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES packaging/copyright ${ulvane_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack (from the build folder) makes build/<preset>/ulvane_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ULVANE_MAINTAINER_NAME} <${ULVANE_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for an edge-cloud application platform")
set(CPACK_PACKAGE_DESCRIPTION
    "ulvane manages applications and their instances on the edge sites of an
application platform, over its HTTPS JSON API (versions 1 and 2):
imperatively, one app or instance at a time, and declaratively, from a
deployment file that it plans, confirms and applies, rolling back what a
failed run changed.

The package also holds ulvane-emulator, a local, in-memory platform for
trying deployment files, and shell completion for bash, zsh and fish.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when the first request is sent, so the dynamic loader (and with it
# dpkg-shlibdeps) does not see it: declared here. 7.80 brought curl_url_strerror, the newest call used.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
