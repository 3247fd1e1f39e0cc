# The fuzz targets in the main build, included from the top-level
# CMakeLists.txt: configured as a project of their own (tests/fuzz) with
# clang, since the core is compiled there for libFuzzer, and built with the
# rest. Without clang or its fuzzer runtime they are left out.
#
# CTest runs each target over its seed corpus (tests/fuzz/corpus/<target>)
# and then fuzzes it for a few seconds; what a run adds to the corpus goes
# to the build tree, never into the sources. bench/fuzz_long.py runs them
# for longer.

find_program(KESTRUNE_CLANGXX NAMES clang++ clang++-14)
set(fuzz_runtime "")
if(KESTRUNE_CLANGXX)
  execute_process(COMMAND ${KESTRUNE_CLANGXX} -print-runtime-dir
                  OUTPUT_VARIABLE fuzz_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  file(GLOB fuzz_runtime "${fuzz_runtime_dir}/libclang_rt.fuzzer-*.a")
endif()

if(NOT KESTRUNE_CLANGXX OR NOT fuzz_runtime)
  message(STATUS "Fuzz targets: left out (clang++ with its libFuzzer runtime not found)")
  return()
endif()

include(ExternalProject)
set(FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(kestrune_fuzz
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  BINARY_DIR ${FUZZ_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KESTRUNE_CLANGXX} -DCMAKE_BUILD_TYPE=
  INSTALL_COMMAND ""
  # The sub-build decides itself what changed in the core.
  BUILD_ALWAYS ON)

set(FUZZ_SECONDS 5)
set(FUZZ_WORK_DIR ${CMAKE_BINARY_DIR}/fuzz-work)
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
foreach(source ${FUZZ_SOURCES})
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${target})
  set(work ${FUZZ_WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${work}/corpus)
  # New inputs go to the first directory, the seed corpus is only read.
  add_test(NAME fuzz/${name}
    COMMAND ${FUZZ_BINARY_DIR}/${target} -max_total_time=${FUZZ_SECONDS} -timeout=25
            -print_final_stats=1 -artifact_prefix=${work}/
            ${work}/corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz/${name} PROPERTIES LABELS fuzz COST 5 TIMEOUT 300)
endforeach()
