// The host side of the synth plug-in's tests: a component handler that
// records, parameter-change lists (input and output), an event list and the
// buffers of one block.
#pragma once

#include <cstring>
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace zendri_synth::formats::vst3::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Objects that live on the test's stack: counting references is not needed.
template <class... I>
class Fixed : public I... {
  using First = std::tuple_element_t<0, std::tuple<I...>>;

 public:
  // The fold tries the interfaces in order and stops at the first match. Each cast goes to that
  // interface's own base, whose address can differ from this, so a caller may use the pointer as
  // that interface directly. obj must not be null.
  tresult queryInterface(const TUID iid, void** obj) override {
    *obj = nullptr;
    ((uid_equal(iid, I::iid) ? (*obj = static_cast<I*>(this), true) : false) || ...);
    // With several interfaces there are several FUnknown bases, so a direct cast would be
    // ambiguous; the first interface stands for the object's identity.
    if (*obj == nullptr && uid_equal(iid, FUnknown::iid)) *obj = static_cast<First*>(this);
    return *obj != nullptr ? kResultOk : kNoInterface;
  }
  // Nothing is deleted when references go, so the object has to outlive whatever was handed a
  // pointer to it.
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
};

// Keeps edit calls as text in the order they came, such as "begin 7", "perform 7", "end 7", so
// that a test can compare the whole sequence. The values sit apart in performed, since the text
// carries just the id.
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
    // Holds the latest state alone; earlier calls leave no trace.
    dirty = state != 0;
    return kResultOk;
  }
  tresult requestOpenEditor(FIDString) override { return kResultFalse; }
  tresult startGroupEdit() override { return kResultOk; }
  tresult finishGroupEdit() override { return kResultOk; }
  tresult log(const char* what, ParamID id) {
    calls.push_back(std::string(what) + " " + std::to_string(id));
    return kResultOk;
  }
  std::vector<std::string> calls;
  std::vector<std::pair<ParamID, ParamValue>> performed;
  std::vector<int32> restarts;
  bool dirty = false;
};

class Queue final : public Fixed<IParamValueQueue> {
 public:
  // In the initialiser the argument named points is the parameter, which hides the member of the
  // same name.
  Queue(ParamID id, std::vector<std::pair<int32, ParamValue>> points) : id_(id), points(std::move(points)) {}
  ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return static_cast<int32>(points.size()); }
  tresult getPoint(int32 index, int32& offset, ParamValue& value) override {
    // A refused index leaves offset and value as the caller had them.
    if (index < 0 || index >= getPointCount()) return kResultFalse;
    offset = points[index].first;
    value = points[index].second;
    return kResultOk;
  }
  // Appends without sorting by offset, so points come back in the order they were added, and index
  // reports the new point's position.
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
  // addParameterData hands out pointers into this vector. Room for 300 queues keeps them valid
  // while queues are added; growing beyond that would move the queues and leave the pointers
  // dangling.
  Changes() { queues.reserve(300); }
  int32 getParameterCount() override { return static_cast<int32>(queues.size()); }
  IParamValueQueue* getParameterData(int32 index) override {
    return index >= 0 && index < getParameterCount() ? &queues[index] : nullptr;
  }
  // Adds a queue without looking for the id, so two calls with one id give two queues.
  IParamValueQueue* addParameterData(const ParamID& id, int32& index) override {
    index = getParameterCount();
    queues.emplace_back(id, std::vector<std::pair<int32, ParamValue>>{});
    return &queues.back();
  }
  // Returns the list itself so that a test can chain calls, as in add(1, {{0, 0.5}}).add(2, {{64,
  // 1.0}}).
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
  // Events are stored in call order, not sorted by offset. An id of -1 means that the note has no
  // id of its own.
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
  // Addresses its note by id alone, so the matching on call needs an explicit id.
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
    // Event holds a union and fields the builders do not set; zeroing gives those a defined value.
    std::memset(&e, 0, sizeof e);
    e.sampleOffset = offset;
    e.type = type;
    return e;
  }
  std::vector<Event> list;
};

// data and the channel pointers point into the block itself, so it must stay where it was built: a
// copy would still refer to the original's buffers.
struct Block {
  std::vector<float> out[2], side[2];
  float* out_ptrs[2];
  float* side_ptrs[2];
  AudioBusBuffers inputs[1], outputs[1];
  ProcessData data;

  explicit Block(int32 frames, bool with_input = false) {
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
    // The side input is filled either way but offered just on request; otherwise the plug-in sees
    // no input bus.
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

}  // namespace zendri_synth::formats::vst3::test
