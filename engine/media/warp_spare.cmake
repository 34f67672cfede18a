# Warp priming: the gather routine, the spare stretcher and the primer thread.
target_sources(engine_media PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/warp_spare.cpp)
target_link_libraries(engine_media PUBLIC engine_stretch engine_resample)
target_sources(engine_media_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/warp_spare_test.cpp)
# The primer thread against the node's and the control thread's side.
target_sources(engine_media_concurrency_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/warp_primer_concurrency_test.cpp)
