# Tests of the plug-in node and the VST3 instance: against a backend of the
# test's own, against our misbehaving plug-ins, and against plug-ins built at
# test time with a third-party framework (dpf-source).
zendri_vst3_bundle(zendri_test_misbehaving SOURCES ${_zendri_fixture_src}/misbehaving.cpp
  OUTPUT_DIRECTORY ${_zendri_test_plugins})

zendri_test(engine_plugin_node_test
  SOURCES parameter_moves_test.cpp plugin_limits_test.cpp plugin_node_test.cpp plugin_node_block_passes_test.cpp plugin_node_vst3_test.cpp plugin_node_clap_test.cpp clap_plugin_instance_test.cpp vst3_plugin_instance_test.cpp
          vst3_editor_test.cpp clap_editor_lifecycle_test.cpp
  LIBS engine_hosting zendri_alloc_trap zendri_source_dir zendri_temp_dir)
set_target_properties(engine_plugin_node_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(engine_plugin_node_test zendri_test_misbehaving zendri_test_pass_through zendri_plugin_scanner)
target_compile_definitions(engine_plugin_node_test PRIVATE
  ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}"
  ZENDRI_DPF_BUILD_DIR="${CMAKE_BINARY_DIR}/dpf-plugins")

# Hand-offs between the audio thread and the control thread, run under
# ThreadSanitizer by `make tsan`.
zendri_test(engine_plugin_node_concurrency_test
  SOURCES plugin_node_concurrency_test.cpp
  LIBS engine_hosting zendri_alloc_trap zendri_temp_dir
  LABELS concurrency)
add_dependencies(engine_plugin_node_concurrency_test zendri_test_pass_through zendri_test_clap_recorder zendri_test_misbehaving)
target_compile_definitions(engine_plugin_node_concurrency_test PRIVATE ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}")

# A CLAP plug-in of our own that logs the events it receives.
add_library(zendri_test_clap_recorder MODULE ${CMAKE_SOURCE_DIR}/tests/plugins/clap/recorder.cpp)
set_target_properties(zendri_test_clap_recorder PROPERTIES PREFIX "" SUFFIX ".clap"
  CXX_VISIBILITY_PRESET hidden COMPILE_OPTIONS "-Wall;-Wextra;-ffp-contract=off" LINK_OPTIONS ""
  LIBRARY_OUTPUT_DIRECTORY ${_zendri_test_plugins})
add_dependencies(engine_plugin_node_test zendri_test_clap_recorder)

# The sidechain service plug-ins reach through the host (its forgetting of a
# listener in flight runs under ThreadSanitizer too).
zendri_test(engine_sidechain_host_extension_test
  SOURCES sidechain_host_extension_test.cpp
  LIBS engine_hosting
  LABELS concurrency)

# Editors of a framework-built plug-in embedded in our windows on a private
# X server (Xvfb), checked with screenshots.
zendri_test(engine_plugin_editor_test
  SOURCES plugin_editor_test.cpp
  LIBS engine_hosting zendri_source_dir zendri_temp_dir zendri_x_server ${ZENDRI_XCB_LIBRARY})
set_target_properties(engine_plugin_editor_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_compile_definitions(engine_plugin_editor_test PRIVATE
  ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}"
  ZENDRI_DPF_BUILD_DIR="${CMAKE_BINARY_DIR}/dpf-plugins")
zendri_fuzz(sidechain_table_fuzz SOURCES sidechain_table_fuzz.cpp LIBS engine_hosting)
