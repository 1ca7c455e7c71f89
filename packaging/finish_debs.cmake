# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): adds Built-Using to each
# package's control file, which CPack cannot write, and builds the package again with dpkg-deb,
# every file's time set to SOURCE_DATE_EPOCH, so that two builds of one commit are byte-equal.
find_program(DPKG_DEB_PROGRAM dpkg-deb REQUIRED)
find_program(TOUCH_PROGRAM touch REQUIRED)
find_program(FIND_PROGRAM find REQUIRED)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "finish_debs: SOURCE_DATE_EPOCH is not set")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  get_filename_component(dir ${deb} DIRECTORY)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(root ${dir}/finish-${package})
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND ${DPKG_DEB_PROGRAM} --raw-extract ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
  set(built_using "${CPACK_ULVANE_BUILT_USING_${package}}")
  if(NOT built_using STREQUAL "")
    # CPack ends the control file with an empty line, which would start a second paragraph.
    file(READ ${root}/DEBIAN/control control)
    string(STRIP "${control}" control)
    file(WRITE ${root}/DEBIAN/control "${control}\nBuilt-Using: ${built_using}\n")
  endif()
  execute_process(COMMAND ${FIND_PROGRAM} ${root} -exec ${TOUCH_PROGRAM} --no-dereference
                          --date=@$ENV{SOURCE_DATE_EPOCH} {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${DPKG_DEB_PROGRAM} --root-owner-group --build ${root} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()
