# Device input and recording: the record writer joins the media library (the
# input node, the ring and the device outputs are already listed there; the
# output tap is built with the timeline's bus and metronome).
target_sources(engine_media PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/record_writer.cpp)
target_sources(engine_media_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/recording_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_outputs_test.cpp)
# The audio thread's pushes against the writer thread's drain.
target_sources(engine_media_concurrency_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/recording_concurrency_test.cpp)
