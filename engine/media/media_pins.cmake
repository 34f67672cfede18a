# Media pins and the file tests of the streaming decision. Test files are
# written at test time by sox and lame into each test program's scratch folder.
target_sources(engine_media PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/media_pins.cpp)
target_sources(engine_media_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/media_pins_test_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_pins_test.cpp)
target_sources(engine_media_concurrency_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/media_pins_test_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_pins_concurrency_test.cpp)
