/*
 * Loads a plug-in from a VST3 bundle and carries the host's calls over to its instance. load finds
 * and opens the module, makes the instance, tries for an edit controller, checks the counts
 * against the limits and reads the name from the factory. A backend is returned only when the
 * required steps succeed; otherwise the result is null and error says why. The module holds the
 * code the instance runs, so it has to outlive the instance. Event placement in a block goes
 * through offsets kept in the instance, which begin_events resets.
 */
#include "engine/hosting/vst3_backend.h"

#include <algorithm>
#include <cstdio>

#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_load_trace.h"
#include "platform/vst3/strings.h"

namespace zendri {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {
// Other characters give 0, the same as the digit '0', so a malformed id is not reported here.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}
}  // namespace

// Reads two hex digits per byte in text order: "A7" at the start gives out[0] = 10 * 16 + 7 =
// 0xA7. A text under 32 characters leaves all 16 bytes zero, and characters after the 32nd are
// ignored.
void VST3Backend::parse_class_id(const std::string& text, char out[16]) {
    std::fill(out, out + 16, 0);
    if (text.size() < 32) return;
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<char>((hex_value(text[static_cast<std::size_t>(2 * i)]) << 4) |
                                   hex_value(text[static_cast<std::size_t>(2 * i + 1)]));
}

std::unique_ptr<VST3Backend> VST3Backend::load(const std::string& bundle_path, const std::string& uid,
                                               std::shared_ptr<SidechainHostExtension> extension,
                                               std::function<std::uint32_t()> graph_id, std::string& error) {
    vst3_trace("load_vst3 enter", bundle_path.c_str());
    const std::string binary = vst3_bundle_binary(bundle_path);
    if (binary.empty()) {
        error = "Could not resolve binary inside VST3 bundle";
        std::fprintf(stderr, "VST3: could not resolve binary inside bundle '%s'\n", bundle_path.c_str());
        return nullptr;
    }
    std::unique_ptr<VST3Backend> b(new VST3Backend());
    if (!b->module_.load(binary, bundle_path)) {
        error = "Failed to load VST3 module (dlopen failed)";
        return nullptr;
    }
    vst3_trace("load_vst3 module loaded");
    char cid[16];
    parse_class_id(uid, cid);

    b->instance_ = std::make_unique<VST3PluginInstance>();
    // The link is configured before the plug-in's own code runs in the steps below, so a request
    // for the table from inside them finds the id and the service in place. Both arguments are
    // moved from and cannot be used after this.
    b->instance_->sidechain_link.configure(std::move(extension), true, uid, std::move(graph_id));
    IPluginFactory* factory = b->module_.factory();
    // One step of making the instance, between its two trace lines.
    auto step = [&](const char* name, auto&& run, const char* failure, const char* verb) {
        vst3_trace((std::string("load_vst3 before instance.") + name).c_str());
        const bool ok = run();
        vst3_trace((std::string("load_vst3 after instance.") + name).c_str());
        if (!ok) {
            error = failure;
            std::fprintf(stderr, "VST3: failed to %s instance for uid='%s' in '%s'\n", verb, uid.c_str(),
                         bundle_path.c_str());
        }
        return ok;
    };
    VST3PluginInstance& instance = *b->instance_;
    // The || makes initialize run only after create succeeded.
    if (!step("create", [&] { return instance.create(factory, cid); }, "Failed to create VST3 plugin instance",
              "create") ||
        !step("initialize", [&] { return instance.initialize(); }, "Failed to initialize VST3 plugin instance",
              "initialize")) {
        // A reason recorded by the instance is more exact than the general text that step has put
        // in error, so it replaces it.
        if (!instance.refusal.empty()) error = "Plugin refused: " + instance.refusal;
        return nullptr;
    }
    vst3_trace("load_vst3 before init_edit_controller");
    // Not fatal: a plug-in without a controller is still loaded, and the parameter check below is
    // skipped.
    if (!b->instance_->init_edit_controller(factory))
        std::fprintf(stderr, "VST3: warning \xE2\x80\x94 edit controller init failed for '%s' (parameters/GUI unavailable)\n",
                     bundle_path.c_str());
    vst3_trace("load_vst3 after init_edit_controller");
    // The parameter count sizes the host's hand-overs at activation: a count
    // past the limit is refused here, as bus counts are.
    if (b->instance_->has_edit_controller()) {
        // A negative count from the plug-in is treated as none.
        const std::int32_t count = std::max(b->instance_->get_parameter_count(), 0);
        if (!plugin_limits::within(plugin_limits::Kind::Parameters, count)) {
            error = "Plugin refused: " + plugin_limits::refusal_text(plugin_limits::Kind::Parameters, count);
            return nullptr;
        }
    }

    // The class list is walked for the plug-in's name: a count past what a
    // bundle may list is refused as discovery refuses it.
    if (const int32 classes = factory->countClasses();
        !plugin_limits::within(plugin_limits::Kind::BundleClasses, classes)) {
        error = "Plugin refused: " + plugin_limits::refusal_text(plugin_limits::Kind::BundleClasses, classes);
        return nullptr;
    }
    const FUID wanted = FUID::fromTUID(cid);
    // The second factory interface is tried first because its class info also has the vendor and
    // the subcategories, which decide whether the plug-in is an instrument. Its count comes from a
    // separate call and is checked against the limit again.
    if (auto f2 = query<IPluginFactory2>(factory)) {
        const int32 classes = f2->countClasses();
        for (int32 i = 0; plugin_limits::within(plugin_limits::Kind::BundleClasses, classes) && i < classes; ++i) {
            PClassInfo2 info{};
            if (f2->getClassInfo2(i, &info) != kResultOk || FUID::fromTUID(info.cid) != wanted) continue;
            b->name_ = vst3::field_text(info.name, sizeof info.name);
            b->vendor_ = vst3::field_text(info.vendor, sizeof info.vendor);
            b->instrument_ = vst3::field_text(info.subCategories, sizeof info.subCategories).find("Instrument") !=
                             std::string::npos;
            break;
        }
    }
    // Reached when the class was not found above or had no name. The older class info gives a name
    // only, so vendor and instrument keep the values they have.
    if (b->name_.empty()) {
        const int32 classes = factory->countClasses();
        for (int32 i = 0; plugin_limits::within(plugin_limits::Kind::BundleClasses, classes) && i < classes; ++i) {
            PClassInfo info{};
            if (factory->getClassInfo(i, &info) == kResultOk && FUID::fromTUID(info.cid) == wanted) {
                b->name_ = vst3::field_text(info.name, sizeof info.name);
                break;
            }
        }
    }
    return b;
}

// The instance goes first: releasing it runs code inside the module, which would be unmapped after
// unload.
VST3Backend::~VST3Backend() {
    instance_.reset();
    module_.unload();
}

// Processing is set up before the instance is activated, and a failed set-up skips activation. The
// mode is always realtime here, so offline processing has to be asked for after activation.
bool VST3Backend::activate(double sample_rate, std::int32_t max_frames) {
    return instance_->setup_processing(sample_rate, max_frames, kRealtime) && instance_->activate();
}

bool VST3Backend::set_offline_processing(bool offline) {
    // On an inactive instance this reports success without storing the wish.
    if (!instance_->active) return true;
    return instance_->set_process_mode(offline ? kOffline : kRealtime);
}

void VST3Backend::begin_events(std::int32_t frames) {
    // Offsets run from 0 to frames - 1, so a block of 512 ends at 511; -1 as the last offset means
    // that no event has been placed yet.
    instance_->max_event_offset = frames - 1;
    instance_->last_event_offset = -1;
}

std::int32_t VST3Backend::event_room(std::int32_t) const {
    // Events share a frame, so the room is the list's, wherever they go.
    if (instance_->max_event_offset < 0) return -1;
    // Clamped at 0 so that a negative room cannot be taken for the -1 returned above when no bound
    // is set.
    return std::max(instance_->event_list_room(), 0);
}

// An unknown bus has 0 channels. aux_output_channel relies on this: a channel index is then never
// below the count, so it returns null before it indexes the bus.
std::int32_t VST3Backend::aux_output_channels(std::int32_t bus) const {
    if (bus < 0 || static_cast<std::size_t>(bus) >= instance_->aux_outputs.size()) return 0;
    return static_cast<std::int32_t>(instance_->aux_outputs[static_cast<std::size_t>(bus)].size());
}

const float* VST3Backend::aux_output_channel(std::int32_t bus, std::int32_t channel) const {
    if (channel < 0 || channel >= aux_output_channels(bus)) return nullptr;
    return instance_->aux_outputs[static_cast<std::size_t>(bus)][static_cast<std::size_t>(channel)].data();
}

}  // namespace zendri
