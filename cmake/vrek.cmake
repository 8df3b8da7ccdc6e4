# Helpers that keep every target's flags in one place.
set(VREK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
    -Wold-style-cast -Wimplicit-fallthrough)
# g++ 12 takes asio's coroutine-frame operator new/delete pair for a mismatch when it
# inlines a frame's destruction (a false positive, fixed in later releases).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VREK_WARNINGS -Wno-mismatched-new-delete)
endif()
# At -O3 g++ 12 reports array-bounds, restrict and stringop-overflow faults inside libstdc++'s
# inlined string and vector code that are not there: still shown,
# never errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VREK_WARNINGS -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow)
endif()
# The sanitizers' instrumentation makes g++ 12's flow analysis report uninitialized reads in
# libstdc++ (<regex>, std::function) that are not there.
if(VREK_SANITIZE)
  list(APPEND VREK_WARNINGS -Wno-maybe-uninitialized)
endif()
# asio's reference counts use std::atomic_thread_fence, which ThreadSanitizer does not model;
# g++ warns about it in every file that includes asio.
if(VREK_SANITIZE MATCHES "thread")
  list(APPEND VREK_WARNINGS -Wno-tsan)
endif()

function(vrek_flags target)
  target_compile_options(${target} PRIVATE ${VREK_WARNINGS})
  if(VREK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vrek_library(<name> SOURCES ... [DEPS ...]) defines a static library whose headers are
# included as "<dir below src>/<file>.hpp".
function(vrek_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vrek_flags(${name})
endfunction()

# vrek_test(<name> SOURCES ... [DEPS ...] [LABELS ...]) defines one gtest executable,
# registered with ctest test by test. A parameterised test is registered under the name its
# name generator gives, without the printed parameter after it.
function(vrek_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_memory_pipe GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  vrek_flags(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
include(GoogleTest)

# The Node.js that runs the js peers of test/interop: scripts/npm-deps (run by `make test`)
# puts it at .node/bin/node there, the system's when it is new enough for the lock, a pinned
# one otherwise. -DVREK_INTEROP_NODE=<path> picks another.
set(VREK_INTEROP_NODE "${PROJECT_SOURCE_DIR}/test/interop/.node/bin/node"
    CACHE FILEPATH "Node.js for the js-libp2p peers of test/interop")

# vrek_js_peer(<target>): the target starts js peers from test/interop. It gets the string
# macros VREK_INTEROP_DIR (the directory with peer scripts, package-lock.json and
# node_modules/) and VREK_INTEROP_NODE (the node binary to start them with).
function(vrek_js_peer target)
  target_compile_definitions(${target} PRIVATE VREK_INTEROP_DIR="${PROJECT_SOURCE_DIR}/test/interop"
                                               VREK_INTEROP_NODE="${VREK_INTEROP_NODE}")
endfunction()
