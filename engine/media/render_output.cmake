# Render output: the file writers of the offline renderer and the offline
# varispeed. Tests read every file back with sox, flac, ffmpeg/ffprobe and
# Python's wave module, and check the varispeed against numpy.
target_sources(engine_media PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/render_writers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/offline_varispeed.cpp)
target_link_libraries(engine_media PUBLIC engine_resample)
target_sources(engine_media_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/render_writers_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/offline_varispeed_test.cpp)
target_link_libraries(engine_media_test PRIVATE zendri_source_dir zendri_temp_dir)
