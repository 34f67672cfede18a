#include <gtest/gtest.h>
TEST(AmpEditor, Builds) {}
