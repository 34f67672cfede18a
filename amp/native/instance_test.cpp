// Instance lifecycle and state through the table: activation, start and
// stop, state save and restore, duplicates, the process-wide limit.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "amp/native/native_test_support.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::native::test {
namespace {

TEST(AmpInstance, ActivatesAtEverySupportedRate) {
  const zendri_amp_api& a = api();
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    Handle instance;
    ASSERT_EQ(activate(instance, rate), 0u) << rate << " " << reply(instance);
    const zendri_amp_readback r = readback(instance);
    EXPECT_EQ(r.flags & 1u, 1u);
    EXPECT_EQ(r.availability, 1u) << rate;  // the factory sound is prepared
    std::uint32_t latency = 0;
    // latency_samples takes a rate and no instance, so the delay is known from the rate alone. The
    // readback of the active instance has to report that same number, or a host that compensates
    // by one of them would be off.
    a.latency_samples(rate, &latency);
    EXPECT_EQ(r.latency_frames, latency);
    // The two counters are compared with each other and not with fixed numbers: activation has to
    // return with no request left between applied and settled.
    EXPECT_EQ(r.applied, r.settled);
  }
}

TEST(AmpInstance, ActivationChecksItsConfiguration) {
  const zendri_amp_api& a = api();
  Handle instance;
  struct Case {
    zendri_amp_config config;
    std::uint32_t status;
  };
  // Each row breaks one value. The second argument shows the bounds: 0 and 16385 are refused here
  // while 16384 is accepted below, so the upper limit is inclusive. The last row is written out by
  // hand because config() fills the first member itself, and 15 there has to be refused.
  const Case cases[] = {
      {config(22050), 1}, {config(192000), 1},         {config(48000, 0), 1},
      {config(48000, 16385), 1}, {config(48000, 512, 3), 1}, {{15, 48000, 512, 2}, 1},
  };
  // One instance takes these refusals in turn and is then activated, so a refused configuration
  // must leave it inactive and still usable. Status 1 stands for a bad argument here, and 6 for a
  // call that the instance's present state does not allow, such as the second activation below.
  for (const Case& c : cases) EXPECT_EQ(a.activate(instance, &c.config), c.status);
  EXPECT_EQ(a.activate(nullptr, &cases[0].config), 1u);
  const zendri_amp_config largest = config(48000, 16384);
  ASSERT_EQ(a.activate(instance, &largest), 0u);
  EXPECT_EQ(a.activate(instance, &largest), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Instance already active"})");
}

TEST(AmpInstance, StartStopAndTheirRefusals) {
  const zendri_amp_api& a = api();
  // For start and reset a null instance gets the same 6 as one that was not activated, while stop
  // counts null as a bad argument and answers 1.
  EXPECT_EQ(a.start(nullptr), 6u);
  EXPECT_EQ(a.reset(nullptr), 6u);
  EXPECT_EQ(a.stop(nullptr), 1u);
  Handle instance;
  EXPECT_EQ(a.start(instance), 6u);
  EXPECT_EQ(a.reset(instance), 6u);
  ASSERT_EQ(activate(instance), 0u);
  EXPECT_EQ(a.start(instance), 0u);
  EXPECT_EQ(a.start(instance), 6u);
  EXPECT_EQ(a.reset(instance), 0u);
  // Between start and stop both deactivate and destroy are refused. The refusals must change
  // nothing, because the same instance is used afterwards: it is stopped, deactivated and read
  // back.
  EXPECT_EQ(a.deactivate(instance), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Stop processing before deactivate"})");
  EXPECT_EQ(a.destroy(instance), 6u);
  EXPECT_EQ(a.stop(instance), 0u);
  // Stop can be repeated without an error, unlike start, so a host may call it without tracking
  // whether processing is on.
  EXPECT_EQ(a.stop(instance), 0u);
  EXPECT_EQ(a.deactivate(instance), 0u);
  const zendri_amp_readback r = readback(instance);
  EXPECT_EQ(r.flags & 3u, 0u);
  EXPECT_EQ(r.availability, 1u);  // the runtime stays after deactivate
}

TEST(AmpInstance, FreshInstanceSavesTheFactorySound) {
  Handle instance;
  const zendri_amp_readback before = readback(instance);
  EXPECT_EQ(before.availability, 2u);  // no runtime yet
  // Saving needs a runtime, so asking an instance that was never activated for its state builds
  // one. The readbacks on either side show this: availability is 2 before, and afterwards there is
  // a latency of 79 frames.
  const std::vector<std::uint8_t> bytes = state(instance);
  ASSERT_FALSE(bytes.empty()) << reply(instance);
  EXPECT_EQ(readback(instance).latency_frames, 79u);  // a runtime at 48 kHz now exists
  std::uint32_t size = 0;
  // With a null buffer and capacity 0 the call answers 5 and still writes the size it needs, so a
  // caller can ask for the size first, allocate, and call again. The size pointer itself is
  // required, as the next call shows.
  EXPECT_EQ(api().get_state(instance, nullptr, 0, &size), 5u);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(api().get_state(instance, nullptr, 0, nullptr), 1u);
}

// The library installed where its folder's name is not UTF-8 (a Latin-1
// home folder): its built-in bank's root is refused as an asset root. Each
// activation must say so; the first one used to leave its runtime behind, and
// the next activation answered success with no sound applied, after which
// every command asked to be retried for good.
TEST(AmpInstance, AnActivationThatCannotOpenItsSoundFailsEachTimeWithItsReason) {
  getter();  // the test's own user folder, before the copy reads any settings
  zendri::test::TempDir dir;
  // The byte 0xE9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and as
  // nothing follows it in this name, the path is not valid UTF-8.
  const std::filesystem::path folder = dir.path() / "jos\xe9";
  std::filesystem::create_directory(folder);
  // A copy at another path is a different file to the loader, so dlopen maps it as a separate
  // library with its own globals. It then finds its location in the badly named folder, whatever
  // the test program has already loaded.
  const std::filesystem::path copy = folder / "libzendri_amp_native.so";
  std::filesystem::copy_file(ZENDRI_AMP_NATIVE_LIBRARY, copy);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get = reinterpret_cast<zendri_amp_get_api_fn>(dlsym(library, "zendri_amp_get_api"));
  ASSERT_NE(get, nullptr);
  // This table belongs to the copy. The instance created from it must be passed to these functions
  // and not to those of api(), which come from the other loaded library.
  zendri_amp_api a{};
  ASSERT_EQ(get(ZENDRI_AMP_API_VERSION, sizeof a, &a), 0u);
  zendri_amp_instance* instance = nullptr;
  ASSERT_EQ(a.create(&instance), 0u);
  const auto answer = [&] {
    std::uint32_t length = 0;
    char text[512] = {};
    a.reply(instance, text, sizeof text, &length);
    return std::string(text);
  };
  const zendri_amp_config c = config(48000);
  // The first round alone could not show a leftover: the second and third meet whatever the one
  // before left in the instance. Start must be refused after each, since no activation succeeded.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("activation " + std::to_string(attempt + 1));
    EXPECT_EQ(a.activate(instance, &c), 6u);
    EXPECT_EQ(answer(), R"({"error":"Invalid asset root path"})");
    EXPECT_EQ(a.start(instance), 6u);
  }
  // A command makes the same attempt and meets the same reason, not a "retry".
  const std::string inspect = R"({"op":"device.inspect"})";
  EXPECT_EQ(a.command(instance, inspect.data(), static_cast<std::uint32_t>(inspect.size())), 6u);
  EXPECT_EQ(answer(), R"({"error":"Invalid asset root path"})");
  zendri_amp_readback r{};
  r.size = sizeof r;
  ASSERT_EQ(a.readback(instance, &r), 0u);
  EXPECT_EQ(r.flags & ZENDRI_AMP_READBACK_ACTIVE, 0u);
  EXPECT_EQ(r.latency_frames, 0u) << "a runtime was kept";
  // These two results are not checked. The expectations above do not end the test when they fail,
  // so an instance that did start has to be stopped here, because destroy is refused while
  // processing.
  a.stop(instance);
  a.deactivate(instance);
  EXPECT_EQ(a.destroy(instance), 0u);
}

TEST(AmpInstance, StoredStateIsOpenedByActivation) {
  const zendri_amp_api& a = api();
  std::vector<std::uint8_t> saved;
  {
    Handle source;
    zendri_amp_event output = event(0x1002, -6.0f);
    // Flush on an instance without a runtime edits the stored state directly. Event id 0x1002
    // shows up as values[1] in the readback, just as 0x1001 shows up as values[0] in the duplicate
    // test.
    ASSERT_EQ(a.flush(source, &output, 1), 0u);  // inactive, no runtime: changes the stored state
    saved = state(source);
  }
  Handle instance;
  // The source is gone by now, so the value can reach this instance through the saved bytes alone.
  // The zero latency below shows that set_state stored them without building a runtime; activation
  // is what opens them.
  ASSERT_EQ(a.set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u);
  EXPECT_EQ(readback(instance).values[1], -6.0f);  // stored, still without a runtime
  EXPECT_EQ(readback(instance).latency_frames, 0u);
  ASSERT_EQ(activate(instance), 0u);
  EXPECT_EQ(readback(instance).values[1], -6.0f);

  std::vector<std::uint8_t> damaged = saved;
  // XOR with a nonzero mask changes the byte whatever it held, and the length stays the same, so
  // the refusal has to come from checking the content and not the size.
  damaged[damaged.size() / 2] ^= 0x11;
  EXPECT_EQ(a.set_state(instance, damaged.data(), static_cast<std::uint32_t>(damaged.size())), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Invalid state envelope"})");
  // 8388609 is 8 MiB plus one byte. The vector is far shorter than that, so the length must be
  // refused, with 1 as a bad argument, before any byte is read.
  EXPECT_EQ(a.set_state(instance, saved.data(), 8388609u), 1u);
}

TEST(AmpInstance, SetStateWhileProcessingIsTakenWithoutWaiting) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u);
  ASSERT_EQ(a.start(instance), 0u);
  std::vector<std::uint8_t> bytes = state(instance);
  ASSERT_FALSE(bytes.empty());
  // No block is processed in this test, so nothing on the audio side can pick up this restore
  // before the next one arrives. Both calls have to succeed on their own.
  EXPECT_EQ(a.set_state(instance, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0u);
  // A second restore while the first is still pending replaces it.
  EXPECT_EQ(a.set_state(instance, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0u) << reply(instance);
}

// restore-save: a save right after a restore returns the restored state, byte
// for byte, whether the instance is deactivated, active or playing, and
// whatever edit came between the first save and the restore.
TEST(AmpInstance, RestoreSaveReturnsTheRestoredState) {
  const zendri_amp_api& a = api();
  enum Stage { deactivated, active, playing };
  for (const Stage stage : {deactivated, active, playing}) {
    SCOPED_TRACE(stage);
    Handle instance;
    ASSERT_EQ(activate(instance), 0u);
    // Activating first and then deactivating leaves the runtime in place, so this stage differs
    // from an instance that was never activated.
    if (stage == deactivated) {
        ASSERT_EQ(a.deactivate(instance), 0u);
    }
    if (stage == playing) {
        ASSERT_EQ(a.start(instance), 0u);
    }
    std::vector<float> left(64, 0.1f), right(64, 0.1f), out_left(64), out_right(64);
    zendri_amp_audio audio{sizeof(zendri_amp_audio), 64, 0, 2, {left.data(), right.data()},
                           {out_left.data(), out_right.data()}, nullptr};
    zendri_amp_event edit = event(0x3001, 6.0f);
    // While playing, the edit travels as an event of a processed block; in the other stages flush
    // applies it. An ASSERT in the lambda returns from the lambda only, not from the test.
    const auto change = [&] {
      if (stage == playing) {
        audio.events = &edit;
        audio.event_count = 1;
        ASSERT_EQ(a.process(instance, &audio), 0u);
        // The count goes back to zero because the same audio struct is processed again after the
        // restore. Left at 1, that block would apply the -6.0 edit over the restored state and the
        // last comparison would fail.
        audio.event_count = 0;
      } else {
        ASSERT_EQ(a.flush(instance, &edit, 1), 0u);
      }
    };
    change();
    const std::vector<std::uint8_t> saved = state(instance);
    edit.value = -6.0f;
    change();
    // The second edit must really show in the saved bytes. Otherwise the equality after the
    // restore would hold even if set_state did nothing.
    ASSERT_NE(state(instance), saved);
    ASSERT_EQ(a.set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u) << reply(instance);
    EXPECT_EQ(state(instance), saved);
    if (stage == playing) {  // and once the restore has landed
      ASSERT_EQ(a.process(instance, &audio), 0u);
      EXPECT_EQ(state(instance), saved);
    }
  }
}

// restore-save: a command an editor queued before the host's restore runs
// before it and answers, instead of landing after the restored state.
TEST(AmpInstance, RestoreSaveWinsOverACommandQueuedBeforeIt) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u);
  const std::vector<std::uint8_t> saved = state(instance);
  for (int round = 0; round < 30; ++round) {
    const std::string text =
        nlohmann::json{{"op", "device.configure"}, {"values", {{"bass_db", 1 + round % 9}}}}.dump();
    // The command is queued here and its answer is collected later. The value runs from 1 to 9 and
    // starts over, as round 8 gives 9 and round 9 gives 1 again.
    ASSERT_EQ(a.async_command(instance, text.data(), static_cast<std::uint32_t>(text.size())), 0u);
    ASSERT_EQ(a.set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u) << reply(instance);
    // Pumping before the save gives a command that was still waiting its chance to run, so an edit
    // landing after the restore would show in the comparison below.
    ASSERT_EQ(a.pump(instance), 0u);
    EXPECT_EQ(state(instance), saved) << round;
    const std::string answer = async_reply(instance);
    EXPECT_NE(answer.find("ticket"), std::string::npos) << answer;  // it ran and answered
  }
}

TEST(AmpInstance, NewerFormatStateIsKeptReadOnly) {
  const zendri_amp_api& a = api();
  const std::vector<std::uint8_t> newer = newer_state();
  const auto size = static_cast<std::uint32_t>(newer.size());
  zendri_amp_readback inspected{};
  inspected.size = 160;
  ASSERT_EQ(a.inspect_state(newer.data(), size, &inspected), 0u);
  // Inspecting takes no instance, so here the flags equal 32 exactly. Later checks mask the bit,
  // because an instance's readback can carry other flags such as the active one.
  EXPECT_EQ(inspected.flags, 32u);
  EXPECT_EQ(inspected.values[4], -60.0f);  // defaults

  Handle instance, target;
  ASSERT_EQ(a.set_state(instance, newer.data(), size), 0u);
  EXPECT_EQ(readback(instance).flags & 32u, 32u);
  zendri_amp_event value = event(0x1001, 1.0f);
  // Edits and duplication are refused with 6, while saving and activation still work. The bytes
  // must come back unchanged before activation and again after it, when a runtime has opened them.
  EXPECT_EQ(a.flush(instance, &value, 1), 6u);
  EXPECT_EQ(a.duplicate(instance, target), 6u);
  EXPECT_EQ(state(instance), newer);
  ASSERT_EQ(activate(instance), 0u) << reply(instance);
  EXPECT_EQ(readback(instance).flags & 32u, 32u);
  EXPECT_EQ(a.enqueue(instance, &value, 1), 6u);
  EXPECT_EQ(state(instance), newer);  // byte for byte through the runtime
}

TEST(AmpInstance, DeactivateAppliesEventsStillQueued) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u);
  zendri_amp_event value = event(0x3002, 7.0f, 0, 2);
  ASSERT_EQ(a.enqueue(instance, &value, 1), 0u);  // no block follows
  ASSERT_EQ(a.deactivate(instance), 0u);
  EXPECT_EQ(readback(instance).values[8], 7.0f);
  const std::vector<std::uint8_t> saved = state(instance);
  // The value is checked twice: in the instance's readback, and in the saved bytes decoded without
  // the instance, so a value that was shown but not saved would be caught.
  zendri_amp_readback r{};
  r.size = 160;
  ASSERT_EQ(a.inspect_state(saved.data(), static_cast<std::uint32_t>(saved.size()), &r), 0u);
  EXPECT_EQ(r.values[8], 7.0f);
}

// An editor gesture left open (its end never came: the editor went, the
// mouse left the window) holds back only the audio path's hand-over. A
// stopped instance still settles restores, activation and saves, and a host
// that restored while playing starts again once the restore has settled.
TEST(AmpInstance, AnOpenGestureHoldsBackNoIdleHandOver) {
  const zendri_amp_api& a = api();
  std::vector<std::uint8_t> other;
  {
    Handle source;
    ASSERT_EQ(activate(source), 0u);
    const nlohmann::json presets = ask(source, {{"op", "factory.list"}})["presets"];
    ASSERT_GE(presets.size(), 2u);
    // A second factory sound is selected so that these bytes differ from what a fresh instance
    // saves. The comparisons with other below then fail if a restore was dropped.
    ASSERT_FALSE(ask(source, {{"op", "factory.select"}, {"id", presets[1]["id"]}}).contains("error"));
    other = state(source);
  }
  const auto size = static_cast<std::uint32_t>(other.size());
  // Id 12289 is 0x3001, the parameter edited in the restore-save test above. No later message ends
  // gesture 7, so it stays open in each step below.
  const nlohmann::json open = {{"op", "parameter.gesture"}, {"id", 12289}, {"value", 1.0}, {"kind", 1}, {"gesture", 7}};
  const auto settles = [&](zendri_amp_instance* h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((readback(h).flags & ZENDRI_AMP_READBACK_RESTORE_PENDING) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The flag is read again after the loop, so the result tells a settled restore from one that
    // ran out of the 120 seconds.
    return (readback(h).flags & ZENDRI_AMP_READBACK_RESTORE_PENDING) == 0;
  };
  enum Step { restore, reactivate, restore_then_save, play_restore };
  for (const Step step : {restore, reactivate, restore_then_save, play_restore}) {
    SCOPED_TRACE(step);
    Handle h;
    ASSERT_EQ(activate(h), 0u);
    // Processing has to begin before the gesture opens, since this step needs the restore to
    // arrive while the instance plays.
    if (step == play_restore) { ASSERT_EQ(a.start(h), 0u); }
    ASSERT_FALSE(ask(h, open).contains("error"));
    ASSERT_EQ(a.pump(h), 0u);
    switch (step) {
      case restore:
        EXPECT_EQ(a.set_state(h, other.data(), size), 0u) << reply(h);
        EXPECT_EQ(state(h), other);
        break;
      case reactivate:
        ASSERT_EQ(a.set_state(h, other.data(), size), 0u) << reply(h);
        ASSERT_EQ(a.deactivate(h), 0u);
        EXPECT_EQ(activate(h), 0u);
        EXPECT_NE(readback(h).flags & ZENDRI_AMP_READBACK_ACTIVE, 0u);
        EXPECT_EQ(state(h), other);
        break;
      case restore_then_save:
        // The order is turned round from the step above: the instance is already deactivated when
        // the restore arrives, so activation finds the gesture still open and a new state to take.
        ASSERT_EQ(a.deactivate(h), 0u);
        ASSERT_EQ(a.set_state(h, other.data(), size), 0u) << reply(h);
        EXPECT_EQ(activate(h), 0u);
        EXPECT_EQ(state(h), other);
        break;
      case play_restore: {
        ASSERT_EQ(a.set_state(h, other.data(), size), 0u) << reply(h);
        std::vector<float> in(64, 0.0f), left(64), right(64);
        zendri_amp_audio audio{sizeof(zendri_amp_audio), 64, 0, 2, {in.data(), in.data()},
                               {left.data(), right.data()}, nullptr};
        EXPECT_EQ(a.process(h, &audio), 0u);
        // After stop no block runs, so the pending flag has to clear without help from process.
        // Start is tried only once it has cleared.
        ASSERT_EQ(a.stop(h), 0u);
        ASSERT_TRUE(settles(h));
        EXPECT_EQ(a.start(h), 0u);
        EXPECT_EQ(a.process(h, &audio), 0u);
        EXPECT_EQ(state(h), other);
        break;
      }
    }
  }
}

TEST(AmpInstance, DuplicateNeedsAFreshTarget) {
  const zendri_amp_api& a = api();
  Handle source, target, used;
  zendri_amp_event drive = event(0x1001, 3.0f);
  ASSERT_EQ(a.flush(source, &drive, 1), 0u);
  ASSERT_EQ(a.flush(used, &drive, 1), 0u);
  // The used target was never activated; a single flushed edit is enough to make it no longer
  // fresh. Passing the source as its own target is a bad argument instead and gives 1.
  EXPECT_EQ(a.duplicate(source, used), 6u);
  EXPECT_EQ(a.duplicate(source, source), 1u);
  EXPECT_EQ(a.duplicate(source, nullptr), 1u);
  ASSERT_EQ(a.duplicate(source, target), 0u);
  EXPECT_EQ(readback(target).values[0], 3.0f);
  EXPECT_EQ(a.duplicate(source, target), 6u);  // no longer fresh
  // The copies differ in their identity only.
  const std::vector<std::uint8_t> one = state(source), two = state(target);
  EXPECT_EQ(one.size(), two.size());
  EXPECT_NE(one, two);
}

TEST(AmpInstance, SixteenInstancesPerProcess) {
  const zendri_amp_api& a = api();
  std::vector<std::unique_ptr<Handle>> handles;
  // The limit counts the whole process, so this test needs earlier ones to have released their
  // instances. Removing the last Handle frees one place, and the create after it must then
  // succeed.
  for (int i = 0; i < 16; ++i) handles.push_back(std::make_unique<Handle>());
  zendri_amp_instance* extra = nullptr;
  EXPECT_EQ(a.create(&extra), 4u);
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(a.create(nullptr), 1u);
  handles.pop_back();
  ASSERT_EQ(a.create(&extra), 0u);
  EXPECT_EQ(a.destroy(extra), 0u);
  EXPECT_EQ(a.destroy(nullptr), 1u);
}

TEST(AmpInstance, ReplyCopiesWithItsTerminator) {
  const zendri_amp_api& a = api();
  Handle instance;
  std::uint32_t length = 0;
  char buffer[8] = {};
  // The reply is the two characters "{}" plus a terminator, so 3 bytes are needed. A capacity of 2
  // gives 5 and reports 3 as the length; a capacity of 3 is just enough.
  EXPECT_EQ(a.reply(instance, buffer, 2, &length), 5u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(a.reply(instance, buffer, 3, &length), 0u);
  EXPECT_STREQ(buffer, "{}");
  EXPECT_EQ(a.reply(instance, buffer, 3, nullptr), 1u);
  EXPECT_EQ(a.reply(nullptr, buffer, 3, &length), 1u);
}

}  // namespace
}  // namespace zendri::amp::native::test
