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

struct Answer {
    std::uint32_t status = ZENDRI_AMP_OK;
    std::string reply;  // raw text; empty: no reply
};

class FakeRuntime {
public:
    using Handler = std::function<Answer(const nlohmann::json& request)>;

    FakeRuntime() {
        current() = this;
        api.size = ZENDRI_AMP_API_SIZE;
        api.major = 1;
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
        api.command = [](zendri_amp_instance*, const char* text, std::uint32_t length) -> std::uint32_t {
            FakeRuntime& self = *current();
            self.texts.emplace_back(text, length);
            self.requests.push_back(nlohmann::json::parse(self.texts.back()));
            Answer answer = self.handler ? self.handler(self.requests.back()) : Answer{};
            self.last_reply = std::move(answer.reply);
            return answer.status;
        };
        api.reply = [](zendri_amp_instance*, char* buffer, std::uint32_t capacity,
                       std::uint32_t* length) -> std::uint32_t {
            const std::string& reply = current()->last_reply;
            if (reply.empty()) return ZENDRI_AMP_INVALID_ARGUMENT;
            *length = static_cast<std::uint32_t>(reply.size() + 1);
            if (!buffer || capacity < *length) return ZENDRI_AMP_BUFFER;
            std::memcpy(buffer, reply.c_str(), *length);
            return ZENDRI_AMP_OK;
        };
    }
    ~FakeRuntime() { current() = nullptr; }
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    static std::uint32_t get_api(std::uint32_t version, std::uint32_t size, void* table) {
        if (version != ZENDRI_AMP_API_VERSION || size != ZENDRI_AMP_API_SIZE || current()->refuse_api)
            return ZENDRI_AMP_VERSION_MISMATCH;
        std::memcpy(table, &current()->api, sizeof(zendri_amp_api));
        return ZENDRI_AMP_OK;
    }

    zendri_amp_instance* instance() { return reinterpret_cast<zendri_amp_instance*>(&instance_storage_); }

    // The operations sent, in order.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& request : requests) out.push_back(request.value("op", ""));
        return out;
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
    static FakeRuntime*& current() {
        static FakeRuntime* fake = nullptr;
        return fake;
    }
    int instance_storage_ = 0;
};

}  // namespace zendri::amp::testing
