# Helpers shared by every folder's CMakeLists.txt.

# zendri_test_code_level(<target>): the optimisation level of code that only
# tests run. It follows the build's own flags (after them on the command
# line), so it is only ever lowered, and a Debug build stays at -O0.
function(zendri_test_code_level target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# `make test` runs twice as many tests as the machine has cores: most tests
# spend much of their time waiting (on child processes, servers, threads that
# sleep), and a 2-core machine would otherwise sit half idle. A test that
# measures time takes this many of ctest's places, so that at most one other
# test runs beside it on 2 cores (as at `ctest -j 2`), and CPU-bound runs such
# as the torture runs take two, a core's worth.
set(ZENDRI_TIMING_PROCESSORS 3)
set(ZENDRI_CORE_PROCESSORS 2)

# zendri_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#             [TIMING <regex>] [REALTIME <regex>])
# A GoogleTest executable; its tests are discovered into CTest when ctest runs.
# Label concurrency tests "concurrency" so that `make tsan` runs them.
# TIMING names (by a regular expression on "Suite.Test") the tests whose
# outcome depends on being scheduled on time: they run with few neighbours.
# REALTIME names those that run threads at a real-time policy: they never run
# beside each other, as they share each processor's real-time budget (the
# kernel throttles real-time threads once they have had 95% of a second), and
# one that spends it stops the other's threads in the middle of its case.
# The test's own code builds at -O1: the product code it links keeps the
# build's level (real-time tests and benchmarks rely on it), while most of a
# test file's compile time would go to optimising its assertions.
function(zendri_test name)
  cmake_parse_arguments(T "" "TIMING;REALTIME" "SOURCES;LIBS;LABELS" ${ARGN})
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
  if(T_TIMING OR T_REALTIME)
    # Discovery runs in ctest, so the properties are set there too: this file
    # is read after the discovered list (it sets <name>_TESTS). A pattern not
    # given matches no name.
    if(NOT T_TIMING)
      set(T_TIMING "$^")
    endif()
    if(NOT T_REALTIME)
      set(T_REALTIME "$^")
    endif()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_timing.cmake)
    file(CONFIGURE OUTPUT ${file} CONTENT [==[
foreach(t IN LISTS @name@_TESTS)
  if(t MATCHES [=[@T_TIMING@]=])
    set_tests_properties(${t} PROPERTIES PROCESSORS @ZENDRI_TIMING_PROCESSORS@)
  endif()
  if(t MATCHES [=[@T_REALTIME@]=])
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK zendri_realtime_budget)
  endif()
endforeach()
]==] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# Test programs compile their files in groups: most of a test file's compile
# time goes to the headers and templates it shares with the other files of its
# program, which a group parses and instantiates once. The groups are made
# after every folder has added its targets (zendri_make_groups(), from the top
# CMakeLists.txt), so sources added to a target later are grouped too.
# A test program whose files do not compile together (two file-local helpers
# of one name, say) opts out with
#   set_target_properties(<test> PROPERTIES ZENDRI_GROUPED OFF)
# and a single file with the source property SKIP_UNITY_BUILD_INCLUSION.
# Other targets opt in with zendri_group(<target>).
set(ZENDRI_GROUP_SIZE 8 CACHE STRING
  "Files of a target compiled as one translation unit (0: each file alone)")

function(zendri_group target)
  set_property(GLOBAL APPEND PROPERTY ZENDRI_GROUPED_TARGETS ${target})
endfunction()

# A group includes its files by their path from the source root (the include
# path every target has), so the group file reads the same in every checkout
# and the compiler cache finds it again in another one; CMake's own unity
# build would name the files by absolute path.
function(zendri_group_sources target)
  get_target_property(grouped ${target} ZENDRI_GROUPED)
  if(grouped STREQUAL "OFF" OR ZENDRI_GROUP_SIZE LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  set(kept "")
  set(members "")
  foreach(src IN LISTS sources)
    set(alone TRUE)
    if(src MATCHES "\\.(cpp|cc|cxx)$" AND NOT src MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_tree)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
      if(in_tree AND NOT in_build)
        set(alone FALSE)
        # A file with options of its own keeps them: it compiles alone.
        foreach(p IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                  OBJECT_DEPENDS GENERATED SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(v ${path} TARGET_DIRECTORY ${target} ${p})
          if(v AND NOT v STREQUAL "NOTFOUND")
            set(alone TRUE)
          endif()
        endforeach()
      endif()
    endif()
    if(alone)
      list(APPEND kept ${src})
    else()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
      list(APPEND members ${path})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Groups of even size, in the order the files were given.
  math(EXPR groups "(${count} + ${ZENDRI_GROUP_SIZE} - 1) / ${ZENDRI_GROUP_SIZE}")
  math(EXPR per "(${count} + ${groups} - 1) / ${groups}")
  set(index 0)
  set(text "")
  set(in_group 0)
  foreach(path IN LISTS members)
    string(APPEND text "#include \"${path}\"\n")
    math(EXPR in_group "${in_group} + 1")
    if(in_group EQUAL per)
      set(file ${bin}/${target}_groups/group_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND kept ${file})
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_group 0)
    endif()
  endforeach()
  if(in_group GREATER 0)
    set(file ${bin}/${target}_groups/group_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    list(APPEND kept ${file})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(zendri_make_groups)
  get_property(tests GLOBAL PROPERTY ZENDRI_TESTS)
  get_property(others GLOBAL PROPERTY ZENDRI_GROUPED_TARGETS)
  foreach(t IN LISTS tests others)
    zendri_group_sources(${t})
  endforeach()
endfunction()

# Paths in the source and build trees given to targets at build time
# (NAME="${CMAKE_BINARY_DIR}/...", NAME="$<TARGET_FILE:...>") put the
# checkout's folder into every file that sees them, so the compiler cache
# misses those files in any other checkout or build folder: a CI run in a
# fresh clone recompiled the test programs that host plug-ins or libraries.
# zendri_root_paths() (from the top CMakeLists.txt, after every folder) turns
# each such definition into a call that adds the root at run time,
#   NAME=zendri_build_rooted(1,"plugins/vst3")
# whose roots only cmake/build_root.cpp reads; the target and its users get the
# declaration (a forced include) and the library. The value stays a
# `const char*` to the same path. Definitions set on single source files stay,
# and so do those of a target that needs the text itself (an assembler
# directive, a literal joined to another):
#   set_target_properties(<target> PROPERTIES ZENDRI_LITERAL_PATHS ON)
# The two roots are the text of a generated C file of their own: it compiles
# again in every checkout, in a few milliseconds, while build_root.cpp (which
# every program links, so every link waits for it) stays in the cache.
function(_zendri_c_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
_zendri_c_string("${CMAKE_SOURCE_DIR}" _zendri_root_source)
_zendri_c_string("${CMAKE_BINARY_DIR}" _zendri_root_binary)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zendri_build_roots.c CONTENT
  "/* Generated at configure time: this checkout's and this build's folders. */\nconst char zendri_root_source[] = @_zendri_root_source@;\nconst char zendri_root_binary[] = @_zendri_root_binary@;\n"
  @ONLY)
add_library(zendri_build_root STATIC ${CMAKE_CURRENT_LIST_DIR}/build_root.cpp ${CMAKE_BINARY_DIR}/zendri_build_roots.c)

# NAME="<path>" with a path in the build or source tree -> the rooted call;
# anything else as it was. Sets <changed> when a definition was turned.
function(_zendri_rooted_definitions in out changed)
  set(result "")
  set(any FALSE)
  foreach(d IN LISTS in)
    if(d MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.+)\"$")
      set(name ${CMAKE_MATCH_1})
      set(value "${CMAKE_MATCH_2}")
      set(root "")
      foreach(candidate IN ITEMS 1 0)  # the build tree may lie in the source tree
        if(candidate EQUAL 1)
          set(base ${CMAKE_BINARY_DIR})
        else()
          set(base ${CMAKE_SOURCE_DIR})
        endif()
        string(FIND "${value}/" "${base}/" at)
        if(at EQUAL 0 OR (candidate EQUAL 1 AND value MATCHES "^\\$<TARGET_(FILE|FILE_DIR|LINKER_FILE|BUNDLE_DIR):"))
          set(root ${candidate})
          break()
        endif()
      endforeach()
      if(NOT root STREQUAL "")
        if(value MATCHES "\\$<")
          set(rel "$<PATH:RELATIVE_PATH,${value},${base}>")
        else()
          file(RELATIVE_PATH rel ${base} "${value}")
        endif()
        set(d "${name}=zendri_build_rooted(${root},\"${rel}\")")
        set(any TRUE)
      endif()
    endif()
    list(APPEND result "${d}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
  set(${changed} ${any} PARENT_SCOPE)
endfunction()

function(_zendri_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    _zendri_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Roots the path definitions of <target>'s own (<prefix> empty) or its users'
# (<prefix> INTERFACE_) definitions; the declaration goes with them, and the
# library is added to <link property> as <link item>.
function(_zendri_root_definitions target prefix link_property link_item)
  get_target_property(defs ${target} ${prefix}COMPILE_DEFINITIONS)
  if(NOT defs)
    return()
  endif()
  _zendri_rooted_definitions("${defs}" defs changed)
  if(changed)
    set_property(TARGET ${target} PROPERTY ${prefix}COMPILE_DEFINITIONS "${defs}")
    set_property(TARGET ${target} APPEND PROPERTY ${prefix}COMPILE_OPTIONS "SHELL:-include cmake/build_root.h")
    set_property(TARGET ${target} APPEND PROPERTY ${link_property} "${link_item}")
  endif()
endfunction()

function(zendri_root_paths)
  _zendri_directory_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(literal ${t} ZENDRI_LITERAL_PATHS)
    if(t STREQUAL "zendri_build_root" OR type STREQUAL "UTILITY" OR literal)
      continue()
    endif()
    # A library's own use reaches the programs that link it only through its
    # interface.
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      _zendri_root_definitions(${t} "" INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:zendri_build_root>")
    elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
      _zendri_root_definitions(${t} "" LINK_LIBRARIES zendri_build_root)
    endif()
    _zendri_root_definitions(${t} INTERFACE_ INTERFACE_LINK_LIBRARIES zendri_build_root)
  endforeach()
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

# Notes on <target> the absolute paths of the sources it compiles once for
# the plug-in files (relative ones are under <folder>).
function(zendri_note_bundle_sources target folder)
  set(paths "")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  set_target_properties(${target} PROPERTIES ZENDRI_BUNDLE_SOURCES "${paths}")
endfunction()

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
  zendri_note_bundle_sources(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZENDRI_BUNDLE_OBJECTS ${name})
endfunction()

# zendri_bundle_library(<static library>)
# A library of the tree whose sources plug-in files compile in as well. Where
# the tree builds with the plug-in files' compile options (no sanitizer or
# fuzzer options: a plain build), the library compiles with their hidden
# symbols and the plug-in files that name all its sources take its objects:
# each source compiles once for the tree and the plug-ins. Programs that link
# the library statically see no difference (hidden symbols only stay out of a
# shared object's dynamic table). Elsewhere the plug-ins compile their own
# copies, without the tree's options.
function(zendri_bundle_library lib)
  get_target_property(sources ${lib} SOURCES)
  get_target_property(dir ${lib} SOURCE_DIR)
  zendri_note_bundle_sources(${lib} ${dir} ${sources})
  set_property(GLOBAL APPEND PROPERTY ZENDRI_BUNDLE_LIBRARIES ${lib})
endfunction()

# zendri_bundle_shared(<target>)
# Takes the sources of <target> (a plug-in file built with the options above)
# that a library of zendri_bundle_library() or zendri_bundle_objects() holds
# out of its list, and links that library's objects instead, so each shared
# source compiles once. Done after every folder (zendri_share_bundle_sources()
# from the top CMakeLists.txt), when all the libraries exist. The shared
# sources must not depend on the target's own definitions.
function(zendri_bundle_shared target)
  set_property(GLOBAL APPEND PROPERTY ZENDRI_BUNDLES ${target})
endfunction()

function(zendri_share_bundle_sources)
  get_property(bundles GLOBAL PROPERTY ZENDRI_BUNDLES)
  get_property(libraries GLOBAL PROPERTY ZENDRI_BUNDLE_LIBRARIES)
  get_property(object_libraries GLOBAL PROPERTY ZENDRI_BUNDLE_OBJECTS)
  foreach(target IN LISTS bundles)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(options ${target} COMPILE_OPTIONS)
    set(paths "")
    foreach(src IN LISTS sources)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
    endforeach()
    # Libraries of the tree first: those compiled as the plug-in compiles,
    # all of whose sources the plug-in names (their objects all link in).
    set(taken "")
    set(used "")
    set(objects "")
    foreach(lib IN LISTS libraries)
      get_target_property(lib_options ${lib} COMPILE_OPTIONS)
      if(NOT "${lib_options}" STREQUAL "${options}")
        continue()
      endif()
      get_target_property(held ${lib} ZENDRI_BUNDLE_SOURCES)
      set(all ON)
      foreach(path IN LISTS held)
        if(NOT path IN_LIST paths OR path IN_LIST taken)
          set(all OFF)
          break()
        endif()
      endforeach()
      if(all)
        set_target_properties(${lib} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
        list(APPEND taken ${held})
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
      endif()
    endforeach()
    # Then the object libraries, those none of whose sources came above.
    foreach(lib IN LISTS object_libraries)
      get_target_property(held ${lib} ZENDRI_BUNDLE_SOURCES)
      set(use OFF)
      foreach(path IN LISTS held)
        if(path IN_LIST taken)
          set(use OFF)
          break()
        elseif(path IN_LIST paths)
          set(use ON)
        endif()
      endforeach()
      if(use)
        list(APPEND taken ${held})
        list(APPEND used ${lib})
      endif()
    endforeach()
    set(own "")
    foreach(path IN LISTS paths)
      if(NOT path IN_LIST taken)
        list(APPEND own ${path})
      endif()
    endforeach()
    # Only the objects: the plug-in links what they need itself, and never the
    # tree's archives (they carry no index for the plug-in's linker).
    if(objects)
      set_property(TARGET ${target} PROPERTY SOURCES ${own} ${objects})
    elseif(used)
      set_property(TARGET ${target} PROPERTY SOURCES ${own})
    endif()
    if(used)
      target_link_libraries(${target} PRIVATE ${used})
    endif()
  endforeach()
endfunction()

# zendri_pkg(<prefix> <module> [OPTIONAL])
# The target PkgConfig::<prefix> for a pkg-config module, as
# pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET <module>) makes it, from
# two pkg-config calls (its flags to compile and to link) rather than the
# nineteen that one makes; the first folder that asks makes it for all
# (GLOBAL). Sets <prefix>_FOUND; a missing module stops the configure unless
# OPTIONAL is given.
function(zendri_pkg prefix module)
  cmake_parse_arguments(P "OPTIONAL" "" "" ${ARGN})
  if(TARGET PkgConfig::${prefix})
    set(${prefix}_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  find_program(ZENDRI_PKG_CONFIG NAMES pkg-config)
  mark_as_advanced(ZENDRI_PKG_CONFIG)
  set(rc 1)
  if(ZENDRI_PKG_CONFIG)
    execute_process(COMMAND ${ZENDRI_PKG_CONFIG} --cflags ${module} RESULT_VARIABLE rc OUTPUT_VARIABLE cflags
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      execute_process(COMMAND ${ZENDRI_PKG_CONFIG} --libs ${module} RESULT_VARIABLE rc OUTPUT_VARIABLE libs
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
  if(NOT rc EQUAL 0)
    set(${prefix}_FOUND FALSE PARENT_SCOPE)
    if(NOT P_OPTIONAL)
      message(FATAL_ERROR "zendri_pkg: pkg-config finds no module '${module}'")
    endif()
    return()
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  set(includes "")
  set(compile_options "")
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND compile_options "${flag}")
    endif()
  endforeach()
  # Libraries by their full path where they are found, first in the module's
  # own -L folders (as pkg_check_modules links them).
  set(search "")
  set(libraries "")
  set(link_options "")
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-L(.+)")
      list(APPEND search "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l(.+)")
      set(name "${CMAKE_MATCH_1}")
      if(search)
        find_library(pkgcfg_lib_${prefix}_${name} NAMES ${name} HINTS ${search} NO_DEFAULT_PATH)
      endif()
      find_library(pkgcfg_lib_${prefix}_${name} NAMES ${name})
      mark_as_advanced(pkgcfg_lib_${prefix}_${name})
      if(pkgcfg_lib_${prefix}_${name})
        list(APPEND libraries "${pkgcfg_lib_${prefix}_${name}}")
      else()
        list(APPEND libraries "${name}")
      endif()
    else()
      list(APPEND link_options "${flag}")
    endif()
  endforeach()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  foreach(p IN ITEMS INCLUDE_DIRECTORIES:includes LINK_LIBRARIES:libraries LINK_OPTIONS:link_options
            COMPILE_OPTIONS:compile_options)
    string(REPLACE ":" ";" p "${p}")
    list(GET p 0 property)
    list(GET p 1 variable)
    if(${variable})
      set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_${property} "${${variable}}")
    endif()
  endforeach()
  message(STATUS "Found ${module}")
  set(${prefix}_FOUND TRUE PARENT_SCOPE)
endfunction()

# zendri_x11(): the target X11::X11 (Xlib) where it is installed, from
# pkg-config. FindX11 looks for two dozen X libraries and compiles test
# programs for the ones a static Xlib would need, which took the largest
# part of a fresh configure for the one library the tests link.
function(zendri_x11)
  if(TARGET X11::X11)
    return()
  endif()
  zendri_pkg(ZENDRI_X11 x11 OPTIONAL)
  if(ZENDRI_X11_FOUND)
    add_library(X11::X11 ALIAS PkgConfig::ZENDRI_X11)
  endif()
endfunction()
