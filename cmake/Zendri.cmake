# Helpers shared by every folder's CMakeLists.txt.

# zendri_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# A GoogleTest executable; its tests are discovered into CTest when ctest runs.
# Label concurrency tests "concurrency" so that `make tsan` runs them.
function(zendri_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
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
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY ZENDRI_FUZZERS ${name})
endfunction()
