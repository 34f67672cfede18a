/*
 * Answers the host's describe and apply calls by sending JSON commands to the amp runtime and
 * turning its replies into one JSON text of controls and status. Both go through Exchange, which
 * throws when a command is refused; the table functions catch that, keep the message in error_ and
 * return a status code, and the host fetches the message with error_text. apply asks its questions
 * directly and sends only the final change by the adapter's route. The functions answer the owner
 * thread alone, since error_ has no lock.
 */
#include "adapters/amp/host_control.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/amp/runtime_reply.h"

namespace zendri::amp::host_control {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t kTableSize = 40;
constexpr std::size_t kMaxChoices = 512;
// Together with the page limit this bounds one list to 16 requests, or 2048 entries in pages of
// 128. When all entries are usable, kMaxChoices stops it sooner: four full pages make 512.
constexpr std::uint32_t kMaxPages = 16;
constexpr std::uint64_t kPageLimit = 128;
// Retries after the first attempt, so 21 attempts with 1 ms sleeps between them.
constexpr int kInspectRetries = 20;
// With 5 ms between queries, a library that isn't ready holds the calling thread for at least 99 x
// 5 = 495 ms.
constexpr int kStatusQueries = 100;
constexpr char kLoading[] = "The amp and cabinet lists are still loading; ask again in a moment";

struct Choice {
    const char* id;
    const char* name;
};
// The ids here are the values that apply accepts, and the array lengths are passed by hand in
// describe_text. A new choice needs a change in all three places.
constexpr Choice kQualities[] = {{"full", "Full"}, {"lite", "Lite"}};
constexpr Choice kChannels[] = {{"0", "Left"}, {"1", "Right"}, {"2", "Mix"}};

// Reply fields: an absent key gives the default, a present key of another
// type throws the JSON library's type error.
std::string text_field(const json& object, const char* key, const std::string& fallback = {}) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

std::uint64_t unsigned_field(const json& object, const char* key, std::uint64_t fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::uint64_t>();
}

bool bool_field(const json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<bool>();
}

// The result refers either into `object`, which must outlive it, or to the static empty object. A
// value that isn't an object, such as null, is returned as it is; find() on it finds nothing, so
// the field readers give their defaults.
const json& object_field(const json& object, const char* key) {
    static const json empty = json::object();
    auto it = object.find(key);
    return it == object.end() ? empty : *it;
}

// A lenient truth value: a boolean is itself, a number is true when not 0.
bool truth(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Floats are tested apart from integers because a conversion to an integer would cut 0.5 to 0
    // and make it false.
    if (it->is_number_float()) return it->get<double>() != 0.0;
    if (it->is_number()) return it->get<std::int64_t>() != 0;
    return false;
}

// The size includes the terminating zero and is reported on success and failure alike. "Full"
// needs 5; with a capacity of 4 nothing is copied.
std::uint32_t copy_text(const std::string& text, char* buffer, std::uint32_t capacity, std::uint32_t* size_out) {
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    if (size_out) *size_out = needed;
    if (!buffer || capacity < needed) return kBufferTooSmall;
    std::memcpy(buffer, text.c_str(), needed);
    return kDone;
}

// The last up to three components of a user file's path.
std::string path_detail(std::string path) {
    std::string detail;
    // Takes components from the end and puts each in front of the last: "/u/amps/clean/a.wav"
    // gives "a.wav", then "clean/a.wav", then "amps/clean/a.wav". An empty component ends the
    // walk, so a path with a trailing slash gives no detail at all.
    for (int i = 0; i < 3 && !path.empty(); ++i) {
        const auto slash = path.rfind('/');
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (last.empty()) break;
        detail = detail.empty() ? last : last + "/" + detail;
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return detail;
}

json fixed_control(const char* id, const char* name, const std::string& value, const Choice* choices,
                   std::size_t count) {
    json control = {{"id", id}, {"name", name}, {"kind", "choice"}, {"value", value}, {"choices", json::array()}};
    for (std::size_t i = 0; i < count; ++i) {
        control["choices"].push_back({{"id", choices[i].id}, {"name", choices[i].name}});
        // A value outside the choices stays in "value" but gets no "value_name".
        if (value == choices[i].id) control["value_name"] = choices[i].name;
    }
    return control;
}

// The adapter's route answered busy: nothing was sent.
struct NotSent {};

// Takes the instance pointer when built, not at each command, so an Exchange is made for one table
// call and not kept. A null or empty route means sending straight to the runtime.
class Exchange {
public:
    Exchange(const zendri_amp_api& api, zendri_amp_instance* instance, const Control::Route* route = nullptr)
        : api_(api), instance_(instance), route_(route && *route ? route : nullptr) {}

    // One command and its reply; throws with the runtime's reason when the
    // command is refused. Through the adapter's route, throws NotSent when
    // it could not go now.
    json operator()(json request) const {
        if (!instance_) throw std::runtime_error("Zendri Amp is not ready yet");
        // The runtime leaves the command's queued work to its service thread.
        request["background"] = true;
        const std::string text = request.dump();
        const std::uint32_t status =
            route_ ? (*route_)(text) : api_.command(instance_, text.data(), static_cast<std::uint32_t>(text.size()));
        // Only a routed busy means that nothing went out; a busy from the runtime itself is
        // handled as a refusal below. NotSent isn't a std::exception, so apply can tell the two
        // apart.
        if (route_ && status == ZENDRI_AMP_BUSY) throw NotSent{};
        // Read even after a refusal, because the runtime's reason is in the reply. Without a reply
        // the empty object lets the callers' field readers fall back to their defaults.
        json reply = last_reply(api_, instance_).value_or(json::object());
        if (status != ZENDRI_AMP_OK) {
            auto error = reply.find("error");
            if (error != reply.end() && error->is_string() && !error->get<std::string>().empty())
                throw std::runtime_error(error->get<std::string>());
            throw std::runtime_error("Zendri Amp refused the change");
        }
        return reply;
    }

private:
    const zendri_amp_api& api_;
    zendri_amp_instance* instance_;
    const Control::Route* route_;
};

// Finds the current choice by its digest, not its name. If no listed entry matches, "value" stays
// empty while "value_name" keeps the name from the preset, so the host can still show what is
// loaded.
json library_control(const Exchange& exchange, const char* id, const char* name, const char* kind,
                     const json& current) {
    const std::string digest = text_field(current, "sha256");
    json control = {{"id", id},       {"name", name},  {"kind", "choice"},
                    {"value", ""},    {"choices", json::array()},
                    {"value_name", text_field(current, "name")}};
    json& choices = control["choices"];
    std::uint64_t offset = 0;
    for (std::uint32_t page = 0; page < kMaxPages; ++page) {
        const json reply = exchange({{"op", "library.list"}, {"kind", kind}, {"offset", offset}, {"limit", kPageLimit}});
        auto entries = reply.find("entries");
        if (entries != reply.end()) {
            for (const json& entry : entries->get<json::array_t>()) {
                const std::string entry_id = text_field(entry, "id");
                // A missing status counts as 1, so an entry is listed only when it says 0 itself
                // and has an id to select it by.
                if (unsigned_field(entry, "status", 1) != 0 || entry_id.empty()) continue;
                // Tested before adding, so exactly 512 usable entries are not marked as truncated;
                // the 513th is. Skipped entries don't count.
                if (choices.size() >= kMaxChoices) {
                    control["truncated"] = true;
                    return control;
                }
                json choice = {{"id", entry_id}, {"name", text_field(entry, "name")}};
                if (!bool_field(entry, "factory", false)) {
                    const std::string detail = path_detail(text_field(entry, "path"));
                    if (!detail.empty()) choice["detail"] = detail;
                }
                // Without the first test, a preset with no digest would match entries that have
                // none either. If several entries share the digest, the last one wins.
                if (!digest.empty() && digest == text_field(entry, "sha256")) {
                    control["value"] = entry_id;
                    control["value_name"] = choice["name"];
                }
                choices.push_back(std::move(choice));
            }
        }
        const std::uint64_t next = unsigned_field(reply, "next", offset);
        const std::uint64_t total = unsigned_field(reply, "total", 0);
        // The offset must grow, or a reply without "next" would fetch the same page again. With a
        // total of 300 the offsets are 0, 128 and 256; then next is 300 and the loop ends.
        if (!(offset < next && next < total)) break;
        offset = next;
    }
    return control;
}

std::string describe_text(const Exchange& exchange, const std::atomic<std::uint64_t>* dropped) {
    const json preset = exchange({{"op", "preset.inspect"}});
    json device;
    for (int attempt = 0;; ++attempt) {
        try {
            device = exchange({{"op", "device.inspect"}});
            break;
        } catch (const std::exception&) {
            // The last failure is passed on, so describe reports the runtime's own reason.
            if (attempt == kInspectRetries) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Generation 0 is treated as a library that is still loading. The wait comes before the lists
    // are fetched; if it runs out, they are fetched anyway and the status carries the loading
    // text.
    std::uint64_t generation = 0;
    for (int query = 0; query < kStatusQueries; ++query) {
        if (query > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        generation = unsigned_field(exchange({{"op", "library.status"}}), "generation", 0);
        if (generation != 0) break;
    }

    json controls = json::array();
    controls.push_back(library_control(exchange, "model", "Amp model", "model", object_field(preset, "model")));
    // The host's "cabinet" is "ir" to the runtime, both as the list kind and as the preset's key.
    controls.push_back(library_control(exchange, "cabinet", "Cabinet", "ir", object_field(preset, "ir")));
    controls.push_back(fixed_control("quality", "Quality", text_field(device, "quality", "full"), kQualities, 2));
    controls.push_back(fixed_control("channel", "Input channel",
                                     std::to_string(unsigned_field(device, "channel", 2)), kChannels, 3));

    json status = {{"pending", truth(device, "pending")}, {"error", ""}};
    // Relaxed is enough: the number is only reported, and no other data is read on the strength of
    // it.
    if (dropped) status["dropped_events"] = dropped->load(std::memory_order_relaxed);
    if (generation == 0) status["loading"] = kLoading;
    if (unsigned_field(device, "failed_ticket", 0) != 0) status["error"] = failure_text(device);
    return json{{"controls", std::move(controls)}, {"status", std::move(status)}}.dump();
}

}  // namespace

// The table's context is this object's address, so the Control must stay where it is while a host
// holds the table. `api` and `instance` are kept as references and must outlive it, as must
// `dropped`.
Control::Control(const zendri_amp_api& api, zendri_amp_instance*& instance, std::function<void()> changed,
                 const std::atomic<std::uint64_t>* dropped)
    : api_(api), instance_(instance), changed_(std::move(changed)), dropped_(dropped),
      owner_(std::this_thread::get_id()) {
    table_.size = kTableSize;
    table_.version = 1;
    table_.context = this;
    table_.describe = &Control::describe;
    table_.apply = &Control::apply;
    table_.error_text = &Control::error_text;
}

// The pointer leads into this object and is good only for its lifetime.
const zendri_control_table* Control::table(std::uint32_t version, std::uint32_t size) const noexcept {
    return version == 1 && size <= kTableSize ? &table_ : nullptr;
}

std::uint32_t Control::describe(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* size_out) {
    auto& self = *static_cast<Control*>(context);
    if (!self.on_owner_thread()) return kWrongThread;
    try {
        // The text is built anew at each call. A host that asks for the size first runs all the
        // commands twice, and the second text can be longer, so it must be ready for
        // kBufferTooSmall again. That answer leaves error_ unchanged.
        const std::string text = describe_text(Exchange(self.api_, self.instance_), self.dropped_);
        return copy_text(text, buffer, capacity, size_out);
    } catch (const std::exception& failure) {
        self.error_ = failure.what();
        return kDescribeFailed;
    }
}

std::uint32_t Control::apply(void* context, const char* change) {
    auto& self = *static_cast<Control*>(context);
    if (!self.on_owner_thread()) return kWrongThread;
    // Cleared so that a successful change leaves no old message behind. describe doesn't clear it,
    // so a message stays until the next apply or a newer failure.
    self.error_.clear();
    try {
        const Exchange exchange(self.api_, self.instance_);
        // Malformed JSON, or an id that is missing or not a string, throws here and becomes
        // kChangeFailed before a command is sent.
        const json request = json::parse(change ? change : "");
        const std::string id = request.at("id").get<std::string>();
        // Changes go one at a time: while the preset is pending, a new one is turned away without
        // being queued, and the host has to ask again.
        if (truth(exchange({{"op", "preset.inspect"}}), "pending")) {
            self.error_ = "An earlier change is still being prepared";
            return kChangePending;
        }
        json command;
        if (id == "model" || id == "cabinet") {
            const std::uint64_t generation = unsigned_field(exchange({{"op", "library.status"}}), "generation", 0);
            const json preset = exchange({{"op", "preset.inspect"}});
            // Choosing a model keeps the cabinet on only when one is loaded.
            const bool cabinet = id == "cabinet" || unsigned_field(object_field(preset, "ir"), "location", 0) != 0;
            // Model and cabinet share this command; the entry's id tells the runtime which is
            // meant. The generation was read within this same call, not remembered from an earlier
            // describe.
            command = {{"op", "library.select"},
                       {"id", request.at("value").get<std::string>()},
                       {"generation", generation},
                       {"cabinet_enabled", cabinet}};
        } else if (id == "quality") {
            const std::string value = request.at("value").get<std::string>();
            if (value != "full" && value != "lite") throw std::runtime_error("Quality is full or lite");
            command = {{"op", "device.configure"}, {"quality", value}};
        } else if (id == "channel") {
            const std::string value = request.at("value").get<std::string>();
            if (value != "0" && value != "1" && value != "2")
                throw std::runtime_error("The input channel is left, right or mix");
            // The check above leaves a single digit, so '2' - '0' gives 2. It goes as a number,
            // the form in which describe_text reads it back.
            command = {{"op", "device.configure"}, {"channel", static_cast<std::uint64_t>(value[0] - '0')}};
        } else {
            throw std::runtime_error("Zendri Amp has no control named " + id);
        }
        // The change alone takes the adapter's route: it must reach the
        // runtime after every edit made before it.
        Exchange(self.api_, self.instance_, &self.route_)(std::move(command));
    } catch (const NotSent&) {
        // The same answer as for a pending preset: the change didn't go out, changed_ isn't
        // called, and the host can try again.
        self.error_ = "An earlier change is still being prepared";
        return kChangePending;
    } catch (const std::exception& failure) {
        self.error_ = failure.what();
        return kChangeFailed;
    }
    // Reached only after the runtime has accepted the change; the failures above return first.
    if (self.changed_) self.changed_();
    return kDone;
}

std::uint32_t Control::error_text(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* size_out) {
    auto& self = *static_cast<Control*>(context);
    if (!self.on_owner_thread()) return kWrongThread;
    return copy_text(self.error_, buffer, capacity, size_out);
}

}  // namespace zendri::amp::host_control
