// A scripted amp runtime for the adapter tests: a function table whose
// command entry hands each parsed request to a test's handler and keeps the
// handler's answer as the instance's last reply. One fake is current at a
// time (the table's entries are plain C functions).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/native/amp_api.h"

namespace zendri::amp::testing {

// A default Answer is also what a command gets when no handler is set: it succeeds and leaves
// nothing for the reply entry to hand out.
struct Answer {
    std::uint32_t status = ZENDRI_AMP_OK;
    std::string reply;  // raw text; empty: no reply
};

// The table's entries are lambdas without captures, so they convert to plain function pointers and
// must reach the object through current(). That slot holds the object's address, which is why a
// fake can't be copied and must outlive the calls made through its table.
class FakeRuntime {
public:
    using Handler = std::function<Answer(const nlohmann::json& request)>;

    // Takes the current slot without looking at what was there. Since the destructor sets the slot
    // to null, two overlapping fakes would leave the survivor's entries without an object; end one
    // before making the next.
    FakeRuntime() {
        current() = this;
        api.size = ZENDRI_AMP_API_SIZE;
        api.major = 1;
        api.minor = 1;
        // A refusal neither counts nor writes `out`. Repeated creations hand out the same pointer,
        // so a test tells them apart by `created`.
        api.create = [](zendri_amp_instance** out) -> std::uint32_t {
            if (current()->refuse_create) return ZENDRI_AMP_EXHAUSTED;
            ++current()->created;
            *out = current()->instance();
            return ZENDRI_AMP_OK;
        };
        api.destroy = [](zendri_amp_instance*) -> std::uint32_t {
            ++current()->destroyed;
            return ZENDRI_AMP_OK;
        };
        // The text comes with a length and is copied by it, so it need not be terminated. It is
        // logged before it is parsed, so a text that isn't JSON is still in `texts` when the
        // parser throws. The answer's reply replaces the previous one even when empty, so an old
        // reply doesn't outlast the next command.
        api.command = [](zendri_amp_instance*, const char* text, std::uint32_t length) -> std::uint32_t {
            FakeRuntime& self = *current();
            self.calls.emplace_back("command");
            self.texts.emplace_back(text, length);
            self.requests.push_back(nlohmann::json::parse(self.texts.back()));
            Answer answer = self.handler ? self.handler(self.requests.back()) : Answer{};
            self.last_reply = std::move(answer.reply);
            return answer.status;
        };
        // Callers can ask for the length first and fetch second. The length counts the terminating
        // zero: the reply "{}" needs 3, and a capacity of 2 gets the buffer status with 3 in
        // `length` and no text written.
        api.reply = [](zendri_amp_instance*, char* buffer, std::uint32_t capacity,
                       std::uint32_t* length) -> std::uint32_t {
            const std::string& reply = current()->last_reply;
            if (reply.empty()) return ZENDRI_AMP_INVALID_ARGUMENT;
            *length = static_cast<std::uint32_t>(reply.size() + 1);
            if (!buffer || capacity < *length) return ZENDRI_AMP_BUFFER;
            std::memcpy(buffer, reply.c_str(), *length);
            return ZENDRI_AMP_OK;
        };
        install_audio();
    }
    ~FakeRuntime() { current() = nullptr; }
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    // Hands out a copy of the table. An entry that a test replaces in `api` must be set before
    // this call to be seen, while fields such as `refuse_create` or `handler` are read at each
    // call and can change later.
    static std::uint32_t get_api(std::uint32_t version, std::uint32_t size, void* table) {
        if (version != ZENDRI_AMP_API_VERSION || size != ZENDRI_AMP_API_SIZE || current()->refuse_api)
            return ZENDRI_AMP_VERSION_MISMATCH;
        std::memcpy(table, &current()->api, sizeof(zendri_amp_api));
        return ZENDRI_AMP_OK;
    }

    // The address of a private int serves as the opaque handle: not null, stable for the fake's
    // life, and not read through by the entries here.
    zendri_amp_instance* instance() { return reinterpret_cast<zendri_amp_instance*>(&instance_storage_); }

    // The operations sent, in order.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& request : requests) out.push_back(request.value("op", ""));
        return out;
    }

    // The audio side: every call is logged by name; `refuse` makes the named
    // entry answer that status.
    std::vector<std::string> calls;
    // Consulted only in call(), so it works for activate, deactivate, start, stop, reset, flush,
    // enqueue and set_state. With a name listed twice the first status counts.
    std::vector<std::pair<std::string, std::uint32_t>> refuse;
    // One inner vector for each call, so a test can check how events were grouped as well as their
    // order. Refused calls are kept too.
    std::vector<std::vector<zendri_amp_event>> flushed, enqueued;
    // The events of the latest block that wasn't answered busy; each such block overwrites them.
    std::vector<zendri_amp_event> processed_events;
    // A shallow copy: its pointers lead to the caller's buffers and are good only as long as those
    // are.
    zendri_amp_audio last_audio{};
    zendri_amp_config last_config{};
    zendri_amp_readback readback_record{};
    std::uint32_t readback_status = ZENDRI_AMP_OK;
    // Readbacks answered busy before `readback_status` holds again; -1: all.
    int readback_refusals = 0;
    // `state` is what get_state gives and `restored` what set_state received. They are separate,
    // so restoring doesn't change what is saved next.
    std::vector<char> state, restored;
    std::uint32_t async_status = ZENDRI_AMP_OK;
    std::string async_text, async_reply_text;
    // Set this to the buffer status to make `async_reply_text` available. With another value the
    // entry returns that value and writes neither length nor text.
    std::uint32_t async_reply_status = ZENDRI_AMP_BUSY;

    std::uint32_t call(const char* name) {
        calls.emplace_back(name);
        for (const auto& [entry, status] : refuse)
            if (entry == name) return status;
        return ZENDRI_AMP_OK;
    }

    zendri_amp_api api{};
    Handler handler;
    std::vector<std::string> texts;
    std::vector<nlohmann::json> requests;
    std::string last_reply;
    bool refuse_api = false;
    bool refuse_create = false;
    int created = 0;
    int destroyed = 0;

private:
    // Parameters 0..18: id = 100 + index, plain = 10 x normalized; the
    // descriptor of index 3 is not automatable.
    void install_audio() {
        // The caller must fill in `size` first. Only id, flags and maximum are written, so the
        // other fields keep what the caller put there.
        api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
            if (index >= ZENDRI_AMP_PARAMETER_COUNT || out->size != sizeof(zendri_amp_parameter))
                return ZENDRI_AMP_INVALID_ARGUMENT;
            out->id = 100 + index;
            out->flags = index == 3 ? 0 : ZENDRI_AMP_PARAMETER_AUTOMATABLE;
            out->maximum = 10.0f;
            return ZENDRI_AMP_OK;
        };
        // Agrees with the maximum of 10 given by the descriptors: 0.25 becomes 2.5.
        api.to_plain = [](std::uint32_t, float normalized, float* out) -> std::uint32_t {
            *out = normalized * 10.0f;
            return ZENDRI_AMP_OK;
        };
        // Only 48000 is accepted; another rate is refused and leaves `out` unwritten, which lets
        // tests cover an unsupported rate.
        api.latency_samples = [](std::uint32_t rate, std::uint32_t* out) -> std::uint32_t {
            if (rate != 48000) return ZENDRI_AMP_INVALID_ARGUMENT;
            *out = 64;
            return ZENDRI_AMP_OK;
        };
        api.activate = [](zendri_amp_instance*, const zendri_amp_config* config) -> std::uint32_t {
            current()->last_config = *config;
            // The hook is taken out before it runs, so an activation made inside it doesn't run it
            // again. It runs before "activate" is logged, so calls it makes come earlier in
            // `calls`.
            if (auto during = std::exchange(current()->during_activate, nullptr)) during();
            return current()->call("activate");
        };
        api.deactivate = [](zendri_amp_instance*) { return current()->call("deactivate"); };
        api.start = [](zendri_amp_instance*) { return current()->call("start"); };
        api.stop = [](zendri_amp_instance*) { return current()->call("stop"); };
        api.reset = [](zendri_amp_instance*) { return current()->call("reset"); };
        api.flush = [](zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) -> std::uint32_t {
            FakeRuntime& self = *current();
            self.flushed.emplace_back(events, events + count);
            std::uint32_t status = self.call("flush");
            // One matching event refuses the whole batch, and this status overrides one from
            // `refuse`. The batch is already recorded by then.
            for (std::uint32_t i = 0; i < count; ++i)
                if (self.refused_flush != 0 && events[i].id == self.refused_flush) status = ZENDRI_AMP_INVALID_ARGUMENT;
            // Runs after the batch is logged and its status settled, so what the hook does can't
            // change this flush's answer.
            if (auto during = std::exchange(self.during_flush, nullptr)) during();
            return status;
        };
        api.process = [](zendri_amp_instance*, const zendri_amp_audio* audio) -> std::uint32_t {
            FakeRuntime& self = *current();
            // A busy block returns before `last_audio` and `processed_events` are touched, so they
            // still describe the block before it. It leaves its own name in the log; a rendered
            // block leaves none.
            if (self.busy_blocks > 0) {
                --self.busy_blocks;
                self.calls.emplace_back("process busy");
                return ZENDRI_AMP_BUSY;
            }
            self.last_audio = *audio;
            // Reuses the vector's room: the test reserves it before the trap.
            self.processed_events.assign(audio->events, audio->events + audio->event_count);
            // Checked before the sample loop, so a refused block leaves the output as it was,
            // though its events are recorded above.
            for (std::uint32_t i = 0; i < audio->event_count; ++i)
                if (self.refused_event != 0 && audio->events[i].id == self.refused_event)
                    return ZENDRI_AMP_INVALID_ARGUMENT;
            for (std::uint32_t f = 0; f < audio->frames; ++f) {
                const float left = audio->input[0][f];
                // A null second input means mono: the left sample feeds both outputs, so 0.5 on
                // the left gives 1.0 on each side.
                const float right = audio->input[1] ? audio->input[1][f] : left;
                audio->output[0][f] = 2.0f * left;
                audio->output[1][f] = 2.0f * right;
            }
            // The failure is reported after the output has been written, so a test can tell
            // whether the caller discards those samples.
            return self.refuse_process ? ZENDRI_AMP_PROCESS_FAILED : ZENDRI_AMP_OK;
        };
        api.readback = [](zendri_amp_instance*, zendri_amp_readback* out) -> std::uint32_t {
            // With 2 the next two calls are busy and the third gets `readback_status`. A negative
            // count isn't lowered, so it stays busy until the test resets it.
            if (current()->readback_refusals != 0) {
                if (current()->readback_refusals > 0) --current()->readback_refusals;
                return ZENDRI_AMP_BUSY;
            }
            if (current()->readback_status == ZENDRI_AMP_OK) *out = current()->readback_record;
            return current()->readback_status;
        };
        // The same two-step pattern as the reply, but the size is the exact byte count with no
        // terminator. A null buffer gets the buffer status even when the state is empty.
        api.get_state = [](zendri_amp_instance*, void* buffer, std::uint32_t capacity,
                           std::uint32_t* size) -> std::uint32_t {
            const std::vector<char>& state = current()->state;
            *size = static_cast<std::uint32_t>(state.size());
            if (!buffer || capacity < state.size()) return ZENDRI_AMP_BUFFER;
            std::memcpy(buffer, state.data(), state.size());
            return ZENDRI_AMP_OK;
        };
        api.set_state = [](zendri_amp_instance*, const void* data, std::uint32_t size) -> std::uint32_t {
            // Stored before the status is looked up, so `restored` shows the bytes even when
            // set_state is refused.
            current()->restored.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
            return current()->call("set_state");
        };
        api.async_command = [](zendri_amp_instance*, const char* text, std::uint32_t length) -> std::uint32_t {
            current()->calls.emplace_back("async_command");
            current()->async_text.assign(text, length);
            return current()->async_status;
        };
        api.async_reply = [](zendri_amp_instance*, char* buffer, std::uint32_t capacity,
                             std::uint32_t* length) -> std::uint32_t {
            FakeRuntime& self = *current();
            if (self.async_reply_status != ZENDRI_AMP_BUFFER) return self.async_reply_status;
            *length = static_cast<std::uint32_t>(self.async_reply_text.size() + 1);
            if (!buffer || capacity < *length) return ZENDRI_AMP_BUFFER;
            std::memcpy(buffer, self.async_reply_text.c_str(), *length);
            return ZENDRI_AMP_OK;
        };
        api.enqueue = [](zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) -> std::uint32_t {
            current()->enqueued.emplace_back(events, events + count);
            return current()->call("enqueue");
        };
    }

public:
    bool refuse_process = false;
    // Blocks answered busy, touching nothing, before the next renders: a
    // block of the runtime's own still holding it as the host started.
    int busy_blocks = 0;
    // Runs once inside the next flush: what another thread does meanwhile.
    std::function<void()> during_flush;
    // Runs once inside the next activation: the runtime made anew there.
    std::function<void()> during_activate;
    // Zero switches the check off, so an event with id 0 can't be singled out.
    std::uint32_t refused_event = 0;  // a block holding an event of this id is refused as a whole
    std::uint32_t refused_flush = 0;  // so is a flush

private:
    // Returns a reference so that the constructor and destructor can assign the slot. There is no
    // lock: set up and tear down the fake while no other thread is calling the table.
    static FakeRuntime*& current() {
        static FakeRuntime* fake = nullptr;
        return fake;
    }
    int instance_storage_ = 0;
};

}  // namespace zendri::amp::testing
