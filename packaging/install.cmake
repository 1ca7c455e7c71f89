# What `cmake --install` puts under the prefix, and the Debian packages CPack makes of it: ulvane
# (the client, its manual pages and completion scripts) and ulvane-emulator (the local platform
# and its page), all generated at build time from the built command trees.
include(GNUInstallDirs)

# Every date the build writes (the manual pages, the packages' file times) is the commit's, so
# that two builds of one commit give the same bytes. SOURCE_DATE_EPOCH given from outside wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE ulvane_commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND ulvane_commit_epoch MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${ulvane_commit_epoch})
    endif()
  endif()
endif()
set(ulvane_source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")

# The manual pages: a small generator renders the command trees; gzip -n keeps them byte-equal
# from build to build. The pages' assembly is a library of its own, which the tests read too.
add_library(ulvane_manual_pages STATIC packaging/manual_pages.cpp)
target_link_libraries(ulvane_manual_pages PUBLIC ulvane_cli ulvane_emulator)
add_executable(ulvane-man-pages packaging/man_pages.cpp)
target_link_libraries(ulvane-man-pages PRIVATE ulvane_manual_pages)
find_program(GZIP_PROGRAM gzip REQUIRED)
# The date on the pages: SOURCE_DATE_EPOCH (above), else today (a tree without git).
string(TIMESTAMP ulvane_man_date "%Y-%m-%d" UTC)
set(ulvane_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${ulvane_man_dir}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ulvane_man_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ulvane_man_dir}
  COMMAND ulvane-man-pages ${ulvane_man_dir} ${PROJECT_VERSION} ${ulvane_man_date}
          ${CMAKE_CURRENT_SOURCE_DIR}/examples ${CMAKE_CURRENT_SOURCE_DIR}/docs/quickstart.md
  COMMAND sh -c "${GZIP_PROGRAM} -9nf ${ulvane_man_dir}/*.1 ${ulvane_man_dir}/*.5 ${ulvane_man_dir}/*.7"
  COMMAND ${CMAKE_COMMAND} -E touch ${ulvane_man_dir}/stamp
  DEPENDS ulvane-man-pages ${CMAKE_CURRENT_SOURCE_DIR}/examples/deployment.yaml
          ${CMAKE_CURRENT_SOURCE_DIR}/examples/docker-deployment.yaml ${CMAKE_CURRENT_SOURCE_DIR}/docs/quickstart.md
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

# The packages' version: the program's, then the Debian revision of its packaging.
set(ULVANE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")
set(ulvane_package_version "${PROJECT_VERSION}-${ULVANE_DEBIAN_REVISION}")

# The Debian changelog, its newest entry naming the packages' version, compressed as policy wants;
# with a Debian revision the packages are not native, so it is changelog.Debian.gz.
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(ulvane_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${ulvane_changelog}
  COMMAND sh -c "${GZIP_PROGRAM} -9n < ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${ulvane_changelog}"
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
  VERBATIM)

add_custom_target(ulvane_docs ALL DEPENDS ${ulvane_man_dir}/stamp ${ulvane_completion_dir}/ulvane ${ulvane_changelog})

install(TARGETS ulvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(DIRECTORY ${ulvane_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client
        FILES_MATCHING PATTERN "*.1.gz" PATTERN "ulvane-emulator.1.gz" EXCLUDE)
install(DIRECTORY ${ulvane_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT client
        FILES_MATCHING PATTERN "*.5.gz")
install(DIRECTORY ${ulvane_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT client
        FILES_MATCHING PATTERN "*.7.gz")
# The quick start, from installing to a first deployment; ulvane-quickstart(7) is the same text.
install(FILES docs/quickstart.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ulvane COMPONENT client)
# The deployment files ulvane-deployment(5) shows, and the manifest the first one names.
install(FILES examples/deployment.yaml examples/guestbook.yaml examples/docker-deployment.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ulvane/examples COMPONENT client)
install(FILES ${ulvane_completion_dir}/ulvane DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT client)
install(FILES ${ulvane_completion_dir}/_ulvane DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT client)
install(FILES ${ulvane_completion_dir}/ulvane.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT client)
install(FILES packaging/copyright ${ulvane_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ulvane
        COMPONENT client)

# The emulator apart: a pipeline that only deploys needs neither it nor the HTTP server library.
install(TARGETS ulvane-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)
install(FILES ${ulvane_man_dir}/ulvane-emulator.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulator)
install(FILES packaging/copyright ${ulvane_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ulvane-emulator
        COMPONENT emulator)

# Built-Using: the source packages, with their versions, of the static code linked in: fmt's
# sources compiled into both programs (src/base/fmt_compiled.cpp), yaml-cpp's archive into ulvane.
function(ulvane_source_package dev_package out)
  set(${out} "" PARENT_SCOPE)
  find_program(DPKG_QUERY_PROGRAM dpkg-query)
  if(NOT DPKG_QUERY_PROGRAM)
    return()
  endif()
  execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -W "-f=\${source:Package} (= \${source:Version})" ${dev_package}
                  OUTPUT_VARIABLE source RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    set(${out} "${source}" PARENT_SCOPE)
  endif()
endfunction()
ulvane_source_package(libfmt-dev ulvane_built_using_emulator)
set(ulvane_built_using_client ${ulvane_built_using_emulator})
if(ULVANE_YAML_CPP_ARCHIVE)
  ulvane_source_package(libyaml-cpp-dev yaml_cpp_source)
  if(yaml_cpp_source)
    set(ulvane_built_using_client "${yaml_cpp_source}, ${ulvane_built_using_emulator}")
  endif()
endif()

# cpack (from the build folder) makes build/<preset>/ulvane_<version>_<arch>.deb and
# ulvane-emulator_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ULVANE_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "${ULVANE_MAINTAINER_NAME} <${ULVANE_MAINTAINER_EMAIL}>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client emulator)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ulvane)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "command-line client for an edge-cloud application platform
ulvane manages applications and their instances on the edge sites of an
application platform, over its HTTPS JSON API (versions 1 and 2):
imperatively, one app or instance at a time, and declaratively, from a
deployment file that it plans, confirms and applies, rolling back what a
failed run changed.
.
The package also holds shell completion for bash, zsh and fish. The local
platform for trying deployment files is in ulvane-emulator.")
# libcurl is loaded when the first request is sent, so the dynamic loader (and with it
# dpkg-shlibdeps) does not see it: declared here. 7.80 brought curl_url_strerror, the newest call used.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0)")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "ulvane-emulator")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME ulvane-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION "local in-memory platform for trying ulvane deployment files
ulvane-emulator answers the edge-cloud application platform's API (versions
1 and 2) on 127.0.0.1, keeping apps and instances in memory, with faults
that can be injected: a place to try deployment files, demos and tests of
ulvane without a real platform.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SUGGESTS "ulvane")

# CPack has no Built-Using field: a script run after it writes the field into each package's
# control file and rebuilds the package with dpkg-deb, its file times clamped to the commit's date.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/finish_debs.cmake)
configure_file(packaging/cpack_project.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake)
# Each package's description starts with its own summary line; CPack would put the project's
# summary above it unless the summary is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
include(CPack)
