# Helpers shared by every folder's CMakeLists.

# GCC 12 at -O3 (Release) reports the inlined internals of std::vector and std::string
# that the tests' byte builders use (insert, push_back, string concatenation) as overflows
# and overlaps that cannot happen (GCC bugs 105329, 105651, 106199, 107852). Test binaries
# only: the product's own code keeps these warnings.
function(dashcam_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-array-bounds
      -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
  endif()
endfunction()

# Run-time options of the sanitizers for every test. A large allocation's shadow is cleared
# with memset rather than by mapping fresh pages over it: the same shadow, but the power-loss
# sweeps allocate and free large buffers thousands of times, and each remapping flushes the
# TLB of every CPU (costly in a virtual machine). Leak detection stays on.
set(DASHCAM_TEST_ENV "ASAN_OPTIONS=clear_shadow_mmap_threshold=1073741824")

# ctest's time-out of each entry: a guard against a hang, not a judge of speed (each test's own
# bounds judge it). The longest entries take 200 to 550 s on an idle eight-core machine and
# more than three times that beside eight busy loops and the other entries.
set(DASHCAM_TEST_TIMEOUT 1800)

# dashcam_test(<name> SOURCES ... [LIBS ...] [BOX] [BOX_OPTIONS ...] [SHARDS n])
# A GoogleTest binary registered with ctest. With BOX the binary runs inside a fresh
# device box (sim/box), as every test that touches device paths, queues or commands must.
# SHARDS splits a long binary into n ctest entries (GoogleTest sharding) that run side by side.
# A shard is long and bound by the processor: on a machine busy with other work it takes about
# twice what it takes alone, so its time-out is twice the plain entries'.
# ctest starts the tests with the highest COST first (a fresh build folder has no timings yet):
# a long test set going last would leave the other cores idle; shards count as long.
function(dashcam_test name)
  cmake_parse_arguments(T "BOX" "SHARDS" "SOURCES;LIBS;BOX_OPTIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                        Threads::Threads)
  dashcam_test_warnings(${name})
  if(T_BOX)
    set(cmd $<TARGET_FILE:box> ${T_BOX_OPTIONS} -- $<TARGET_FILE:${name}>)
  else()
    set(cmd ${name})
  endif()
  if(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${cmd})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${DASHCAM_TEST_TIMEOUT} ENVIRONMENT "${DASHCAM_TEST_ENV}")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}_${i} COMMAND ${cmd})
    set_tests_properties(${name}_${i} PROPERTIES TIMEOUT ${DASHCAM_TEST_TIMEOUT} COST 40
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i};${DASHCAM_TEST_ENV}")
  endforeach()
endfunction()

# dashcam_py_test(<name> <script> [BOX] [ARGS ...])
# A Python test script run by Debian's /usr/bin/python3 (where the python3-* packages are).
# The script gets the build folder in DASHCAM_BUILD and the source folder in DASHCAM_SOURCE.
function(dashcam_py_test name script)
  cmake_parse_arguments(T "BOX" "" "ARGS;BOX_OPTIONS" ${ARGN})
  set(cmd /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${T_ARGS})
  if(T_BOX)
    add_test(NAME ${name} COMMAND $<TARGET_FILE:box> ${T_BOX_OPTIONS} -- ${cmd})
  else()
    add_test(NAME ${name} COMMAND ${cmd})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${DASHCAM_TEST_TIMEOUT} ENVIRONMENT
    "DASHCAM_BUILD=${CMAKE_BINARY_DIR};DASHCAM_SOURCE=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${DASHCAM_TEST_ENV}")
endfunction()

# dashctl_unit(<name> SOURCES ... [LIBS ...])
# One unit of dashctl (a manager with its thread, the settings store, the queues ...):
# an object library that the dashctl program and the unit's tests link. Includes are
# written from the source/ root ("Setting/BbxConfig.h").
function(dashctl_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${U_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/source)
  target_link_libraries(${name} PUBLIC dashcam_log Threads::Threads ${U_LIBS})
  set_property(GLOBAL APPEND PROPERTY DASHCTL_UNITS ${name})
endfunction()

# dashcam_fuzz(<name> SOURCES ... [LIBS ...] [OPTIONS ...])
# A libFuzzer target (the sources define LLVMFuzzerTestOneInput) with its seed corpus in
# the folder seeds/ beside its CMakeLists. With any compiler a small driver feeds it every
# seed under ctest (fuzz_<name>_seeds), so that every target stays built and its seeds stay
# clean in the test configuration; it fails when no seed reaches the target's accept path
# (the target calls fuzz_accepted() of fuzz/fuzz_accept.h there). With clang it is also a libFuzzer binary <name>, which
# ctest runs for DASHCAM_FUZZ_TEST_SECONDS (fuzz_<name>_run) and `make fuzz` for longer
# (fuzz/run_all); the build with DASHCAM_FUZZ instruments every library for coverage as
# well. Both run in a device box. OPTIONS are libFuzzer options of every run (-max_len=N for a
# target whose inputs must grow past libFuzzer's default length).
set(DASHCAM_FUZZ_TEST_SECONDS 2 CACHE STRING "Seconds each libFuzzer target runs under ctest")
function(dashcam_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
  add_executable(${name}_seeds ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/seed_driver.cpp)
  target_link_libraries(${name}_seeds PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${name}_seeds PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)  # fuzz_accept.h
  dashcam_test_warnings(${name}_seeds)
  # In a device box, as everything that may reach the device's paths: the queue handlers
  # read and write card and device files.
  add_test(NAME fuzz_${name}_seeds COMMAND $<TARGET_FILE:box> -- $<TARGET_FILE:${name}_seeds> ${seeds})
  set_tests_properties(fuzz_${name}_seeds PROPERTIES TIMEOUT 600 ENVIRONMENT "${DASHCAM_TEST_ENV}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY DASHCAM_FUZZERS ${name})
    # New inputs go to a corpus in the build folder, never into the seeds of the checkout.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME fuzz_${name}_run
      COMMAND $<TARGET_FILE:box> -- ${PROJECT_SOURCE_DIR}/fuzz/run_one $<TARGET_FILE:${name}>
        ${seeds} ${corpus} ${DASHCAM_FUZZ_TEST_SECONDS} ${F_OPTIONS})
    set_tests_properties(fuzz_${name}_run PROPERTIES TIMEOUT 600 ENVIRONMENT "${DASHCAM_TEST_ENV}")
    string(JOIN " " options ${F_OPTIONS})
    set_target_properties(${name} PROPERTIES DASHCAM_FUZZ_SEEDS ${seeds}
                                             DASHCAM_FUZZ_CORPUS ${corpus}
                                             DASHCAM_FUZZ_OPTIONS "${options}")
  endif()
endfunction()

# Precompiled headers (clang): most of the time of compiling one of our files at -O0 goes to
# parsing the standard library's headers (the kernel stand-in's headers pull in <mutex>,
# <condition_variable>, <string> and more into every file of the core, which is compiled six
# times), and a test file's to GoogleTest. dashcam_precompile() runs once every target exists:
# each C++ target reuses one of two headers built once, the standard headers for the product
# and tools, the same with GoogleTest for the tests. Only C++ library headers that user code
# cannot configure by macros go in (no <cmath>: its global names; no system or Linux headers:
# their feature macros and the <sys/mount.h>/<linux/fs.h> clash). Off with -DDASHCAM_PCH=OFF
# (a build that shows a missing include).
option(DASHCAM_PCH "Precompiled standard and GoogleTest headers (clang)" ON)
set(DASHCAM_PCH_STD <algorithm> <array> <atomic> <chrono> <climits> <condition_variable>
  <cstdarg> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <cerrno> <filesystem>
  <fstream> <functional> <iterator> <map> <memory> <mutex> <new> <set> <shared_mutex> <span>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)

function(dashcam_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    dashcam_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(dashcam_precompile)
  if(NOT DASHCAM_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(empty ${PROJECT_BINARY_DIR}/dashcam_pch.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "")
  add_library(dashcam_pch_std OBJECT ${empty})
  target_precompile_headers(dashcam_pch_std PRIVATE ${DASHCAM_PCH_STD})
  add_library(dashcam_pch_test OBJECT ${empty})
  target_link_libraries(dashcam_pch_test PRIVATE GTest::gtest)
  target_precompile_headers(dashcam_pch_test PRIVATE ${DASHCAM_PCH_STD} <gtest/gtest.h>)
  # libFuzzer binaries are compiled with their own instrumentation: they keep plain headers.
  get_property(fuzzers GLOBAL PROPERTY DASHCAM_FUZZERS)
  dashcam_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t IN_LIST fuzzers
       OR t MATCHES "^dashcam_pch_")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp(;|$)")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM dashcam_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM dashcam_pch_std)
    endif()
  endforeach()
endfunction()
