#include "engine/media/offline_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/media/audio_file_node.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/input_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace zendri {

namespace {

constexpr uint32_t kChannelFxInputBase = 2500;
constexpr int kRoutedTracks = 500;

// Without a tempo map the document runs at 120 bpm.
constexpr double kFallbackBeatsPerSecond = 120.0 / 60.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool note_like(EventType type) {
    switch (type) {
        case EventType::MetronomeClick:
        case EventType::PluginParameter:
        case EventType::MasterParameter:
        case EventType::TempoChange:
        case EventType::MidiOutProgram:
        case EventType::TrackParameter:
            return false;
        default:
            return true;
    }
}

}  // namespace

OfflineRenderer::OfflineRenderer(AudioGraph* graph_, Transport* transport_, TempoMap* tempo_map_,
                                 EventScheduler* scheduler_, Metronome* metronome_, SfizzNode* default_sampler_,
                                 MasterStrip* master_strip_, std::vector<PluginNode*> plugin_nodes_,
                                 std::vector<PluginNode*> track_instruments_, std::vector<SfizzNode*> track_samplers_,
                                 std::vector<SfizzNode*> effect_samplers_, std::array<int32_t, 16> channel_tracks_,
                                 uint64_t track_count_, double clip_end_beat_,
                                 std::unique_ptr<EventScheduler> owned_scheduler_)
    : graph(graph_),
      transport(transport_),
      tempo_map(tempo_map_),
      owned_scheduler(std::move(owned_scheduler_)),
      scheduler(owned_scheduler ? owned_scheduler.get() : scheduler_),
      metronome(metronome_),
      default_sampler(default_sampler_),
      master_strip(master_strip_),
      plugin_nodes(std::move(plugin_nodes_)),
      track_instruments(std::move(track_instruments_)),
      track_samplers(std::move(track_samplers_)),
      effect_samplers(std::move(effect_samplers_)),
      channel_tracks(channel_tracks_),
      track_count(track_count_),
      clip_end_beat(clip_end_beat_) {}

OfflineRenderer::OfflineRenderer()
    : OfflineRenderer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, {}, {}, 0, 0.0,
                      nullptr) {}

OfflineRenderer::~OfflineRenderer() {
    if (unregister_hook) unregister_hook();
}

int64_t OfflineRenderer::compute_total_frames(const RenderConfig& config) const {
    const double rate = transport->sample_rate;
    double end_beat = config.end_beat;
    if (end_beat < 0.0) {
        double last = 0.0;
        if (scheduler)
            for (const ScheduledEvent& e : scheduler->events) last = std::max(last, e.beat_position);
        end_beat = std::max(last, clip_end_beat) + 1.0;
    }
    const auto samples = [&](double beat) {
        return tempo_map ? static_cast<double>(tempo_map->beats_to_samples(beat, rate))
                         : beat / kFallbackBeatsPerSecond * rate;
    };
    const auto range = static_cast<int64_t>(samples(end_beat) - samples(config.start_beat));
    int64_t tail = static_cast<int64_t>(rate * std::max(config.tail_seconds, 0.0));
    // Hosted plug-ins report their tails only once loaded; this build loads
    // none, so no plug-in extends the tail yet.
    return tail + leading_trim + range;
}

int64_t OfflineRenderer::chosen_trim(const std::vector<uint32_t>& node_ids) const {
    if (leading_trim_mode != 1) return 0;
    int64_t trim = 0;
    for (uint32_t id : node_ids)
        if (const AudioNode* node = graph->find_node(id)) trim = std::max<int64_t>(trim, node->accumulated_latency);
    return trim;
}

void OfflineRenderer::trim_leading_pdc_latency(std::vector<float>& samples, int channels) const {
    if (leading_trim <= 0) return;
    const auto n = static_cast<size_t>(leading_trim) * static_cast<size_t>(std::max(channels, 1));
    if (n >= samples.size())
        samples.clear();
    else
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
}

bool OfflineRenderer::enter_plugin_offline_mode(std::vector<PluginNode*>& switched, std::string&) {
    // Only loaded plug-ins have a processing mode to switch, and this build's
    // plug-in node loads none: the list stays empty.
    switched.clear();
    return true;
}

bool OfflineRenderer::restore_plugin_realtime_mode(std::vector<PluginNode*>& switched, std::string&) {
    switched.clear();
    return true;
}

void OfflineRenderer::handle_event(const ScheduledEvent& e, size_t offset, const std::vector<uint8_t>& channels,
                                   const std::vector<int32_t>& tracks) {
    if (e.type == EventType::MetronomeClick) {
        if (metronome) metronome->trigger_click(offset, e.data1 != 0);
        return;
    }
    if (e.type == EventType::PluginParameter) {
        for (PluginNode* node : plugin_nodes)
            if (node && node->id == e.plugin_node_id) {
                node->set_parameter(e.plugin_param_id, e.plugin_param_value, true, static_cast<int32_t>(offset), true);
                break;
            }
        return;
    }
    if (e.type == EventType::MasterParameter) {
        if (master_strip)
            master_strip->apply_parameter(static_cast<MasterTarget>(e.plugin_param_id),
                                          static_cast<float>(e.plugin_param_value));
        return;
    }
    if (!note_like(e.type)) return;
    if (e.track_index >= 0 && !tracks.empty()) {
        if (!contains(tracks, e.track_index)) return;
    } else if (!channels.empty() && !contains(channels, e.channel)) {
        return;
    }
    if (track_count == 0) {
        if (default_sampler) default_sampler->handle_event(e, offset, true);
        return;
    }
    int64_t track = e.track_index;
    if (track < 0) {
        if (e.channel > 15 || channel_tracks[e.channel] < 0) return;
        track = channel_tracks[e.channel];
    }
    if (static_cast<uint64_t>(track) >= track_count) return;
    if (track < kRoutedTracks && midi_route_words &&
        (midi_route_words[track].load(std::memory_order_acquire) & 3u) == 3u)
        return;
    const auto at = static_cast<size_t>(track);
    PluginNode* instrument = at < track_instruments.size() ? track_instruments[at] : nullptr;
    SfizzNode* effect = at < effect_samplers.size() ? effect_samplers[at] : nullptr;
    SfizzNode* sampler = at < track_samplers.size() ? track_samplers[at] : nullptr;
    if (e.effect_channel != 0 && effect && !instrument)
        effect->handle_event(e, offset, true);
    else if (instrument)
        instrument->handle_event(e, offset, true);
    else if (sampler)
        sampler->handle_event(e, offset, true);
}

void OfflineRenderer::dispatch_events(int64_t from, int64_t to, const std::vector<uint8_t>& channels,
                                      const std::vector<int32_t>& tracks) {
    if (!scheduler) return;
    scheduler->dispatch(from, to, [&](const ScheduledEvent& e, size_t offset) { handle_event(e, offset, channels, tracks); });
}

std::vector<int32_t> OfflineRenderer::sidechain_track_dependencies(const std::vector<uint32_t>& node_ids,
                                                                   const std::vector<int32_t>& tracks) const {
    if (node_ids.empty()) return tracks;
    if (tracks.empty()) return {};
    const auto& edges = graph->connections();
    const auto upstream = [&](std::vector<uint32_t> set) {
        for (size_t i = 0; i < set.size(); ++i)
            for (const Connection& c : edges)
                if (c.dest_id == set[i] && !contains(set, c.source_id)) set.push_back(c.source_id);
        return set;
    };
    const std::vector<uint32_t> feeders = upstream(node_ids);
    std::vector<uint32_t> keys;
    for (const Connection& c : edges)
        if (c.sidechain_target != 0 && contains(feeders, c.dest_id) && !contains(keys, c.source_id))
            keys.push_back(c.source_id);
    const std::vector<uint32_t> up = upstream(keys);
    std::vector<int32_t> out = tracks;
    for (uint64_t t = 0; t < track_count; ++t)
        if (!contains(out, static_cast<int32_t>(t)) && contains(up, kChannelFxInputBase + static_cast<uint32_t>(t)))
            out.push_back(static_cast<int32_t>(t));
    return out;
}

std::vector<float> OfflineRenderer::render_pass(const RenderConfig& config, const std::vector<uint32_t>& node_ids,
                                                const std::vector<uint8_t>& channel_list,
                                                const std::vector<int32_t>& track_list, const ProgressFn& progress,
                                                float percent_offset, float percent_scale) {
    const int64_t total = compute_total_frames(config);
    const int channels = std::max(config.channels, 1);
    if (node_ids.empty())
        graph->clear_solo_node_ids();
    else
        graph->set_solo_node_ids(node_ids);
    const std::vector<int32_t> tracks = sidechain_track_dependencies(node_ids, track_list);
    std::vector<uint8_t> midi_channels = channel_list;
    if (!midi_channels.empty())
        for (uint8_t c = 0; c < 16; ++c)
            if (contains(tracks, channel_tracks[c]) && !contains(midi_channels, c)) midi_channels.push_back(c);

    transport->seek_to_beat(config.start_beat);
    if (scheduler) scheduler->seek(transport->position_samples);
    transport->play();
    if (master_strip) {
        master_strip->snap_gain();
        master_strip->width_stage.arm_render_start();
        // The live loudness reading belongs to what the listener heard; a
        // render must not add to its integrated value.
        master_strip->loudness_suspended.store(1, std::memory_order_release);
    }
    for (AudioNode* node : graph->nodes) node->refresh_gain_target();

    const auto started = std::chrono::steady_clock::now();
    std::vector<float> out;
    out.reserve(static_cast<size_t>(std::max<int64_t>(total, 0)) * static_cast<size_t>(channels));
    std::vector<float> block(kBlockFrames * static_cast<size_t>(channels), 0.0f);
    int64_t rendered = 0;
    while (rendered < total && !cancelled()) {
        const auto n = static_cast<size_t>(std::min<int64_t>(kBlockFrames, total - rendered));
        std::fill_n(block.begin(), n * static_cast<size_t>(channels), 0.0f);
        const int64_t p = transport->position_samples;
        dispatch_events(p, p + static_cast<int64_t>(n), midi_channels, tracks);
        if (host_transport) {
            host_transport->tempo_map = tempo_map;
            host_transport->valid = true;
            host_transport->playing = true;
            host_transport->offline = true;
            host_transport->stopped = false;
            host_transport->loop_active = false;
            host_transport->sample_rate = transport->sample_rate;
            host_transport->position_samples = p;
            host_transport->ppq_position = transport->position_beats;
            host_transport->tempo_bpm = tempo_map ? tempo_map->bpm_at_beat(transport->position_beats) : 120.0;
            host_transport->time_sig_numerator = transport->time_sig_numerator;
            host_transport->time_sig_denominator = transport->time_sig_denominator;
        }
        AudioBuffer buffer{block.data(), n, channels};
        graph->process(buffer, n, channels, true, 0.0);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * static_cast<size_t>(channels)));
        transport->advance(n);
        rendered += static_cast<int64_t>(n);
        if (progress) {
            RenderProgress report;
            report.frames_rendered = static_cast<uint64_t>(rendered);
            report.total_frames = static_cast<uint64_t>(total);
            report.percentage = percent_offset + static_cast<float>(static_cast<double>(rendered) / static_cast<double>(total)) *
                                                     percent_scale * 100.0f;
            report.elapsed_seconds = seconds_since(started);
            report.estimated_total_seconds =
                report.percentage > 0.0f ? report.elapsed_seconds * 100.0 / report.percentage : 0.0;
            progress(report);
        }
    }
    transport->stop();
    graph->clear_solo_node_ids();
    if (master_strip) master_strip->loudness_suspended.store(0, std::memory_order_release);
    return out;
}

void OfflineRenderer::finish_samplers() {
    if (default_sampler) default_sampler->finish_offline_render();
    for (SfizzNode* s : track_samplers)
        if (s) s->finish_offline_render();
    for (SfizzNode* s : effect_samplers)
        if (s) s->finish_offline_render();
}

void OfflineRenderer::post_process(std::vector<float>& samples, const RenderConfig& config, double rate,
                                   float& peak) const {
    trim_leading_pdc_latency(samples, config.channels);
    if (std::fabs(config.sample_rate - rate) > 1.0)
        samples = config.resample_quality == ResampleQuality::Sinc
                      ? RenderSignalProcessing::resample_sinc(samples, config.channels, rate, config.sample_rate)
                      : RenderSignalProcessing::resample(samples, config.channels, rate, config.sample_rate);
    peak = RenderSignalProcessing::compute_peak_db(samples);
    if (config.normalize == NormalizeMode::Peak && peak > -100.0f)
        RenderSignalProcessing::apply_peak_normalize(samples, peak, config.normalize_target_db);
    if (config.mono) RenderSignalProcessing::apply_mono_downmix(samples, config.channels);
    if (config.dither == DitherType::TPDF && config.bit_depth != RenderBitDepth::Float32)
        RenderSignalProcessing::apply_dither(samples, config.bit_depth);
}

RenderResult OfflineRenderer::render(const RenderConfig& config, const ProgressFn& progress) {
    RenderResult result;
    result.output_path = config.output_path;
    uint8_t idle = 0;
    if (!rendering.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        result.error = "Render already in progress";
        return result;
    }
    const auto finish = [&]() -> RenderResult& {
        rendering.store(0, std::memory_order_release);
        cancel_requested.store(false, std::memory_order_seq_cst);
        return result;
    };
    if (cancelled()) {
        result.cancelled = true;
        return finish();
    }
    if (!graph || !transport) {
        result.error = "Nothing to render (empty project or invalid range)";
        return finish();
    }
    if (begin_hook && !begin_hook()) {
        result.error = "Render session busy: another render is in progress";
        return finish();
    }
    const auto release_engine = [&] {
        if (unlock_hook) unlock_hook();
        if (end_hook) end_hook();
    };
    if (lock_hook) lock_hook();
    for (AudioNode* node : graph->nodes)
        if (auto* input = dynamic_cast<InputNode*>(node)) input->clear_capture();
    if (sync_hook) sync_hook();
    if (graph->is_dirty()) graph->sort();

    bool reset_failed = false;
    std::vector<SfizzNode*> samplers{default_sampler};
    samplers.insert(samplers.end(), track_samplers.begin(), track_samplers.end());
    samplers.insert(samplers.end(), effect_samplers.begin(), effect_samplers.end());
    for (SfizzNode* s : samplers) {
        if (!s) continue;
        if (cancelled()) {
            result.cancelled = true;
            finish_samplers();
            release_engine();
            return finish();
        }
        if (!s->reset_for_offline_render()) reset_failed = true;
    }
    if (reset_failed) {
        result.error = "Failed to reset an SFZ instrument source for offline render";
        finish_samplers();
        release_engine();
        return finish();
    }
    std::vector<PluginNode*> switched;
    std::string message;
    if (!enter_plugin_offline_mode(switched, message)) {
        result.error = message.empty() ? "Failed to switch plugins to offline render mode" : message;
        finish_samplers();
        release_engine();
        return finish();
    }
    if (pdc_hook) pdc_hook();
    const auto unwind_early = [&] {
        std::string dropped;
        restore_plugin_realtime_mode(switched, dropped);
        if (pdc_hook) pdc_hook();
        finish_samplers();
        release_engine();
    };
    if (cancelled()) {
        result.cancelled = true;
        unwind_early();
        return finish();
    }

    std::vector<uint32_t> trim_nodes;
    if (config.source == RenderSource::Stems)
        for (const StemDescriptor& stem : config.stems) trim_nodes.insert(trim_nodes.end(), stem.node_ids.begin(), stem.node_ids.end());
    else if (config.source == RenderSource::SelectedNodes)
        trim_nodes = config.selected_node_ids;
    leading_trim = 0;
    if (leading_trim_mode == 1 && master_strip && master_strip->accumulated_latency > 0)
        leading_trim = master_strip->accumulated_latency;
    if (!trim_nodes.empty()) leading_trim = chosen_trim(trim_nodes);
    const auto started = std::chrono::steady_clock::now();
    const double rate = transport->sample_rate;
    if (compute_total_frames(config) < 1) {
        result.error = "Nothing to render (empty project or invalid range)";
        unwind_early();
        return finish();
    }

    uint8_t metronome_enabled = 0;
    int metronome_pair = -1;
    if (metronome) {
        metronome_enabled = metronome->enabled;
        metronome_pair = metronome->output_tap.output_pair.load(std::memory_order_acquire);
        metronome->enabled = config.include_metronome ? 1 : 0;
        metronome->output_tap.output_pair.store(-1, std::memory_order_release);
    }
    const int64_t saved_position = transport->position_samples;
    // Bypass jumps straight to its end state both ways: a crossfade would
    // leak the effect into the first block of the render or the live mix.
    std::vector<uint8_t> was_bypassed;
    const auto set_bypass = [](PluginNode& node, bool on) { node.switch_bypass(on, false); };
    if (config.bypass_fx)
        for (PluginNode* node : plugin_nodes) {
            was_bypassed.push_back(node && node->is_bypassed.load(std::memory_order_acquire));
            if (node) set_bypass(*node, true);
        }
    // A frozen track's effect input plays even while the track is muted.
    std::vector<ChannelFxNode*> forced;
    if (config.freeze)
        for (uint32_t id : trim_nodes) {
            AudioNode* node = graph->find_node(id);
            if (!node || node->strip_kind() != kChannelFxStripKind) continue;
            auto* fx = static_cast<ChannelFxNode*>(node);
            fx->forced_audible.store(1, std::memory_order_release);
            forced.push_back(fx);
        }

    bool failed = false;
    const int file_channels = config.mono ? 1 : std::max(config.channels, 1);
    if (config.source == RenderSource::Stems && !config.stems.empty()) {
        const auto n = static_cast<float>(config.stems.size());
        std::vector<std::string> names;
        for (const StemDescriptor& stem : config.stems) names.push_back(stem.name);
        const std::vector<std::string> paths = stem_output_paths(config.output_path, names);
        for (size_t i = 0; i < config.stems.size() && !failed; ++i) {
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            const StemDescriptor& stem = config.stems[i];
            leading_trim = chosen_trim(stem.node_ids);
            std::vector<float> samples = render_pass(config, stem.node_ids, stem.midi_channels, stem.track_indices,
                                                     progress, static_cast<float>(i) / n * 100.0f, 1.0f / n);
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            float peak = -100.0f;
            post_process(samples, config, rate, peak);
            result.peak_db = std::max(result.peak_db, peak);
            const std::string& path = paths[i];
            if (!write_output(path, samples, config, config.sample_rate)) {
                result.error = "Failed to write stem file: " + path;
                failed = true;
                break;
            }
            result.output_paths.push_back(path);
            result.total_frames = samples.size() / static_cast<size_t>(file_channels);
        }
    } else {
        const std::vector<uint32_t> nodes =
            config.source == RenderSource::SelectedNodes ? config.selected_node_ids : std::vector<uint32_t>{};
        std::vector<float> samples = render_pass(config, nodes, {}, {}, progress, 0.0f, 1.0f);
        if (cancelled()) {
            result.cancelled = true;
        } else {
            post_process(samples, config, rate, result.peak_db);
            if (!write_output(config.output_path, samples, config, config.sample_rate)) {
                result.error = "Failed to write output file: " + config.output_path;
                failed = true;
            }
            result.total_frames = samples.size() / static_cast<size_t>(file_channels);
            result.duration_seconds = static_cast<double>(result.total_frames) / config.sample_rate;
        }
    }

    for (ChannelFxNode* fx : forced) fx->forced_audible.store(0, std::memory_order_release);
    if (config.bypass_fx)
        for (size_t i = 0; i < plugin_nodes.size() && i < was_bypassed.size(); ++i)
            if (plugin_nodes[i]) set_bypass(*plugin_nodes[i], was_bypassed[i] != 0);
    const double engine_rate = transport->sample_rate;
    transport->seek_to_beat(tempo_map ? tempo_map->samples_to_beats(saved_position, engine_rate)
                                      : static_cast<double>(saved_position) / engine_rate * kFallbackBeatsPerSecond);
    if (metronome) {
        metronome->enabled = metronome_enabled;
        metronome->output_tap.output_pair.store(metronome_pair < 0 ? -1 : metronome_pair, std::memory_order_release);
    }
    if (!restore_plugin_realtime_mode(switched, result.error)) failed = true;
    if (pdc_hook) pdc_hook();
    finish_samplers();
    release_engine();
    result.render_time_seconds = seconds_since(started);
    if (!result.cancelled) {
        result.success = !failed;
        if (result.duration_seconds == 0.0 && result.total_frames > 0)
            result.duration_seconds = static_cast<double>(result.total_frames) / config.sample_rate;
    }
    return finish();
}

}  // namespace zendri

// ---------------------------------------------------------------------------
// The renderer over a live engine.


namespace zendri {

namespace {

struct SavedAudibility {
    AudioFileNode* node;
    float gain, target, step;
    int32_t ramp_left;
};

void read_engine_lists(AudioEngine& engine, OfflineRenderer& r) {
    r.plugin_nodes.clear();
    for (const auto& node : engine.plugin_nodes) r.plugin_nodes.push_back(node.get());
    r.track_instruments = engine.track_instruments;
    r.track_samplers.clear();
    for (const auto& s : engine.track_samplers) r.track_samplers.push_back(s.get());
    r.effect_samplers.clear();
    for (const auto& s : engine.effect_samplers) r.effect_samplers.push_back(s.get());
    r.channel_tracks = engine.channel_track_map;
    r.track_count = static_cast<uint64_t>(std::max(engine.active_track_count.load(std::memory_order_acquire), 0));
    double clip_end = 0.0;
    for (const auto& clip : engine.audio_file_nodes)
        if (clip && clip->audible_target > 0.0f) clip_end = std::max(clip_end, clip->start_beat + clip->duration_beats);
    r.clip_end_beat = clip_end;
}

}  // namespace

std::unique_ptr<OfflineRenderer> make_engine_offline_renderer(AudioEngine& engine,
                                                              const std::vector<ScheduledEvent>* selection,
                                                              const std::vector<uint32_t>& excluded_clip_ids) {
    std::unique_ptr<EventScheduler> owned;
    if (selection) {
        owned = std::make_unique<EventScheduler>();
        owned->add_events(*selection);
        owned->sort();
    }
    engine.begin_state_read();
    auto renderer = std::make_unique<OfflineRenderer>(
        engine.graph.get(), engine.transport.get(), engine.tempo_map.get(), engine.scheduler.get(), engine.metronome,
        engine.preview_sampler, engine.master_strip, std::vector<PluginNode*>{}, std::vector<PluginNode*>{},
        std::vector<SfizzNode*>{}, std::vector<SfizzNode*>{}, std::array<int32_t, 16>{}, 0, 0.0, std::move(owned));
    read_engine_lists(engine, *renderer);
    engine.end_state_read();
    OfflineRenderer* r = renderer.get();
    r->host_transport = &engine.host_block;
    r->midi_route_words = engine.midi_out_router.route_words.data();

    auto saved = std::make_shared<std::vector<SavedAudibility>>();
    r->lock_hook = [&engine, saved, excluded_clip_ids] {
        engine.lock_audio_graph(GraphLockReason::OfflineRender, "offline_renderer.render");
        for (uint32_t id : excluded_clip_ids)
            for (const auto& clip : engine.audio_file_nodes)
                if (clip && clip->id == id) {
                    saved->push_back({clip.get(), clip->audible_gain, clip->audible_target, clip->audible_step,
                                      clip->audible_ramp_left});
                    clip->set_audible_immediate(false);
                }
    };
    r->unlock_hook = [&engine, saved] {
        for (const SavedAudibility& s : *saved) {
            s.node->audible_gain = s.gain;
            s.node->audible_target = s.target;
            s.node->audible_step = s.step;
            s.node->audible_ramp_left = s.ramp_left;
        }
        saved->clear();
        engine.unlock_audio_graph();
    };
    r->begin_hook = [&engine] { return engine.begin_offline_render(); };
    r->end_hook = [&engine] { engine.end_offline_render(); };
    r->sync_hook = [&engine, r] {
        SidechainInputs::sync(engine);
        read_engine_lists(engine, *r);
    };
    r->pdc_hook = [&engine, r] {
        engine.solve_and_apply_pdc();
        if (!r->owned_scheduler) return;
        // A selection's automation follows the latencies just solved, as the
        // engine's own timeline does.
        ParameterHistory& history = r->owned_scheduler->parameter_history;
        std::vector<int32_t> lags;
        engine.automation_lags.compute(engine, history, lags);
        AutomationLags::store(history, lags);
    };
    r->unregister_hook = [&engine, r] { engine.unregister_renderer(r); };
    engine.register_renderer(r);
    return renderer;
}

}  // namespace zendri
