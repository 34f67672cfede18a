#include "engine/media/offline_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>


#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/forced_unwind.h"
#include "engine/graph/graph_feeders.h"
#include "engine/graph/node_ids.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_stream.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/input_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/graph/mix_kernels.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/timeline/rate_limit.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"
#include "platform/plugin_io/atomic_file.h"

namespace zendri {

namespace {

constexpr int kRoutedTracks = 500;
static_assert(std::tuple_size_v<decltype(OfflineRenderer::routed_out)> == kRoutedTracks);

// Without a tempo map the document runs at 120 bpm.
constexpr double kFallbackBeatsPerSecond = 120.0 / 60.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string normalize_refusal(double target_db) {
    char db[32];
    std::snprintf(db, sizeof db, "%.7g", target_db);
    return std::string("Invalid render settings: peak normalisation to ") + db +
           " dB needs a gain past what a sample can hold";
}

// A stem's name in one line of text: control characters would break it.
std::string shown_name(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// Two stems whose paths lead to one file: the later would land over the
// earlier. Said alike whether found before the first pass or where the later
// stem lands (a link made meanwhile).
std::string stems_share_a_file(const RenderConfig& config, const std::vector<std::string>& paths, std::size_t first,
                               std::size_t later) {
    return "the stems '" + shown_name(config.stems[first].name) + "' and '" + shown_name(config.stems[later].name) +
           "' would both be written to one file (" + paths[first] + " and " + paths[later] + " lead to it)";
}

// A stem whose path leads to a file a streamed clip of the render reads.
std::string stem_over_source(const RenderConfig& config, std::size_t stem, const RenderLandings::File& source) {
    return "the stem '" + shown_name(config.stems[stem].name) + "' would be written over '" + source.source +
           "', which the render plays";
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

double OfflineRenderer::planned_frames(const RenderConfig& config, bool with_plugin_tails) const {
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
    const double range = std::trunc(samples(end_beat) - samples(config.start_beat));
    double tail = std::trunc(rate * std::max(config.tail_seconds, 0.0));
    if (!config.bypass_fx && with_plugin_tails)
        for (const PluginNode* node : plugin_nodes)
            if (node && node->is_loaded() && !node->is_bypassed.load(std::memory_order_acquire))
                tail = std::max(tail, static_cast<double>(node->tail_samples()));
    return tail + static_cast<double>(leading_trim) + range;
}

int64_t OfflineRenderer::compute_total_frames(const RenderConfig& config) const {
    // A length past what a render can hold counts as nothing to render; render
    // refuses it with its own reason before it gets here.
    const double frames = planned_frames(config);
    if (!(frames >= 1.0) || frames > kMaxRenderFrames) return 0;
    return static_cast<int64_t>(frames);
}

std::string OfflineRenderer::settings_refusal(const RenderConfig& config) const {
    for (double v : {config.start_beat, config.end_beat, config.tail_seconds, config.sample_rate})
        if (!std::isfinite(v)) return "Invalid render settings: beats, tail and sample rate must be finite numbers";
    if (!std::isfinite(config.normalize_target_db))
        return "Invalid render settings: the normalisation target must be a finite number";
    // A target is a level a sample holds: one past the largest float, or
    // below the least normal one, could only be met with infinities or zeros.
    if (const double level = std::pow(10.0, config.normalize_target_db / 20.0);
        !(level >= std::numeric_limits<float>::min() && level <= std::numeric_limits<float>::max()))
        return normalize_refusal(config.normalize_target_db);
    // The graph renders as many channels as it processes; a wider block is
    // refused by every node's buffers.
    const int32_t channel_limit = std::clamp(processing_channels, 1, kMaxRenderChannels);
    if (config.channels < 1 || config.channels > channel_limit)
        return "Invalid render settings: channels must be 1 to " + std::to_string(channel_limit);
    // The rate every engine and caller rate meets: far past it a file's
    // header (the rate times a frame's bytes, in 32 bits) would wrap.
    if (!sample_rate_within(config.sample_rate))
        return "Invalid render settings: the sample rate must be 1 to " +
               std::to_string(static_cast<long>(kMaxSampleRate)) + " Hz";
    return {};
}

std::string OfflineRenderer::length_refusal(const RenderConfig& config, bool sources_known) const {
    if (std::string refusal = settings_refusal(config); !refusal.empty()) return refusal;
    // Each beat becomes an exact sample position, or the range would be cut
    // where the conversion saturates.
    const double engine_rate = transport->sample_rate;
    for (double beat : {config.start_beat, config.end_beat}) {
        const double at = tempo_map ? tempo_map->beats_to_seconds(beat) * engine_rate
                                    : beat / kFallbackBeatsPerSecond * engine_rate;
        if (!(std::fabs(at) <= kMaxSamplePosition))
            return "Invalid render settings: the start and end beats lie past the last sample position a render "
                   "can reach";
    }
    // The pass holds the whole render as floats, and the resampler, the
    // downmix and the writer each hold a copy of about the same size.
    const double frames = planned_frames(config, sources_known);
    const double rate_ratio = std::max(1.0, config.sample_rate / std::max(transport->sample_rate, 1.0));
    const double bytes = std::max(frames, 0.0) * rate_ratio * config.channels * sizeof(float) * 2.0;
    if (!(frames <= kMaxRenderFrames) || bytes > static_cast<double>(render_memory_limit())) {
        const double mib = bytes / 1048576.0;
        return "Render too long: " + (std::isfinite(mib) ? std::to_string(static_cast<long long>(mib)) + " MiB"
                                                          : std::string("an unbounded length")) +
               " of audio is more than this machine can hold";
    }
    return {};
}

std::string OfflineRenderer::node_refusal(const RenderConfig& config) const {
    // An id that names no node would render silence and call it the node;
    // one listed twice, or one that already plays through another listed
    // node, would play twice as loud. A node plays through another when its
    // main output (routes, not sends) reaches the output only through a
    // listed node: a track that also sends to a listed bus is heard on its
    // own way too, and the two are the mix's own sum (dry and sent), while a
    // send elsewhere takes the track's main output nowhere but that bus.
    std::optional<GraphFeeders> heard, routes;
    const bool master_out = master_strip && graph->find_node(master_strip->id) == master_strip;
    const auto missing = [&](const std::vector<uint32_t>& ids) -> std::string {
        const auto named = [](uint32_t id) { return "Invalid render settings: node " + std::to_string(id); };
        for (uint32_t id : ids) {
            const AudioNode* node = graph->find_node(id);
            if (!node) return named(id) + " is not in the graph";
            // An insert plays inside its channel's chain, which has no tap of
            // its own: chosen alone it would render silence.
            if (node->inline_insert & 1)
                return named(id) + " plays inside a channel's inserts; choose the channel it is on";
        }
        std::vector<uint32_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
            return named(*twice) + " is listed twice";
        if (ids.size() < 2) return {};
        if (!heard) heard.emplace(*graph, GraphFeeders::Edges::Summed);
        if (!routes) routes.emplace(*graph, GraphFeeders::Edges::Summed, send_edges);
        const IdSet listed(sorted);
        const auto heard_alone = [&](uint32_t node) {
            if (!master_out) return false;
            const std::vector<uint32_t> out = routes->upstream(
                {master_strip->id}, {}, [&](uint32_t id) { return id != node && listed.contains(id); });
            return std::find(out.begin(), out.end(), node) != out.end();
        };
        for (uint32_t id : ids)
            for (uint32_t feeder : heard->upstream({id}))
                if (feeder != id && listed.contains(feeder) && !heard_alone(feeder))
                    return named(feeder) + " already plays through node " + std::to_string(id);
        return {};
    };
    if (config.source == RenderSource::SelectedNodes) return missing(config.selected_node_ids);
    if (config.source == RenderSource::Stems)
        for (const StemDescriptor& stem : config.stems)
            if (std::string refusal = missing(stem.node_ids); !refusal.empty()) return refusal;
    return {};
}

std::vector<RenderLandings::File> OfflineRenderer::streamed_sources(const RenderConfig& config) const {
    // Each streamed clip the stems play, by the file its decoder has open (a
    // rename or a new link leaves that file where it was), else the one its
    // path names now. The samplers hold their banks whole for a render
    // (reset_for_offline_render), so no pass reads a sample file.
    std::vector<RenderLandings::File> sources;
    if (config.source != RenderSource::Stems || config.stems.empty()) return sources;
    // What the stems play; a stem of the whole mix with no master in the
    // graph plays all of it.
    const GraphFeeders feeders(*graph);
    const bool rooted = master_strip && graph->find_node(master_strip->id) == master_strip;
    bool everything = false;
    std::vector<uint32_t> played;
    for (const StemDescriptor& stem : config.stems) {
        if (stem.node_ids.empty() && !rooted) everything = true;
        if (everything) break;
        const std::vector<uint32_t> more =
            played_nodes(stem.node_ids.empty() ? std::vector<uint32_t>{master_strip->id} : stem.node_ids, feeders);
        played.insert(played.end(), more.begin(), more.end());
    }
    const IdSet heard(played);
    for (const AudioNode* node : graph->nodes) {
        const auto* clip = dynamic_cast<const AudioFileNode*>(node);
        if (!clip || !clip->is_streamed() || !clip->cursor->file || !(everything || heard.contains(node->id)))
            continue;
        RenderLandings::File file;
        if (clip->cursor->file->identity(file.device, file.inode)) {
            file.source = clip->cursor->file->path;
            sources.push_back(std::move(file));
        }
    }
    return sources;
}

std::string OfflineRenderer::source_file_refusal(const RenderConfig& config,
                                                 const std::vector<RenderLandings::File>& sources) const {
    // A stem lands before the next stem's pass, in place in a file with other
    // links and over a symbolic link's target: one that lands in a file a
    // streamed clip of this render reads would be played by the next pass in
    // the clip's place. Refused here when a stem's path leads there now, and
    // where the stem lands when it comes to (the same files seed the
    // render's landings).
    if (sources.empty()) return {};
    std::vector<std::string> names;
    for (const StemDescriptor& stem : config.stems) names.push_back(stem.name);
    const std::vector<std::string> paths = stem_output_paths(config.output_path, names);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (paths[i].empty() || ::stat(paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        for (const RenderLandings::File& source : sources)
            if (source.device == st.st_dev && source.inode == st.st_ino)
                return "Invalid render settings: " + stem_over_source(config, i, source);
    }
    return {};
}

std::string OfflineRenderer::output_refusal(const RenderConfig& config) {
    // Opening a FIFO (or a device that waits) for writing blocks until a
    // reader comes, with the engine held; a folder fails later with its own
    // reason. The stems' names are planned here, so a stem without room for
    // its name fails no render after the stems before it were written.
    std::vector<std::string> paths{config.output_path};
    std::vector<std::string> names;
    if (config.source == RenderSource::Stems && !config.stems.empty()) {
        for (const StemDescriptor& stem : config.stems) names.push_back(stem.name);
        paths = stem_output_paths(config.output_path, names);
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (paths[i].empty())
                return "Invalid render settings: the output file name leaves no room for the name of the stem '" +
                       shown_name(names[i]) + "' (a file name holds 255 bytes)";
    }
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return "Invalid render settings: the output path " + path + " exists and is not a regular file";
    }
    // The writer follows links and writes a hard-linked file in place, so two
    // stem paths can lead to one file: the later stem would land over the
    // earlier one. A file is told by its device and inode, one not there yet
    // by its folder's and the name its links end at. A path that leads
    // nowhere fails at its own write, with its own reason. A link made once
    // the render began is met where the later stem lands (the writer's
    // landings).
    std::map<std::tuple<dev_t, ino_t, std::string>, std::size_t> files;
    for (std::size_t i = 0; paths.size() > 1 && i < paths.size(); ++i) {
        struct stat st {};
        std::tuple<dev_t, ino_t, std::string> file;
        if (::stat(paths[i].c_str(), &st) == 0) {
            file = {st.st_dev, st.st_ino, std::string()};
        } else {
            std::filesystem::path target;
            if (plugin_io::follow_links(paths[i], target) != 0 || !target.has_filename()) continue;
            const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
            if (::stat(folder.c_str(), &st) != 0) continue;
            file = {st.st_dev, st.st_ino, target.filename().string()};
        }
        if (const auto [at, first] = files.try_emplace(std::move(file), i); !first)
            return "Invalid render settings: " + stems_share_a_file(config, paths, at->second, i);
    }
    return {};
}

uint64_t OfflineRenderer::render_memory_limit() {
    // Half of the machine's memory: a render must leave the live engine and
    // the host room to run.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return uint64_t{1} << 32;
    return static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page);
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

bool OfflineRenderer::enter_plugin_offline_mode(std::vector<PluginNode*>& switched, std::string& error,
                                                std::vector<PluginNode*>& gone) {
    switched.clear();
    for (PluginNode* node : plugin_nodes) {
        if (!node || !node->is_loaded()) continue;
        if (!node->set_offline_render_mode(true)) {
            // A sandboxed worker that died before the render, where its host
            // has not yet seen it go, fails the switch and goes offline with
            // the host's reason: the render meets it as it meets one seen
            // gone before, whichever of the two came first.
            if (node->is_offline_placeholder.load(std::memory_order_acquire)) {
                switched.push_back(node);
                gone.push_back(node);
                continue;
            }
            error = "Failed to switch plugin '" + node->plugin_name + "' to offline render mode";
            node->set_offline_render_mode(false);
            std::string dropped;
            restore_plugin_realtime_mode(switched, dropped);
            return false;
        }
        switched.push_back(node);
    }
    return true;
}

bool OfflineRenderer::restore_plugin_realtime_mode(std::vector<PluginNode*>& switched, std::string& error,
                                                   RenderFailureRecord* failures) {
    bool ok = true;
    for (auto it = switched.rbegin(); it != switched.rend(); ++it) {
        if ((*it)->set_offline_render_mode(false)) continue;
        ok = false;
        // A sandboxed plug-in whose worker died after the last block is only
        // met here; it stopped before the render was over all the same.
        const bool stopped = (*it)->is_offline_placeholder.load(std::memory_order_acquire);
        if (stopped && failures) {
            failures->report(RenderSourceKind::PlugIn, static_cast<uint8_t>(PlugInFault::Stopped), *it, -1);
            continue;
        }
        if (!error.empty()) error += "; ";
        if (stopped)
            error += "Plug-in '" + (*it)->plugin_name + "' stopped during the render: " + (*it)->offline_reason_text();
        else
            error += "failed to restore plugin '" + (*it)->plugin_name + "' to realtime render mode";
    }
    switched.clear();
    return ok;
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
                // The live value comes back when the render ends: that of a
                // parameter the render moved (one it could not move was
                // never changed, and may not take a value at all).
                const bool seen = std::any_of(touched_parameters_.begin(), touched_parameters_.end(),
                                              [&](const TouchedParameter& t) {
                                                  return t.node == node && t.id == e.plugin_param_id;
                                              });
                const PluginNode::ParameterMark live =
                    seen ? PluginNode::ParameterMark{} : node->mark_parameter(e.plugin_param_id);
                // A point the plug-in does not take leaves the rest of the
                // pass at a value the document does not hold.
                if (!node->set_parameter(e.plugin_param_id, e.plugin_param_value, true, static_cast<int32_t>(offset),
                                         true))
                    node->report_render_fault(PlugInFault::EventRefused);
                else if (!seen)
                    touched_parameters_.push_back({node, e.plugin_param_id, live.value, live.move});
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
    if (track < kRoutedTracks && routed_out[static_cast<size_t>(track)]) return;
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
                                      const std::vector<int32_t>& tracks, size_t block_offset) {
    if (!scheduler) return;
    // A render keeps no real time: every event due in the window comes in
    // it. Only a node whose queue cannot take one fails the render.
    scheduler->dispatch(
        from, to,
        [&](const ScheduledEvent& e, size_t offset) { handle_event(e, offset + block_offset, channels, tracks); },
        std::numeric_limits<std::uint64_t>::max());
}

std::vector<int32_t> OfflineRenderer::sidechain_track_dependencies(const std::vector<uint32_t>& node_ids,
                                                                   const std::vector<int32_t>& tracks) const {
    if (node_ids.empty()) return tracks;
    if (tracks.empty()) return {};
    return sidechain_track_dependencies(node_ids, tracks, GraphFeeders(*graph));
}

std::vector<int32_t> OfflineRenderer::sidechain_track_dependencies(const std::vector<uint32_t>& node_ids,
                                                                   const std::vector<int32_t>& tracks,
                                                                   const GraphFeeders& feeders) const {
    if (node_ids.empty()) return tracks;
    if (tracks.empty()) return {};
    const IdSet fed(feeders.upstream(node_ids));
    std::vector<uint32_t> keys;
    for (const Connection& c : graph->connections())
        if (c.sidechain_target != 0 && fed.contains(c.dest_id)) keys.push_back(c.source_id);
    const IdSet up(feeders.upstream(keys));
    std::vector<int32_t> out = tracks;
    for (uint64_t t = 0; t < track_count; ++t)
        if (!contains(out, static_cast<int32_t>(t)) && up.contains(node_ids::fx_input(static_cast<uint32_t>(t))))
            out.push_back(static_cast<int32_t>(t));
    return out;
}

// What a render takes from the engine, given back in reverse order on every
// way out of `render`, an exception included: the claim, the graph lock, the
// samplers' render state, the plug-ins' processing mode, the metronome, the
// transport position, the bypass flags, the frozen inputs and a pass's solo
// and transport state.
struct OfflineRenderer::Session {
    OfflineRenderer& r;
    RenderResult& result;
    bool claimed = false, locked = false, samplers = false, plugins = false, pass_open = false;
    bool compensation_due = false;
    std::vector<PluginNode*> switched;
    // Every plug-in's latency as the render's compensation was first solved
    // from: each pass starts from them, whatever the one before adopted.
    std::vector<std::pair<PluginNode*, std::int32_t>> start_latencies;
    bool metronome_saved = false;
    uint8_t metronome_enabled = 0;
    int metronome_pair = -1;
    bool position_saved = false;
    int64_t saved_position = 0;
    std::vector<std::pair<PluginNode*, bool>> bypassed;
    std::vector<ChannelFxNode*> forced;
    // The master strip's targets and smoothed state as the live mix had them.
    bool master_saved = false;
    float master_gain = 1.0f, master_current_gain = 1.0f, width = 1.0f, mid_db = 0.0f, side_db = 0.0f,
          mono_hz = 0.0f, mid_current = 1.0f, side_current = 1.0f;
    bool failed = false;
    // Set before the give-back that precedes the file's write: the engine
    // stays refused to other renders until the next give-back, after it.
    bool file_to_come = false, writing = false;
    // Where every source this render plays reports what kept it from
    // rendering a block as asked; `source_failed` reads only this.
    RenderFailureRecord record;
    // Plug-ins the render plays (see `run`): one of them that stops, faults
    // or is found switched off would leave its effect out of the file.
    std::vector<PluginNode*> playing;
    // Those of them that were offline placeholders before the render began,
    // those that did not come back from their restart before this pass, and
    // those that refused a value this pass starts from.
    std::vector<PluginNode*> offline_before, not_restarted, not_reset;
    // Those a pass played: only they are in the file.
    std::vector<PluginNode*> played_plugins;
    bool armed = false;
    // Who feeds whom, for every pass's walks: the graph holds still from the
    // claim to the end of the render.
    std::optional<GraphFeeders> feeder_index;
    const GraphFeeders& feeders() {
        if (!feeder_index) feeder_index.emplace(*r.graph);
        return *feeder_index;
    }

    Session(OfflineRenderer& renderer, RenderResult& out) : r(renderer), result(out) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { give_back(); }

    // A failure noted while giving back keeps the first reason.
    void note(const std::string& error) noexcept {
        failed = true;
        try {
            if (result.error.empty()) result.error = error;
        } catch (...) {
        }
    }
    // The same, built from parts: a sentence that cannot be built leaves the
    // render failed without one.
    void note_text(const char* prefix, const char* what, const char* detail) noexcept {
        failed = true;
        try {
            std::string text = std::string(prefix) + what;
            if (detail) text += std::string(": ") + detail;
            note(text);
        } catch (...) {
        }
    }
    template <typename Fn>
    void step(const char* what, Fn&& fn) noexcept {
        try {
            fn();
        } catch (const std::exception& e) {
            note_text("Render could not restore ", what, e.what());
        } catch (...) {
            note_text("Render could not restore ", what, nullptr);
        }
    }

    // Hands the record to the graph and to every node this pass plays (the
    // nodes feeding `node_ids`, or the master for the whole mix), and to no
    // other. A plug-in this pass plays that cannot play at all is reported at
    // once.
    void arm(const std::vector<uint32_t>& node_ids) {
        // A graph without the master strip (one built by hand) has no mix to
        // walk back from: all of it plays.
        const bool rooted = !node_ids.empty() ||
                            (r.master_strip && r.graph->find_node(r.master_strip->id) == r.master_strip);
        const GraphFeeders& index = feeders();
        const IdSet played(!rooted ? std::vector<uint32_t>{}
                                   : r.played_nodes(node_ids.empty() ? std::vector<uint32_t>{r.master_strip->id} : node_ids,
                                                    index));
        const auto plays_node = [&](uint32_t id) { return !rooted || played.contains(id); };
        armed = true;
        r.graph->render_failures = &record;
        for (AudioNode* node : r.graph->nodes) node->render_failures = plays_node(node->id) ? &record : nullptr;
        for (PluginNode* node : r.plugin_nodes) {
            if (!node) continue;
            const bool plays = contains(playing, node) && plays_node(node->id);
            node->render_failures = plays ? &record : nullptr;
            if (plays && !contains(played_plugins, node)) played_plugins.push_back(node);
            // A node outside the graph is never processed, whatever it is.
            if (!plays || index.find(node->id) != node) continue;
            const auto fault = [&](PlugInFault f) { record.report(RenderSourceKind::PlugIn, static_cast<uint8_t>(f), node, -1); };
            if (node->is_offline_placeholder.load(std::memory_order_acquire))
                fault(contains(offline_before, node) ? PlugInFault::Offline : PlugInFault::Stopped);
            else if (contains(not_restarted, node))
                fault(PlugInFault::NotRestarted);
            else if (contains(not_reset, node))
                fault(PlugInFault::StartRefused);
            else if (!node->is_loaded())
                fault(PlugInFault::Offline);
        }
    }

    bool plays_running(const PluginNode* node) const {
        return node && node->render_failures == &record && node->is_loaded() &&
               !node->is_offline_placeholder.load(std::memory_order_acquire);
    }

    // Adopts what `node` reports now. One past the limit goes offline, and
    // the pass was made without it. Says whether its latency changed, and
    // from what.
    bool adopt_reported_latency(PluginNode* node, std::int32_t& before) {
        before = node->latency_samples();
        node->refresh_reported_latency_and_tail();
        if (node->is_offline_placeholder.load(std::memory_order_acquire)) {
            record.report(RenderSourceKind::PlugIn, static_cast<uint8_t>(PlugInFault::Stopped), node, -1);
            return false;
        }
        return node->latency_samples() != before;
    }

    // A latency a played plug-in announces during the pass (a parameter the
    // render automates) is read after the block that made it: one past the
    // limit stops it (and fails the render) even if it would drop back
    // before the pass ends; a new one is adopted at once, as the live poll
    // adopts it, so that the compensation solved next follows it from the
    // next block on. Says whether a latency changed.
    bool adopt_announced_latencies() {
        bool moved = false;
        for (PluginNode* node : r.plugin_nodes) {
            if (!plays_running(node) || !node->read_announced_latency()) continue;
            std::int32_t before = 0;
            if (adopt_reported_latency(node, before)) moved = true;
        }
        return moved;
    }

    // Read once the pass has played and before its file is written: a
    // plug-in whose latency moved without an announcement (a sandboxed
    // worker's is only learnt by asking) played some part of the pass with
    // a compensation that no longer matched it, at a point no one knows.
    // Names the first such plug-in, and the latency it had.
    PluginNode* unannounced_latency_change(std::int32_t& before) {
        PluginNode* moved = nullptr;
        for (PluginNode* node : r.plugin_nodes) {
            std::int32_t was = 0;
            if (plays_running(node) && adopt_reported_latency(node, was) && !moved) {
                moved = node;
                before = was;
            }
        }
        return moved;
    }

    // The compensation (and the automation's lags) solved from the
    // latencies the render started with, wherever the last pass's
    // automation left them: the plug-ins hear their starting values again
    // from this pass's first block, and announce nothing when those give
    // the latency they had.
    void restore_start_compensation() {
        bool moved = false;
        for (const auto& [node, latency] : start_latencies)
            if (node->is_loaded() && !node->is_offline_placeholder.load(std::memory_order_acquire) &&
                node->latency_samples() != latency) {
                node->adopt_latency(latency);
                moved = true;
            }
        if (moved && r.pdc_hook) r.pdc_hook();
    }

    void disarm() noexcept {
        if (!armed) return;
        armed = false;
        r.graph->render_failures = nullptr;
        for (AudioNode* node : r.graph->nodes) node->render_failures = nullptr;
        for (PluginNode* node : r.plugin_nodes)
            if (node) node->render_failures = nullptr;
    }

    // Each pass starts from the state the render began with: the master
    // strip's targets and every plug-in parameter an earlier pass's
    // automation moved go back to their live values, and nothing a source
    // holds from what it played before (a plug-in's or a sampler's voices,
    // delay lines and tails, the graph's compensation delays) sounds in it.
    // The first pass too: what the live mix or an earlier render left there
    // is no part of this render. A plug-in that refuses a parameter's
    // starting value would play the pass from where the last one left it: a
    // pass that plays it fails.
    void restart_state() {
        apply_master();
        not_restarted.clear();
        for (PluginNode* node : playing)
            if (!node->restart_for_render_pass()) not_restarted.push_back(node);
        for (SfizzNode* sampler : r.all_samplers())
            if (sampler) sampler->restart_for_render_pass();
        // After the restarts: a plug-in's restart forgets the values queued
        // for its next block.
        not_reset.clear();
        for (auto it = r.touched_parameters_.rbegin(); it != r.touched_parameters_.rend(); ++it)
            if (!it->node->set_parameter(it->id, it->value, true, 0, true) && !contains(not_reset, it->node))
                not_reset.push_back(it->node);
        restore_start_compensation();
        r.graph->clear_delay_history();
    }

    void end_pass() noexcept {
        disarm();
        if (!pass_open) return;
        pass_open = false;
        step("the transport", [&] {
            r.stop_transport();
            r.graph->clear_solo_node_ids();
            if (r.master_strip) r.master_strip->loudness_suspended.store(0, std::memory_order_release);
        });
    }

    void save_master() noexcept {
        MasterStrip* m = r.master_strip;
        if (!m || master_saved) return;
        master_gain = m->gain.load(std::memory_order_relaxed);
        master_current_gain = m->current_gain;
        width = m->width_stage.width.load(std::memory_order_relaxed);
        mid_db = m->width_stage.mid_gain_db.load(std::memory_order_relaxed);
        side_db = m->width_stage.side_gain_db.load(std::memory_order_relaxed);
        mono_hz = m->width_stage.mono_maker_hz.load(std::memory_order_relaxed);
        mid_current = m->width_stage.mid_current;
        side_current = m->width_stage.side_current;
        master_saved = true;
    }

    void restore_master() noexcept {
        if (!master_saved) return;
        apply_master();
        master_saved = false;
    }

    void apply_master() noexcept {
        if (!master_saved) return;
        MasterStrip* m = r.master_strip;
        m->gain.store(master_gain, std::memory_order_relaxed);
        m->current_gain = master_current_gain;
        m->width_stage.set_width_value(width);
        m->width_stage.set_mid_gain_db(mid_db);
        m->width_stage.set_side_gain_db(side_db);
        m->width_stage.set_mono_maker_hz(mono_hz);
        m->width_stage.mid_current = mid_current;
        m->width_stage.side_current = side_current;
    }

    // Also called once the last pass is over and before its file is written:
    // a sandboxed plug-in whose worker died after the last block is only met
    // on the way back, and the file must not replace the old one then. The
    // latency compensation waits for the bypass flags, which it depends on.
    void restore_plugin_modes() noexcept {
        if (!plugins) return;
        plugins = false;
        compensation_due = true;
        step("plug-in processing modes", [&] {
            std::string error;
            const bool restored = r.restore_plugin_realtime_mode(switched, error, &record);
            // A plug-in that stopped is a source of the render: the record
            // words it, and a failure reported before it keeps its place.
            r.source_failed(*this, -1);
            if (restored) return;
            failed = true;
            if (!error.empty()) result.error += (result.error.empty() ? "" : "; ") + error;
        });
    }

    // The frame that gives the plug-ins their values back is no block of the
    // render: they are shown the transport stopped where the live mix stands
    // (or will, once given back), not playing at the render's last block.
    void show_live_transport_stopped() noexcept {
        if (!r.host_transport || !r.transport) return;
        step("the transport", [&] {
            HostTransportBlock& shown = *r.host_transport;
            const double rate = r.transport->sample_rate;
            const int64_t at = position_saved ? saved_position : r.transport->position_samples;
            shown.playing = false;
            shown.stopped = true;
            shown.offline = false;
            shown.position_samples = at;
            shown.ppq_position = r.tempo_map ? r.tempo_map->samples_to_beats(at, rate)
                                             : static_cast<double>(at) / rate * kFallbackBeatsPerSecond;
            if (r.tempo_map) shown.tempo_bpm = r.tempo_map->bpm_at_beat(shown.ppq_position);
        });
    }

    // Parameters a render event moved go back to their live values, newest
    // first so the first saved (the live value) is the last set, once the
    // plug-ins are back in real time (going back may take their values from
    // their processors). Done before the last file is written, so that a
    // plug-in refusing one (which leaves the live mix at the render's value)
    // fails the render with the old file in place; on the other ways out, it
    // is added to the reason given.
    void restore_parameters() noexcept {
        if (!r.touched_parameters_.empty()) show_live_transport_stopped();
        for (auto it = r.touched_parameters_.rbegin(); it != r.touched_parameters_.rend(); ++it)
            step("plug-in parameters", [&] {
                if (it->node->put_back_parameter({it->id, it->value, it->move})) return;
                failed = true;
                const std::string refusal = "Render could not restore plug-in parameters: '" + it->node->plugin_name +
                                            "' refused to take back the value parameter " + std::to_string(it->id) +
                                            " had before the render";
                result.error += (result.error.empty() ? "" : "; ") + refusal;
            });
        // The values wait for the plug-ins' next block, and none runs while
        // the render holds the graph: they are handed over before it lets go.
        std::vector<PluginNode*> given;
        for (const TouchedParameter& t : r.touched_parameters_)
            if (!contains(given, t.node)) given.push_back(t.node);
        // A plug-in no pass played is not in the file: one that refuses its
        // values, or throws and is switched off, is left as a live block
        // would leave it, and the render keeps its result.
        for (PluginNode* node : given)
            step("plug-in parameters", [&] {
                if (node->take_control_edits_after_render() || !contains(played_plugins, node)) return;
                failed = true;
                const std::string refusal = "Render could not restore plug-in parameters: '" + node->plugin_name +
                                            "' did not take back the values its parameters had before the render";
                result.error += (result.error.empty() ? "" : "; ") + refusal;
            });
        r.touched_parameters_.clear();
    }

    void give_back() noexcept {
        end_pass();
        restore_master();
        for (ChannelFxNode* fx : forced) fx->forced_audible.store(0, std::memory_order_release);
        forced.clear();
        // A lambda cannot name a structured binding under clang 14.
        for (auto& entry : bypassed)
            step("plug-in bypass", [&] { entry.first->switch_bypass(entry.second, false); });
        bypassed.clear();
        if (position_saved) {
            position_saved = false;
            step("the transport position", [&] {
                const double rate = r.transport->sample_rate;
                r.transport->seek_to_beat(r.tempo_map ? r.tempo_map->samples_to_beats(saved_position, rate)
                                                      : static_cast<double>(saved_position) / rate *
                                                            kFallbackBeatsPerSecond);
            });
        }
        if (metronome_saved) {
            metronome_saved = false;
            r.metronome->enabled = metronome_enabled;
            r.metronome->output_tap.output_pair.store(metronome_pair < 0 ? -1 : metronome_pair,
                                                      std::memory_order_release);
        }
        restore_plugin_modes();
        restore_parameters();
        if (compensation_due) {
            compensation_due = false;
            // The plug-ins have taken back their live values (a block of
            // one frame where they wait for one): what they report now is
            // what the live mix is compensated for, not what the render's
            // automation last left adopted.
            step("latency compensation", [&] {
                for (PluginNode* node : playing)
                    if (node->is_loaded() && !node->is_offline_placeholder.load(std::memory_order_acquire))
                        node->refresh_reported_latency_and_tail();
                if (r.pdc_hook) r.pdc_hook();
            });
        }
        if (samplers) {
            samplers = false;
            step("the samplers", [&] { r.finish_samplers(); });
        }
        if (locked) {
            locked = false;
            step("the graph lock", [&] {
                if (r.unlock_hook) r.unlock_hook();
            });
        }
        if (claimed) {
            claimed = false;
            writing = file_to_come && r.end_before_write_hook && r.written_hook;
            step("the engine", [&] {
                if (writing)
                    r.end_before_write_hook();
                else if (r.end_hook)
                    r.end_hook();
            });
        } else if (writing) {
            // The file has landed or never will: any way out of the write.
            writing = false;
            step("the render's file", [&] { r.written_hook(); });
        }
    }
};

std::vector<float> OfflineRenderer::render_pass(const RenderConfig& config, const std::vector<uint32_t>& node_ids,
                                                const std::vector<uint8_t>& channel_list,
                                                const std::vector<int32_t>& track_list, const ProgressFn& progress,
                                                float percent_offset, float percent_scale) {
    RenderResult unused;
    Session session(*this, unused);
    return render_pass(config, node_ids, channel_list, track_list, progress, percent_offset, percent_scale, session);
}

std::vector<float> OfflineRenderer::render_pass(const RenderConfig& config, const std::vector<uint32_t>& node_ids,
                                                const std::vector<uint8_t>& channel_list,
                                                const std::vector<int32_t>& track_list, const ProgressFn& progress,
                                                float percent_offset, float percent_scale, Session& session) {
    const int64_t total = compute_total_frames(config);
    const int channels = std::max(config.channels, 1);
    // Cleared again by the session however the pass ends.
    session.pass_open = true;
    session.restart_state();
    session.arm(node_ids);
    if (source_failed(session, 0)) {
        session.end_pass();
        return {};
    }
    if (node_ids.empty())
        graph->clear_solo_node_ids();
    else
        graph->set_solo_node_ids(node_ids);
    const std::vector<int32_t> tracks = sidechain_track_dependencies(node_ids, track_list, session.feeders());
    std::vector<uint8_t> midi_channels = channel_list;
    if (!midi_channels.empty())
        for (uint8_t c = 0; c < 16; ++c)
            if (contains(tracks, channel_tracks[c]) && !contains(midi_channels, c)) midi_channels.push_back(c);

    // CLAP plug-ins may fall back to real-time processing on a restart; each
    // pass asks again.
    for (PluginNode* node : plugin_nodes)
        if (node && node->format == PluginFormat::CLAP && node->is_loaded()) node->set_offline_render_mode(true);

    // The render takes the transport as a stop leaves it: a count-in under
    // way would hold the clips silent through the pass.
    stop_transport();
    transport->seek_to_beat(config.start_beat);
    if (scheduler) scheduler->seek(transport->position_samples);
    transport->play();
    if (master_strip) {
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
    while (rendered < total && !cancelled() && !session.failed) {
        const int64_t p = transport->position_samples;
        int64_t length = std::min<int64_t>(kBlockFrames, total - rendered);
        // A block ends where a live window's cap would fall, so that spread
        // events reach the nodes' queues a share at a time; a crowd on one
        // frame still comes whole.
        if (scheduler) length = std::min(length, scheduler->uncapped_end(p, p + length) - p);
        const auto n = static_cast<size_t>(length);
        std::fill_n(block.begin(), n * static_cast<size_t>(channels), 0.0f);
        if (rendered == 0) {
            // A pass starts at the master values due at its first frame (set
            // there or chased from before), not gliding to them from what
            // the document held: those arrive in the dispatch of that frame.
            dispatch_events(p, p + 1, midi_channels, tracks);
            // Behind latency the master's points come as late as its sound:
            // those its first sound hears are set before the snap too.
            if (scheduler)
                scheduler->deliver_lagged_through(p, [&](const ScheduledEvent& e, size_t) {
                    handle_event(e, 0, midi_channels, tracks);
                });
            if (master_strip) {
                master_strip->snap_gain();
                master_strip->width_stage.arm_render_start();
            }
            dispatch_events(p + 1, p + static_cast<int64_t>(n), midi_channels, tracks, 1);
        } else {
            dispatch_events(p, p + static_cast<int64_t>(n), midi_channels, tracks);
        }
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
        const bool moved = session.adopt_announced_latencies();
        // A source that failed during the block ends the render with its
        // reason; the rest of the file would not be the document.
        if (source_failed(session, p)) break;
        if (moved) {
            // Solved again as the live poll solves it: the paths beside the
            // plug-in line up with its new latency from the next block on.
            // Past what a delay line holds, the rest of the pass would be
            // out of time, as a render started with them would be refused,
            // however soon the latencies come back down.
            if (pdc_hook) pdc_hook();
            if (std::string refusal = compensation_past_capacity(session.switched); !refusal.empty()) {
                session.note(refusal);
                break;
            }
        }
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
            // The callback may call the engine; while it runs the render's
            // thread is refused what would change the render.
            struct Callout {
                const std::function<void(bool)>& hook;
                explicit Callout(const std::function<void(bool)>& h) : hook(h) {
                    if (hook) hook(true);
                }
                ~Callout() {
                    if (hook) hook(false);
                }
            } callout(callout_hook);
            progress(report);
        }
    }
    if (!session.failed && !cancelled()) {
        std::int32_t before = 0;
        PluginNode* moved = session.unannounced_latency_change(before);
        if (!source_failed(session, transport->position_samples) && moved)
            session.note("Render failed: a plug-in's latency changed during the render without being announced: '" +
                         moved->plugin_name + "' went from " + std::to_string(before) + " to " +
                         std::to_string(moved->latency_samples()) + " samples");
    }
    session.end_pass();
    return out;
}

std::vector<uint32_t> OfflineRenderer::played_nodes(const std::vector<uint32_t>& node_ids,
                                                    const GraphFeeders& feeders) const {
    // A track's inserts run inside its effect input, and the master's
    // inside the master strip, joined by no edge. A channel or bus that
    // plays nothing (muted, solo-muted) is no part of the render, nor what
    // feeds only it: a fault there is not heard.
    return feeders.upstream(
        node_ids,
        [&](uint32_t id, std::vector<uint32_t>& add) {
            const AudioNode* node = feeders.find(id);
            const std::vector<PluginSlot>* inserts = nullptr;
            if (node && node == master_strip)
                inserts = master_strip->master_inserts;
            else if (node && node->strip_kind() == kChannelFxStripKind)
                inserts = static_cast<const ChannelFxNode*>(node)->inserts;
            if (inserts)
                for (const PluginSlot& slot : *inserts) add.push_back(slot.node_id);
        },
        [&](uint32_t id) {
            const AudioNode* node = feeders.find(id);
            return node && node->plays_nothing();
        });
}

std::string OfflineRenderer::failure_text(const RenderFailure& failure, int64_t position) const {
    switch (failure.kind) {
        case RenderSourceKind::Graph:
            return "Render failed: the audio graph refused the block at sample " + std::to_string(position) +
                   " (its plan changed or the block does not fit it)";
        case RenderSourceKind::PlugIn: {
            const auto* node = static_cast<const PluginNode*>(failure.node);
            const auto fault = static_cast<PlugInFault>(failure.code);
            if (fault == PlugInFault::Stopped)
                return "Plug-in '" + node->plugin_name + "' stopped during the render: " + node->offline_reason_text();
            if (fault == PlugInFault::Offline) {
                const std::string reason = node->offline_reason_text();
                return "Plug-in '" + node->plugin_name + "' failed during the render: " +
                       (reason.empty() ? std::string("it is not running") : "it is offline (" + reason + ")");
            }
            const char* what = fault == PlugInFault::Threw           ? "its processing threw an exception"
                               : fault == PlugInFault::ProcessFailed ? "its processing reported a failure"
                               : fault == PlugInFault::SkippedBlock  ? "it could not take a block of the render"
                               : fault == PlugInFault::NotRestarted  ? "it did not come back from its restart between passes"
                               : fault == PlugInFault::StereoOnly    ? "it plays two channels only; render in stereo"
                               : fault == PlugInFault::EventRefused  ? "it could not take an event of the render"
                               : fault == PlugInFault::StartRefused
                                   ? "it refused a parameter's value from before the render at the start of a pass"
                               : fault == PlugInFault::NotFinite ? "its output held samples that are not numbers"
                                                                     : "it was switched off after a fault";
            return "Plug-in '" + node->plugin_name + "' failed during the render: " + what;
        }
        case RenderSourceKind::Clip: {
            const auto* clip = static_cast<const AudioFileNode*>(failure.node);
            const std::string path = clip->cursor && clip->cursor->file ? clip->cursor->file->path : std::string();
            return "Could not read the streamed audio file '" + path + "' at frame " + std::to_string(failure.frame);
        }
        case RenderSourceKind::Sampler: {
            const auto* sampler = static_cast<const SfizzNode*>(failure.node);
            if (static_cast<SamplerFault>(failure.code) == SamplerFault::NotReloaded)
                return "Failed to reset an SFZ instrument source for offline render: the SFZ instrument '" +
                       sampler->sfz_path + "' could not be loaded from disk";
            if (static_cast<SamplerFault>(failure.code) == SamplerFault::EventRefused)
                return "The SFZ instrument '" + sampler->sfz_path + "' could not take an event of the render";
            return "Could not read the sample '" + sampler->unread_sample() + "' of the SFZ instrument '" +
                   sampler->sfz_path + "'";
        }
    }
    return "Render failed: a source of the render failed";
}

std::string OfflineRenderer::compensation_past_capacity(const std::vector<PluginNode*>& switched) const {
    for (const Connection& c : graph->connections())
        if (c.comp_delay > static_cast<int64_t>(DelayLine::kCapacityFrames)) {
            std::string names;
            for (const PluginNode* node : switched)
                if (node->latency_samples() > 0)
                    names += (names.empty() ? "'" : ", '") + node->plugin_name + "' (" +
                             std::to_string(node->latency_samples()) + ")";
            return "Render failed: the latencies of the plug-ins " + names + " need a compensating delay of " +
                   std::to_string(c.comp_delay) + " samples into node " + std::to_string(c.dest_id) +
                   ", more than the " + std::to_string(DelayLine::kCapacityFrames) + " it can hold";
        }
    return {};
}

bool OfflineRenderer::source_failed(Session& session, int64_t position) {
    if (!session.record.failed()) return false;
    session.note(failure_text(session.record.first(), position));
    return true;
}

std::vector<SfizzNode*> OfflineRenderer::all_samplers() const {
    std::vector<SfizzNode*> samplers{default_sampler};
    samplers.insert(samplers.end(), track_samplers.begin(), track_samplers.end());
    samplers.insert(samplers.end(), effect_samplers.begin(), effect_samplers.end());
    return samplers;
}

void OfflineRenderer::finish_samplers() {
    for (SfizzNode* s : all_samplers())
        if (s) s->finish_offline_render();
}

bool OfflineRenderer::write_render_file(const std::string& path, const std::vector<float>& samples,
                                        const RenderConfig& config, std::string* why, RenderLandings* landings) {
    if (file_begin_hook && !file_begin_hook()) {
        // The process is ending: a file begun now could be cut off half
        // written. The exit has cancelled the render already.
        cancel();
        return false;
    }
    struct Counted {
        OfflineRenderer& r;
        ~Counted() {
            if (r.file_end_hook) r.file_end_hook();
        }
    } counted{*this};
    return write_output(path, samples, config, config.sample_rate, why, &cancel_requested, landings);
}

std::string OfflineRenderer::post_process(std::vector<float>& samples, const RenderConfig& config, double rate,
                                          float& peak) const {
    trim_leading_pdc_latency(samples, config.channels);
    if (std::fabs(config.sample_rate - rate) > 1.0)
        samples = config.resample_quality == ResampleQuality::Sinc
                      ? RenderSignalProcessing::resample_sinc(samples, config.channels, rate, config.sample_rate)
                      : RenderSignalProcessing::resample(samples, config.channels, rate, config.sample_rate);
    peak = RenderSignalProcessing::compute_peak_db(samples);
    if (config.normalize == NormalizeMode::Peak && peak > -100.0f) {
        // A gain that does not fit a float would write infinities (or clip a
        // whole file to full scale) and call it a render.
        const float gain = std::pow(10.0f, (config.normalize_target_db - peak) / 20.0f);
        if (!std::isfinite(gain) || !std::isfinite(gain * std::pow(10.0f, peak / 20.0f)))
            return normalize_refusal(config.normalize_target_db);
        RenderSignalProcessing::apply_peak_normalize(samples, peak, config.normalize_target_db);
    }
    if (config.mono) RenderSignalProcessing::apply_mono_downmix(samples, config.channels);
    if (config.dither == DitherType::TPDF && config.bit_depth != RenderBitDepth::Float32)
        RenderSignalProcessing::apply_dither(samples, config.bit_depth);
    // Every rendered buffer passes the output's guard here, stems too (their
    // nodes reach no master strip), and last: finite samples can still pass
    // float range in the stages above (a rate filter's overshoot), so no file
    // holds a sample past it. The peak above skips what this silences.
    if (master_strip)
        master_strip->guard_output(samples.data(), samples.size());
    else
        zero_non_finite(samples.data(), samples.size());
    return {};
}

RenderResult OfflineRenderer::render(const RenderConfig& config, const ProgressFn& progress) {
    RenderResult result;
    try {
        result.output_path = config.output_path;
    } catch (...) {
        result.error = "Render failed: out of memory";
        return result;
    }
    uint8_t idle = 0;
    if (!rendering.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        result.error = "Render already in progress";
        return result;
    }
    std::chrono::steady_clock::time_point started{};
    bool timed = false;
    {
        Session session(*this, result);
        passing_forced_unwind([&] { run(config, progress, session, started, timed); },
                              [&] {
                                  try {
                                      throw;
                                  } catch (const std::bad_alloc&) {
                                      session.note_text("Render failed: ", "out of memory", nullptr);
                                  } catch (const std::exception& e) {
                                      session.note_text("Render failed: ", e.what(), nullptr);
                                  } catch (...) {
                                      session.note_text("Render failed: ", "unknown error", nullptr);
                                  }
                              },
                              [&] {
                                  // The thread is being ended (its host stopped it in a
                                  // callback): the engine is given back first.
                                  session.give_back();
                                  rendering.store(0, std::memory_order_release);
                              });
        session.give_back();
        if (timed) result.render_time_seconds = seconds_since(started);
        if (session.failed || result.cancelled) result.success = false;
    }
    rendering.store(0, std::memory_order_release);
    cancel_requested.store(false, std::memory_order_seq_cst);
    return result;
}

void OfflineRenderer::run(const RenderConfig& config, const ProgressFn& progress, Session& session,
                          std::chrono::steady_clock::time_point& started, bool& timed) {
    RenderResult& result = session.result;
    if (cancelled()) {
        result.cancelled = true;
        return;
    }
    if (!graph || !transport) {
        result.error = "Nothing to render (empty project or invalid range)";
        return;
    }
    // Before anything of the engine is taken: a forked child's copy of its
    // mutex may be held for good by a parent thread.
    if (engine_mutex && !engine_mutex->serves_here()) {
        result.error = kEngineMadeInTheParent;
        return;
    }
    // Settings the render keeps to its end are taken before it claims the engine.
    if (settings_hook) settings_hook();
    // Refused before anything is taken from the engine: only what needs no
    // timeline, which another thread may publish (and free the list it
    // replaces) until the render holds the engine.
    leading_trim = 0;
    if (std::string refusal = settings_refusal(config); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    if (std::string refusal = output_refusal(config); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    for (size_t t = 0; t < routed_out.size(); ++t)
        routed_out[t] = midi_route_words && (midi_route_words[t].load(std::memory_order_acquire) & 3u) == 3u;
    if (begin_hook && !begin_hook()) {
        result.error = "Render session busy: another render is in progress";
        return;
    }
    session.claimed = true;
    // Checked once claimed: another thread changes the timeline and the graph
    // only until the claim, so the length is planned from the events
    // rendered.
    if (std::string refusal = length_refusal(config, false); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    if (lock_hook) lock_hook();
    session.locked = true;
    // The commands queued before the claim have landed as the graph was
    // taken: the ids are checked against the graph they left (a node a
    // queued command made is a source), before any block is rendered. The
    // lists name the engine's nodes and sends as they are now, which no
    // other thread changes until the render gives the engine back.
    if (sync_hook) sync_hook();
    if (std::string refusal = node_refusal(config); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    const std::vector<RenderLandings::File> sources = streamed_sources(config);
    if (std::string refusal = source_file_refusal(config, sources); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    touched_parameters_.clear();
    for (AudioNode* node : graph->nodes)
        if (auto* input = dynamic_cast<InputNode*>(node)) input->clear_capture();
    session.save_master();
    if (graph->is_dirty()) graph->sort();

    session.samplers = true;
    // A sampler whose instrument cannot be loaded for the render keeps the
    // mark and answers only to the passes that sound it, as a source not
    // played cannot fail the render.
    for (SfizzNode* s : all_samplers()) {
        if (!s) continue;
        if (cancelled()) {
            result.cancelled = true;
            return;
        }
        s->reset_for_offline_render();
    }
    // The plug-ins the render plays: all but those bypassed by choice (every
    // one when the render bypasses effects). One that cannot play as asked
    // (an offline placeholder, one not running, one switched off after a
    // fault) would leave its effect out of the file: it fails a render that
    // meets it, and a render that must do without it bypasses it. Taken
    // before the switch to offline processing, where one may report a value
    // past a limit and go offline.
    if (!config.bypass_fx)
        for (PluginNode* node : plugin_nodes)
            if (node && !node->is_bypassed.load(std::memory_order_acquire)) {
                session.playing.push_back(node);
                if (node->is_offline_placeholder.load(std::memory_order_acquire) || !node->is_loaded())
                    session.offline_before.push_back(node);
            }
    std::string message;
    std::vector<PluginNode*> gone;
    if (!enter_plugin_offline_mode(session.switched, message, gone)) {
        result.error = message.empty() ? "Failed to switch plugins to offline render mode" : message;
        return;
    }
    session.plugins = true;
    // One the switch found gone was gone before the render played a block.
    for (PluginNode* node : gone)
        if (contains(session.playing, node) && !contains(session.offline_before, node))
            session.offline_before.push_back(node);
    // Offline processing may change what a plug-in reports: one that reports
    // past a limit goes offline, and the render would go on without it.
    for (PluginNode* node : session.switched) node->refresh_reported_latency_and_tail();
    if (pdc_hook) pdc_hook();
    for (PluginNode* node : plugin_nodes)
        if (node) session.start_latencies.emplace_back(node, node->latency_samples());
    // Latencies each within the limit may still add up, along one path, past
    // the delay that lines a parallel path up with it: that path would come
    // early by the rest, a mix out of time that no source reports.
    if (std::string refusal = compensation_past_capacity(session.switched); !refusal.empty()) {
        result.error = refusal;
        return;
    }
    if (cancelled()) {
        result.cancelled = true;
        return;
    }

    std::vector<uint32_t> trim_nodes;
    if (config.source == RenderSource::Stems)
        for (const StemDescriptor& stem : config.stems) trim_nodes.insert(trim_nodes.end(), stem.node_ids.begin(), stem.node_ids.end());
    else if (config.source == RenderSource::SelectedNodes)
        trim_nodes = config.selected_node_ids;
    // A stem that lists no node is the whole mix, and is trimmed as the mix.
    const int64_t mix_trim = leading_trim_mode == 1 && master_strip && master_strip->accumulated_latency > 0
                                 ? master_strip->accumulated_latency
                                 : 0;
    const auto trim_for = [&](const std::vector<uint32_t>& ids) { return ids.empty() ? mix_trim : chosen_trim(ids); };
    leading_trim = trim_for(trim_nodes);
    // Each stem is trimmed by the latency its pass starts with, taken before
    // any pass's automation moves one.
    std::vector<int64_t> stem_trims;
    if (config.source == RenderSource::Stems)
        for (const StemDescriptor& stem : config.stems) {
            stem_trims.push_back(trim_for(stem.node_ids));
            leading_trim = std::max(leading_trim, stem_trims.back());
        }
    started = std::chrono::steady_clock::now();
    timed = true;
    const double rate = transport->sample_rate;
    // Plug-in tails and the trim are known only now.
    if (std::string refusal = length_refusal(config); !refusal.empty()) {
        result.error = std::move(refusal);
        return;
    }
    if (compute_total_frames(config) < 1) {
        result.error = "Nothing to render (empty project or invalid range)";
        return;
    }

    if (metronome) {
        session.metronome_enabled = metronome->enabled;
        session.metronome_pair = metronome->output_tap.output_pair.load(std::memory_order_acquire);
        session.metronome_saved = true;
        metronome->enabled = config.include_metronome ? 1 : 0;
        metronome->output_tap.output_pair.store(-1, std::memory_order_release);
    }
    session.saved_position = transport->position_samples;
    session.position_saved = true;
    // Bypass jumps straight to its end state both ways: a crossfade would
    // leak the effect into the first block of the render or the live mix.
    if (config.bypass_fx) {
        session.bypassed.reserve(plugin_nodes.size());
        for (PluginNode* node : plugin_nodes)
            if (node) {
                session.bypassed.emplace_back(node, node->is_bypassed.load(std::memory_order_acquire));
                node->switch_bypass(true, false);
            }
    }
    // A frozen track's effect input plays even while the track is muted.
    if (config.freeze)
        for (uint32_t id : trim_nodes) {
            AudioNode* node = graph->find_node(id);
            if (!node || node->strip_kind() != kChannelFxStripKind) continue;
            auto* fx = static_cast<ChannelFxNode*>(node);
            session.forced.push_back(fx);
            fx->forced_audible.store(1, std::memory_order_release);
        }

    const int file_channels = config.mono ? 1 : config.channels;
    if (config.source == RenderSource::Stems && !config.stems.empty()) {
        const auto n = static_cast<float>(config.stems.size());
        std::vector<std::string> names;
        for (const StemDescriptor& stem : config.stems) names.push_back(stem.name);
        const std::vector<std::string> paths = stem_output_paths(config.output_path, names);
        // However the stems stop (a write, a source, a cancel), the stems
        // written stay and are listed, and only those: listing one cannot
        // fail once its file has replaced the old one.
        result.output_paths.reserve(config.stems.size());
        // The files the stems' clips read come first: a stem whose path
        // comes to lead to one (a link made during a pass) is refused where
        // it lands, as one leading to an earlier stem is.
        RenderLandings landings;
        landings.files = sources;
        const std::size_t read = sources.size();
        for (size_t i = 0; i < config.stems.size(); ++i) {
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            const StemDescriptor& stem = config.stems[i];
            leading_trim = stem_trims[i];
            std::vector<float> samples = render_pass(config, stem.node_ids, stem.midi_channels, stem.track_indices,
                                                     progress, static_cast<float>(i) / n * 100.0f, 1.0f / n, session);
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            if (session.failed) break;
            float peak = -100.0f;
            if (std::string refusal = post_process(samples, config, rate, peak); !refusal.empty()) {
                session.note(refusal);
                break;
            }
            result.peak_db = std::max(result.peak_db, peak);
            // The last stem's audio is complete: the engine goes back before
            // its file is written, so a slow file (another program holding
            // its lock) keeps no live audio silent nor edits refused. Other
            // renders stay refused until the file has landed: one started
            // meanwhile would land first and then be replaced by this one.
            if (i + 1 == config.stems.size()) {
                session.file_to_come = true;
                session.give_back();
                if (session.failed) break;
            }
            const std::string& path = paths[i];
            std::string why;
            const bool written = write_render_file(path, samples, config, &why, &landings);
            if (i + 1 == config.stems.size()) session.give_back();
            if (!written) {
                if (why.empty() && cancelled())
                    result.cancelled = true;
                else if (landings.clash < read)
                    session.note("Render failed: " + stem_over_source(config, i, landings.files[landings.clash]));
                else if (landings.clash - read < i)
                    session.note("Render failed: " + stems_share_a_file(config, paths, landings.clash - read, i) +
                                 ": '" + shown_name(config.stems[landings.clash - read].name) +
                                 "' is left as it was written");
                else
                    session.note("Failed to write stem file: " + path + (why.empty() ? "" : ": " + why));
                break;
            }
            result.output_paths.push_back(path);
            result.total_frames = samples.size() / static_cast<size_t>(file_channels);
        }
    } else {
        const std::vector<uint32_t> nodes =
            config.source == RenderSource::SelectedNodes ? config.selected_node_ids : std::vector<uint32_t>{};
        std::vector<float> samples = render_pass(config, nodes, {}, {}, progress, 0.0f, 1.0f, session);
        if (!cancelled()) {
            session.restore_plugin_modes();
            session.restore_parameters();
        }
        if (cancelled()) {
            result.cancelled = true;
        } else if (!session.failed) {
            std::string why;
            if (std::string refusal = post_process(samples, config, rate, result.peak_db); !refusal.empty()) {
                session.note(refusal);
            } else {
                // The audio is complete: the engine goes back before the
                // file is written (see the last stem above), and a failure
                // giving it back leaves the file as it was.
                session.file_to_come = true;
                session.give_back();
                const bool write_failed =
                    !session.failed && !write_render_file(config.output_path, samples, config, &why);
                session.give_back();
                if (write_failed) {
                    if (why.empty() && cancelled())
                        result.cancelled = true;
                    else
                        session.note("Failed to write output file: " + config.output_path +
                                     (why.empty() ? "" : ": " + why));
                }
            }
            result.total_frames = samples.size() / static_cast<size_t>(file_channels);
            result.duration_seconds = static_cast<double>(result.total_frames) / config.sample_rate;
        }
    }
    if (!result.cancelled) {
        result.success = true;  // unless giving back fails or a failure was noted
        if (result.duration_seconds == 0.0 && result.total_frames > 0)
            result.duration_seconds = static_cast<double>(result.total_frames) / config.sample_rate;
    }
}

}  // namespace zendri

// ---------------------------------------------------------------------------
// The renderer over a live engine.


namespace zendri {

void OfflineRenderer::stop_transport() noexcept {
    if (stop_hook)
        stop_hook();
    else
        transport->stop();
}

void OfflineRenderer::take_lists(OfflineRenderLists lists) {
    metronome = lists.metronome;
    default_sampler = lists.default_sampler;
    master_strip = lists.master_strip;
    plugin_nodes = std::move(lists.plugin_nodes);
    track_instruments = std::move(lists.track_instruments);
    track_samplers = std::move(lists.track_samplers);
    effect_samplers = std::move(lists.effect_samplers);
    channel_tracks = lists.channel_tracks;
    track_count = lists.track_count;
    clip_end_beat = lists.clip_end_beat;
    send_edges = std::move(lists.send_edges);
}

OfflineRenderLists AudioEngine::offline_render_lists() const {
    OfflineRenderLists lists;
    lists.metronome = metronome;
    lists.default_sampler = preview_sampler;
    lists.master_strip = master_strip;
    lists.plugin_nodes = plugins_.pointers();
    lists.track_instruments = plugins_.track_instruments();
    for (const auto& s : track_samplers) lists.track_samplers.push_back(s.get());
    for (const auto& s : effect_samplers) lists.effect_samplers.push_back(s.get());
    lists.channel_tracks = mixer_.channel_track_map();
    lists.track_count = static_cast<uint64_t>(std::max(mixer_.active_track_count(), 0));
    // A send to the bus a track is routed to is not wired: that edge is the route.
    for (const BusSend& send : mixer_.sends())
        if (!mixer_.strip_routed_to(send.strip_index, send.bus_id)) {
            const std::uint32_t source = node_ids::send_source(send.strip_index, send.pre_fader);
            lists.send_edges.emplace_back(source, bus_input_node(send.bus_id));
            lists.send_edges.emplace_back(source, send.bus_id);
        }
    for (const auto& clip : media_.clips())
        if (clip && clip->audible_target > 0.0f)
            lists.clip_end_beat = std::max(lists.clip_end_beat, clip->start_beat + clip->duration_beats);
    return lists;
}

std::vector<AudioEngine::ClipAudibility> AudioEngine::silence_clips_for_render(
    const std::vector<std::uint32_t>& clip_ids) {
    std::vector<ClipAudibility> saved;
    for (uint32_t id : clip_ids)
        for (const auto& clip : media_.clips())
            if (clip && clip->id == id) {
                saved.push_back({clip->id, clip->audible_gain, clip->audible_target, clip->audible_step,
                                 clip->audible_ramp_left});
                clip->set_audible_immediate(false);
            }
    return saved;
}

void AudioEngine::restore_clip_audibility(const std::vector<ClipAudibility>& saved) {
    for (const ClipAudibility& s : saved)
        for (const auto& clip : media_.clips())
            if (clip && clip->id == s.clip_id) {
                clip->audible_gain = s.gain;
                clip->audible_target = s.target;
                clip->audible_step = s.step;
                clip->audible_ramp_left = s.ramp_left;
            }
}

std::unique_ptr<OfflineRenderer> make_engine_offline_renderer(AudioEngine& engine,
                                                              const std::vector<ScheduledEvent>* selection,
                                                              const std::vector<uint32_t>& excluded_clip_ids) {
    std::unique_ptr<EventScheduler> owned;
    if (selection) {
        owned = std::make_unique<EventScheduler>();
        owned->add_events(*selection);
        owned->sort();
    }
    if (!engine.control_mutex().serves_here()) throw std::runtime_error(kEngineMadeInTheParent);
    // The clip, plug-in and sampler lists it copies change under the
    // engine's mutex (a clip made or destroyed on another thread).
    std::unique_lock<ControlMutex> hold(engine.control_mutex());
    engine.begin_state_read();
    auto renderer = std::make_unique<OfflineRenderer>(
        engine.graph.get(), engine.transport.get(), engine.tempo_map.get(), engine.scheduler.get(), engine.metronome,
        engine.preview_sampler, engine.master_strip, std::vector<PluginNode*>{}, std::vector<PluginNode*>{},
        std::vector<SfizzNode*>{}, std::vector<SfizzNode*>{}, std::array<int32_t, 16>{}, 0, 0.0, std::move(owned));
    renderer->take_lists(engine.offline_render_lists());
    engine.end_state_read();
    hold.unlock();
    OfflineRenderer* r = renderer.get();
    r->host_transport = &engine.host_block;
    r->settings_hook = [&engine, r] {
        std::lock_guard<ControlMutex> hold(engine.control_mutex());
        r->processing_channels = engine.device_.config().processing_channels;
    };
    r->midi_route_words = engine.midi_out_routes().route_words.data();

    auto saved = std::make_shared<std::vector<AudioEngine::ClipAudibility>>();
    // The hold spans the two hooks; the last hook to go releases it too.
    auto held = std::make_shared<std::optional<GraphLockHold>>();
    r->lock_hook = [&engine, saved, held, excluded_clip_ids] {
        held->emplace(engine, GraphLockReason::OfflineRender, "offline_renderer.render");
        // A hook that fails gives back what it took: the render only unlocks
        // after a lock hook that returned.
        try {
            // What was asked before the render is in its file: the commands
            // still queued (the stream's next block would have applied them)
            // land now that no block runs, before anything is read.
            engine.flush_command_queue_locked();
            *saved = engine.silence_clips_for_render(excluded_clip_ids);
        } catch (...) {
            held->reset();
            throw;
        }
    };
    r->unlock_hook = [&engine, saved, held] {
        engine.restore_clip_audibility(*saved);
        saved->clear();
        held->reset();
    };
    r->begin_hook = [&engine] { return engine.begin_offline_render(); };
    r->callout_hook = [&engine](bool entering) {
        if (entering)
            engine.begin_render_callout();
        else
            engine.end_render_callout();
    };
    r->end_hook = [&engine] { engine.end_offline_render(); };
    r->stop_hook = [&engine] { engine.stop_transport(); };
    r->end_before_write_hook = [&engine] { engine.end_offline_render(true); };
    r->written_hook = [&engine] { engine.end_offline_render_write(); };
    r->file_begin_hook = [&engine] { return engine.begin_offline_render_file(); };
    r->file_end_hook = [&engine] { engine.end_offline_render_file(); };
    r->sync_hook = [&engine, r] {
        engine.sync_sidechain_inputs();
        r->take_lists(engine.offline_render_lists());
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
    r->engine_mutex = &engine.control_mutex();
    engine.register_renderer(r);
    return renderer;
}

}  // namespace zendri
