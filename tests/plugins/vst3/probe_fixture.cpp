// A hand-made VST3 module for the discovery and loading tests. What it does
// depends on its own file name, so that one binary copied into bundles of
// different names gives each case:
//   "null_factory"  GetPluginFactory returns null
//   "no_factory2"   the factory does not offer its second interface
//   "entry_refuses" the module entry returns false
//   "hangs"         GetPluginFactory never returns in time
//   "waits"         GetPluginFactory writes one byte to the first descriptor
//                   of ZENDRI_TEST_FIXTURE_GATE ("in,go") and returns once it
//                   reads one from the second: a factory call a test holds
// Every entry, exit and factory call is appended to the file named by
// ZENDRI_TEST_FIXTURE_LOG, when set. Built once with ModuleEntry/ModuleExit and
// once (FIXTURE_LEGACY_ENTRY) with only bundleEntry/bundleExit.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vst3/interfaces.h"
#include "platform/vst3/module_entry.h"

using namespace Steinberg;

namespace {

std::string own_file_name() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_file_name), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    return path.substr(path.rfind('/') + 1);
}

bool named(const char* key) { return own_file_name().find(key) != std::string::npos; }

void log_call(const char* what) {
    const char* path = std::getenv("ZENDRI_TEST_FIXTURE_LOG");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}

void fill(char* dest, std::size_t size, const char* text) {
    std::memset(dest, 0, size);
    std::strncpy(dest, text, size - 1);
}

struct ClassRow {
    TUID cid;
    const char* category;
    const char* name;
    const char* sub_categories;
    const char* vendor;
};

// Class 0 has the id bytes 00 01 .. 0F; class 3 repeats it.
const ClassRow kClasses[] = {
    {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "Audio Module Class", "Fixture Synth",
     " Instrument |\tSynth\t|| Fx ", ""},
    {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, "Audio Module Class", "Fixture Effect", "Fx|instrument-like",
     "Class Vendor"},
    {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}, "Component Controller Class", "Fixture Controller", "", ""},
    {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "Audio Module Class", "Fixture Duplicate", "Fx", ""},
};
constexpr int32 kClassCount = 4;

class Factory final : public IPluginFactory2 {
public:
    explicit Factory(bool with_factory2) : with_factory2_(with_factory2) {}

    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPluginFactory::iid) ||
            (with_factory2_ && uid_equal(iid, IPluginFactory2::iid))) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return ++refs_; }
    uint32 release() override { return --refs_; }  // static lifetime

    tresult getFactoryInfo(PFactoryInfo* info) override {
        std::memset(info, 0, sizeof *info);
        fill(info->vendor, sizeof info->vendor, "Fixture Vendor");
        return kResultOk;
    }
    int32 countClasses() override { return kClassCount; }
    tresult getClassInfo(int32 i, PClassInfo* info) override {
        if (i < 0 || i >= kClassCount) return kInvalidArgument;
        std::memcpy(info->cid, kClasses[i].cid, 16);
        info->cardinality = PClassInfo::kManyInstances;
        fill(info->category, sizeof info->category, kClasses[i].category);
        fill(info->name, sizeof info->name, kClasses[i].name);
        return kResultOk;
    }
    tresult createInstance(FIDString, FIDString, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    tresult getClassInfo2(int32 i, PClassInfo2* info) override {
        if (i < 0 || i >= kClassCount) return kInvalidArgument;
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->cid, kClasses[i].cid, 16);
        info->cardinality = PClassInfo::kManyInstances;
        fill(info->category, sizeof info->category, kClasses[i].category);
        fill(info->name, sizeof info->name, kClasses[i].name);
        fill(info->subCategories, sizeof info->subCategories, kClasses[i].sub_categories);
        fill(info->vendor, sizeof info->vendor, kClasses[i].vendor);
        return kResultOk;
    }

    int refs() const { return refs_; }

private:
    bool with_factory2_;
    int refs_ = 1;
};

void wait_at_gate() {
    const char* gate = std::getenv("ZENDRI_TEST_FIXTURE_GATE");
    int in = -1, go = -1;
    if (!gate || std::sscanf(gate, "%d,%d", &in, &go) != 2) return;
    char byte = 1;
    if (::write(in, &byte, 1) != 1) return;
    while (::read(go, &byte, 1) < 0) {
    }
}

bool enter() {
    if (named("entry_refuses")) return false;
    return true;
}

}  // namespace

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
    log_call("GetPluginFactory");
    if (named("null_factory")) return nullptr;
    if (named("hangs")) ::sleep(30);
    if (named("waits")) wait_at_gate();
    static Factory factory(!named("no_factory2"));
    factory.addRef();
    return &factory;
}

#ifndef FIXTURE_LEGACY_ENTRY
ZENDRI_VST3_EXPORT bool ModuleEntry(void*) {
    log_call("ModuleEntry");
    return enter();
}
ZENDRI_VST3_EXPORT bool ModuleExit() {
    log_call("ModuleExit");
    return true;
}
#endif
ZENDRI_VST3_EXPORT bool bundleEntry(void*) {
    log_call("bundleEntry");
    return enter();
}
ZENDRI_VST3_EXPORT bool bundleExit() {
    log_call("bundleExit");
    return true;
}
