# Disk streaming of long clips: streamed files, cursors and the reader thread.
target_sources(engine_media PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/audio_stream.cpp)
target_sources(engine_media_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/audio_stream_test.cpp)
zendri_test(engine_media_stream_concurrency_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_stream_concurrency_test.cpp
  LIBS engine_media engine_media_test_fixtures
  LABELS concurrency)
