// A small VST3 host for the compressor's tests: message creation, a
// component handler that records what the controller reports, a connection
// that delivers messages at once or queues them as hosts on other threads
// do, and parameter-change lists.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/vst3/host_objects.h"
#include "platform/vst3/interfaces.h"

namespace zendri::compressor::vst3::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Compares the sixteen raw bytes of the two ids. Array parameters arrive as pointers, so the
// length has to be written out.
inline bool same_iid(const TUID a, const TUID b) { return std::memcmp(a, b, 16) == 0; }

// The reference count is a constant 1 and release deletes nothing: the object lives as long as the
// test fixture that holds it as a member.
class Host final : public IHostApplication {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same_iid(iid, IHostApplication::iid) || same_iid(iid, FUnknown::iid)) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  tresult getName(String128 name) override {
    // Ten bytes are the four UTF-16 letters plus the terminating zero, at two bytes each.
    std::memcpy(name, u"test", 10);
    return kResultOk;
  }
  tresult createInstance(TUID cid, TUID iid, void** obj) override {
    // Only the message class can be created. The requested interface id is ignored, because the
    // result is handed out as an IMessage pointer in every successful case.
    if (fail_messages || !same_iid(cid, IMessage::iid)) {
      *obj = nullptr;
      return kResultFalse;
    }
    (void)iid;
    *obj = static_cast<IMessage*>(zendri::vst3::Message::create());
    return kResultOk;
  }
  // Set by a test to make createInstance fail as a host without message support would.
  bool fail_messages = false;
};

// Both bases are COM-style interfaces with their own vtable pointer, so queryInterface has to cast
// to the base that was asked for. A plain this would not say which one is meant. FUnknown is
// answered through IComponentHandler.
class Handler final : public IComponentHandler, public IComponentHandler2 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same_iid(iid, IComponentHandler::iid) || same_iid(iid, FUnknown::iid)) {
      *obj = static_cast<IComponentHandler*>(this);
      return kResultOk;
    }
    if (same_iid(iid, IComponentHandler2::iid)) {
      *obj = static_cast<IComponentHandler2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  tresult beginEdit(ParamID id) override { return log("begin", id); }
  tresult performEdit(ParamID id, ParamValue v) override {
    // The value is kept here because the call log records only the name and the id.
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
    // Id 0 means that the call has no parameter: log("group", 0) stores "group", while
    // log("begin", 3) stores "begin 3". Tests compare these strings in order to check a whole
    // gesture.
    calls.push_back(std::string(what) + (id ? " " + std::to_string(id) : ""));
    return kResultOk;
  }
  std::vector<std::string> calls;
  std::vector<std::pair<ParamID, ParamValue>> performed;
  std::vector<int32> restarts;
  bool dirty = false;
};

// Stands between the two halves as a host's connection proxy.
class Connection final : public IConnectionPoint {
 public:
  // The target is borrowed without a reference, so it must still be alive whenever notify or
  // deliver runs.
  explicit Connection(IConnectionPoint* target) : target_(target) {}
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same_iid(iid, IConnectionPoint::iid) || same_iid(iid, FUnknown::iid)) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  // The target is fixed at construction, so connecting and disconnecting have nothing to change.
  tresult connect(IConnectionPoint*) override { return kResultOk; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage* message) override {
    // Counted when the message is sent, so a queued message is included before it is delivered.
    ++sent;
    if (!queued) return target_->notify(message);
    // The sender may drop its own reference as soon as notify returns. This one keeps the message
    // alive until deliver or the destructor releases it.
    message->addRef();
    queue_.push_back(message);
    return kResultOk;
  }
  // Delivers every queued message (and those they cause) in order.
  void deliver() {
    while (!queue_.empty()) {
      IMessage* m = queue_.front();
      // The message leaves the queue before it is handed over, since the target may cause further
      // messages to be pushed here during notify. The loop then picks those up too.
      queue_.pop_front();
      target_->notify(m);
      m->release();
    }
  }
  std::size_t waiting() const { return queue_.size(); }
  ~Connection() {
    // Messages still waiting are released without being delivered.
    for (IMessage* m : queue_) m->release();
  }

  bool queued = false;
  int sent = 0;

 private:
  IConnectionPoint* target_;
  std::deque<IMessage*> queue_;
};

class Queue final : public IParamValueQueue {
 public:
  // Points are stored as given, neither sorted nor checked, so that a test can pass offsets and
  // values that a processor must refuse.
  Queue(ParamID id, std::vector<std::pair<int32, ParamValue>> points) : id_(id), points_(std::move(points)) {}
  tresult queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return static_cast<int32>(points_.size()); }
  tresult getPoint(int32 index, int32& offset, ParamValue& value) override {
    if (index < 0 || index >= getPointCount()) return kResultFalse;
    offset = points_[index].first;
    value = points_[index].second;
    return kResultOk;
  }
  // The list is input only, so the plug-in cannot add points to it.
  tresult addPoint(int32, ParamValue, int32&) override { return kResultFalse; }

 private:
  ParamID id_;
  std::vector<std::pair<int32, ParamValue>> points_;
};

class Changes final : public IParameterChanges {
 public:
  tresult queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  int32 getParameterCount() override { return static_cast<int32>(queues.size()); }
  IParamValueQueue* getParameterData(int32 index) override {
    // The pointer refers into the vector and is valid only until queues is changed.
    return index >= 0 && index < getParameterCount() ? &queues[index] : nullptr;
  }
  IParamValueQueue* addParameterData(const ParamID&, int32& index) override {
    index = 0;
    return nullptr;
  }
  std::vector<Queue> queues;
};

// Stereo (or mono) buffers for one block.
struct Block {
  // The bus and process structures below point into this same object. A copied Block would still
  // refer to the buffers of the one it was copied from, so pass it by reference.
  std::vector<float> in[2], out[2], side[2];
  float* in_ptrs[2];
  float* out_ptrs[2];
  float* side_ptrs[2];
  AudioBusBuffers inputs[2], outputs[1];
  ProcessData data;

  // The level fills both main channels. The sidechain gets a fixed 0.9, so its signal differs from
  // the default main input.
  Block(int32 frames, int32 channels = 2, float level = 0.5f, bool sidechain = false) {
    for (int c = 0; c < 2; ++c) {
      in[c].assign(frames, level);
      out[c].assign(frames, 7.0f);  // garbage that a refused block must clear
      side[c].assign(frames, 0.9f);
      in_ptrs[c] = in[c].data();
      out_ptrs[c] = out[c].data();
      side_ptrs[c] = side[c].data();
    }
    // For mono only the channel count changes. The second channel is still allocated and filled.
    inputs[0].numChannels = channels;
    inputs[0].channelBuffers32 = in_ptrs;
    inputs[1].numChannels = 2;
    inputs[1].channelBuffers32 = side_ptrs;
    outputs[0].numChannels = channels;
    outputs[0].channelBuffers32 = out_ptrs;
    data.numSamples = frames;
    // The sidechain bus is filled in either case, but the processor sees it only when the input
    // count is 2.
    data.numInputs = sidechain ? 2 : 1;
    data.numOutputs = 1;
    data.inputs = inputs;
    data.outputs = outputs;
  }
};

}  // namespace zendri::compressor::vst3::test
