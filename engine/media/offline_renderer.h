#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/media/render_writers.h"
#include "engine/media/resample/render_signal.h"

namespace zendri {

enum class RenderFormat : uint8_t { WAV = 0, FLAC = 1 };
enum class DitherType : uint8_t { NONE = 0, TPDF = 1 };
enum class RenderSource : uint8_t { MasterMix = 0, Stems = 1, SelectedNodes = 2 };
enum class ResampleQuality : uint8_t { Linear = 0, Sinc = 1 };
enum class NormalizeMode : uint8_t { NONE = 0, Peak = 1 };

// One stem: the graph nodes whose output forms it and the events it plays
// (empty lists play everything).
struct StemDescriptor {
    std::string name;  // appended to the output file name
    std::vector<uint32_t> node_ids;
    std::vector<uint8_t> midi_channels;
    std::vector<int32_t> track_indices;
};

// What a render produces and where it goes.
struct RenderConfig {
    std::string output_path;
    RenderFormat format = RenderFormat::WAV;
    RenderBitDepth bit_depth = RenderBitDepth::Float32;
    double sample_rate = 44100.0;
    int32_t channels = 2;
    DitherType dither = DitherType::NONE;
    double start_beat = 0.0;
    double end_beat = -1.0;  // negative: up to the last event or clip
    double tail_seconds = 1.0;
    bool include_metronome = false;
    RenderSource source = RenderSource::MasterMix;
    std::vector<uint32_t> selected_node_ids;
    std::vector<StemDescriptor> stems;
    ResampleQuality resample_quality = ResampleQuality::Linear;
    bool bypass_fx = false;
    NormalizeMode normalize = NormalizeMode::NONE;
    float normalize_target_db = 0.0f;
    bool mono = false;
    bool freeze = false;
};

// An offline render of the engine's graph. Only its cancellation and its file
// writers are present in this build: a running render polls the request
// before each pass.
class OfflineRenderer : public RenderFileWriters {
public:
    virtual ~OfflineRenderer() = default;
    // Any thread: asks the render to stop at its next block.
    void cancel() { cancel_requested.store(true, std::memory_order_seq_cst); }
    bool cancelled() const { return cancel_requested.load(std::memory_order_seq_cst); }

private:
    std::atomic<bool> cancel_requested{false};
};

}  // namespace zendri
