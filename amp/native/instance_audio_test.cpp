// The instance's audio side driven directly, one step at a time, so that the
// orders the service thread and a host's audio thread can reach by chance
// are reached every time: a prepared sound waiting while an edit's receipt
// is on its way to the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/core/prepare_hook.h"
#include "amp/native/command.h"
#include "amp/core/seqlock.h"
#include "amp/core/state.h"
#include "amp/native/instance.h"
#include "amp/native/service.h"

namespace zendri::amp::native {
namespace {

using json = nlohmann::json;

std::uint32_t run(Instance& instance, const std::string& text) {
  return command_entry(instance, text.data(), static_cast<std::uint32_t>(text.size()));
}

// What the service thread does for a playing instance, done at once (the
// pump entry): a queued command runs and the newest request is prepared.
void pump(Instance& instance) {
  std::lock_guard lock(instance.control_mutex);
  instance.worker();
  for (int i = 0; i < 1000 && instance.control_runtime()->worker_poll() == 1; ++i) {
  }
}

std::uint32_t saved_state(Instance& instance) {
  std::vector<std::uint8_t> bytes(ZENDRI_AMP_MAX_STATE_BYTES);
  std::uint32_t size = 0;
  try {
    return instance.get_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return ZENDRI_AMP_REFUSED;
  }
}

zendri_amp_event command_event(std::uint32_t id, float value) {
  zendri_amp_event e{};
  e.id = id;
  e.value = value;
  e.source = 2;
  return e;
}

class ReceiptHandOver : public testing::Test {
 protected:
  void SetUp() override {
    instance_ = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance_->activate(config), ZENDRI_AMP_OK);
    // A background edit: the worker prepares it, nothing hands it over yet.
    ASSERT_EQ(run(*instance_, R"({"op":"device.configure","values":{"bass_db":3},"background":true})"), ZENDRI_AMP_OK)
        << instance_->reply;
    const json ticket = json::parse(instance_->reply);
    ASSERT_GT(ticket.at("ticket").get<std::uint64_t>(), 0u);
    ticket_ = ticket.at("ticket").get<std::uint64_t>();
    std::uint32_t prepared = 1;
    for (int i = 0; i < 1000 && prepared == 1; ++i) prepared = instance_->control_runtime()->worker_poll();
    ASSERT_EQ(prepared, 2u);  // waits for a block that may hand it over
  }

  void TearDown() override {
    if (instance_) instance_->destroy();
  }

  // Runs the idle block as the service thread does; then the new sound has
  // been handed over, the edit is in the history and every entry answers.
  void idle_and_check() {
    {
      std::lock_guard lock(instance_->control_mutex);
      instance_->idle_apply();
    }
    EXPECT_EQ(saved_state(*instance_), ZENDRI_AMP_OK) << instance_->reply;
    EXPECT_EQ(instance_->dropped_receipts(), 0u) << instance_->receipt_error();
    ASSERT_EQ(run(*instance_, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK) << instance_->reply;
    const json inspect = json::parse(instance_->reply);
    EXPECT_EQ(inspect.at("settled").get<std::uint64_t>(), ticket_);
    EXPECT_EQ(inspect.at("pending").get<std::uint64_t>(), 0u);
    EXPECT_GE(inspect.at("undo").get<std::uint32_t>(), 1u);
    EXPECT_EQ(instance_->deactivate(), ZENDRI_AMP_OK);
  }

  std::shared_ptr<Instance> instance_;
  std::uint64_t ticket_ = 0;
};

// The host's flush lands after the preparation and before the idle block: its
// receipt belongs to the sound still playing. An edit queued for the audio
// thread instead is applied by the idle block first, and its receipt goes the
// same way.
TEST_F(ReceiptHandOver, IdleBlockWaitsForAnEditsReceipt) {
  const zendri_amp_event e = command_event(0x3001, 2.0f);
  ASSERT_EQ(instance_->flush(&e, 1), ZENDRI_AMP_OK);
  idle_and_check();
}

TEST_F(ReceiptHandOver, QueuedEditIsAppliedBeforeTheIdleHandOver) {
  const zendri_amp_event e = command_event(0x3001, 2.0f);
  ASSERT_EQ(instance_->enqueue(&e, 1), ZENDRI_AMP_OK);
  idle_and_check();
}

// A receipt the session cannot place any more (its sound was replaced while
// it waited) is dropped with its reason; every entry keeps answering.
TEST_F(ReceiptHandOver, RefusedReceiptIsDroppedWithItsReason) {
  const zendri_amp_event e = command_event(0x3001, 2.0f);
  ASSERT_EQ(instance_->flush(&e, 1), ZENDRI_AMP_OK);
  // A block that ignores the gate: what a hand-over by any other path did.
  {
    float silence[2 * 512] = {}, out[2 * 512];
    const RuntimeBlock block{0, silence, out, {}, nullptr, {}, 0};
    ASSERT_EQ(instance_->control_runtime()->process(std::span(&block, 1), 512, true).status, 0u);
  }
  // The session learns of the new sound before the receipt reaches it.
  instance_->commands()->session(0).status();
  ASSERT_EQ(run(*instance_, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK) << instance_->reply;
  EXPECT_EQ(instance_->dropped_receipts(), 1u);
  EXPECT_EQ(instance_->receipt_error(), "Receipt resource generation is no longer available");
  EXPECT_EQ(saved_state(*instance_), ZENDRI_AMP_OK) << instance_->reply;
  EXPECT_EQ(instance_->deactivate(), ZENDRI_AMP_OK);
}

// A slot left with nothing applied and nothing on its way (the runtime's
// removal) can never place a control receipt: the receipt is dropped with its
// reason, not kept for a read that will never come, which had the service
// thread find work left on every pass for good.
TEST(AnEmptiedSlot, DropsAControlReceiptInsteadOfKeepingIt) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  AmpRuntime& runtime = *instance->control_runtime();
  ASSERT_NE(runtime.remove(0), 0u);
  for (int i = 0; i < 1000 && runtime.worker_poll() == 1; ++i) {
  }
  {
    float silence[2 * 512] = {}, out[2 * 512];
    const RuntimeBlock block{0, silence, out, {}, nullptr, {}, 0};
    ASSERT_EQ(runtime.process(std::span(&block, 1), 512, true).status, 0u);
  }
  AppliedState applied;
  ASSERT_TRUE(runtime.read_applied(0, applied));
  ASSERT_EQ(applied.availability, 0u);
  const zendri_amp_event e = command_event(0x3001, 2.0f);
  ASSERT_EQ(instance->flush(&e, 1), ZENDRI_AMP_OK);
  bool left = true;
  int passes = 0;
  for (; passes < 50 && left; ++passes) {
    std::lock_guard lock(instance->control_mutex);
    left = instance->worker();
  }
  EXPECT_FALSE(left) << "work still left after " << passes << " passes; receipts dropped "
                     << instance->dropped_receipts();
  EXPECT_EQ(instance->dropped_receipts(), 1u);
  EXPECT_EQ(instance->receipt_error(), "No coherent applied state available; retry after audio acknowledgement");
  instance->destroy();
}

// A read of the applied state that a block's publication tore says nothing:
// the session reads again, and neither a control change's receipt nor an
// editor command takes the moment as a refusal. Reads that stay torn refuse
// the command with the retry text and keep the receipt for the next pass,
// which records it once.
TEST(TornAppliedRead, ReceiptsAndCommandsOutlastIt) {
  struct Untear {
    ~Untear() { tear_next_seqlock_reads(0); }
  } untear;
  const std::uint32_t forever = ~std::uint32_t{0};
  for (const std::uint32_t torn : {0u, 1u, 2u, 3u, 4u, 6u, 12u, 40u, forever}) {
    SCOPED_TRACE(std::to_string(torn) + " reads torn");
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    auto idle = [&] {
      std::lock_guard lock(instance->control_mutex);
      instance->idle_apply();
    };
    auto undo_steps = [&] {
      EXPECT_EQ(run(*instance, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK) << instance->reply;
      return json::parse(instance->reply).value("undo", 0u);
    };
    idle();
    const std::uint32_t undo = undo_steps();
    const zendri_amp_event e = command_event(0x3001, 2.0f);
    ASSERT_EQ(instance->flush(&e, 1), ZENDRI_AMP_OK);
    std::uint32_t edits = 0;
    for (const char* command : {R"({"op":"device.inspect"})", R"({"op":"device.configure","values":{"bass_db":3}})",
                                R"({"op":"factory.select","id":"factory.metal"})"}) {
      tear_next_seqlock_reads(torn);
      const std::uint32_t status = run(*instance, command);
      const std::string reply = instance->reply;
      tear_next_seqlock_reads(0);
      if (torn != forever) {
        EXPECT_EQ(status, ZENDRI_AMP_OK) << command << ": " << reply;
      } else if (status != ZENDRI_AMP_OK) {
        EXPECT_NE(reply.find("No coherent applied state available; retry after audio acknowledgement"),
                  std::string::npos)
            << command << ": " << reply;
      }
      if (status == ZENDRI_AMP_OK && std::string(command).find("inspect") == std::string::npos) ++edits;
      EXPECT_EQ(instance->dropped_receipts(), 0u) << instance->receipt_error();
      idle();
    }
    // The control change once, and each edit that answered once.
    EXPECT_EQ(undo_steps(), undo + 1 + edits);
    EXPECT_EQ(instance->dropped_receipts(), 0u) << instance->receipt_error();
    instance->destroy();
  }
}

// Activates and starts `instance`; `bytes` gets its state with bass_db at
// `bass`, `was` the bass_db it plays.
bool play_with_bass(Instance& instance, float bass, std::vector<std::uint8_t>& bytes, float* was = nullptr) {
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  if (instance.activate(config) != ZENDRI_AMP_OK || instance.start() != ZENDRI_AMP_OK) return false;
  bytes.assign(ZENDRI_AMP_MAX_STATE_BYTES, 0);
  std::uint32_t size = 0;
  if (instance.get_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size) != ZENDRI_AMP_OK) return false;
  bytes.resize(size);
  StateDocument document;
  if (decode_state(bytes, document) != StateStatus::ok) return false;
  if (was) *was = document.state.values[7];
  document.state.values[7] = bass;
  return encode_state(document, bytes) == StateStatus::ok;
}

// A host restores its project while it plays. An edit queued before the
// restore was asked for yields to the restored document even when the audio
// thread applies it afterwards; host automation that comes after the request
// outlives the document.
TEST(RestoreWhilePlaying, EditsBeforeTheRequestYieldAutomationAfterItStays) {
  struct Case {
    const char* name;
    bool queued_before;  // an editor edit queued before set_state
    bool automated_after;  // host automation in a block after set_state
    float expected_bass;
  };
  const Case cases[] = {
      {"edit queued before the request", true, false, -3.0f},
      {"host automation after the request", false, true, 5.0f},
      {"both", true, true, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = std::make_shared<Instance>();
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(play_with_bass(*instance, -3.0f, bytes));

    if (c.queued_before) {
      const zendri_amp_event edit = command_event(0x3001, 5.0f);
      ASSERT_EQ(instance->enqueue(&edit, 1), ZENDRI_AMP_OK);
    }
    ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK);
    const std::uint64_t ticket = instance->pending_restore.load();
    ASSERT_NE(ticket, 0u);

    std::vector<float> in(256, 0.0f), left(256), right(256);
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
    zendri_amp_event automation{};
    automation.id = 0x3001;
    automation.value = 5.0f;
    if (c.automated_after) {
      block.event_count = 1;
      block.events = &automation;
    }
    ASSERT_EQ(instance->process(block), ZENDRI_AMP_OK);  // before the new sound is prepared
    block.event_count = 0;
    zendri_amp_readback r{};
    r.size = sizeof r;
    for (int i = 0; i < 2000 && !(instance->readback(r) == ZENDRI_AMP_OK && r.settled == ticket); ++i) {
      {
        std::lock_guard lock(instance->control_mutex);
        instance->worker();  // prepares the sound, takes the edit's receipt
      }
      ASSERT_EQ(instance->process(block), ZENDRI_AMP_OK);
    }
    ASSERT_EQ(r.settled, ticket);
    EXPECT_EQ(r.values[7], c.expected_bass);
    EXPECT_EQ(instance->dropped_receipts(), 0u) << instance->receipt_error();
    instance->stop();
    instance->destroy();
  }
}

// A gesture begun after a restore was asked for and cancelled before the
// new sound is handed over changed nothing the restore must keep: the
// restored value plays. Begun before the request, the cancel is a later
// change and leaves the value from before the gesture; closing to a value
// the host gave meanwhile, it leaves the host's.
TEST(RestoreWhilePlaying, AGestureCancelledLeavesWhatCameLastInOrder) {
  struct Case {
    const char* steps;  // B begin, M move, C cancel, H host value, R restore; a block after each
    float expected;     // NAN: the value from before the gesture
  };
  const Case cases[] = {
      {"RBC", -3.0f}, {"RBMC", -3.0f}, {"RBMMC", -3.0f}, {"RBCBC", -3.0f}, {"RBMCBMC", -3.0f},
      {"BCRBC", -3.0f}, {"BRC", NAN},   {"BMRC", NAN},   {"BRCBC", NAN},   {"RBHC", 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto instance = std::make_shared<Instance>();
    std::vector<std::uint8_t> bytes;
    float before = 0.0f;
    ASSERT_TRUE(play_with_bass(*instance, -3.0f, bytes, &before));

    std::vector<float> in(256, 0.0f), left(256), right(256);
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
    std::uint64_t ticket = 0;
    float moved = 2.0f;
    for (const char* step = c.steps; *step; ++step) {
      zendri_amp_event e{0x3001, 0, 1, 0, 0.0f, 0, 7};
      block.event_count = 0;
      switch (*step) {
        case 'B': e.phase = 1; break;
        case 'M': e.value = moved, moved += 1.0f; break;
        case 'C': e.phase = 3; break;
        case 'H':
          e = zendri_amp_event{0x3001, 0, 0, 0, 5.0f, 0, 0};
          block.event_count = 1;
          block.events = &e;
          break;
        case 'R':
          ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK);
          ticket = instance->pending_restore.load();
          break;
      }
      if (*step != 'H' && *step != 'R') ASSERT_EQ(instance->enqueue(&e, 1), ZENDRI_AMP_OK);
      ASSERT_EQ(instance->process(block), ZENDRI_AMP_OK);  // before the new sound is prepared
    }
    ASSERT_NE(ticket, 0u);
    block.event_count = 0;
    zendri_amp_readback r{};
    r.size = sizeof r;
    for (int i = 0; i < 2000 && !(instance->readback(r) == ZENDRI_AMP_OK && r.settled == ticket); ++i) {
      {
        std::lock_guard lock(instance->control_mutex);
        instance->worker();
      }
      ASSERT_EQ(instance->process(block), ZENDRI_AMP_OK);
    }
    ASSERT_EQ(r.settled, ticket);
    EXPECT_EQ(r.values[7], std::isnan(c.expected) ? before : c.expected);
    instance->stop();
    instance->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

// Found by the torture host (twins): two instances given the same calls
// parted at the frame where the cross-fade into a state restored while they
// played begins. The restore is prepared off the host's call, by the service
// thread or by `pump`; twins given the same calls, pump included, take it at
// the same block. Nothing else prepares here (no service thread).
TEST(RestoreWhilePlaying, TwinsTakeTheRestoredSoundAtTheSameBlock) {
  struct Twin {
    std::shared_ptr<Instance> instance = std::make_shared<Instance>();
    std::vector<float> left, right;
  };
  Twin twins[2];
  const zendri_amp_config config{sizeof(zendri_amp_config), 44100, 4096, 2};
  for (Twin& t : twins) {
    ASSERT_EQ(t.instance->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(t.instance->start(), ZENDRI_AMP_OK);
  }
  std::uint32_t seed = 7702;
  const auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  };
  std::vector<float> in(4096), out_left(4096), out_right(4096);
  const auto blocks = [&](std::initializer_list<std::uint32_t> sizes) {
    for (const std::uint32_t frames : sizes) {
      for (std::uint32_t f = 0; f < frames; ++f) in[f] = 0.5f * noise();
      for (Twin& t : twins) {
        zendri_amp_audio block{sizeof block, frames, 0, 2, {in.data(), in.data()},
                               {out_left.data(), out_right.data()}, nullptr};
        ASSERT_EQ(t.instance->process(block), ZENDRI_AMP_OK);
        t.left.insert(t.left.end(), out_left.begin(), out_left.begin() + frames);
        t.right.insert(t.right.end(), out_right.begin(), out_right.begin() + frames);
      }
    }
  };
  blocks({512, 3, 1000, 4096});

  std::vector<std::uint8_t> bytes(ZENDRI_AMP_MAX_STATE_BYTES);
  std::uint32_t size = 0;
  ASSERT_EQ(twins[0].instance->get_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size),
            ZENDRI_AMP_OK);
  bytes.resize(size);
  StateDocument document;
  ASSERT_EQ(decode_state(bytes, document), StateStatus::ok);
  document.state.values[1] = -6.0f;  // another output level: a sound of its own
  ASSERT_EQ(encode_state(document, bytes), StateStatus::ok);
  std::uint64_t tickets[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(twins[i].instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK);
    tickets[i] = twins[i].instance->pending_restore.load();
    ASSERT_NE(tickets[i], 0u);
  }
  blocks({100});  // nothing prepared: the call did not wait for it
  for (int i = 0; i < 2; ++i) {
    zendri_amp_readback r{};
    r.size = sizeof r;
    ASSERT_EQ(twins[i].instance->readback(r), ZENDRI_AMP_OK);
    EXPECT_NE(r.applied, tickets[i]) << "twin " << i;
  }
  for (Twin& t : twins) pump(*t.instance);
  blocks({100});
  for (int i = 0; i < 2; ++i) {
    zendri_amp_readback r{};
    r.size = sizeof r;
    ASSERT_EQ(twins[i].instance->readback(r), ZENDRI_AMP_OK);
    EXPECT_EQ(r.applied, tickets[i]) << "twin " << i;
  }
  blocks({2913, 7, 4096, 1});
  ASSERT_EQ(twins[0].left.size(), twins[1].left.size());
  EXPECT_EQ(std::memcmp(twins[0].left.data(), twins[1].left.data(), twins[0].left.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(twins[0].right.data(), twins[1].right.data(), twins[0].right.size() * sizeof(float)), 0);
  for (Twin& t : twins) {
    t.instance->stop();
    t.instance->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

// Found by the torture host (twins, twins-state): a host's program change
// reaches the runtime as the preset catalogue's load command. The command
// only queues (its caller never waits for a model to build); once pumped it
// goes in at the next block for twins alike. No service thread runs here.
TEST(ProgramChange, TwinsTakeTheChosenSoundAtTheNextBlock) {
  std::shared_ptr<Instance> twins[2] = {std::make_shared<Instance>(), std::make_shared<Instance>()};
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  const std::string load = R"({"background":true,"id":"factory.clean","op":"factory.select"})";
  std::vector<float> in(256, 0.25f), out[2][2];
  for (auto& o : out) o[0].assign(256, 0.0f), o[1].assign(256, 0.0f);
  for (auto& t : twins) {
    ASSERT_EQ(t->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(t->start(), ZENDRI_AMP_OK);
  }
  for (int i = 0; i < 2; ++i) {
    zendri_amp_readback before{};
    before.size = sizeof before;
    ASSERT_EQ(twins[i]->readback(before), ZENDRI_AMP_OK);
    ASSERT_EQ(async_command(*twins[i], load.data(), static_cast<std::uint32_t>(load.size())), ZENDRI_AMP_OK);
    pump(*twins[i]);
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {out[i][0].data(), out[i][1].data()}, nullptr};
    ASSERT_EQ(twins[i]->process(block), ZENDRI_AMP_OK);
    zendri_amp_readback after{};
    after.size = sizeof after;
    ASSERT_EQ(twins[i]->readback(after), ZENDRI_AMP_OK);
    EXPECT_GT(after.requested, before.requested) << "twin " << i;
    EXPECT_EQ(after.applied, after.requested) << "twin " << i;
  }
  EXPECT_EQ(out[0][0], out[1][0]);
  EXPECT_EQ(out[0][1], out[1][1]);
  for (auto& t : twins) {
    t->stop();
    t->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

// What the host would save now.
StateDocument saved_document(Instance& instance) {
  std::vector<std::uint8_t> bytes(ZENDRI_AMP_MAX_STATE_BYTES);
  std::uint32_t size = 0;
  EXPECT_EQ(instance.get_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size), ZENDRI_AMP_OK);
  bytes.resize(size);
  StateDocument document;
  EXPECT_EQ(decode_state(bytes, document), StateStatus::ok);
  return document;
}

std::vector<std::uint8_t> state_with_output_level(Instance& instance, float level) {
  StateDocument document = saved_document(instance);
  document.state.values[1] = level;
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(encode_state(document, bytes), StateStatus::ok);
  return bytes;
}

zendri_amp_readback read(Instance& instance) {
  zendri_amp_readback r{};
  r.size = sizeof r;
  EXPECT_EQ(instance.readback(r), ZENDRI_AMP_OK);
  return r;
}

void play(Instance& instance, std::uint32_t frames) {
  std::vector<float> in(frames, 0.25f), left(frames), right(frames);
  zendri_amp_audio block{sizeof block, frames, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
  ASSERT_EQ(instance.process(block), ZENDRI_AMP_OK);
}

// A restore that comes while the sound of an earlier one is on its way in:
// one prepared but not taken yet is retired by the next block and the newest
// goes in after it; one cross-fading finishes its fade (cutting it short was
// a click), then the newest fades in. Only a reset may cut a fade.
TEST(RestoreWhilePlaying, ARestoreMeetingOneUnderWayWaitsForItsFade) {
  for (const bool fading : {false, true}) {
    SCOPED_TRACE(fading ? "during the cross-fade" : "before any block took the first");
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    const std::vector<std::uint8_t> first = state_with_output_level(*instance, -6.0f);
    const std::vector<std::uint8_t> second = state_with_output_level(*instance, -12.0f);
    ASSERT_EQ(instance->set_state(first.data(), static_cast<std::uint32_t>(first.size())), ZENDRI_AMP_OK);
    const std::uint64_t first_ticket = instance->pending_restore.load();
    pump(*instance);
    if (fading) {
      play(*instance, 64);  // the cross-fade lasts far longer
      ASSERT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_HANDOVER);
    }
    ASSERT_EQ(instance->set_state(second.data(), static_cast<std::uint32_t>(second.size())), ZENDRI_AMP_OK);
    const std::uint64_t ticket = instance->pending_restore.load();
    pump(*instance);
    play(*instance, 64);
    if (fading) {  // the fade goes on
      const zendri_amp_readback r = read(*instance);
      EXPECT_EQ(r.applied, first_ticket);
      EXPECT_TRUE(r.flags & ZENDRI_AMP_READBACK_HANDOVER);
    }
    zendri_amp_readback r = read(*instance);
    for (int i = 0; i < 2000 && r.settled != ticket; ++i) {
      pump(*instance);
      play(*instance, 64);
      r = read(*instance);
    }
    EXPECT_EQ(r.settled, ticket);
    EXPECT_EQ(r.values[1], -12.0f);
    instance->stop();
    instance->destroy();
  }
}

// Found by the torture host (twins): a program change that no block took
// before the host stopped settled whenever the service thread came round,
// before or after deactivate stored the state, so twins started again with
// different sounds. Deactivate and a save while stopped settle it first.
TEST(ProgramChange, ASoundNoBlockTookSettlesBeforeDeactivateStoresTheState) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  ASSERT_TRUE(instance->commands()->factory);
  std::string id;
  for (const FactoryPreset& p : instance->commands()->factory->presets)
    if (p.error.empty() && p.state.state.preset_id != instance->document().state.preset_id) id = p.state.state.preset_id;
  ASSERT_FALSE(id.empty());
  const std::string load = json{{"background", true}, {"id", id}, {"op", "factory.select"}}.dump();
  ASSERT_EQ(async_command(*instance, load.data(), static_cast<std::uint32_t>(load.size())), ZENDRI_AMP_OK);
  instance->stop();
  ASSERT_EQ(instance->deactivate(), ZENDRI_AMP_OK);
  EXPECT_EQ(instance->document().state.preset_id, id);
  instance->destroy();
}

// A program change the host makes between deactivate and activate is in
// place when the activation returns, whatever the service thread did: two
// instances given the same calls then start with the same sound. Taken by
// the service thread after the activation, it landed at a block of its own
// timing. The test holds the control lock (a recursive one, so the calls on
// this thread still enter) to keep the service thread out.
TEST(ProgramChange, AChoiceMadeWhileInactiveIsInPlaceWhenTheActivationReturns) {
  struct Row {
    const char* name;
    bool played_before;
    std::uint32_t rate;
  };
  for (const Row& row : {Row{"before the first activation", false, 48000u},
                         Row{"after playing, at the same rate", true, 48000u},
                         Row{"after playing, at a rate that builds a new runtime", true, 44100u}}) {
    SCOPED_TRACE(row.name);
    auto instance = std::make_shared<Instance>();
    register_instance(instance);
    const zendri_amp_config first{sizeof(zendri_amp_config), 48000, 512, 2};
    std::string id;
    {
      // The factory list, and a choice other than the instance's sound.
      auto probe = std::make_shared<Instance>();
      ASSERT_EQ(probe->activate(first), ZENDRI_AMP_OK);
      ASSERT_TRUE(probe->commands()->factory);
      for (const FactoryPreset& p : probe->commands()->factory->presets)
        if (p.error.empty() && p.state.state.preset_id != probe->document().state.preset_id) id = p.state.state.preset_id;
      ASSERT_EQ(probe->deactivate(), ZENDRI_AMP_OK);
      probe->destroy();
    }
    ASSERT_FALSE(id.empty());
    if (row.played_before) {
      ASSERT_EQ(instance->activate(first), ZENDRI_AMP_OK);
      // Requests of the old runtime, so that its tickets run ahead of a new one's.
      for (int i = 0; i < 3; ++i) {
        const json configure{{"op", "device.configure"}, {"values", {{"bass_db", i}}}};
        ASSERT_EQ(run(*instance, configure.dump()), ZENDRI_AMP_OK);
      }
      ASSERT_EQ(instance->deactivate(), ZENDRI_AMP_OK);
    }
    {
      std::lock_guard service_out(instance->control_mutex);
      const std::string load = json{{"background", true}, {"id", id}, {"op", "factory.select"}}.dump();
      ASSERT_EQ(async_command(*instance, load.data(), static_cast<std::uint32_t>(load.size())), ZENDRI_AMP_OK);
      const zendri_amp_config again{sizeof(zendri_amp_config), row.rate, 512, 2};
      ASSERT_EQ(instance->activate(again), ZENDRI_AMP_OK);
      EXPECT_EQ(instance->snapshot().state.preset_id, id);
      AmpRuntime* runtime = instance->control_runtime();
      ASSERT_NE(runtime, nullptr);
      AppliedState applied;
      ASSERT_TRUE(runtime->read_applied(0, applied));
      EXPECT_EQ(runtime->desired(0), applied.settled) << "a sound is still on its way";
      StateDocument playing;
      ASSERT_TRUE(runtime->read_state(0, playing));
      EXPECT_EQ(playing.state.preset_id, id);
      // Its reply names a request of the runtime that plays now.
      char reply[4096];
      std::uint32_t length = 0;
      ASSERT_EQ(async_reply(*instance, reply, sizeof reply, &length), ZENDRI_AMP_OK);
      ASSERT_GT(length, 0u);
      const json answer = json::parse(std::string(reply, length - 1));
      if (answer.contains("ticket")) {
        EXPECT_EQ(run(*instance, json{{"op", "device.inspect"}, {"ticket", answer["ticket"]}}.dump()), ZENDRI_AMP_OK)
            << answer.dump() << ": " << instance->reply;
      }
    }
    instance->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

// A host that stops while a restored sound is on its way in, at any point of
// its way: the stop only lowers the flags, and the next start is taken at
// once. The sound was asked for while playing, so the host's blocks take it
// after the start as they would have without the stop; one cross-fading
// completes its fade at the start, where the host's audio begins anew.
// Refusing the start until the service thread's idle blocks had prepared and
// taken it left a host that starts again at once (a switch to offline
// rendering) failing its blocks for as long as a model takes to build.
TEST(StopWhileASoundComesIn, TheNextStartIsTakenAtOnceAndTheSoundStillLands) {
  enum Stage { preparing, prepared, fading, behind_an_edit };
  const char* const names[] = {"still being prepared", "prepared, no block took it", "during the cross-fade",
                               "waiting for an edit the audio side took"};
  const auto stop_and_start = [](Stage stage) {
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    play(*instance, 512);
    const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -6.0f);
    if (stage == behind_an_edit) {
      ASSERT_EQ(run(*instance, R"({"op":"device.configure","values":{"bass_db":3},"background":true})"), ZENDRI_AMP_OK)
          << instance->reply;
      std::uint32_t taken = 1;
      for (int i = 0; i < 1000 && taken == 1; ++i) taken = instance->control_runtime()->worker_poll();
      ASSERT_EQ(taken, 2u);
    }
    ASSERT_EQ(instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size())), ZENDRI_AMP_OK);
    if (stage == prepared || stage == fading) pump(*instance);
    if (stage == fading) {
      play(*instance, 64);
      ASSERT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_HANDOVER);
    }
    instance->stop();
    zendri_amp_readback r = read(*instance);
    EXPECT_NE(r.settled, r.requested);
    EXPECT_EQ(bool(r.flags & ZENDRI_AMP_READBACK_HANDOVER), stage == fading);
    ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    if (stage == fading) {
      r = read(*instance);
      EXPECT_EQ(r.settled, r.applied);
      EXPECT_FALSE(r.flags & ZENDRI_AMP_READBACK_HANDOVER);
    }
    for (int i = 0; i < 2000 && (instance->pending_restore.load() != 0 || read(*instance).values[1] != -6.0f); ++i) {
      play(*instance, 512);
      pump(*instance);
    }
    r = read(*instance);
    EXPECT_EQ(instance->pending_restore.load(), 0u);
    EXPECT_EQ(r.values[1], -6.0f);
    EXPECT_EQ(r.settled, r.requested);
    EXPECT_FALSE(r.flags & (ZENDRI_AMP_READBACK_REQUEST_FAILED | ZENDRI_AMP_READBACK_RESTORE_PENDING));
    instance->stop();
    instance->destroy();
  };
  for (const Stage stage : {preparing, prepared, fading, behind_an_edit}) {
    SCOPED_TRACE(names[stage]);
    stop_and_start(stage);
  }
}

// A start (or reset) that meets a block of our own holding the runtime (the
// service thread's idle block that lets a stopped instance settle) takes
// over from it at once: the start is answered truthfully, the host's first
// block that still finds that block there is answered busy (the adapters
// play it as silence), and the next plays. What the start or reset had to do
// on the audio side (a restore's fade to complete, the reset itself) is done
// by that next block, and an edit queued before is not lost. The busy flag
// is held here as the service thread holds it.
TEST(StartWhileABlockOfOursHoldsTheRuntime, TheStartTakesOverAndTheNextBlockPlays) {
  enum Case { idle, fading_start, fading_reset };
  const char* const names[] = {"settled", "a restore fading in, then a start", "a restore fading in, then a reset"};
  for (const Case c : {idle, fading_start, fading_reset}) {
    SCOPED_TRACE(names[c]);
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    if (c != idle) {
      ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
      play(*instance, 512);
      const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -6.0f);
      ASSERT_EQ(instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size())), ZENDRI_AMP_OK);
      pump(*instance);
      play(*instance, 64);
      ASSERT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_HANDOVER);
      if (c == fading_start) instance->stop();
    }
    zendri_amp_event edit{};
    edit.id = 0x1002;  // output level
    edit.value = -3.0f;
    edit.source = 3;
    ASSERT_EQ(instance->enqueue(&edit, 1), ZENDRI_AMP_OK);

    std::vector<float> in(256, 0.25f), left(256, 7.0f), right(256, 7.0f);
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
    {
      BusyClaim background(*instance);
      ASSERT_TRUE(background.held());
      if (c == fading_reset) EXPECT_EQ(instance->reset(), ZENDRI_AMP_OK);
      else EXPECT_EQ(instance->start(), ZENDRI_AMP_OK);
      EXPECT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_PROCESSING);
      EXPECT_EQ(instance->process(block), ZENDRI_AMP_BUSY) << "the block still held by ours";
    }
    EXPECT_EQ(instance->start(), ZENDRI_AMP_REFUSED) << "started once";
    ASSERT_EQ(instance->process(block), ZENDRI_AMP_OK);
    const zendri_amp_readback r = read(*instance);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](float x) { return x != 0.0f && x != 7.0f; }))
        << "the next block plays";
    EXPECT_EQ(r.values[1], -3.0f) << "the edit queued before the start is in";
    if (c != idle) {
      EXPECT_FALSE(r.flags & ZENDRI_AMP_READBACK_HANDOVER) << "the fade ended with the owed reset";
      EXPECT_EQ(r.settled, r.applied);
    }
    instance->stop();
    instance->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

std::atomic<int> g_preparations{0};
void count_preparation() { g_preparations.fetch_add(1); }

struct PrepareCounter {
  PrepareCounter() {
    g_preparations.store(0);
    set_prepare_hook(count_preparation);
  }
  ~PrepareCounter() { set_prepare_hook(nullptr); }
};

std::vector<std::string> factory_ids(Instance& instance) {
  std::vector<std::string> ids;
  if (instance.commands()->factory)
    for (const FactoryPreset& p : instance.commands()->factory->presets)
      if (p.error.empty()) ids.push_back(p.state.state.preset_id);
  return ids;
}

// Nothing a host or an editor calls while the instance plays prepares a
// sound on the caller's thread: a restore opens and returns, and a queued
// command of any kind only queues, even while another thread holds the
// control lock (a preparation under way there). The service thread, or
// pump, prepares.
TEST(NothingWaits, RestoresAndCommandsOnlyQueueWhilePlaying) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  const std::vector<std::string> ids = factory_ids(*instance);
  ASSERT_GE(ids.size(), 2u);
  const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -6.0f);
  PrepareCounter counter;

  ASSERT_EQ(instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size())), ZENDRI_AMP_OK);
  EXPECT_EQ(g_preparations.load(), 0);
  pump(*instance);
  EXPECT_GE(g_preparations.load(), 1);
  // Played until it has faded in: a newer request waits for a fade.
  play(*instance, 64);
  for (int i = 0; i < 2000 && (read(*instance).flags & ZENDRI_AMP_READBACK_HANDOVER); ++i) play(*instance, 64);

  // Another thread holds the control lock for as long as the commands take.
  std::promise<void> held, done;
  std::thread holder([&] {
    std::lock_guard lock(instance->control_mutex);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  g_preparations.store(0);
  const std::string commands[] = {
      R"({"op":"device.overview"})",
      json{{"op", "factory.select"}, {"id", ids[1]}, {"background", true}}.dump(),
      json{{"op", "factory.select"}, {"id", ids[0]}}.dump(),
      R"({"op":"preset.load","id":"user.none"})",
      R"({"op":"device.configure","values":{"bass_db":2}})",
      R"({"op":"parameter.set","id":12289,"value":1.0})",
  };
  auto sent = std::async(std::launch::async, [&] {
    std::vector<std::uint32_t> answers;
    for (const std::string& text : commands)
      answers.push_back(async_command(*instance, text.data(), static_cast<std::uint32_t>(text.size())));
    return answers;
  });
  // A generous deadline: only a call waiting for the lock misses it.
  const bool returned = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  done.set_value();
  holder.join();
  ASSERT_TRUE(returned);
  const std::vector<std::uint32_t> answers = sent.get();
  EXPECT_EQ(answers[0], ZENDRI_AMP_OK);  // a query
  EXPECT_EQ(answers[1], ZENDRI_AMP_OK);  // supersedes the query
  for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i], ZENDRI_AMP_BUSY) << commands[i];
  EXPECT_EQ(g_preparations.load(), 0);
  pump(*instance);
  EXPECT_GE(g_preparations.load(), 1);
  instance->stop();
  instance->destroy();
}

// A restore or a program change arriving at any point of a running
// cross-fade: the fade runs to its end before the newest sound fades in, so
// the largest step between samples stays within twice that of the same run
// without them (cutting the fade short tripled it).
TEST(NothingWaits, ARequestInsideAFadeAddsNoClick) {
  const auto run_with = [](int offset, int kind) {
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    EXPECT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    EXPECT_EQ(instance->start(), ZENDRI_AMP_OK);
    const std::vector<std::string> ids = factory_ids(*instance);
    const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -3.0f);
    float largest = 0.0f, last = 0.0f;
    std::uint64_t frame = 0;
    std::vector<float> in(64), left(64), right(64);
    const auto block = [&] {
      for (float& x : in) x = 0.1f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(frame++) / 48000.0f);
      zendri_amp_audio audio{sizeof audio, 64, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
      EXPECT_EQ(instance->process(audio), ZENDRI_AMP_OK);
      for (const float y : left) {
        if (frame > 64) largest = std::max(largest, std::fabs(y - last));
        last = y;
      }
    };
    for (int i = 0; i < 40; ++i) block();
    const std::string select = json{{"op", "factory.select"}, {"id", ids[ids.size() / 2]}}.dump();
    EXPECT_EQ(async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size())), ZENDRI_AMP_OK);
    pump(*instance);
    block();
    EXPECT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_HANDOVER);
    for (int i = 0; i < offset; ++i) block();
    if (kind == 1) {
      EXPECT_EQ(instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size())), ZENDRI_AMP_OK);
    } else if (kind == 2) {
      const std::string change = json{{"op", "factory.select"}, {"id", ids.back()}}.dump();
      EXPECT_EQ(async_command(*instance, change.data(), static_cast<std::uint32_t>(change.size())), ZENDRI_AMP_OK);
    }
    for (int i = 0; i < 600; ++i) {
      pump(*instance);
      block();
    }
    instance->stop();
    instance->destroy();
    return largest;
  };
  for (const int offset : {0, 1, 5, 12}) {
    const float alone = run_with(offset, 0);
    ASSERT_GT(alone, 0.0f);
    for (const int kind : {1, 2}) {
      SCOPED_TRACE(kind == 1 ? "restore" : "program change");
      EXPECT_LE(run_with(offset, kind), 2.0f * alone) << "offset " << offset;
    }
  }
}

// A restore while playing that meets an edit the audio side already took
// (it can no longer be withdrawn): the call returns at once and the restore
// waits for the edit to go in, then the service thread opens it and a host
// block takes it. The call waited up to 10 s for host blocks it was holding
// up, then refused.
TEST(NothingWaits, ARestoreAfterAnEditTheAudioSideTookReturnsAndLandsLater) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  play(*instance, 512);
  const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -6.0f);
  ASSERT_EQ(run(*instance, R"({"op":"device.configure","values":{"bass_db":3},"background":true})"), ZENDRI_AMP_OK)
      << instance->reply;
  std::uint32_t prepared = 1;
  for (int i = 0; i < 1000 && prepared == 1; ++i) prepared = instance->control_runtime()->worker_poll();
  ASSERT_EQ(prepared, 2u);  // taken: prepared and waiting for a host block

  auto restore = std::async(std::launch::async, [&] {
    return instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size()));
  });
  // A generous deadline: only a call waiting for blocks it holds up misses it.
  ASSERT_EQ(restore.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(restore.get(), ZENDRI_AMP_OK) << instance->reply;
  EXPECT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_RESTORE_PENDING);

  zendri_amp_readback r = read(*instance);
  for (int i = 0; i < 2000 && (instance->pending_restore.load() != 0 || r.values[1] != -6.0f); ++i) {
    play(*instance, 64);
    pump(*instance);
    r = read(*instance);
  }
  EXPECT_EQ(instance->pending_restore.load(), 0u);
  EXPECT_EQ(r.values[1], -6.0f);
  EXPECT_EQ(r.settled, r.applied);
  instance->stop();
  std::vector<std::uint8_t> bytes(ZENDRI_AMP_MAX_STATE_BYTES);
  std::uint32_t size = 0;
  ASSERT_EQ(instance->get_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size), ZENDRI_AMP_OK);
  bytes.resize(size);
  StateDocument saved, wanted;
  ASSERT_EQ(decode_state(bytes, saved), StateStatus::ok);
  ASSERT_EQ(decode_state(restored, wanted), StateStatus::ok);
  EXPECT_EQ(saved.state.values, wanted.state.values);
  instance->destroy();
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

constexpr std::uint32_t kCalibrationEnabled = 0x5001;

zendri_amp_event host_value(std::uint32_t id, float value, std::uint32_t frame) {
  zendri_amp_event e{};
  e.id = id;
  e.frame = frame;
  e.source = 3;
  e.value = value;
  return e;
}

// A host playing a 110 Hz sine, block by block; the peak of what it hears.
struct Host {
  Instance& instance;
  std::uint64_t frame = 0;

  float block(std::uint32_t frames, const std::vector<zendri_amp_event>& events = {}) {
    std::vector<float> in(frames), left(frames), right(frames);
    for (float& x : in) x = 0.25f * std::sin(2.0f * 3.14159265f * 110.0f * static_cast<float>(frame++ % 48000) / 48000.0f);
    const zendri_amp_audio audio{sizeof audio, frames, static_cast<std::uint32_t>(events.size()), 2,
                                 {in.data(), in.data()}, {left.data(), right.data()}, events.data()};
    EXPECT_EQ(instance.process(audio), ZENDRI_AMP_OK);
    float peak = 0.0f;
    for (const float y : left) peak = std::max(peak, std::fabs(y));
    return peak;
  }
};

std::string playing_sound(Instance& instance) {
  std::lock_guard lock(instance.control_mutex);
  return instance.commands()->session(0).snapshot().state.preset_id;
}

float saved_output_level(Instance& instance) { return saved_document(instance).state.values[1]; }

// Clean plays with its calibration origin set, so the host may switch
// calibration on; Metal has none. A restore of Metal or a program change to
// it lands with calibration off whether the block that brings Metal in
// carries the switch or not (once, or again in its second chunk): the
// switch yields to Metal's document, as a change made after the request
// does. Refusing the hand-over left Metal never applied, the restore pending
// for ever, start and activate refused and the host's blocks silent.
TEST(ARequestMeetsEventsItsSoundCannotTake, TheSoundLandsAndTheEventsYield) {
  for (const bool restore : {true, false})
    for (const int switches : {0, 1, 2})
      for (const bool playing : {true, false}) {
        SCOPED_TRACE(std::string(restore ? "restore" : "program change") + ", " + std::to_string(switches) +
                     " switches, " + (playing ? "playing" : "stopped"));
        auto instance = std::make_shared<Instance>();
        const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 1024, 2};
        ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
        ASSERT_EQ(playing_sound(*instance), "factory.clean");
        Host host{*instance};
        ASSERT_EQ(run(*instance, R"({"op":"device.configure","calibration_origin":1})"), ZENDRI_AMP_OK)
            << instance->reply;
        if (playing) {
          ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
        }
        for (int i = 0; i < 2000 && read(*instance).settled != read(*instance).requested; ++i) {
          pump(*instance);
          if (playing) host.block(512);
        }
        ASSERT_EQ(read(*instance).settled, read(*instance).requested);

        std::vector<zendri_amp_event> events;
        if (switches >= 1) events.push_back(host_value(kCalibrationEnabled, 1.0f, 0));
        if (switches >= 2) events.push_back(host_value(kCalibrationEnabled, 1.0f, 700));
        if (restore) {
          StateDocument metal = instance->commands()->factory->select("factory.metal");
          std::vector<std::uint8_t> bytes;
          ASSERT_EQ(encode_state(metal, bytes), StateStatus::ok);
          if (!playing) {
            for (zendri_amp_event& e : events) {
              e.frame = 0;
              EXPECT_EQ(instance->flush(&e, 1), ZENDRI_AMP_OK);
            }
          }
          ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK)
              << instance->reply;
        } else {
          const std::string select = R"({"op":"factory.select","id":"factory.metal","background":true})";
          ASSERT_EQ(async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size())), ZENDRI_AMP_OK);
          if (!playing) {
            run_deferred(*instance);
            for (zendri_amp_event& e : events) {
              e.frame = 0;
              EXPECT_EQ(instance->flush(&e, 1), ZENDRI_AMP_OK);
            }
          }
        }
        pump(*instance);
        if (playing) host.block(1024, events);
        for (int i = 0; i < 200 && read(*instance).settled != read(*instance).requested; ++i) {
          pump(*instance);
          if (playing) host.block(512);
        }
        pump(*instance);  // the service thread sees it settled
        const zendri_amp_readback r = read(*instance);
        EXPECT_EQ(r.settled, r.requested);
        EXPECT_EQ(r.values[11], 0.0f);
        EXPECT_FALSE(r.flags & (ZENDRI_AMP_READBACK_REQUEST_FAILED | ZENDRI_AMP_READBACK_RESTORE_PENDING));
        EXPECT_EQ(playing_sound(*instance), "factory.metal");
        instance->stop();
        EXPECT_EQ(instance->start(), ZENDRI_AMP_OK);
        float loudest = 0.0f;
        for (int i = 0; i < 40; ++i) loudest = std::max(loudest, host.block(512));
        EXPECT_GT(loudest, 1e-3f);
        instance->stop();
        EXPECT_EQ(instance->deactivate(), ZENDRI_AMP_OK);
        EXPECT_EQ(instance->activate(config), ZENDRI_AMP_OK);
        instance->destroy();
      }
}

// A restore whose preparation fails outright (out of memory here) ends its
// ticket as failed: a stopped set_state says why, a playing one shows it in
// the readback, and start, activate and the next request answer at once
// instead of waiting for a sound that will never come.
void fail_preparation() { throw std::bad_alloc(); }

TEST(ARestoreThatFails, EndsItsTicketAndSaysWhy) {
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "stopped");
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    if (playing) {
      ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    }
    const std::vector<std::uint8_t> restored = state_with_output_level(*instance, -6.0f);
    set_prepare_hook(fail_preparation);
    const std::uint32_t answer = instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size()));
    pump(*instance);
    set_prepare_hook(nullptr);
    if (playing) {
      EXPECT_EQ(answer, ZENDRI_AMP_OK);
      Host host{*instance};
      host.block(512);
      pump(*instance);
    } else {
      EXPECT_EQ(answer, ZENDRI_AMP_REFUSED);
      EXPECT_NE(instance->reply.find("out of memory"), std::string::npos) << instance->reply;
    }
    const zendri_amp_readback r = read(*instance);
    EXPECT_TRUE(r.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
    EXPECT_FALSE(r.flags & ZENDRI_AMP_READBACK_RESTORE_PENDING);
    EXPECT_NE(r.values[1], -6.0f);
    ASSERT_EQ(run(*instance, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK);
    const json inspect = json::parse(instance->reply);
    EXPECT_EQ(inspect.at("failed_ticket").get<std::uint64_t>(), r.requested);
    EXPECT_EQ(inspect.at("load_error"), "preparing the sound failed: out of memory or an internal fault");
    instance->stop();
    EXPECT_EQ(instance->start(), ZENDRI_AMP_OK);
    instance->stop();
    EXPECT_EQ(instance->deactivate(), ZENDRI_AMP_OK);
    EXPECT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    // The next request is taken as any other.
    EXPECT_EQ(instance->set_state(restored.data(), static_cast<std::uint32_t>(restored.size())), ZENDRI_AMP_OK)
        << instance->reply;
    EXPECT_EQ(read(*instance).values[1], -6.0f);
    instance->destroy();
  }
}

// The user turns a knob in the editor after asking for another sound, before
// it came in: the turn is the later change and plays on the new sound, as
// host automation made at that point does. It was dropped, while its flush
// had answered that it was applied.
TEST(AnEditorEditAfterAProgramChange, LandsOnTheNewSound) {
  for (const bool gesture : {false, true})
    for (const bool playing : {false, true}) {
      SCOPED_TRACE(std::string(gesture ? "a gesture" : "a value") + ", " + (playing ? "playing" : "stopped"));
      auto instance = std::make_shared<Instance>();
      const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
      ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
      if (playing) {
        ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
      }
      Host host{*instance};
      const std::string select = R"({"op":"factory.select","id":"factory.metal","background":true})";
      ASSERT_EQ(async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size())), ZENDRI_AMP_OK);
      zendri_amp_event edit{};
      edit.id = 0x1002;  // output level
      edit.source = 1;
      edit.value = -20.0f;
      edit.gesture = gesture ? 7 : 0;
      std::vector<zendri_amp_event> edits{edit};
      if (gesture) {
        edits.insert(edits.begin(), edit);
        edits.front().phase = 1;
        edits.push_back(edit);
        edits.back().phase = 2;
      }
      for (const zendri_amp_event& e : edits) ASSERT_EQ(instance->flush(&e, 1), ZENDRI_AMP_OK);
      for (int i = 0; i < 200 && (read(*instance).settled != read(*instance).requested || i < 2); ++i) {
        pump(*instance);
        if (playing) host.block(512);
      }
      EXPECT_EQ(playing_sound(*instance), "factory.metal");
      EXPECT_EQ(read(*instance).values[1], -20.0f);
      EXPECT_EQ(saved_output_level(*instance), -20.0f) << "saved as it plays";
      instance->stop();
      instance->destroy();
    }
}

// Edits queued for the audio thread go in as one batch with its block. One
// the sound refuses (an input calibration the factory sound lacks) is left
// out alone and reported by the readback's refusal flag; the edits queued
// beside it, before and after, still play. Taken by a flush, the same.
TEST(QueuedEditsWithOneTheSoundRefuses, TheOthersStillGoIn) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "taken by a block" : "taken by a flush");
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    Host host{*instance};
    host.block(512);
    const auto edit = [](std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture) {
      zendri_amp_event e{};
      e.id = id;
      e.value = value;
      e.source = 1;
      e.phase = phase;
      e.gesture = gesture;
      return e;
    };
    const std::vector<zendri_amp_event> edits{
        edit(0x3001, 5.5f, 1, 3),  edit(0x3001, 5.5f, 0, 3),  edit(0x3001, 5.5f, 2, 3),
        edit(0x5001, 1.0f, 1, 4),  edit(0x5001, 1.0f, 0, 4),  edit(0x5001, 1.0f, 2, 4),
        edit(0x3003, -3.0f, 1, 5), edit(0x3003, -3.0f, 0, 5), edit(0x3003, -3.0f, 2, 5)};
    for (const zendri_amp_event& e : edits) ASSERT_EQ(instance->enqueue(&e, 1), ZENDRI_AMP_OK);
    if (block) {
      host.block(512);
    } else {
      ASSERT_EQ(instance->flush(nullptr, 0), ZENDRI_AMP_OK);
    }
    const zendri_amp_readback r = read(*instance);
    EXPECT_EQ(r.values[7], 5.5f);   // bass
    EXPECT_EQ(r.values[9], -3.0f);  // treble
    EXPECT_EQ(r.values[11], 0.0f);  // calibration
    EXPECT_NE(r.flags & ZENDRI_AMP_READBACK_REFUSED, 0u);
    EXPECT_EQ(r.gesture_mask, 0u) << "every gesture taken ended";
    instance->stop();
    instance->destroy();
  }
}

// A full queue behind one refused edit: every other edit still goes in, in
// the order made, at the next block.
TEST(QueuedEditsWithOneTheSoundRefuses, AFullQueueBehindItGoesInInOrder) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 32, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  Host host{*instance};
  host.block(32);
  zendri_amp_event refused = command_event(0x5001, 1.0f);  // calibration: the playing sound has none
  refused.source = 1;
  ASSERT_EQ(instance->enqueue(&refused, 1), ZENDRI_AMP_OK);
  std::uint32_t queued = 1;
  for (; queued < kQueueSlots - kQueueReserve; ++queued) {
    zendri_amp_event e = command_event(queued % 2 ? 0x3001 : 0x3003, -6.0f + 0.05f * static_cast<float>(queued));
    e.source = 1;
    ASSERT_EQ(instance->enqueue(&e, 1), ZENDRI_AMP_OK) << queued;
  }
  host.block(32);
  const zendri_amp_readback r = read(*instance);
  EXPECT_EQ(r.values[11], 0.0f);
  // The last edit (even) is treble's, the one before bass's.
  EXPECT_FLOAT_EQ(r.values[9], -6.0f + 0.05f * static_cast<float>(queued - 1));
  EXPECT_FLOAT_EQ(r.values[7], -6.0f + 0.05f * static_cast<float>(queued - 2));
  EXPECT_NE(r.flags & ZENDRI_AMP_READBACK_REFUSED, 0u);
  instance->stop();
  instance->destroy();
}

// An editor edit queued while the host is stopped was answered as taken:
// a save made before any block puts it in first, and one that meets a block
// holding the runtime is refused rather than written without it.
TEST(QueuedEditsBeforeASave, AreInTheSaveOrTheSaveIsRefused) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  Host{*instance}.block(512);
  instance->stop();
  const zendri_amp_event edit = command_event(0x1002, -6.0f);
  ASSERT_EQ(instance->enqueue(&edit, 1), ZENDRI_AMP_OK);
  {
    BusyClaim block(*instance);
    ASSERT_TRUE(block.held());
    EXPECT_EQ(saved_state(*instance), ZENDRI_AMP_BUSY) << "a save without the queued edit";
  }
  EXPECT_EQ(saved_output_level(*instance), -6.0f);
  instance->destroy();
}

// The user turns a knob, then asks for another sound; the turn still waits
// for the audio thread when the request is made, and reaches the runtime
// after it. Order is judged by when each change was made: the older turn
// yields to the new sound's document, while one made after asking stays.
TEST(AnEditorEditQueuedAroundAProgramChange, CountsFromWhenItWasMade) {
  struct Case {
    const char* name;
    bool edit_first;
    bool background;
    float plays;
  };
  for (const Case& c : {Case{"edit, then a background program change", true, true, 0.0f},
                        Case{"edit, then a program change", true, false, 0.0f},
                        Case{"a background program change, then the edit", false, true, -20.0f}}) {
    SCOPED_TRACE(c.name);
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
    Host host{*instance};
    host.block(512);
    zendri_amp_event edit{};
    edit.id = 0x1002;  // output level
    edit.source = 1;
    edit.value = -20.0f;
    const std::uint64_t before = read(*instance).requested;
    const std::string select = std::string(R"({"op":"factory.select","id":"factory.metal")") +
                               (c.background ? R"(,"background":true})" : "}");
    const auto ask = [&] {
      if (c.background)
        return async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size()));
      return run(*instance, select);
    };
    if (c.edit_first) {
      ASSERT_EQ(instance->enqueue(&edit, 1), ZENDRI_AMP_OK);
    }
    ASSERT_EQ(ask(), ZENDRI_AMP_OK);
    if (!c.edit_first) {
      ASSERT_EQ(instance->enqueue(&edit, 1), ZENDRI_AMP_OK);
    }
    for (int i = 0; i < 400 && (read(*instance).settled != read(*instance).requested ||
                                read(*instance).requested == before || i < 4);
         ++i) {
      pump(*instance);
      host.block(512);
    }
    EXPECT_EQ(playing_sound(*instance), "factory.metal");
    EXPECT_EQ(read(*instance).values[1], c.plays);
    EXPECT_EQ(saved_output_level(*instance), c.plays) << "saved as it plays";
    instance->stop();
    instance->destroy();
  }
}

// An instance activated at 48 kHz and started, as a playing host has it.
std::shared_ptr<Instance> playing_instance() {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  EXPECT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  EXPECT_EQ(instance->start(), ZENDRI_AMP_OK);
  return instance;
}

// Pumps and plays until the request with that ticket has settled (a bound
// on a hang only).
bool settle(Instance& instance, Host& host, std::uint64_t ticket) {
  for (int i = 0; i < 200 && read(instance).settled < ticket; ++i) {
    pump(instance);
    host.block(512);
  }
  return read(instance).settled >= ticket;
}

// A program change fails, and a later edit lands before anyone looked: the
// runtime then names no failure, but whoever made the failed request still
// reads its own outcome by its ticket, with the reason; a ticket that landed
// reads as no failure.
TEST(AFailedRequestThenOneThatLands, TheFailedTicketStaysReadable) {
  const std::shared_ptr<Instance> instance = playing_instance();
  Host host{*instance};
  const std::string select = R"({"op":"factory.select","id":"factory.metal","background":true})";
  ASSERT_EQ(async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size())), ZENDRI_AMP_OK);
  set_prepare_hook(fail_preparation);
  pump(*instance);
  host.block(512);
  pump(*instance);
  set_prepare_hook(nullptr);
  ASSERT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
  const std::uint64_t failed = read(*instance).requested;
  ASSERT_EQ(run(*instance, R"({"op":"device.configure","values":{"bass_db":3},"background":true})"), ZENDRI_AMP_OK)
      << instance->reply;
  const std::uint64_t landed = json::parse(instance->reply).at("ticket").get<std::uint64_t>();
  ASSERT_TRUE(settle(*instance, host, landed));
  ASSERT_EQ(read(*instance).settled, landed);
  EXPECT_FALSE(read(*instance).flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
  const auto outcome = [&](std::uint64_t ticket) {
    EXPECT_EQ(run(*instance, json{{"op", "device.inspect"}, {"ticket", ticket}}.dump()), ZENDRI_AMP_OK);
    return json::parse(instance->reply);
  };
  const json mine = outcome(failed);
  EXPECT_EQ(mine.at("failed_ticket"), failed);
  EXPECT_EQ(mine.at("load_error"), "preparing the sound failed: out of memory or an internal fault");
  EXPECT_EQ(outcome(failed).at("failed_ticket"), failed) << "reading it does not make it go";
  EXPECT_EQ(outcome(landed).at("failed_ticket"), 0u);
  EXPECT_EQ(outcome(landed).at("load_error"), "prepared");
  ASSERT_EQ(run(*instance, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK);
  EXPECT_EQ(json::parse(instance->reply).at("failed_ticket"), 0u) << "the slot itself plays what it was asked for";
  instance->stop();
  instance->destroy();
}

// Asked by its ticket, a request answers what became of it, or is refused:
// one still on its way, one never asked for, and one whose failure later
// failures pushed out must never read as prepared.
TEST(InspectByTicket, AnOutcomeNotKnownIsRefusedNeverReadAsPrepared) {
  const std::shared_ptr<Instance> instance = playing_instance();
  Host host{*instance};
  host.block(512);
  std::vector<std::uint64_t> failed;
  set_prepare_hook(fail_preparation);
  for (int k = 0; k < 10; ++k) {
    const std::string select = k % 2 ? R"({"op":"factory.select","id":"factory.metal","background":true})"
                                     : R"({"op":"factory.select","id":"factory.clean","background":true})";
    ASSERT_EQ(run(*instance, select), ZENDRI_AMP_OK) << instance->reply;
    failed.push_back(json::parse(instance->reply).at("ticket").get<std::uint64_t>());
    for (int i = 0; i < 4; ++i) {
      pump(*instance);
      host.block(512);
    }
    ASSERT_TRUE(read(*instance).flags & ZENDRI_AMP_READBACK_REQUEST_FAILED) << k;
  }
  set_prepare_hook(nullptr);
  ASSERT_EQ(run(*instance, R"({"op":"device.configure","values":{"bass_db":3},"background":true})"), ZENDRI_AMP_OK)
      << instance->reply;
  const std::uint64_t landed = json::parse(instance->reply).at("ticket").get<std::uint64_t>();
  ASSERT_TRUE(settle(*instance, host, landed));
  ASSERT_EQ(run(*instance, R"({"op":"device.configure","values":{"bass_db":4},"background":true})"), ZENDRI_AMP_OK)
      << instance->reply;
  const std::uint64_t pending = json::parse(instance->reply).at("ticket").get<std::uint64_t>();
  ASSERT_LT(read(*instance).settled, pending);

  struct Case {
    const char* name;
    std::uint64_t ticket;
    const char* error;       // the refusal, or null for an answer
    std::uint64_t failed;    // the answer's failed_ticket
  };
  const Case cases[] = {
      {"a failure pushed out by eight later ones", failed.front(), "Unknown ticket", 0},
      {"a failure still kept", failed.back(), nullptr, failed.back()},
      {"one that landed", landed, nullptr, 0},
      {"one still on its way", pending, "Ticket still pending; retry", 0},
      {"one never asked for", pending + 1000, "Unknown ticket", 0},
      {"no ticket", 0, "Unknown ticket", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t status = run(*instance, json{{"op", "device.inspect"}, {"ticket", c.ticket}}.dump());
    const json reply = json::parse(instance->reply);
    if (c.error) {
      EXPECT_EQ(status, ZENDRI_AMP_REFUSED) << reply.dump();
      EXPECT_EQ(reply.value("error", ""), c.error);
      continue;
    }
    ASSERT_EQ(status, ZENDRI_AMP_OK) << reply.dump();
    EXPECT_EQ(reply.at("failed_ticket"), c.failed);
    EXPECT_EQ(reply.at("load_error") == "prepared", c.failed == 0);
  }
  ASSERT_TRUE(settle(*instance, host, pending));
  ASSERT_EQ(run(*instance, json{{"op", "device.inspect"}, {"ticket", pending}}.dump()), ZENDRI_AMP_OK);
  EXPECT_EQ(json::parse(instance->reply).at("load_error"), "prepared") << "once it landed";
  instance->stop();
  instance->destroy();
}


// A save while a restore waits holds the host's values given after the
// request, which the hand-over keeps. A read of the audio side that a
// block's publication tore knows nothing: it is tried again, and a save that
// never gets a whole one is refused, never answered with the restored
// document alone.
TEST(RestoreWhilePlaying, ASaveWhileItWaitsKeepsLaterValuesWhateverReadsTear) {
  struct Untear {
    ~Untear() { tear_next_seqlock_reads(0); }
  } untear;
  auto instance = std::make_shared<Instance>();
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(play_with_bass(*instance, -3.0f, bytes));
  ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK);
  ASSERT_NE(instance->pending_restore.load(), 0u);  // nothing prepares it here
  Host host{*instance};
  host.block(64, {host_value(0x3001, 5.0f, 0)});
  std::vector<std::uint8_t> out(ZENDRI_AMP_MAX_STATE_BYTES);
  for (std::uint32_t torn = 0; torn <= 12; ++torn) {
    SCOPED_TRACE(std::to_string(torn) + " reads torn");
    tear_next_seqlock_reads(torn);
    std::uint32_t size = 0;
    ASSERT_EQ(instance->get_state(out.data(), static_cast<std::uint32_t>(out.size()), &size), ZENDRI_AMP_OK);
    StateDocument saved;
    ASSERT_EQ(decode_state(std::span(out.data(), size), saved), StateStatus::ok);
    EXPECT_EQ(saved.state.values[7], 5.0f) << "answered OK without the value given after the request";
  }
  tear_next_seqlock_reads(~std::uint32_t{0});
  std::uint32_t size = 0;
  std::string refused;
  try {
    const std::uint32_t status = instance->get_state(out.data(), static_cast<std::uint32_t>(out.size()), &size);
    StateDocument saved;
    ADD_FAILURE() << "every read torn, the save answered " << status << " with bass "
                  << (decode_state(std::span(out.data(), size), saved) == StateStatus::ok ? saved.state.values[7] : NAN);
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  tear_next_seqlock_reads(0);
  EXPECT_EQ(refused, "Applied state snapshot busy; retry");
  ASSERT_NE(instance->pending_restore.load(), 0u);
  instance->stop();
  instance->destroy();
}

// A save while a restore waits holds what the hand-over will play: a switch
// the host turned on after the request that the restored sound lacks
// (calibration: Metal has no calibration origin) yields to its document in
// the save as at the hand-over; other values given after the request stay
// in both. Reopened, the save plays what the session played.
TEST(RestoreWhilePlaying, ASaveWhileItWaitsDropsASwitchTheRestoredSoundLacks) {
  auto instance = std::make_shared<Instance>();
  const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 1024, 2};
  ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
  ASSERT_EQ(run(*instance, R"({"op":"device.configure","calibration_origin":1})"), ZENDRI_AMP_OK) << instance->reply;
  ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
  Host host{*instance};
  for (int i = 0; i < 2000 && read(*instance).settled != read(*instance).requested; ++i) {
    pump(*instance);
    host.block(512);
  }
  ASSERT_EQ(read(*instance).settled, read(*instance).requested);
  const StateDocument metal = instance->commands()->factory->select("factory.metal");
  ASSERT_EQ(metal.state.calibration_origin, 0u);
  ASSERT_NE(metal.state.values[7], 5.0f);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(encode_state(metal, bytes), StateStatus::ok);
  ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK);
  const std::uint64_t ticket = instance->pending_restore.load();
  ASSERT_NE(ticket, 0u);
  // Clean still plays, and takes both.
  host.block(512, {host_value(0x3001, 5.0f, 0), host_value(kCalibrationEnabled, 1.0f, 0)});
  ASSERT_EQ(read(*instance).values[11], 1.0f);
  const StateDocument during = saved_document(*instance);
  EXPECT_EQ(during.state.preset_id, "factory.metal");
  ASSERT_TRUE(settle(*instance, host, ticket));
  pump(*instance);
  const zendri_amp_readback played = read(*instance);
  ASSERT_EQ(played.values[11], 0.0f);
  ASSERT_EQ(played.values[7], 5.0f);
  EXPECT_EQ(during.state.values[11], played.values[11]) << "the save made while waiting holds a switch never played";
  EXPECT_EQ(during.state.values[7], played.values[7]);
  EXPECT_EQ(saved_document(*instance).state.values, during.state.values);

  auto reopened = std::make_shared<Instance>();
  ASSERT_EQ(reopened->activate(config), ZENDRI_AMP_OK);
  std::vector<std::uint8_t> saved;
  ASSERT_EQ(encode_state(during, saved), StateStatus::ok);
  ASSERT_EQ(reopened->set_state(saved.data(), static_cast<std::uint32_t>(saved.size())), ZENDRI_AMP_OK)
      << reopened->reply;
  pump(*reopened);
  ASSERT_EQ(reopened->start(), ZENDRI_AMP_OK);
  Host other{*reopened};
  for (int i = 0; i < 200 && read(*reopened).settled != read(*reopened).requested; ++i) {
    pump(*reopened);
    other.block(512);
  }
  const zendri_amp_readback r = read(*reopened);
  EXPECT_EQ(r.settled, r.requested);
  EXPECT_EQ(r.values[11], played.values[11]);
  reopened->stop();
  reopened->destroy();
  instance->stop();
  instance->destroy();
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

std::string async_answer(Instance& instance) {
  std::uint32_t length = 0;
  char text[4096] = {};
  return async_reply(instance, text, sizeof text, &length) == ZENDRI_AMP_OK ? std::string(text) : "(none)";
}

// A project load while playing: the host restores its state, then at once
// (or a block later) changes the program. The program change is the later
// word and plays; run while the restore was pending it was refused, only
// its queued reply heard why, and the restored sound played on. A restore
// made after both replaces them whole, as in order it would: the program
// change's reply says so when it was still waiting.
TEST(Order, AProgramChangeRightAfterARestoreLandsAfterIt) {
  for (const int blocks_between : {0, 1})
    for (const bool background : {true, false})
      for (const bool restore_after : {false, true}) {
        SCOPED_TRACE(std::to_string(blocks_between) + " blocks between, " + (background ? "background" : "foreground") +
                     (restore_after ? ", a restore after it" : ""));
        auto instance = std::make_shared<Instance>();
        const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
        ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
        ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
        Host host{*instance};
        host.block(512);
        const auto clean_at = [&](float level) {
          StateDocument clean = instance->commands()->factory->select("factory.clean");
          clean.state.values[1] = level;  // output level
          std::vector<std::uint8_t> bytes;
          EXPECT_EQ(encode_state(clean, bytes), StateStatus::ok);
          return bytes;
        };
        const std::vector<std::uint8_t> first = clean_at(-6.0f), last = clean_at(-12.0f);
        ASSERT_EQ(instance->set_state(first.data(), static_cast<std::uint32_t>(first.size())), ZENDRI_AMP_OK)
            << instance->reply;
        for (int i = 0; i < blocks_between; ++i) host.block(512);
        const std::string select = std::string(R"({"op":"factory.select","id":"factory.metal")") +
                                   (background ? R"(,"background":true})" : "}");
        ASSERT_EQ(async_command(*instance, select.data(), static_cast<std::uint32_t>(select.size())), ZENDRI_AMP_OK);
        if (restore_after) {
          ASSERT_EQ(instance->set_state(last.data(), static_cast<std::uint32_t>(last.size())), ZENDRI_AMP_OK)
              << instance->reply;
        }
        for (int i = 0; i < 400 && (instance->async_state.load() != 3 || read(*instance).settled != read(*instance).requested);
             ++i) {
          pump(*instance);
          host.block(512);
        }
        pump(*instance);
        const zendri_amp_readback r = read(*instance);
        const std::string answer = async_answer(*instance);
        EXPECT_EQ(r.settled, r.requested);
        if (restore_after) {
          EXPECT_EQ(playing_sound(*instance), "factory.clean") << answer;
          EXPECT_EQ(r.values[1], -12.0f);
          // Replaced while it waited, or run once the first restore was in.
          EXPECT_TRUE(answer.find("replaced") != std::string::npos || answer.find("error") == std::string::npos)
              << answer;
        } else {
          EXPECT_EQ(playing_sound(*instance), "factory.metal") << answer;
          EXPECT_NE(r.values[1], -6.0f);
          EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
        }
        instance->stop();
        instance->destroy();
      }
}

}  // namespace
}  // namespace zendri::amp::native

namespace zendri::amp::native {
namespace {

// A restored state switching on what its own sound cannot honour (another
// version's state, a hand-edited or damaged one): calibration where the
// sound has no calibration origin, a cabinet over a model whose origin it
// neither is nor was chosen for. It lands with that switch off, as a
// hand-over's events the sound cannot take yield to its document. Refused
// before any file was read, it played the dry input as an unavailable sound
// whose reason named model and cabinet files that were there, and read as
// settled.
TEST(ARestoredStateItsSoundCannotHonour, LandsWithTheSwitchOff) {
  constexpr std::size_t kCabinet = 10, kCalibration = 11;
  for (const std::size_t lacking : {kCalibration, kCabinet})
    for (const bool playing : {false, true}) {
      SCOPED_TRACE(std::string(lacking == kCalibration ? "calibration" : "cabinet") + (playing ? ", playing" : ", stopped"));
      auto instance = std::make_shared<Instance>();
      const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
      ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
      Host host{*instance};
      if (playing) ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
      StateDocument metal = instance->commands()->factory->select("factory.metal");
      ASSERT_EQ(metal.state.calibration_origin, 0u);
      ASSERT_NE(metal.state.ir.location, 0u);
      metal.state.values[lacking] = 1.0f;
      if (lacking == kCabinet) {
        metal.state.cabinet_origin = 1;
        metal.state.cabinet_explicit = false;
      }
      std::vector<std::uint8_t> bytes;
      ASSERT_EQ(encode_state(metal, bytes), StateStatus::ok);
      ASSERT_EQ(instance->set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size())), ZENDRI_AMP_OK)
          << instance->reply;
      for (int i = 0; i < 400 && read(*instance).settled != read(*instance).requested; ++i) {
        pump(*instance);
        if (playing) host.block(512);
      }
      pump(*instance);
      const zendri_amp_readback r = read(*instance);
      ASSERT_EQ(run(*instance, R"({"op":"device.inspect"})"), ZENDRI_AMP_OK);
      const nlohmann::json inspect = nlohmann::json::parse(instance->reply);
      EXPECT_EQ(r.settled, r.requested);
      EXPECT_FALSE(r.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
      EXPECT_EQ(r.values[lacking], 0.0f);
      EXPECT_EQ(playing_sound(*instance), "factory.metal");
      EXPECT_EQ(inspect.value("availability", -1), 1) << instance->reply;
      EXPECT_EQ(instance->reply.find("could not be resolved or read"), std::string::npos) << instance->reply;
      // It plays the amp, not the dry input the unavailable sound passed.
      if (!playing) ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
      float loudest = 0.0f;
      for (int i = 0; i < 40; ++i) loudest = std::max(loudest, host.block(512));
      EXPECT_GT(loudest, 1e-3f);
      EXPECT_GT(std::fabs(loudest - 0.25f), 1e-3f) << "the dry input";
      instance->stop();
      instance->destroy();
    }
}

std::vector<std::uint8_t> factory_state(Instance& instance, const char* id, float level) {
  StateDocument document = instance.commands()->factory->select(id);
  document.state.values[1] = level;  // output level
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(encode_state(document, bytes), StateStatus::ok);
  return bytes;
}

std::uint32_t queue(Instance& instance, const std::string& text) {
  return async_command(instance, text.data(), static_cast<std::uint32_t>(text.size()));
}

std::uint32_t restore(Instance& instance, const std::vector<std::uint8_t>& bytes) {
  return instance.set_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Plays and pumps until the queued command is answered and every request
// has settled (a bound on a hang only).
void answer_and_settle(Instance& instance, Host& host) {
  for (int i = 0; i < 400 && (instance.async_state.load() != 3 || read(instance).settled != read(instance).requested);
       ++i) {
    host.block(512);
    pump(instance);
  }
}

// A program change queued while an earlier request of the session still
// waits for the host's block (a program change already run, or a host
// restore) waits for that request's ticket and lands after it. Run at once,
// it met the pending request, was refused and was never asked again, though
// the host had been told it was queued: the earlier sound played and was
// saved.
TEST(Order, AProgramChangeBehindAPendingRequestLandsAfterIt) {
  enum class Earlier { queued_program_change, program_change, restore };
  for (const Earlier earlier : {Earlier::queued_program_change, Earlier::program_change, Earlier::restore})
    for (const bool background : {true, false}) {
      SCOPED_TRACE(std::string(earlier == Earlier::restore          ? "behind a restore"
                               : earlier == Earlier::program_change ? "behind a program change"
                                                                    : "behind a queued program change") +
                   (background ? ", background" : ", foreground"));
      const std::shared_ptr<Instance> instance = playing_instance();
      Host host{*instance};
      host.block(512);
      const std::string tail = background ? R"(,"background":true})" : "}";
      if (earlier == Earlier::restore) {
        const auto metal = factory_state(*instance, "factory.metal", -6.0f);
        ASSERT_EQ(restore(*instance, metal), ZENDRI_AMP_OK);
      } else if (earlier == Earlier::program_change) {
        ASSERT_EQ(run(*instance, R"({"op":"factory.select","id":"factory.metal")" + tail), ZENDRI_AMP_OK)
            << instance->reply;
      } else {
        ASSERT_EQ(queue(*instance, R"({"op":"factory.select","id":"factory.metal")" + tail), ZENDRI_AMP_OK);
        pump(*instance);  // it runs; its sound waits for a block
        ASSERT_EQ(instance->async_state.load(), 3u);
        ASSERT_EQ(async_answer(*instance).find("error"), std::string::npos);
      }
      ASSERT_NE(read(*instance).settled, read(*instance).requested) << "the earlier request is pending";
      ASSERT_EQ(queue(*instance, R"({"op":"factory.select","id":"factory.crunch")" + tail), ZENDRI_AMP_OK);
      pump(*instance);
      answer_and_settle(*instance, host);
      const std::string answer = async_answer(*instance);
      const zendri_amp_readback r = read(*instance);
      EXPECT_EQ(r.settled, r.requested);
      EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
      EXPECT_EQ(playing_sound(*instance), "factory.crunch") << answer;
      EXPECT_EQ(saved_document(*instance).state.preset_id, "factory.crunch") << answer;
      instance->stop();
      instance->destroy();
    }
}

// Behind a pending host restore, a command that opens no request of the
// session (a cancel, a preset file written) runs in its order, and a later
// restore replaces none of it. Held as if it changed the sound, the cancel
// waited for the very restore it was to cancel and then found nothing to
// cancel; the save, still waiting when the host restored again, was
// answered as replaced and its file never written.
TEST(Order, ACommandThatOpensNoRequestRunsInItsOrderBehindARestore) {
  enum class Command { cancel, save_then_restore };
  for (const Command command : {Command::cancel, Command::save_then_restore}) {
    SCOPED_TRACE(command == Command::cancel ? "preset.cancel" : "preset.save, then another restore");
    const std::shared_ptr<Instance> instance = playing_instance();
    Host host{*instance};
    host.block(512);
    const auto metal = factory_state(*instance, "factory.metal", -6.0f);
    ASSERT_EQ(restore(*instance, metal), ZENDRI_AMP_OK);
    const std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "order_behind_restore.amppreset";
    std::filesystem::remove(file);
    if (command == Command::cancel) {
      ASSERT_EQ(queue(*instance, R"({"op":"preset.cancel"})"), ZENDRI_AMP_OK);
    } else {
      ASSERT_EQ(queue(*instance, R"({"op":"preset.save","path":)" + nlohmann::json(file.string()).dump() + "}"),
                ZENDRI_AMP_OK);
    }
    pump(*instance);  // no block: the restore is still pending
    const std::uint32_t state = instance->async_state.load();
    if (command == Command::save_then_restore) {
      const auto clean = factory_state(*instance, "factory.clean", -12.0f);
      ASSERT_EQ(restore(*instance, clean), ZENDRI_AMP_OK);
    }
    answer_and_settle(*instance, host);
    const std::string answer = async_answer(*instance);
    EXPECT_EQ(state, 3u) << "answered before any block";
    if (command == Command::cancel) {
      EXPECT_NE(answer.find(R"("cancel":0)"), std::string::npos) << answer;
      EXPECT_EQ(playing_sound(*instance), "factory.clean");
    } else {
      EXPECT_NE(answer.find(R"("saved":true)"), std::string::npos) << answer;
      EXPECT_TRUE(std::filesystem::exists(file)) << answer;
      EXPECT_EQ(playing_sound(*instance), "factory.clean");
      EXPECT_EQ(read(*instance).values[1], -12.0f);
    }
    std::filesystem::remove(file);
    instance->stop();
    instance->destroy();
  }
}

// The synchronous command entry (a CLAP preset load) meets the gate the
// queued one does: stopped, the restore settles first and the program
// change lands after it; playing, it is answered busy (nothing waits for a
// block in the host's call) and, asked again once the restore is in, it
// lands. It went straight to the session, which refused it as if the
// user's own earlier command were pending.
TEST(Order, ASynchronousProgramChangeBehindARestoreMeetsTheSameGate) {
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "stopped");
    auto instance = std::make_shared<Instance>();
    const zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
    ASSERT_EQ(instance->activate(config), ZENDRI_AMP_OK);
    Host host{*instance};
    if (playing) {
      ASSERT_EQ(instance->start(), ZENDRI_AMP_OK);
      host.block(512);
    }
    const auto clean = factory_state(*instance, "factory.clean", -6.0f);
    ASSERT_EQ(restore(*instance, clean), ZENDRI_AMP_OK);
    const std::string select = R"({"op":"factory.select","id":"factory.metal"})";
    std::uint32_t status = run(*instance, select);
    const std::string first = instance->reply;
    if (playing) {
      EXPECT_EQ(status, ZENDRI_AMP_BUSY) << first;
      for (int i = 0; i < 400 && read(*instance).settled != read(*instance).requested; ++i) {
        host.block(512);
        pump(*instance);
      }
      EXPECT_EQ(playing_sound(*instance), "factory.clean");
      status = run(*instance, select);
    }
    EXPECT_EQ(status, ZENDRI_AMP_OK) << first << " / " << instance->reply;
    for (int i = 0; i < 400 && read(*instance).settled != read(*instance).requested; ++i) {
      if (playing) host.block(512);
      pump(*instance);
    }
    EXPECT_EQ(playing_sound(*instance), "factory.metal") << instance->reply;
    if (playing) instance->stop();
    instance->destroy();
  }
}

}  // namespace
}  // namespace zendri::amp::native
