/*
 * Drives a view through its host-facing calls without a real X11 window: size rules, refused
 * attaches, and the reference counts that tie view, plug-in and frame together. The one test runs
 * in order, because each count it expects builds on the references taken before.
 */
#include "adapters/synth/vst3/view.h"

#include <gtest/gtest.h>

#include "tests/support/vst3_test_host.h"

namespace zendri_synth::formats::vst3 {
namespace {

// Counts its references, unlike the base, to show what the view takes and returns; the initial 1
// stands for the test's own.
class Frame final : public zendri::test::vst3_host::Fixed<IPlugFrame> {
 public:
  tresult resizeView(IPlugView*, ViewRect*) override { return kResultFalse; }
  uint32 addRef() override { return ++refs; }
  uint32 release() override { return --refs; }
  int refs = 1;
};

TEST(SynthView, SizeRulesPlatformAndLifetime) {
  Plugin* plugin = Plugin::create();
  ASSERT_NE(plugin, nullptr);
  View* view = new View(*plugin);
  // The view keeps the plug-in alive.
  plugin->addRef();
  // Creation, the view and the extra reference above make three, so this release leaves two.
  EXPECT_EQ(plugin->release(), 2u);
  ViewRect r;
  ASSERT_EQ(view->getSize(&r), kResultOk);
  EXPECT_EQ(r.getWidth(), 1060);
  EXPECT_EQ(r.getHeight(), 760);
  EXPECT_EQ(view->getSize(nullptr), kInvalidArgument);
  // One below the minimum width of 720, with a height that is allowed, so the width alone causes
  // the refusal.
  ViewRect narrow(0, 0, 719, 600);
  EXPECT_EQ(view->onSize(&narrow), kInvalidArgument);
  ViewRect big(10, 20, 10 + 1920, 20 + 1080);
  ASSERT_EQ(view->onSize(&big), kResultOk);
  ASSERT_EQ(view->getSize(&r), kResultOk);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.getWidth(), 1920);
  // Clamped at both ends: 500 rises to 720 and 3000 falls to 2160.
  ViewRect odd(0, 0, 500, 3000);
  ASSERT_EQ(view->checkSizeConstraint(&odd), kResultOk);
  EXPECT_EQ(odd.getWidth(), 720);
  EXPECT_EQ(odd.getHeight(), 2160);
  EXPECT_EQ(view->canResize(), kResultTrue);
  EXPECT_EQ(view->isPlatformTypeSupported("NSView"), kResultFalse);
  EXPECT_EQ(view->isPlatformTypeSupported(nullptr), kResultFalse);
  EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_EQ(view->attached(nullptr, kPlatformTypeX11EmbedWindowID), kInvalidArgument);
  // The made-up window id is never used, since the type is refused first.
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x1234), "NSView"), kInvalidArgument);
  EXPECT_EQ(plugin->editor, nullptr);
  EXPECT_EQ(view->window(), nullptr) << "a refused attach leaves nothing behind";
  EXPECT_EQ(view->onFocus(true), kResultOk);
  EXPECT_EQ(view->onWheel(1.0f), kResultFalse);
  Frame frame;
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  EXPECT_EQ(frame.refs, 2);
  ASSERT_EQ(view->removed(), kResultOk);
  void* obj = nullptr;
  ASSERT_EQ(view->queryInterface(IPlugView::iid, &obj), kResultOk);
  // The query above added a second reference; this returns it.
  EXPECT_EQ(view->release(), 1u);
  EXPECT_EQ(view->queryInterface(Vst::IEditController::iid, &obj), kNoInterface);
  EXPECT_EQ(view->queryInterface(IPlugView::iid, nullptr), kInvalidArgument);
  plugin->release();  // the creation reference: the view's keeps it alive
  EXPECT_EQ(view->editor().processor.value(1), -6.0);
  EXPECT_EQ(view->release(), 0u);
  // The view's destructor gave back the reference setFrame took.
  EXPECT_EQ(frame.refs, 1);
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
