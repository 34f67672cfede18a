# The audio clip node: playback paths, fades, audibility and streaming
# publication, and the warp preparation and priming around it.
target_sources(engine_media PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_file_node.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_file_node_warp.cpp)
target_link_libraries(engine_media PUBLIC engine_stretch engine_resample)
target_sources(engine_media_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_file_node_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_file_node_warp_test.cpp)
target_link_libraries(engine_media_test PRIVATE zendri_alloc_trap)
# The spare's hand-off with the primer thread and the streamed pages' with the
# reader thread, run under ThreadSanitizer by `make tsan`.
target_sources(engine_media_concurrency_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_file_node_concurrency_test.cpp)
