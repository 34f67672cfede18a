// The EQ editor's model: the one object through which the editor reads and
// changes one runtime instance, only through the runtime's table. Main
// thread only; it holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "eq/editor/editor_api.h"
#include "eq/editor/response.h"
#include "eq/runtime/api.h"
#include "eq/runtime/state.h"

namespace zendri::eq::editor {

// A type that bears gain: Bell, Low shelf, High shelf, Tilt.
inline bool bears_gain(double type) noexcept { return type == 0 || type == 1 || type == 2 || type == 7; }

class Controller {
public:
    // Raises std::runtime_error("controller token capacity") when the
    // runtime hands out no owner token.
    explicit Controller(ZEQ_Instance* instance);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    uint64_t token();
    ZEQ_Status poll();
    ZEQ_Status visible(bool on);
    void cancel();
    void stop_audition();
    ZEQ_Status send(uint32_t kind, std::span<const ZEQ_Value> values, uint32_t argument, uint32_t destination,
                    uint64_t gesture);
    void learn();
    void pump();
    ZEQ_Status patch(std::span<const ZEQ_Value> values);
    static std::optional<double> parse(uint32_t id, std::string_view text);
    ZEQ_Status adjust(uint32_t field, int32_t direction, bool fine);
    ZEQ_Status set(uint32_t field, double value);
    ZEQ_Status global(uint32_t id, double value);
    ZEQ_Status add(double frequency, double gain);
    int32_t hit(Point point, const Plot& plot, bool cycle) const;
    ZEQ_Status action(uint32_t kind, uint32_t argument, uint32_t destination);
    ZEQ_Status begin_edit(std::span<const uint32_t> fields);
    void stage(uint32_t field, double value);
    double normalized(uint32_t field) const;
    double denormalized(uint32_t field, double position) const;
    ZEQ_Status begin_drag();
    void drag(double frequency, double gain);
    void end_drag();
    ZEQ_Status duck_peaks();
    void finish_learning();
    ZEQ_Status audition(uint32_t mode);
    // Selector bits: 1 pre-EQ, 2 post-EQ, 4 sidechain; `on` freezes the spectra.
    ZEQ_Status analysis(uint32_t selector, bool on);
    ZEQ_Status load_preset(std::span<const uint8_t> bytes);
    ZEQ_Status export_preset(const state::Preset& metadata, std::vector<uint8_t>& out);

    // The authored value of a field of a band, and of the selected band.
    double current(uint32_t band, uint32_t field) const noexcept {
        return observation.base[2 + band * kBandFieldCount + field];
    }
    double current(uint32_t field) const noexcept { return current(selected, field); }
    // The handle of an enabled band: its frequency and, for a gain type, its gain.
    Point handle(uint32_t band, const Plot& plot) const noexcept;
    // The installed host record; null clears it.
    void install(const ZEQ_EditorHost* record) noexcept;

    // Nanoseconds on the monotonic clock; tests may replace it.
    uint64_t (*clock)() noexcept;

    const ZEQ_Api* api = nullptr;
    ZEQ_Instance* instance = nullptr;
    ZEQ_EditorHost host{};
    ZEQ_Observation observation{};
    ZEQ_Spectrum spectrum{};
    uint32_t selected = 0;
    uint32_t edit_band = 0;
    uint64_t owner = 0;
    uint64_t gesture = 0;
    uint64_t audition_token = 0;
    bool commit_requested = false;
    bool learning = false;
    bool learned = false;
    std::array<ZEQ_Value, kBandFieldCount> staged{};
    uint32_t staged_count = 0;
    uint32_t learn_band = 0;
    double learn_peak = -300;
    double learned_threshold = -24;
    uint64_t loud_frames = 0;
    uint64_t heard_frames = 0;
    uint64_t learn_clock = 0;
    uint64_t learn_started = 0;
    ZEQ_Status status = 0;
    std::array<uint64_t, 16> pending{};

private:
    ZEQ_Status record(ZEQ_Status s) noexcept { return status = s; }
    void track(ZEQ_Status s, const ZEQ_Receipt& receipt) noexcept;
    void abort_gesture();
    void end_learning();
};

}  // namespace zendri::eq::editor
