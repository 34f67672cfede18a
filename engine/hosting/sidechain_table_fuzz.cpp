// The sidechain table as a plug-in drives it, with texts and records from the
// fuzzer on both sides: the plug-in's source ids and record sizes, the host's
// answer texts. Every text copied out must stay inside its field and end in NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/hosting/sidechain_host_extension.h"

namespace {

// Takes the array by reference so that N is the field's own size, which a pointer would lose. The
// search stays within N bytes, and abort makes the fuzzer report the input.
template <std::size_t N>
void check_text(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zendri;
    if (size < 4) return 0;
    // The ranges reach past the valid ones on purpose: tap goes to 3 where 2 is the last, and
    // status, less 1 below, runs from -1 to 5.
    const std::uint8_t entry = data[0] % 4, capacity = data[1] % 6, tap = data[2] % 4, status = data[3] % 7;
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    auto service = std::make_shared<SidechainHostExtension>();
    service->set_offered({}, {"fuzz"});
    service->set_answer(
        [&](std::uint32_t, SidechainAsk, const std::string& asked, std::uint32_t) {
            SidechainAnswer a;
            a.status = static_cast<std::int32_t>(status) - 1;
            a.message = text;
            // Up to six sources against a capacity of at most 5, so the list can be longer than
            // the caller's array.
            for (std::size_t i = 0; i < text.size() % 7; ++i)
                a.sources.push_back({1, 2, 3, 4, text, text + asked, asked, text + text});
            a.route = {1, 2, 3, text, asked, text};
            return a;
        },
        {});
    SidechainHostLink link;
    link.configure(service, false, "fuzz", [] { return 1u; });
    const zendri_sidechain_host* t = link.offer();
    if (!t) std::abort();

    zendri_sidechain_source items[6] = {};
    // A text length divisible by 11, 0 included, makes the records one byte short and takes the
    // refusal path.
    for (auto& item : items) item.struct_size = sizeof item - (text.size() % 11 == 0 ? 1 : 0);
    zendri_sidechain_route route{};
    route.struct_size = sizeof route;
    char error[32];
    std::uint32_t count = 0;
    switch (entry) {
        case 0:
            t->list_sources(t, items, capacity, &count);
            for (const auto& item : items) {
                check_text(item.id), check_text(item.name), check_text(item.label), check_text(item.reason);
            }
            break;
        case 1:
            t->get_route(t, &route);
            break;
        case 2:
            t->set_route(t, text.c_str(), tap, &route, error, capacity * 6);
            // The capacity is at most 30 of the buffer's 32 bytes. At 0 nothing is written and the
            // buffer is uninitialised, so it is not searched.
            if (capacity > 0 && std::memchr(error, '\0', capacity * 6u) == nullptr) std::abort();
            break;
        default:
            t->clear_route(t, &route, error, sizeof error);
            check_text(error);
            break;
    }
    // The route starts zeroed, so this holds for list_sources too, which never gets it.
    check_text(route.source_id), check_text(route.source_name), check_text(route.summary);
    return 0;
}
