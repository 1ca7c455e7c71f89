# Writes the completion scripts of the built ulvane into OUT (cmake -DULVANE=... -DOUT=... -P):
# OUT/ulvane (bash), OUT/_ulvane (zsh), OUT/ulvane.fish.
# A private HOME keeps the builder's settings file out of the run.
file(MAKE_DIRECTORY ${OUT}/home)
set(ENV{HOME} ${OUT}/home)
foreach(shell_file IN ITEMS "bash;ulvane" "zsh;_ulvane" "fish;ulvane.fish")
  list(GET shell_file 0 shell)
  list(GET shell_file 1 file)
  execute_process(COMMAND ${ULVANE} completion ${shell} OUTPUT_FILE ${OUT}/${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ulvane completion ${shell} failed: ${status}")
  endif()
endforeach()
