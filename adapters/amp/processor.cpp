#include "adapters/amp/processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "adapters/amp/block.h"
#include "adapters/amp/ids.h"
#include "adapters/amp/libraries.h"
#include "adapters/amp/state_stream.h"
#include "amp/core/gesture_rule.h"
#include "platform/plugin_io/block_watch.h"

namespace zendri::amp::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr std::uint32_t kUnboundedTail = 16;  // readback flag: the tail never ends

// The main thread tells by the blocks whether the host processes now (and
// may take the runtime itself when not), and waits kOwedWait at most for
// owed values to go in before it gives up sending.
using plugin_io::BlockWatch;
constexpr std::chrono::milliseconds kOwedWait = plugin_io::kBlockWait;
using Clock = BlockWatch::Clock;

// Defined outputs for every block the runtime does not render: never what
// the buffers held before.
void silence(ProcessData& data) noexcept {
    if (data.symbolicSampleSize != kSample32 || data.numSamples <= 0 || !data.outputs) return;
    for (int32 b = 0; b < data.numOutputs; ++b) {
        AudioBusBuffers& bus = data.outputs[b];
        if (!bus.channelBuffers32) continue;
        for (int32 c = 0; c < bus.numChannels; ++c)
            if (bus.channelBuffers32[c]) std::memset(bus.channelBuffers32[c], 0, sizeof(float) * size_t(data.numSamples));
        bus.silenceFlags = bus.numChannels >= 64 ? ~uint64(0) : (uint64(1) << bus.numChannels) - 1;
    }
}

bool has_buffers(const AudioBusBuffers& bus, int32 channels) {
    if (bus.numChannels != channels || !bus.channelBuffers32) return false;
    for (int32 c = 0; c < channels; ++c)
        if (!bus.channelBuffers32[c]) return false;
    return true;
}

// Unique arrival numbers make the order total, so the in-place sort is
// deterministic and changes at one sample keep the host's order.
void sort_by_frame(Processor::Timed* changes, std::uint32_t count) noexcept {
    std::sort(changes, changes + count, [](const Processor::Timed& a, const Processor::Timed& b) {
        return a.event.frame != b.event.frame ? a.event.frame < b.event.frame : a.order < b.order;
    });
}

}  // namespace

Processor::Processor(zendri_amp_get_api_fn get_api) : control_(api_, instance_, {}, &dropped_events_) {
    std::memset(changes_, 0, sizeof changes_);
    std::memset(events_, 0, sizeof events_);
    setControllerClass(kControllerId);
    if (!get_api || get_api(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api_) != ZENDRI_AMP_OK) api_ = {};
    // The engine's change goes in after the editor's edits and the host's
    // values made before it. While the host processes, its blocks take the
    // queued edits (a flush from here would take the runtime from a block,
    // which then plays silence): the change waits for them. Else the queue
    // is put in here, through the runtime's own intake. Nothing is sent
    // while either cannot be.
    control_.route_changes([this](const std::string& text) -> std::uint32_t {
        if (!settle_closing() || !owed_in()) return ZENDRI_AMP_BUSY;
        const auto taken = [this] {
            return taken_.load(std::memory_order_acquire) == enqueued_.load(std::memory_order_acquire);
        };
        const Clock::time_point start = Clock::now();
        BlockWatch watch(blocks_);
        while (running_.load(std::memory_order_acquire) && !taken() && watch.coming()) {
            if (Clock::now() - start >= kOwedWait) return ZENDRI_AMP_BUSY;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!(running_.load(std::memory_order_acquire) && taken()) &&
            api_.flush(instance_, nullptr, 0) == ZENDRI_AMP_BUSY)
            return ZENDRI_AMP_BUSY;
        return api_.command(instance_, text.data(), std::uint32_t(text.size()));
    });
}

Processor::~Processor() { release_instance(); }

FUnknown* Processor::create(void* context) {
    if (!context) return nullptr;
    const Entries& entries = *static_cast<const Entries*>(context);
    try {
        return static_cast<IAudioProcessor*>(new Processor(entries.runtime ? entries.runtime() : nullptr));
    } catch (...) {
        return nullptr;
    }
}

void Processor::release_instance() noexcept {
    if (!instance_) return;
    if (running_.load(std::memory_order_acquire)) api_.stop(instance_);
    api_.destroy(instance_);
    instance_ = nullptr;
}

tresult Processor::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, zendri_control::IZendriControl::iid)) {
        addRef();
        *obj = static_cast<zendri_control::IZendriControl*>(this);
        return kResultOk;
    }
    return AudioEffect::queryInterface(iid, obj);
}

const zendri_control_table* Processor::control(std::uint32_t version, std::uint32_t size) {
    return control_.table(version, size);
}

tresult Processor::initialize(FUnknown* context) {
    if (api_.minor == 0) return kNoInterface;  // the runtime refused its table
    const tresult result = AudioEffect::initialize(context);
    if (result != kResultOk) return result;
    if (api_.create(&instance_) != ZENDRI_AMP_OK || !instance_) {
        instance_ = nullptr;
        return kOutOfMemory;
    }
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        descriptors_[i].size = sizeof(zendri_amp_parameter);
        api_.parameter(i, &descriptors_[i]);
    }
    addAudioInput(u"Input", SpeakerArr::kStereo);
    addAudioOutput(u"Output", SpeakerArr::kStereo);
    return kResultOk;
}

tresult Processor::terminate() {
    release_instance();
    kept_.clear();
    closing_.clear();
    for (std::atomic<std::uint64_t>& mark : owed_) mark.store(0, std::memory_order_relaxed);
    running_.store(0, std::memory_order_release);
    active_ = false;
    return AudioEffect::terminate();
}

tresult Processor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                      int32 numOuts) {
    if (!inputs || !outputs || numIns != 1 || numOuts != 1 || active_) return kResultFalse;
    if ((inputs[0] != SpeakerArr::kMono && inputs[0] != SpeakerArr::kStereo) || outputs[0] != SpeakerArr::kStereo)
        return kResultFalse;
    input_channels_ = inputs[0] == SpeakerArr::kMono ? 1 : 2;
    return AudioEffect::setBusArrangements(inputs, numIns, outputs, numOuts);
}

tresult Processor::canProcessSampleSize(int32 symbolicSampleSize) {
    return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

tresult Processor::setupProcessing(ProcessSetup& setup) {
    if (active_ || setup.symbolicSampleSize != kSample32 || setup.maxSamplesPerBlock < 1 ||
        setup.maxSamplesPerBlock > int32(ZENDRI_AMP_MAX_FRAMES))
        return kResultFalse;
    if (setup.sampleRate != 44100.0 && setup.sampleRate != 48000.0 && setup.sampleRate != 96000.0) return kResultFalse;
    return AudioEffect::setupProcessing(setup);
}

uint32 Processor::getLatencySamples() {
    std::uint32_t latency = 0;
    if (!api_.latency_samples ||
        api_.latency_samples(std::uint32_t(processSetup.sampleRate), &latency) != ZENDRI_AMP_OK)
        return 0;
    return latency;
}

uint32 Processor::getTailSamples() {
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    if (!instance_ || api_.readback(instance_, &readback) != ZENDRI_AMP_OK || (readback.flags & kUnboundedTail))
        return kInfiniteTail;
    return readback.drain_frames;
}

tresult Processor::setActive(TBool state) {
    if (state) {
        if (active_) return kResultOk;
        if (!instance_) return kResultFalse;
        const zendri_amp_config config{sizeof(zendri_amp_config), std::uint32_t(processSetup.sampleRate),
                                       std::uint32_t(processSetup.maxSamplesPerBlock), input_channels_};
        if (api_.activate(instance_, &config) != ZENDRI_AMP_OK) return kResultFalse;
        active_ = true;
        // Owed values a deactivation could not put in are older than the kept edits.
        owed_in();
        apply_kept();
        return AudioEffect::setActive(true);
    }
    if (!active_) return kResultOk;
    settle_closing();
    // Owed host values were answered as taken: they go in before the
    // runtime stores its state. Those it was too busy for go into the
    // inactive instance's stored state, or with the next activation, ahead
    // of the edits kept meanwhile.
    const bool owed = owed_in();
    if (running_.load(std::memory_order_acquire)) {
        api_.stop(instance_);
        running_.store(0, std::memory_order_release);
    }
    if (api_.deactivate(instance_) != ZENDRI_AMP_OK) return kResultFalse;
    active_ = false;
    if (!owed) owed_in();
    return AudioEffect::setActive(false);
}

tresult Processor::setProcessing(TBool state) {
    if (!state) {
        if (running_.load(std::memory_order_acquire)) api_.stop(instance_);
        running_.store(0, std::memory_order_release);
        return kResultOk;
    }
    if (running_.load(std::memory_order_acquire)) return kResultOk;
    if (!active_) return kResultFalse;
    // Both answer at once: a block of the runtime's own that holds it is
    // taken over (the reset is done by the first block that holds it, and a
    // block that still meets it plays silence). A start refused means a
    // restored state not in yet, and the host hears it.
    if (api_.reset(instance_) != ZENDRI_AMP_OK || api_.start(instance_) != ZENDRI_AMP_OK) return kResultFalse;
    running_.store(1, std::memory_order_release);
    return kResultOk;
}

void Processor::owe(std::uint32_t count) noexcept {
    // The block's changes are sorted by frame: the last of each parameter is its value now.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t j = 0;
        while (j < ZENDRI_AMP_PARAMETER_COUNT && descriptors_[j].id != events_[i].id) ++j;
        if (j == ZENDRI_AMP_PARAMETER_COUNT) continue;
        std::uint32_t bits = 0;
        std::memcpy(&bits, &events_[i].value, sizeof bits);
        host_last_[j].store(bits, std::memory_order_release);
        host_values_[j].fetch_add(1, std::memory_order_acq_rel);
        const std::uint32_t made = owed_made_.load(std::memory_order_relaxed) + 1;
        owed_made_.store(made, std::memory_order_release);
        owed_[j].store(std::uint64_t(made) << 32 | bits, std::memory_order_release);
    }
}

bool Processor::put_owed() noexcept {
    const std::uint32_t before = owed_before_.load(std::memory_order_acquire);
    std::uint64_t marks[ZENDRI_AMP_PARAMETER_COUNT];
    std::uint32_t index[ZENDRI_AMP_PARAMETER_COUNT];
    zendri_amp_event owed[ZENDRI_AMP_PARAMETER_COUNT];
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < ZENDRI_AMP_PARAMETER_COUNT; ++j) {
        std::uint64_t mark = owed_[j].load(std::memory_order_acquire);
        if (mark == 0) continue;
        // A state the host restored since is newer than it is.
        if (std::int32_t(std::uint32_t(mark >> 32) - before) <= 0) {
            owed_[j].compare_exchange_strong(mark, 0, std::memory_order_acq_rel);
            continue;
        }
        marks[count] = mark;
        index[count++] = j;
    }
    if (count == 0) return true;
    // In the order made.
    for (std::uint32_t a = 1; a < count; ++a)
        for (std::uint32_t b = a; b > 0 && (marks[b] >> 32) < (marks[b - 1] >> 32); --b) {
            std::swap(marks[b], marks[b - 1]);
            std::swap(index[b], index[b - 1]);
        }
    for (std::uint32_t k = 0; k < count; ++k) {
        const zendri_amp_parameter& d = descriptors_[index[k]];
        const std::uint32_t bits = std::uint32_t(marks[k]);
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        owed[k] = zendri_amp_event{d.id, 0, (d.flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) ? 0u : 3u, 0, value, 0, 0};
    }
    std::uint64_t dropped = 0;
    const std::uint32_t status = flush_events(api_, instance_, owed, count, &dropped);
    if (status == ZENDRI_AMP_BUSY) return false;
    dropped_events_.store(dropped_events_.load(std::memory_order_relaxed) + dropped, std::memory_order_relaxed);
    for (std::uint32_t k = 0; k < count; ++k) owed_[index[k]].compare_exchange_strong(marks[k], 0, std::memory_order_acq_rel);
    return true;
}

bool Processor::owing() const noexcept {
    for (const std::atomic<std::uint64_t>& mark : owed_)
        if (mark.load(std::memory_order_acquire) != 0) return true;
    return false;
}

bool Processor::settle_owed() noexcept {
    if (!owing()) return true;
    if (owed_turn_.exchange(true, std::memory_order_acq_rel)) return false;
    const bool in = put_owed();
    owed_turn_.store(false, std::memory_order_release);
    return in;
}

bool Processor::owed_in() noexcept {
    const Clock::time_point start = Clock::now();
    BlockWatch watch(blocks_);
    while (owing()) {
        const bool playing = running_.load(std::memory_order_acquire) && watch.coming();
        if (!playing && settle_owed()) return true;
        if (Clock::now() - start >= kOwedWait) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::uint32_t Processor::enqueue(const zendri_amp_event& event) noexcept {
    const std::uint32_t status = api_.enqueue(instance_, &event, 1);
    // Counted once queued: a block that read the count before took it.
    if (status == ZENDRI_AMP_OK) enqueued_.fetch_add(1, std::memory_order_acq_rel);
    return status;
}

std::uint32_t Processor::collect(ProcessData& data) noexcept {
    IParameterChanges* queues = data.inputParameterChanges;
    if (!queues) return 0;
    std::uint32_t count = 0;
    const int32 queue_count = queues->getParameterCount();
    for (int32 q = 0; q < queue_count && count < kMaxChanges; ++q) {
        IParamValueQueue* queue = queues->getParameterData(q);
        if (!queue) continue;
        const ParamID id = queue->getParameterId();
        const zendri_amp_parameter* descriptor = nullptr;
        for (const zendri_amp_parameter& d : descriptors_)
            if (d.id == id) descriptor = &d;
        if (!descriptor) continue;
        const int32 points = queue->getPointCount();
        for (int32 p = 0; p < points && count < kMaxChanges; ++p) {
            int32 offset = 0;
            ParamValue normalized = 0.0;
            if (queue->getPoint(p, offset, normalized) != kResultOk || !std::isfinite(normalized)) continue;
            float plain = 0.0f;
            const float clamped = float(normalized < 0.0 ? 0.0 : normalized > 1.0 ? 1.0 : normalized);
            if (api_.to_plain(id, clamped, &plain) != ZENDRI_AMP_OK) continue;
            std::uint32_t frame = 0;
            if (data.numSamples > 0) frame = std::uint32_t(offset < 0 ? 0 : offset >= data.numSamples ? data.numSamples - 1 : offset);
            const std::uint32_t source = (descriptor->flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) ? 0 : 3;
            changes_[count] = Timed{{id, frame, source, 0, plain, 0, 0}, count};
            ++count;
        }
    }
    sort_by_frame(changes_, count);
    for (std::uint32_t i = 0; i < count; ++i) events_[i] = changes_[i].event;
    return count;
}

tresult Processor::flush_only(std::uint32_t count) noexcept {
    // Whatever the runtime answers, the host's values are later than the
    // editor's kept so far (a block comes only while active, when none are).
    for (std::uint32_t i = 0; i < count; ++i)
        if (const std::uint32_t j = index_of(events_[i].id); j < ZENDRI_AMP_PARAMETER_COUNT) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &events_[i].value, sizeof bits);
            host_last_[j].store(bits, std::memory_order_release);
            host_values_[j].fetch_add(1, std::memory_order_acq_rel);
        }
    // The runtime is busy for a flush as for a block (an editor edit going
    // in while the host is stopped, or a block of its own): each parameter's
    // last value is owed and goes in before anything later.
    const std::uint32_t queued = enqueued_.load(std::memory_order_acquire);
    std::uint32_t status = put_owed() ? api_.flush(instance_, nullptr, 0) : std::uint32_t(ZENDRI_AMP_BUSY);
    if (status == ZENDRI_AMP_OK) taken_.store(queued, std::memory_order_release);
    if (status == ZENDRI_AMP_OK) status = flush_events(api_, instance_, events_, count);
    if (status == ZENDRI_AMP_BUSY) {
        owe(count);
        return kResultOk;
    }
    return status == ZENDRI_AMP_OK ? kResultOk : kResultFalse;
}

tresult Processor::process(ProcessData& data) {
    if (!instance_ || data.symbolicSampleSize != kSample32 || data.numSamples > int32(ZENDRI_AMP_MAX_FRAMES)) {
        silence(data);
        return kInvalidArgument;
    }
    blocks_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t count = collect(data);
    // The main thread is putting owed values in (a save, a deactivation):
    // the runtime is taken, and this call is busy as a block the runtime
    // answers busy for.
    if (owed_turn_.exchange(true, std::memory_order_acq_rel)) {
        owe(count);
        silence(data);
        return kResultOk;
    }
    struct Turn {
        std::atomic<bool>& held;
        ~Turn() { held.store(false, std::memory_order_release); }
    } turn{owed_turn_};

    if (data.numSamples <= 0 || data.numInputs == 0 || data.numOutputs == 0) {
        silence(data);
        return flush_only(count);
    }

    if (!active_ || !running_.load(std::memory_order_acquire) || data.numInputs != 1 || data.numOutputs != 1 ||
        !data.inputs || !data.outputs || !has_buffers(data.inputs[0], int32(input_channels_)) ||
        !has_buffers(data.outputs[0], 2)) {
        silence(data);
        return kInvalidArgument;
    }

    float** in = data.inputs[0].channelBuffers32;
    float** out = data.outputs[0].channelBuffers32;
    zendri_amp_audio audio{};
    audio.size = sizeof audio;
    audio.frames = std::uint32_t(data.numSamples);
    audio.event_count = count;
    audio.channels = input_channels_;
    audio.input[0] = in[0];
    audio.input[1] = input_channels_ == 2 ? in[1] : nullptr;
    audio.output[0] = out[0];
    audio.output[1] = out[1];
    audio.events = events_;
    data.outputs[0].silenceFlags = 0;
    const std::uint32_t queued = enqueued_.load(std::memory_order_acquire);
    // A block of the runtime's own still held it as the host started: the
    // block is silence, reported as such and not as a failure, and each
    // parameter's last value in it goes in before the next block's changes.
    if (!put_owed()) {
        owe(count);
        silence(data);
        return kResultOk;
    }
    std::uint64_t dropped = dropped_events_.load(std::memory_order_relaxed);
    const std::uint32_t status = process_block(api_, instance_, audio, events_, &dropped);
    dropped_events_.store(dropped, std::memory_order_relaxed);
    // A block the runtime took took its queue first.
    if (status == ZENDRI_AMP_OK) taken_.store(queued, std::memory_order_release);
    if (status == ZENDRI_AMP_BUSY) {
        owe(count);
        silence(data);
        return kResultOk;
    }
    if (status != ZENDRI_AMP_OK) {
        silence(data);
        return kResultFalse;
    }
    return kResultOk;
}

tresult Processor::getState(IBStream* state) {
    if (!state || !instance_) return kResultFalse;
    settle_closing();
    // A save without values already answered as taken would write an older sound.
    if (!owed_in()) return kResultFalse;
    // The editor was told its kept edits were made: the save holds them.
    if (!active_ && !settle_kept()) return kResultFalse;
    std::uint32_t size = 0;
    if (api_.get_state(instance_, nullptr, 0, &size) != ZENDRI_AMP_BUFFER || size == 0) return kResultFalse;
    std::vector<char> bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return kResultFalse;
    }
    std::uint32_t written = 0;
    if (api_.get_state(instance_, bytes.data(), size, &written) != ZENDRI_AMP_OK) return kResultFalse;
    if (written > size) return kResultFalse;
    return write_stream(state, bytes.data(), written) ? kResultOk : kResultFalse;
}

tresult Processor::setState(IBStream* state) {
    if (!state || !instance_) return kResultFalse;
    std::vector<char> bytes;
    if (!read_stream(state, bytes)) return kResultFalse;
    settle_closing();
    zendri_amp_readback before{};
    before.size = sizeof before;
    const bool read = !kept_.empty() && api_.readback(instance_, &before) == ZENDRI_AMP_OK;
    if (api_.set_state(instance_, bytes.data(), std::uint32_t(bytes.size())) != ZENDRI_AMP_OK) return kResultFalse;
    // Edits made before the restore are not the restored sound's. A gesture
    // open across it stays open, as live, where the restored sound waits for
    // it: its close is a change made after the restore, and its cancel goes
    // back to the value from before the gesture.
    for (std::size_t at = 0; at < kept_.size(); ++at) {
        Kept& kept = kept_[at];
        const std::uint32_t i = index_of(kept.event.id);
        if (kept.event.phase != 1 || kept.stored || !read || i >= ZENDRI_AMP_PARAMETER_COUNT) continue;
        // The value the kept edits gave the parameter ahead of the begin
        // (the runtime has not seen them), else the runtime's.
        kept.before = before.values[i];
        for (std::size_t k = at; k-- > 0;) {
            const Kept& earlier = kept_[k];
            if (earlier.event.id == kept.event.id && earlier.event.phase == 0 && earlier.event.gesture == 0 &&
                !kept_overtaken(earlier)) {
                kept.before = earlier.event.value;
                break;
            }
        }
        kept.stored = true;
    }
    std::size_t open = 0;
    for (const Kept& kept : kept_)
        if (kept.event.phase == 1 && kept.stored) kept_[open++] = kept;
    kept_.resize(open);
    owed_before_.store(owed_made_.load(std::memory_order_acquire), std::memory_order_release);
    return kResultOk;
}

tresult Processor::notify(IMessage* message) {
    if (!message || !message->getMessageID()) return kInvalidArgument;
    const char* id = message->getMessageID();
    if (std::strcmp(id, kEditMessage) != 0) settle_closing();
    if (std::strcmp(id, kEditMessage) == 0) return edit(message);
    if (std::strcmp(id, kQueryMessage) == 0) return answer(message, false, 0);
    if (std::strcmp(id, kCommandMessage) != 0) return AudioEffect::notify(message);

    IAttributeList* attributes = message->getAttributes();
    const void* text = nullptr;
    uint32 length = 0;
    if (!attributes || attributes->getBinary("json", text, length) != kResultOk || !text || length == 0 ||
        length > ZENDRI_AMP_MAX_COMMAND_BYTES)
        return kInvalidArgument;
    if (!instance_) return answer(message, true, ZENDRI_AMP_INVALID_ARGUMENT);
    const std::uint32_t status = owed_in() ? api_.async_command(instance_, static_cast<const char*>(text), length)
                                           : std::uint32_t(ZENDRI_AMP_BUSY);
    if (status == ZENDRI_AMP_OK) {
        int64 request = 0;
        if (attributes->getInt("request", request) == kResultOk) command_request_ = request;
    }
    const tresult answered = answer(message, true, status);
    // A queued command is delivered whatever became of the answer: the
    // controller must not send it again.
    return status == ZENDRI_AMP_OK ? kResultOk : answered;
}

tresult Processor::edit(IMessage* message) {
    IAttributeList* attributes = message->getAttributes();
    int64 id = 0, kind = 0, gesture = 0;
    double value = 0.0;
    if (!attributes || attributes->getInt("id", id) != kResultOk || attributes->getInt("kind", kind) != kResultOk ||
        attributes->getInt("gesture", gesture) != kResultOk || attributes->getFloat("value", value) != kResultOk)
        return kInvalidArgument;
    if (!instance_) return kResultFalse;
    const zendri_amp_event event{std::uint32_t(id), 0, 1, std::uint32_t(kind), float(value), 0, std::uint64_t(gesture)};
    const bool closing = event.phase == 2 || event.phase == 3;
    // With no live sound, a gesture is kept whole for the activation: a
    // restore carries only what is kept, and a runtime holding the begin
    // would drop it. Behind any edit of the parameter kept (a save prepared
    // the runtime meanwhile) the edit is kept too: put in ahead of the kept
    // one, it would be overwritten by that older value.
    if (!active_ && (event.phase == 1 || std::any_of(kept_.begin(), kept_.end(), [&](const Kept& kept) {
                         return kept.event.id == event.id;
                     })))
        return keep(event) ? kResultOk : kResultFalse;
    // Nothing made after a waiting gesture end goes in before it.
    const std::uint32_t status = settle_closing() ? put_edit(event) : std::uint32_t(ZENDRI_AMP_BUSY);
    if (status == ZENDRI_AMP_OK) return kResultOk;
    if (!active_ && (status == ZENDRI_AMP_BUSY || status == ZENDRI_AMP_REFUSED) && keep(event)) return kResultOk;
    if (active_ && closing && status == ZENDRI_AMP_BUSY && closing_.size() < ZENDRI_AMP_MAX_EVENTS) {
        try {
            closing_.push_back(event);
            return kResultOk;
        } catch (const std::bad_alloc&) {
        }
    }
    return kResultFalse;
}

std::uint32_t Processor::put_edit(const zendri_amp_event& event) noexcept {
    // Applied at once while no host block may come (behind the edits still
    // queued): one the sound refuses is answered false, so the controller
    // tells the host nothing of it, and the edits beside it stay. While the
    // host processes it queues for the next block instead: taking the
    // runtime from here would cost that block its sound. Host values owed
    // from earlier go in first: the runtime takes its queue before whatever
    // a later flush of theirs would bring.
    if (!owed_in()) return ZENDRI_AMP_BUSY;
    const bool blocks = running_.load(std::memory_order_acquire);
    const std::uint32_t status = active_ && !blocks ? api_.flush(instance_, &event, 1) : std::uint32_t(ZENDRI_AMP_BUSY);
    return status == ZENDRI_AMP_BUSY ? enqueue(event) : status;
}

bool Processor::settle_closing() noexcept {
    std::size_t done = 0;
    // One the runtime refuses closes nothing it still holds open: it goes.
    while (done < closing_.size() && instance_ && put_edit(closing_[done]) != ZENDRI_AMP_BUSY) ++done;
    closing_.erase(closing_.begin(), closing_.begin() + std::ptrdiff_t(done));
    return closing_.empty();
}

bool Processor::keep(const zendri_amp_event& event) {
    using Index = std::ptrdiff_t;
    const auto last_of = [&](Index before) {
        for (Index i = before; i-- > 0;)
            if (kept_[std::size_t(i)].event.id == event.id) return i;
        return Index(-1);
    };
    const auto erase = [&](Index i) { kept_.erase(kept_.begin() + i); };
    const std::uint32_t host_values = host_values_of(event.id);
    // Judged as the runtime judges it live, by the same rule: a plain value
    // beside an open gesture, a second begin or another gesture's events are
    // refused. The gesture open is the kept one; with none kept, one the
    // runtime itself holds open (known by its mask only) takes the events of
    // whichever gesture the editor names.
    std::uint64_t open = 0;
    std::uint32_t owner = 1;
    for (const Kept& k : kept_)
        if (k.event.id == event.id && k.event.phase == 1) {
            open = k.event.gesture;
            owner = k.event.source;
        }
    if (open == 0 && runtime_gesturing(event.id)) {
        open = event.gesture != 0 ? event.gesture : ~std::uint64_t{0};
        owner = event.source;
    }
    if (!edit_admitted(open, owner, event.source, event.phase, event.gesture)) return false;
    if (event.phase == 0) {
        // One value per parameter and gesture: the latest.
        const Index j = last_of(Index(kept_.size()));
        if (j >= 0 && kept_[std::size_t(j)].event.phase == 0 && kept_[std::size_t(j)].event.gesture == event.gesture) {
            kept_[std::size_t(j)].event.value = event.value;
            kept_[std::size_t(j)].host_values = host_values;
            return true;
        }
    } else if (event.phase == 2 || event.phase == 3) {
        Index begin = -1, value = -1;
        for (Index i = 0; i < Index(kept_.size()); ++i) {
            const zendri_amp_event& k = kept_[std::size_t(i)].event;
            if (k.id != event.id || k.gesture != event.gesture) continue;
            if (k.phase == 1) begin = i;
            if (k.phase == 0 && begin >= 0) value = i;
        }
        if (begin >= 0 && host_values != 0) {
            // The host automates the parameter: its last value, held back
            // while the gesture was open, is the value the gesture's end or
            // cancel leaves, as live. It is the newest word, made now, even
            // over a value of the gesture a save stored meanwhile.
            if (value >= 0) erase(value);
            erase(begin);
            const std::uint32_t bits = host_last_[index_of(event.id)].load(std::memory_order_acquire);
            float automated = 0.0f;
            std::memcpy(&automated, &bits, sizeof automated);
            const zendri_amp_event last{event.id, 0, event.source, 0, automated, 0, 0};
            const Index earlier = last_of(Index(kept_.size()));
            if (earlier >= 0 && kept_[std::size_t(earlier)].event.phase == 0 &&
                kept_[std::size_t(earlier)].event.gesture == 0)
                erase(earlier);
            if (kept_.size() >= ZENDRI_AMP_MAX_EVENTS) return false;
            try {
                kept_.push_back(Kept{last, host_values});
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        }
        if (begin >= 0) {
            // A cancelled gesture leaves nothing; a finished one is one plain
            // edit. One a save stored values of is cancelled by the value
            // from before it, dated as its begin.
            if (event.phase == 3 || value < 0) {
                if (value >= 0) erase(value);
                Kept& opened = kept_[std::size_t(begin)];
                if (event.phase == 3 && opened.stored) {
                    opened.event = zendri_amp_event{event.id, 0, opened.event.source, 0, opened.before, 0, 0};
                    opened.stored = false;
                } else {
                    erase(begin);
                }
                return true;
            }
            kept_[std::size_t(value)].event.gesture = 0;
            erase(begin);
            const Index earlier = last_of(value - 1);
            if (earlier >= 0 && kept_[std::size_t(earlier)].event.phase == 0 &&
                kept_[std::size_t(earlier)].event.gesture == 0)
                erase(earlier);
            return true;
        }
    }
    if (kept_.size() >= ZENDRI_AMP_MAX_EVENTS) return false;
    try {
        kept_.push_back(Kept{event, host_values});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Processor::apply_kept() noexcept {
    // One at a time: a refused edit does not take the others with it. What
    // the activated runtime still refuses is lost, as a refused edit is.
    const auto put = [this](const zendri_amp_event& event) {
        if (api_.flush(instance_, &event, 1) != ZENDRI_AMP_OK) enqueue(event);
    };
    for (const Kept& kept : kept_) {
        const zendri_amp_event& event = kept.event;
        if (event.phase == 0 && kept_overtaken(kept)) continue;
        // A gesture a save stored values of began at the value from before
        // it: the gesture opens there, so a cancel goes back to it, and moves
        // on to the value stored. A host value made since is the later word
        // the gesture opens at.
        zendri_amp_readback readback{};
        readback.size = sizeof readback;
        const std::uint32_t i = index_of(event.id);
        if (kept.stored && !kept_overtaken(kept) && i < ZENDRI_AMP_PARAMETER_COUNT &&
            api_.readback(instance_, &readback) == ZENDRI_AMP_OK) {
            put(zendri_amp_event{event.id, 0, event.source, 0, kept.before, 0, 0});
            put(event);
            put(zendri_amp_event{event.id, 0, event.source, 0, readback.values[i], 0, event.gesture});
            continue;
        }
        put(event);
    }
    kept_.clear();
}

bool Processor::settle_kept() noexcept {
    // In the order made, as the activation would put them in. With no sound
    // prepared yet (never active, or a state restored since) the runtime
    // refuses the editor's edits: there is no history to date them in, and
    // the stored state takes a value as the host's, while the gesture marks
    // wait for the activation, meaning something only to a live sound. One
    // refused for good is lost, as at the activation.
    // A value inside a gesture still open goes in too, as a save of a live
    // sound holds it; its begin remembers the value from before, which the
    // gesture's cancel brings back.
    std::size_t kept = 0;
    bool settled = true;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        const Kept entry = kept_[i];
        const zendri_amp_event& event = entry.event;
        if (!settled) {
            kept_[kept++] = entry;
            continue;
        }
        if (event.phase == 0 && kept_overtaken(entry)) continue;
        // A begin stays kept: a restore before the activation carries the
        // gesture only from here.
        if (event.phase == 1) {
            kept_[kept++] = entry;
            continue;
        }
        Kept* opened = nullptr;
        if (event.phase == 0 && event.gesture != 0)
            for (std::size_t j = 0; j < kept; ++j)
                if (kept_[j].event.id == event.id && kept_[j].event.gesture == event.gesture &&
                    kept_[j].event.phase == 1)
                    opened = &kept_[j];
        // A value of a kept gesture is no value to the runtime, which holds
        // no such gesture: it goes in as stored.
        std::uint32_t status = opened ? std::uint32_t(ZENDRI_AMP_REFUSED) : api_.flush(instance_, &event, 1);
        if (status == ZENDRI_AMP_REFUSED && event.phase == 0) {
            zendri_amp_readback readback{};
            readback.size = sizeof readback;
            const std::uint32_t p = index_of(event.id);
            if (opened && !opened->stored) {
                if (p >= ZENDRI_AMP_PARAMETER_COUNT || api_.readback(instance_, &readback) != ZENDRI_AMP_OK) {
                    settled = false;
                    kept_[kept++] = entry;
                    continue;
                }
                opened->before = readback.values[p];
                opened->stored = true;
            }
            const zendri_amp_event stored{event.id, 0, 3, 0, event.value, 0, 0};
            status = api_.flush(instance_, &stored, 1);
        }
        if (status == ZENDRI_AMP_BUSY) settled = false;
        if (status == ZENDRI_AMP_BUSY || (status == ZENDRI_AMP_REFUSED && event.phase != 0)) kept_[kept++] = entry;
    }
    kept_.resize(kept);
    return settled;
}

bool Processor::runtime_gesturing(std::uint32_t id) const noexcept {
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    const std::uint32_t i = index_of(id);
    return i < ZENDRI_AMP_PARAMETER_COUNT && i < 32 && api_.readback(instance_, &readback) == ZENDRI_AMP_OK &&
           (readback.gesture_mask >> i & 1u) != 0;
}

std::uint32_t Processor::index_of(std::uint32_t id) const noexcept {
    std::uint32_t i = 0;
    while (i < ZENDRI_AMP_PARAMETER_COUNT && descriptors_[i].id != id) ++i;
    return i;
}

std::uint32_t Processor::host_values_of(std::uint32_t id) const noexcept {
    const std::uint32_t i = index_of(id);
    return i < ZENDRI_AMP_PARAMETER_COUNT ? host_values_[i].load(std::memory_order_acquire) : 0;
}

bool Processor::kept_overtaken(const Kept& kept) const noexcept {
    return host_values_of(kept.event.id) != kept.host_values;
}

tresult Processor::answer(IMessage* message, bool command, std::uint32_t result) {
    // Called from the host's message dispatch, which cannot take an
    // exception: an answer that cannot be made (memory exhausted) is not sent.
    try {
        int64 request = 0;
        if (IAttributeList* incoming = message->getAttributes()) incoming->getInt("request", request);

        zendri_amp_readback readback{};
        readback.size = sizeof readback;
        const std::uint32_t readback_status =
            instance_ ? api_.readback(instance_, &readback) : std::uint32_t(ZENDRI_AMP_INVALID_ARGUMENT);

        // The editor shows the edits kept for the next activation.
        if (readback_status == ZENDRI_AMP_OK)
            for (const Kept& kept : kept_)
                for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i)
                    if (kept.event.phase == 0 && descriptors_[i].id == kept.event.id && !kept_overtaken(kept))
                        readback.values[i] = kept.event.value;

        IPtr<IMessage> reply(allocateMessage(), false);
        if (!reply) return kResultFalse;
        reply->setMessageID(kReadbackMessage);
        IAttributeList* out = reply->getAttributes();
        if (!out) return kResultFalse;
        out->setInt("result", result);
        out->setInt("readback", readback_status);
        out->setInt("request", request);
        out->setInt("command", command ? 1 : 0);
        if (readback_status == ZENDRI_AMP_OK) {
            out->setInt("availability", readback.availability);
            out->setInt("latency", readback.latency_frames);
            out->setInt("flags", readback.flags);
            out->setInt("requested", int64(readback.requested));
            out->setInt("applied", int64(readback.applied));
            out->setInt("settled", int64(readback.settled));
            out->setInt("generation", int64(readback.parameter_generation));
            out->setInt("drain", readback.drain_frames);
            out->setInt("automation", readback.automation_mask);
            out->setInt("gestures", readback.gesture_mask);
            char key[8];
            for (unsigned i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
                std::snprintf(key, sizeof key, "p%u", i);
                out->setFloat(key, readback.values[i]);
            }
        }
        out->setInt("command_request", command_request_);
        if (readback_status == ZENDRI_AMP_OK) {
            out->setFloat("input0", readback.input_peak[0]);
            out->setFloat("output0", readback.output_peak[0]);
            out->setFloat("input1", readback.input_peak[1]);
            out->setFloat("output1", readback.output_peak[1]);
        }
        std::uint32_t reply_status = result;
        std::uint32_t length = 0;
        if (result == ZENDRI_AMP_OK)
            reply_status = instance_ ? api_.async_reply(instance_, nullptr, 0, &length) : std::uint32_t(ZENDRI_AMP_BUSY);
        out->setInt("reply_status", reply_status);
        if (result == ZENDRI_AMP_OK && reply_status == ZENDRI_AMP_BUFFER && length > 0 && length <= kMaxReplyBytes) {
            std::vector<char> text(length);
            std::uint32_t copied = 0;
            if (api_.async_reply(instance_, text.data(), length, &copied) == ZENDRI_AMP_OK && copied <= length)
                out->setBinary("json", text.data(), copied);
        }
        return sendMessage(reply.get());
    } catch (...) {
        return kOutOfMemory;
    }
}

}  // namespace zendri::amp::vst3
