# Run by ctest with -P: installs the build into WORK_DIR/prefix and builds examples/ against it.
# The example is then run with no device: it must load the installed library and fail cleanly
# (exit 2) on a port that does not exist.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# The example's exit code without a device: 2 (no usable answer), with the OS reason.
function(check_example program)
  execute_process(COMMAND ${program} ${WORK_DIR}/no-such-port RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "Error open port command")
    message(FATAL_ERROR "${program}: exit ${rc}, expected 2\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(header lgdriver/lgdriver.h lgdriver/lgdriver_c.h lgdriver/version.h lgdriver/command/Command.h
               lgdriver/commands/CMD_LG_ADS.h lgdriver/platform/serialPort_c.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()
file(GLOB_RECURSE internal RELATIVE ${prefix}/include ${prefix}/include/lgdriver/*/CANCodes.h
     ${prefix}/include/lgdriver/*/KeyManager.h ${prefix}/include/lgdriver/*/trace.h)
if(internal)
  message(FATAL_ERROR "internal headers installed: ${internal}")
endif()

# find_package(lgdriver), as a host's CMake project does.
run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
check_example(${WORK_DIR}/build/lg_host_example)
check_example(${WORK_DIR}/build/lg_host_example_c)

# pkg-config, as a Makefile does.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_files ${prefix}/*/lgdriver.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs lgdriver RESULT_VARIABLE rc
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know lgdriver")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
string(REGEX REPLACE "-L([^ ;]+)" "\\1" libdir "${pc_flags}")
list(FILTER libdir INCLUDE REGEX "^/")
run(${CXX} -std=c++17 ${cxx_flags} ${EXAMPLES_DIR}/host_example.cpp ${pc_flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/host_example_pc)
check_example(${WORK_DIR}/host_example_pc)
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
run(${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${c_flags} ${EXAMPLES_DIR}/host_example.c
    ${pc_flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/host_example_c_pc)
check_example(${WORK_DIR}/host_example_c_pc)
