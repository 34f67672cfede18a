// The host side of the plug-ins' VST3 tests: host application with message
// creation, a component handler that records what a controller reports, a
// connection that delivers messages at once or queues them as hosts on other
// threads do, parameter-change and event lists, and the buffers of one block
// for an effect and for an instrument.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/control/control_tables.h"
#include "platform/vst3/host_objects.h"
#include "platform/vst3/interfaces.h"

namespace zendri::test::vst3_host {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Objects that live on the test's stack: counting references is not needed.
template <class... I>
class Fixed : public I... {
  using First = std::tuple_element_t<0, std::tuple<I...>>;

 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    *obj = nullptr;
    ((uid_equal(iid, I::iid) ? (*obj = static_cast<I*>(this), true) : false) || ...);
    if (*obj == nullptr && uid_equal(iid, FUnknown::iid)) *obj = static_cast<First*>(this);
    return *obj != nullptr ? kResultOk : kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
};

class Host final : public Fixed<IHostApplication> {
 public:
  tresult getName(String128 name) override {
    std::memcpy(name, u"test", 10);
    return kResultOk;
  }
  tresult createInstance(TUID cid, TUID, void** obj) override {
    if (fail_messages || !uid_equal(cid, IMessage::iid)) {
      *obj = nullptr;
      return kResultFalse;
    }
    *obj = static_cast<IMessage*>(::zendri::vst3::Message::create());
    return kResultOk;
  }
  bool fail_messages = false;
};

// Records "begin 3", "perform 3", "end 3", "group", "finish" in order.
class Handler final : public Fixed<IComponentHandler, IComponentHandler2> {
 public:
  tresult beginEdit(ParamID id) override { return log("begin", id); }
  tresult performEdit(ParamID id, ParamValue v) override {
    performed.push_back({id, v});
    return log("perform", id);
  }
  tresult endEdit(ParamID id) override { return log("end", id); }
  tresult restartComponent(int32 flags) override {
    restarts.push_back(flags);
    return kResultOk;
  }
  tresult setDirty(TBool state) override {
    dirty = state != 0;
    return kResultOk;
  }
  tresult requestOpenEditor(FIDString) override { return kResultFalse; }
  tresult startGroupEdit() override { return log("group", 0); }
  tresult finishGroupEdit() override { return log("finish", 0); }

  tresult log(const char* what, ParamID id) {
    calls.push_back(std::string(what) + (id ? " " + std::to_string(id) : ""));
    return kResultOk;
  }
  std::vector<std::string> calls;
  std::vector<std::pair<ParamID, ParamValue>> performed;
  std::vector<int32> restarts;
  bool dirty = false;
};

// Stands between the two halves as a host's connection proxy.
class Connection final : public Fixed<IConnectionPoint> {
 public:
  explicit Connection(IConnectionPoint* target) : target_(target) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (IMessage* m : queue_) m->release();
  }
  tresult connect(IConnectionPoint*) override { return kResultOk; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage* message) override {
    ++sent;
    if (!queued) return target_->notify(message);
    message->addRef();
    queue_.push_back(message);
    return kResultOk;
  }
  // Delivers every queued message (and those they cause) in order.
  void deliver() {
    while (!queue_.empty()) {
      IMessage* m = queue_.front();
      queue_.pop_front();
      target_->notify(m);
      m->release();
    }
  }
  std::size_t waiting() const { return queue_.size(); }

  bool queued = false;
  int sent = 0;

 private:
  IConnectionPoint* target_;
  std::deque<IMessage*> queue_;
};

class Queue final : public Fixed<IParamValueQueue> {
 public:
  Queue(ParamID id, std::vector<std::pair<int32, ParamValue>> points) : id_(id), points(std::move(points)) {}
  ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return static_cast<int32>(points.size()); }
  tresult getPoint(int32 index, int32& offset, ParamValue& value) override {
    if (index < 0 || index >= getPointCount()) return kResultFalse;
    offset = points[index].first;
    value = points[index].second;
    return kResultOk;
  }
  tresult addPoint(int32 offset, ParamValue value, int32& index) override {
    index = getPointCount();
    points.push_back({offset, value});
    return kResultOk;
  }
  ParamID id_;
  std::vector<std::pair<int32, ParamValue>> points;
};

class Changes final : public Fixed<IParameterChanges> {
 public:
  // Room enough that the queues handed out never move.
  Changes() { queues.reserve(300); }
  int32 getParameterCount() override { return static_cast<int32>(queues.size()); }
  IParamValueQueue* getParameterData(int32 index) override {
    return index >= 0 && index < getParameterCount() ? &queues[index] : nullptr;
  }
  IParamValueQueue* addParameterData(const ParamID& id, int32& index) override {
    index = getParameterCount();
    if (queues.size() == queues.capacity()) return nullptr;
    queues.emplace_back(id, std::vector<std::pair<int32, ParamValue>>{});
    return &queues.back();
  }
  Changes& add(ParamID id, std::vector<std::pair<int32, ParamValue>> points) {
    queues.emplace_back(id, std::move(points));
    return *this;
  }
  std::vector<Queue> queues;
};

class Events final : public Fixed<IEventList> {
 public:
  int32 getEventCount() override { return static_cast<int32>(list.size()); }
  tresult getEvent(int32 index, Event& e) override {
    if (index < 0 || index >= getEventCount()) return kResultFalse;
    e = list[index];
    return kResultOk;
  }
  tresult addEvent(Event& e) override {
    list.push_back(e);
    return kResultOk;
  }
  Events& on(int32 offset, int16 pitch, float velocity = 0.8f, int32 id = -1, float tuning = 0.0f, int16 channel = 0) {
    Event e = base(offset, Event::kNoteOnEvent);
    e.noteOn = {channel, pitch, tuning, velocity, 0, id};
    list.push_back(e);
    return *this;
  }
  Events& off(int32 offset, int16 pitch, int32 id = -1, int16 channel = 0) {
    Event e = base(offset, Event::kNoteOffEvent);
    e.noteOff = {channel, pitch, 0.0f, id, 0.0f};
    list.push_back(e);
    return *this;
  }
  Events& expression(int32 offset, uint32 type, int32 id, double value) {
    Event e = base(offset, Event::kNoteExpressionValueEvent);
    e.noteExpressionValue = {type, id, value};
    list.push_back(e);
    return *this;
  }
  Events& pressure(int32 offset, int16 pitch, float value, int32 id = -1, int16 channel = 0) {
    Event e = base(offset, Event::kPolyPressureEvent);
    e.polyPressure = {channel, pitch, value, id};
    list.push_back(e);
    return *this;
  }
  static Event base(int32 offset, uint16 type) {
    Event e;
    std::memset(&e, 0, sizeof e);
    e.sampleOffset = offset;
    e.type = type;
    return e;
  }
  std::vector<Event> list;
};

// The frame of the host's editor window with the host's run loop: it keeps
// the timers a view registers, and the test fires them as a host's loop would.
// A view's request to close its editor goes to `on_close`.
class HostFrame final : public Fixed<IPlugFrame, Linux::IRunLoop, zendri_control::IZendriEditorFrame> {
 public:
  tresult closeEditor(FUnknown* view) override {
    ++close_requests;
    if (on_close) on_close(view);
    return kResultOk;
  }
  std::function<void(FUnknown*)> on_close;
  int close_requests = 0;
  tresult resizeView(IPlugView*, ViewRect*) override {
    ++resize_requests;
    return kResultFalse;
  }
  tresult registerEventHandler(Linux::IEventHandler*, Linux::FileDescriptor) override { return kResultOk; }
  tresult unregisterEventHandler(Linux::IEventHandler*) override { return kResultOk; }
  tresult registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval) override {
    handler->addRef();
    timers.push_back(handler);
    return kResultOk;
  }
  tresult unregisterTimer(Linux::ITimerHandler* handler) override {
    auto it = std::find(timers.begin(), timers.end(), handler);
    if (it == timers.end()) return kResultFalse;
    timers.erase(it);
    handler->release();
    return kResultOk;
  }
  // Fires every timer once; a timer may unregister itself or others.
  void fire() {
    for (Linux::ITimerHandler* t : std::vector<Linux::ITimerHandler*>(timers)) t->onTimer();
  }
  std::vector<Linux::ITimerHandler*> timers;
  int resize_requests = 0;
};

// An effect's block: stereo (or mono) input and output, and a stereo
// sidechain bus when asked for.
struct Block {
  std::vector<float> in[2], out[2], side[2];
  float* in_ptrs[2];
  float* out_ptrs[2];
  float* side_ptrs[2];
  AudioBusBuffers inputs[2], outputs[1];
  ProcessData data;

  Block(int32 frames, int32 channels = 2, float level = 0.5f, bool sidechain = false) {
    for (int c = 0; c < 2; ++c) {
      in[c].assign(frames, level);
      out[c].assign(frames, 7.0f);  // garbage that a refused block must clear
      side[c].assign(frames, 0.9f);
      in_ptrs[c] = in[c].data();
      out_ptrs[c] = out[c].data();
      side_ptrs[c] = side[c].data();
    }
    inputs[0].numChannels = channels;
    inputs[0].channelBuffers32 = in_ptrs;
    inputs[1].numChannels = 2;
    inputs[1].channelBuffers32 = side_ptrs;
    outputs[0].numChannels = channels;
    outputs[0].channelBuffers32 = out_ptrs;
    data.numSamples = frames;
    data.numInputs = sidechain ? 2 : 1;
    data.numOutputs = 1;
    data.inputs = inputs;
    data.outputs = outputs;
  }
};

// An instrument's block: a stereo output, and a stereo sidechain input when
// asked for.
struct InstrumentBlock {
  std::vector<float> out[2], side[2];
  float* out_ptrs[2];
  float* side_ptrs[2];
  AudioBusBuffers inputs[1], outputs[1];
  ProcessData data;

  explicit InstrumentBlock(int32 frames, bool with_input = false) {
    for (int c = 0; c < 2; ++c) {
      out[c].assign(frames, 7.0f);  // what a refused block must clear
      side[c].assign(frames, 0.5f);
      out_ptrs[c] = out[c].data();
      side_ptrs[c] = side[c].data();
    }
    inputs[0].numChannels = 2;
    inputs[0].channelBuffers32 = side_ptrs;
    outputs[0].numChannels = 2;
    outputs[0].channelBuffers32 = out_ptrs;
    data.numSamples = frames;
    data.numInputs = with_input ? 1 : 0;
    data.inputs = with_input ? inputs : nullptr;
    data.numOutputs = 1;
    data.outputs = outputs;
  }
  float peak() const {
    float p = 0;
    for (const auto& ch : out)
      for (float v : ch) p = std::max(p, std::abs(v));
    return p;
  }
};

}  // namespace zendri::test::vst3_host
