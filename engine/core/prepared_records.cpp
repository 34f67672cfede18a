#include "engine/core/prepared_records.h"

#include "engine/graph/fork_kept_mutexes.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "engine/hosting/plugin_node.h"

namespace zendri {

namespace {

// What a preparation activated a node for, kept while the node sits in its
// record. A null engine is one that has gone.
struct PreparedFor {
    const AudioEngine* engine;
    double sample_rate;
    std::uint32_t block_frames;
};

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
// A forked child's exit ends the parent's engines' copies, which orphan their records.
const bool g_table_kept = (keep_across_fork(ForkKeptMutex::PreparedRecords, table_mutex()), true);
std::unordered_map<const PluginNode*, PreparedFor>& table() {
    static std::unordered_map<const PluginNode*, PreparedFor> records;
    return records;
}

std::optional<PreparedFor> prepared_for(const PluginNode* node) {
    std::lock_guard<std::mutex> lock(table_mutex());
    const auto at = table().find(node);
    if (at == table().end()) return std::nullopt;
    return at->second;
}

}  // namespace

AudioEngine::PreparedPluginNode prepared_record(const AudioEngine& engine, std::unique_ptr<PluginNode> node,
                                                std::uint32_t block_frames, std::string label) {
    {
        std::lock_guard<std::mutex> lock(table_mutex());
        table()[node.get()] = PreparedFor{&engine, engine.sample_rate(), block_frames};
    }
    AudioEngine::PreparedPluginNode out;
    out.node = std::move(node);
    out.block_frames = block_frames;
    out.label = std::move(label);
    return out;
}

void forget_prepared_record(const PluginNode* node) {
    if (!node) return;
    std::lock_guard<std::mutex> lock(table_mutex());
    table().erase(node);
}

void orphan_prepared_records(const AudioEngine& engine) {
    std::lock_guard<std::mutex> lock(table_mutex());
    for (auto& [node, what] : table())
        if (what.engine == &engine) what.engine = nullptr;
}

// A node activated elsewhere would run at its old rate inside this engine, or
// skip every block larger than it was prepared for, with no error anywhere:
// refused by what differs. A node no preparation noted is judged by what it
// carries itself (its block room and sidechain host).
void require_current_record(const AudioEngine& engine, const AudioEngine::PreparedPluginNode& prepared,
                            const char* operation) {
    const PluginNode& node = *prepared.node;
    const std::string head = std::string(operation) + ": the prepared plug-in node ";
    const std::optional<PreparedFor> noted = prepared_for(&node);
    if (noted && !noted->engine)
        throw std::runtime_error(head + "was prepared by an engine that is gone; prepare it again with this one");
    if ((noted && noted->engine != &engine) ||
        (node.sidechain_extension && node.sidechain_extension.get() != &engine.sidechain_host()))
        throw std::runtime_error(head + "was prepared by another engine; prepare it again with this one");
    if (noted && noted->sample_rate != engine.sample_rate()) {
        char rates[96];
        std::snprintf(rates, sizeof rates, "was prepared at %.10g Hz; this engine runs at %.10g Hz",
                      noted->sample_rate, engine.sample_rate());
        throw std::runtime_error(head + rates + "; prepare it again");
    }
    const auto needed = static_cast<std::uint32_t>(std::max(engine.block_frames(), 512));
    const std::uint32_t prepared_frames = noted ? std::min(noted->block_frames, prepared.block_frames)
                                                : prepared.block_frames;
    if (prepared_frames < needed || node.prepared_max_frames < needed)
        throw std::runtime_error(head + "was prepared for blocks of " + std::to_string(prepared_frames) +
                                 " frames; this engine needs " + std::to_string(needed) + " frames; prepare it again");
}

// Dropping a record that still holds its node deactivates it.
AudioEngine::PreparedPluginNode& AudioEngine::PreparedPluginNode::operator=(PreparedPluginNode&& other) noexcept {
    if (this != &other) {
        if (node) node->deactivate();
        forget_prepared_record(node.get());
        node = std::move(other.node);
        block_frames = other.block_frames;
        label = std::move(other.label);
        component_state_applied = other.component_state_applied;
        component_state_refused = other.component_state_refused;
        state_restore_attempts = other.state_restore_attempts;
    }
    return *this;
}

AudioEngine::PreparedPluginNode::~PreparedPluginNode() {
    if (node) node->deactivate();
    forget_prepared_record(node.get());
}

}  // namespace zendri
