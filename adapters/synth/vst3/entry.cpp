// The bundle's module entries and its factory with the one class.
#include <cstring>

#include "adapters/synth/vst3/plugin.h"
#include "platform/vst3/module_factory.h"
#include "platform/vst3/strings.h"

namespace zendri_synth::formats::vst3 {
namespace {

// Both class-info calls take their data from here, so their answers cannot differ. The memset
// comes first because it zeroes whatever the later lines leave unset.
void class_info(PClassInfo2& info) {
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.cid, kClassId, 16);
  info.cardinality = PClassInfo::kManyInstances;
  zendri::vst3::copy_utf8(info.category, sizeof info.category, Vst::kVstAudioEffectClass);
  zendri::vst3::copy_utf8(info.name, sizeof info.name, "Zendri Synth");
  info.classFlags = 0;
  zendri::vst3::copy_utf8(info.subCategories, sizeof info.subCategories, "Instrument|Synth");
  zendri::vst3::copy_utf8(info.vendor, sizeof info.vendor, "Zendri");
  zendri::vst3::copy_utf8(info.version, sizeof info.version, "0.1.0");
  zendri::vst3::copy_utf8(info.sdkVersion, sizeof info.sdkVersion, Vst::kVstVersionString);
}

class Factory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    // The three interfaces form one inheritance chain, so a single IPluginFactory2 pointer answers
    // for each. The added reference belongs to the caller.
    if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPluginFactory::iid) || uid_equal(iid, IPluginFactory2::iid)) {
      addRef();
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return refs_.add(); }
  uint32 release() override { return refs_.release(this); }

  tresult getFactoryInfo(PFactoryInfo* info) override {
    if (info == nullptr) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    zendri::vst3::copy_utf8(info->vendor, sizeof info->vendor, "Zendri");
    zendri::vst3::copy_utf8(info->url, sizeof info->url, "https://zendri.studio");
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  int32 countClasses() override { return 1; }
  tresult getClassInfo(int32 index, PClassInfo* info) override {
    if (index != 0 || info == nullptr) return kInvalidArgument;
    PClassInfo2 full;
    // The older struct holds a subset of PClassInfo2. Copying by the destination's size works
    // because category and name have the same lengths in both structs.
    class_info(full);
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, full.cid, 16);
    info->cardinality = full.cardinality;
    std::memcpy(info->category, full.category, sizeof info->category);
    std::memcpy(info->name, full.name, sizeof info->name);
    return kResultOk;
  }
  tresult getClassInfo2(int32 index, PClassInfo2* info) override {
    if (index != 0 || info == nullptr) return kInvalidArgument;
    class_info(*info);
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    // `obj` is already null here, so a failure from now on leaves no stale pointer. memcmp reads
    // 16 raw bytes of `cid`, not a terminated string.
    if (cid == nullptr || std::memcmp(cid, kClassId, 16) != 0) return kInvalidArgument;
    // Exceptions must not cross into the host, so one thrown while creating or querying becomes
    // kOutOfMemory.
    try {
      Plugin* plugin = Plugin::create();
      if (plugin == nullptr) return kOutOfMemory;
      const tresult answer = plugin->queryInterface(iid, obj);
      // Drops the reference that came with create. After a successful query the caller's reference
      // keeps the plug-in alive; after a refused one nothing does, and it is destroyed.
      plugin->release();
      return answer;
    } catch (...) {
      return kOutOfMemory;
    }
  }

 private:
  // The private destructor leaves deletion to the reference count, which needs friendship to reach
  // it.
  friend class Steinberg::RefCount;
  ~Factory() = default;
  RefCount refs_;
};

}  // namespace
}  // namespace zendri_synth::formats::vst3

// nothrow turns a failed allocation into a null pointer instead of an exception.
ZENDRI_VST3_MODULE_WITH_FACTORY([] { return new (std::nothrow) zendri_synth::formats::vst3::Factory(); })
