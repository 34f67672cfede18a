# Plug-in discovery, VST3 module loading and the VST3 host context, with the
# out-of-process scanner that probes bundles found on disk.
add_library(engine_plugin_discovery STATIC
  plugin_info.cpp
  plugin_scanner.cpp
  clap_discovery.cpp
  clap_preset_discovery.cpp
  vst3_discovery.cpp
  vst3_host_context.cpp
  vst3_load_trace.cpp
  vst3_module.cpp)
# engine_graph: the table of entered libraries is kept across a fork.
target_link_libraries(engine_plugin_discovery PUBLIC zendri_vst3 engine_graph ${CMAKE_DL_LIBS} Threads::Threads)
# The scanner is looked up beside the image that holds the discovery code
# first; the build's own copy is the fallback (a target definition, so that
# zendri_root_paths() adds the build folder at run time).
target_compile_definitions(engine_plugin_discovery PRIVATE
  ZENDRI_PLUGIN_SCANNER_BUILD_PATH="${CMAKE_CURRENT_BINARY_DIR}/zendri_plugin_scanner")

add_executable(zendri_plugin_scanner plugin_scanner_main.cpp)
target_link_libraries(zendri_plugin_scanner PRIVATE engine_plugin_discovery)
set_target_properties(zendri_plugin_scanner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# Test plug-ins: built as bundle binaries; the tests lay them out as bundles
# in temporary folders.
set(_zendri_test_plugins ${CMAKE_BINARY_DIR}/test-plugins)
set(_zendri_fixture_src ${CMAKE_SOURCE_DIR}/tests/plugins/vst3)
zendri_vst3_bundle(zendri_test_pass_through SOURCES ${_zendri_fixture_src}/pass_through.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})
zendri_vst3_bundle(zendri_test_probe_fixture SOURCES ${_zendri_fixture_src}/probe_fixture.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})
zendri_vst3_bundle(zendri_test_probe_fixture_legacy SOURCES ${_zendri_fixture_src}/probe_fixture.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})
target_compile_definitions(zendri_test_probe_fixture_legacy PRIVATE FIXTURE_LEGACY_ENTRY)
zendri_vst3_bundle(zendri_test_crash_on_load SOURCES ${_zendri_fixture_src}/crash_on_load.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})
zendri_vst3_bundle(zendri_test_no_entry SOURCES ${_zendri_fixture_src}/no_entry.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})

zendri_test(engine_plugin_discovery_test
  SOURCES plugin_discovery_test.cpp vst3_module_test.cpp vst3_host_context_test.cpp vst3_peers_test.cpp
  LIBS engine_plugin_discovery zendri_source_dir zendri_temp_dir)
set_target_properties(engine_plugin_discovery_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(engine_plugin_discovery_test zendri_plugin_scanner zendri_test_pass_through
  zendri_test_probe_fixture zendri_test_probe_fixture_legacy zendri_test_crash_on_load zendri_test_no_entry)
target_compile_definitions(engine_plugin_discovery_test PRIVATE
  ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}"
  ZENDRI_DPF_BUILD_DIR="${CMAKE_BINARY_DIR}/dpf-plugins")

zendri_fuzz(plugin_scanner_report_fuzz SOURCES plugin_scanner_report_fuzz.cpp LIBS engine_plugin_discovery)
