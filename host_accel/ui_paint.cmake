# libzendri_ui_paint: painting routines for the host's editor views.
find_package(Qt6 REQUIRED COMPONENTS Gui Core)
# Each digest identifies the painting code its routine carries, so the host can
# tell whether its own code and the library's still agree.
file(SHA256 ${CMAKE_CURRENT_SOURCE_DIR}/velocity_render.cpp _zendri_velocity_sha)
file(SHA256 ${CMAKE_CURRENT_SOURCE_DIR}/note_rects.cpp _zendri_note_sha)
file(SHA256 ${CMAKE_CURRENT_SOURCE_DIR}/grid_scanline.cpp _zendri_grid_sha)
add_library(zendri_ui_paint SHARED velocity_render.cpp note_rects.cpp grid_scanline.cpp)
target_compile_definitions(zendri_ui_paint PRIVATE
  ZENDRI_VELOCITY_SOURCE_SHA="${_zendri_velocity_sha}"
  ZENDRI_NOTE_SOURCE_SHA="${_zendri_note_sha}"
  ZENDRI_GRID_SOURCE_SHA="${_zendri_grid_sha}")
target_link_libraries(zendri_ui_paint PRIVATE Qt6::Gui Qt6::Core Threads::Threads)
# Only the C entry points leave the library; Qt is found next to the host's own
# copy two folders up, then where the system keeps it.
set_target_properties(zendri_ui_paint PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  BUILD_RPATH "\$ORIGIN/../..;${QT6_INSTALL_PREFIX}/lib"
  INSTALL_RPATH "\$ORIGIN/../..")
target_link_options(zendri_ui_paint PRIVATE -Wl,--no-undefined)

zendri_test(zendri_ui_paint_test SOURCES ui_paint_test.cpp LIBS zendri_ui_paint Qt6::Gui Qt6::Core)
