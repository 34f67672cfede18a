# The sandbox host against our own worker program, which speaks the worker
find_package(nlohmann_json 3.2 REQUIRED)
# protocol, hosts real plug-ins through our VST3 backend and can misbehave.
add_executable(zendri_sandbox_test_worker sandbox_test_worker.cpp)
target_link_libraries(zendri_sandbox_test_worker PRIVATE engine_hosting nlohmann_json::nlohmann_json)
# The engine's own sandboxed preparation runs the same worker.
if(TARGET engine_plugin_nodes_test)
  add_dependencies(engine_plugin_nodes_test zendri_sandbox_test_worker)
  target_compile_definitions(engine_plugin_nodes_test PRIVATE
    ZENDRI_SANDBOX_WORKER="$<TARGET_FILE:zendri_sandbox_test_worker>")
endif()

zendri_test(engine_plugin_sandbox_host_test
  SOURCES plugin_sandbox_host_test.cpp
  LIBS engine_hosting zendri_alloc_trap zendri_file_bytes zendri_temp_dir nlohmann_json::nlohmann_json)
add_dependencies(engine_plugin_sandbox_host_test zendri_sandbox_test_worker)
target_compile_definitions(engine_plugin_sandbox_host_test PRIVATE
  ZENDRI_SANDBOX_WORKER="$<TARGET_FILE:zendri_sandbox_test_worker>"
  ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}")

zendri_test(engine_plugin_node_sandbox_test
  SOURCES plugin_node_sandbox_test.cpp
  LIBS engine_hosting zendri_alloc_trap zendri_temp_dir)
add_dependencies(engine_plugin_node_sandbox_test zendri_sandbox_test_worker zendri_test_misbehaving)
target_compile_definitions(engine_plugin_node_sandbox_test PRIVATE
  ZENDRI_SANDBOX_WORKER="$<TARGET_FILE:zendri_sandbox_test_worker>"
  ZENDRI_TEST_PLUGIN_DIR="${_zendri_test_plugins}"
  ZENDRI_DPF_GAIN_SOURCE="${CMAKE_SOURCE_DIR}/tests/plugins/dpf_gain"
  ZENDRI_DPF_BUILD_DIR="${CMAKE_BINARY_DIR}/dpf-plugins")

zendri_fuzz(sandbox_line_fuzz SOURCES sandbox_line_fuzz.cpp LIBS engine_hosting)

# Blocks on the audio thread beside commands from the control thread, run
# under ThreadSanitizer by `make tsan`.
zendri_test(engine_plugin_sandbox_concurrency_test
  SOURCES plugin_sandbox_concurrency_test.cpp
  LIBS engine_hosting
  LABELS concurrency)
add_dependencies(engine_plugin_sandbox_concurrency_test zendri_sandbox_test_worker)
target_compile_definitions(engine_plugin_sandbox_concurrency_test PRIVATE
  ZENDRI_SANDBOX_WORKER="$<TARGET_FILE:zendri_sandbox_test_worker>")

# The worker's one owner: this program interposes waitpid and kill to watch
# every call the host makes, so it runs alone.
zendri_test(engine_plugin_sandbox_child_test
  SOURCES plugin_sandbox_child_test.cpp
  LIBS engine_hosting ${CMAKE_DL_LIBS})
add_dependencies(engine_plugin_sandbox_child_test zendri_sandbox_test_worker)
target_compile_definitions(engine_plugin_sandbox_child_test PRIVATE
  ZENDRI_SANDBOX_WORKER="$<TARGET_FILE:zendri_sandbox_test_worker>")
