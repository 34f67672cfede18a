# Helpers shared by every folder's CMakeLists.txt.

# zendri_test_code_level(<target>): the optimisation level of code that only
# tests run. It follows the build's own flags (after them on the command
# line), so it is only ever lowered, and a Debug build stays at -O0.
function(zendri_test_code_level target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# zendri_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# A GoogleTest executable; its tests are discovered into CTest when ctest runs.
# Label concurrency tests "concurrency" so that `make tsan` runs them.
# The test's own code builds at -O1: the product code it links keeps the
# build's level (real-time tests and benchmarks rely on it), while most of a
# test file's compile time would go to optimising its assertions.
function(zendri_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  zendri_test_code_level(${name})
  set_property(GLOBAL APPEND PROPERTY ZENDRI_TESTS ${name})
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} ${props})
endfunction()

# zendri_bench(<name> SOURCES <files...> LIBS <libs...>)
# A Google Benchmark executable; built by the normal build, run by `make bench`.
function(zendri_bench name)
  if(NOT ZENDRI_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  set_property(GLOBAL APPEND PROPERTY ZENDRI_BENCHMARKS ${name})
endfunction()

# zendri_fuzz(<name> SOURCES <files...> LIBS <libs...>)
# A libFuzzer target (LLVMFuzzerTestOneInput). Under ZENDRI_FUZZ it links
# libFuzzer; otherwise it links a small driver that replays the files given on
# its command line, so the target always compiles and its corpus can be rerun.
function(zendri_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(ZENDRI_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The replay driver is one object for every target.
    add_executable(${name} ${F_SOURCES} $<TARGET_OBJECTS:zendri_fuzz_replay>)
    zendri_test_code_level(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY ZENDRI_FUZZERS ${name})
endfunction()
if(NOT ZENDRI_FUZZ)
  add_library(zendri_fuzz_replay OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  zendri_test_code_level(zendri_fuzz_replay)
endif()

# zendri_bundle_objects(<name> <sources...>)
# Sources that several plug-in files (VST3 bundles, the CLAP file) compile in,
# built once for all of them with the options of a plug-in file: hidden
# symbols, and none of the sanitizer options of the tree (hosts carry no
# sanitizer runtime). Give the library the usage requirements its sources
# need (target_link_libraries PUBLIC); zendri_bundle_shared() links it into
# every plug-in file that names these sources.
function(zendri_bundle_objects name)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    COMPILE_OPTIONS "-Wall;-Wextra;-ffp-contract=off")
  set(paths "")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  set_target_properties(${name} PROPERTIES ZENDRI_BUNDLE_SOURCES "${paths}")
  set_property(GLOBAL APPEND PROPERTY ZENDRI_BUNDLE_OBJECTS ${name})
endfunction()

# zendri_bundle_shared(<target>)
# Takes the sources of <target> (a plug-in file built with the options above)
# that a zendri_bundle_objects() library holds out of its list, and links that
# library instead, so each shared source compiles once for all plug-in files.
# The shared sources must not depend on the target's own definitions.
function(zendri_bundle_shared target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(libraries GLOBAL PROPERTY ZENDRI_BUNDLE_OBJECTS)
  set(own "")
  set(used "")
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    set(holder "")
    foreach(lib IN LISTS libraries)
      get_target_property(held ${lib} ZENDRI_BUNDLE_SOURCES)
      if(path IN_LIST held)
        set(holder ${lib})
        break()
      endif()
    endforeach()
    if(holder)
      list(APPEND used ${holder})
    else()
      list(APPEND own ${src})
    endif()
  endforeach()
  if(used)
    list(REMOVE_DUPLICATES used)
    set_property(TARGET ${target} PROPERTY SOURCES ${own})
    target_link_libraries(${target} PRIVATE ${used})
  endif()
endfunction()
