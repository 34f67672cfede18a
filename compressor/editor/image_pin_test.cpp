// Pinning the editor's code image: libraries are retained without being
// re-opened by path, executables need nothing, unknown addresses fail.
#include "compressor/editor/image_pin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace zendri::compressor::editor {
namespace {

TEST(ImagePin, LibrariesAreRetainedExecutablesNeedNothing) {
  const std::size_t before = image_retains();
  pin_image_of(reinterpret_cast<const void*>(&pin_image_of));  // linked into this test program
  EXPECT_EQ(image_retains(), before);
  void* in_libc = ::dlsym(RTLD_DEFAULT, "qsort");
  ASSERT_NE(in_libc, nullptr);
  pin_image_of(in_libc);
  EXPECT_EQ(image_retains(), before + 1);

  auto heap = std::make_unique<int>(0);
  try {
    pin_image_of(heap.get());
    FAIL() << "an address outside every image was pinned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "editor image unavailable");
  }
}

}  // namespace
}  // namespace zendri::compressor::editor
