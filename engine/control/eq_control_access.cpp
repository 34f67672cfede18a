// Every operation takes the engine's guard and,
// for commands and restores, the graph lock.
#include "engine/control/eq_control_access.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/control/control_tables.h"
#include "engine/control/plugin_table.h"
#include "engine/control/control_engine.h"

namespace zendri {

namespace {

// Bounds finish() to four flush-and-read rounds; a receipt still open after the fourth goes back
// to the caller as status 1.
constexpr std::uint32_t kRounds = 4;

// Turns any nonzero status into an exception. Statuses of commands and restores do not come
// through here: finish() hands them back as results.
void check(ZEQ_Status status, const char* label) {
    if (status != 0)
        throw std::runtime_error(std::string(label) + " rejected (EQ status " + std::to_string(status) + ")");
}

// Zeroes the record, then stamps its size and version 1 before the EQ is asked to fill it. The
// memset requires a Record that is plain data.
template <class Record>
void prepare_record(Record& r) {
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.version = 1;
}

// A table is taken only at version 1, with at least the size known here and every function below
// present, so callers need no null checks of their own. A larger table passes; a shorter one is
// refused before the fields past its end are read.
bool accepted(const ZEQ_Control* t) {
    return t && t->version == 1 && t->size >= sizeof(ZEQ_Control) && t->info && t->parameter && t->observe &&
           t->command && t->receipt && t->restore && t->load_preset && t->current_state && t->export_preset &&
           t->factory && t->subscribe && t->spectrum && t->owner_token && t->reset;
}

// One operation's hold on the EQ: the engine's guard, the interface
// reference, the graph lock when taken, released in reverse on every path.
class Lease {
public:
    // Members initialise in declaration order, so the guard is held before the node is looked up.
    // A missing or refused table does not throw here: table_ stays null, which is what available()
    // asks about.
    Lease(ControlEngine& engine, std::uint32_t node_id)
        : engine_(engine),
          operation_(engine, "EQ control"),
          node_(in_process_node(engine.plugin_node(node_id))),
          found_(node_, kEqControlExtension,
                 [](eq::IHostControl* i) { return i->hostControl(1, sizeof(ZEQ_Control)); }) {
        if (accepted(found_.table)) table_ = found_.table;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    bool has_table() const { return table_ != nullptr; }
    // Throws when no table was accepted, so an operation that starts with this call fails before
    // it has touched the EQ.
    const ZEQ_Control& table() const {
        if (!table_) throw std::runtime_error("Device does not expose the public EQ control capability; update the plugin");
        return *table_;
    }
    void* ctx() const { return table().context; }

    bool stream_running() const { return engine_.is_running(); }

    // Locks the graph and tells a stopped EQ that it stands at a block boundary.
    void lock_graph() {
        // Called for its throw alone: a device without the table fails before the graph is locked.
        table();
        graph_.emplace(engine_, GraphLockReason::PluginStateRestore, "EQ control");
        signal_stopped_boundary();
    }
    // Does nothing while the stream runs, since a stopped boundary exists only without one.
    void signal_stopped_boundary() {
        if (stopped_boundary && !stream_running()) check(table().reset(ctx()), "EQ stopped boundary");
    }
    // A node with neither a CLAP nor a VST3 instance gives false; finish() treats that as a
    // failure, pump_stopped() ignores it.
    bool flush() {
        if (CLAPPluginInstance* clap = node_->clap_instance()) return clap->flush_parameters(true);
        if (VST3PluginInstance* v = node_->vst3_instance()) return v->flush_parameters(true);
        return false;
    }
    void observe(ZEQ_Observation& out) {
        prepare_record(out);
        check(table().observe(ctx(), &out), "EQ observation");
    }

    // Cleared before lock_graph(), it suppresses the signal there as well as those between the
    // rounds of finish().
    bool stopped_boundary = true;

private:
    ControlEngine& engine_;
    ControlOperation operation_;
    PluginNode* node_;
    PluginTable<eq::IHostControl, ZEQ_Control> found_;
    const ZEQ_Control* table_ = nullptr;
    // Last, so it is released first.
    std::optional<GraphLockHold> graph_;
};

ZEQ_Receipt empty_receipt() {
    ZEQ_Receipt r{};
    r.size = sizeof r;
    return r;
}

// Starts as pending, with status 1 and applied generation 0, so a receipt call that leaves the
// record untouched cannot be read as an applied change.
ZEQ_Receipt asking_receipt(std::uint64_t epoch, std::uint64_t transaction) {
    ZEQ_Receipt r = empty_receipt();
    r.status = 1;
    r.epoch = epoch;
    r.transaction = transaction;
    return r;
}

// Drives the plug-in until its receipt gives a final answer; the graph stays
// locked throughout, so the forced flushes are the only process calls it sees.
EqFinishedReceipt finish(Lease& lease, ZEQ_Status status, const ZEQ_Receipt& receipt) {
    EqFinishedReceipt out;
    out.status = status;
    out.receipt = receipt;
    // A status of 2 or more is final already: the receipt from the call itself goes back with a
    // fresh observation, and nothing is flushed. Status 0 or 1 still has to be confirmed by the
    // rounds below.
    if (status >= 2) {
        lease.observe(out.observation);
        return out;
    }
    // Each round asks for this same pair, although out.receipt is overwritten every time.
    const std::uint64_t epoch = receipt.epoch, transaction = receipt.transaction;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        if (!lease.flush()) throw std::runtime_error("EQ control flush failed");
        // Comes after the flush, so the observation and the receipt below are read with the
        // boundary already signalled.
        lease.signal_stopped_boundary();
        lease.observe(out.observation);
        out.receipt = asking_receipt(epoch, transaction);
        const ZEQ_Status read = lease.table().receipt(lease.ctx(), epoch, transaction, &out.receipt);
        // Reads of 0, 1 and 8 leave the question open; any other status ends the wait and becomes
        // the result.
        if (read != 0 && read != 1 && read != 8) {
            out.status = read;
            return out;
        }
        // The read may succeed while the receipt itself carries a final status above 1; that one
        // is then the outcome.
        if (out.receipt.status > 1) {
            out.status = out.receipt.status;
            return out;
        }
        // Only a nonzero applied generation counts as success. A receipt with status 0 and
        // generation 0 goes another round.
        if (out.receipt.applied_generation != 0) {
            out.status = 0;
            return out;
        }
    }
    // Still open after the last round. The caller keeps the latest receipt and can ask again
    // through receipt().
    out.status = 1;
    return out;
}

// The callers' buffers hold kMaxBytes, so a length that passes this test stays inside them: 65536
// is taken, 65537 throws.
std::vector<std::uint8_t> take_bytes(const std::vector<std::uint8_t>& buffer, std::uint32_t length,
                                     const char* too_long) {
    if (length > EqControlAccess::kMaxBytes) throw std::runtime_error(too_long);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length);
}

}  // namespace

// The temporary lease drops the guard at the end of the statement. A node without an accepted
// table gives false instead of an exception.
bool EqControlAccess::available(ControlEngine& engine, std::uint32_t node_id) {
    return Lease(engine, node_id).has_table();
}

bool EqControlAccess::pump_stopped(ControlEngine& engine, std::uint32_t node_id) {
    if (engine.is_running()) return false;
    Lease lease(engine, node_id);
    lease.table();
    // A plain hold instead of lock_graph(), which would signal the boundary before the flush; here
    // the flush comes first. Declared after the lease, it is released before the guard.
    GraphLockHold hold(engine, GraphLockReason::PluginStateRestore, "EQ control");
    // Asked again under the lock, because the stream may have started since the first test.
    if (lease.stream_running()) return false;
    (void)lease.flush();
    lease.signal_stopped_boundary();
    return true;
}

ZEQ_Observation EqControlAccess::observe(ControlEngine& engine, std::uint32_t node_id) {
    Lease lease(engine, node_id);
    ZEQ_Observation out;
    lease.observe(out);
    return out;
}

std::vector<ZEQ_Parameter> EqControlAccess::parameters(ControlEngine& engine, std::uint32_t node_id) {
    Lease lease(engine, node_id);
    const ZEQ_Control& t = lease.table();
    // Rows are prepared and filled one by one; the first refusal throws, so a partly filled list
    // is never returned.
    std::vector<ZEQ_Parameter> out(kParameterRecords);
    for (std::uint32_t i = 0; i < kParameterRecords; ++i) {
        prepare_record(out[i]);
        check(t.parameter(i, &out[i]), "EQ parameter");
    }
    return out;
}

EqFinishedReceipt EqControlAccess::command(ControlEngine& engine, std::uint32_t node_id, std::uint32_t kind,
                                           std::uint64_t epoch, std::uint64_t generation, std::uint64_t gesture,
                                           std::uint32_t argument, std::uint32_t destination, const Values& values) {
    // 512 values pass, 513 throw before the guard is taken.
    if (values.size() > kMaxValues) throw std::invalid_argument("EQ command capacity exceeded");
    Lease lease(engine, node_id);
    // Has to precede lock_graph(), which signals at once. Kind 15 goes without the boundary
    // signals.
    lease.stopped_boundary = kind != 15;
    lease.lock_graph();
    // c.values points into this vector, so it must live until the command call has returned.
    std::vector<ZEQ_Value> entries(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) entries[i] = ZEQ_Value{values[i].first, 0, values[i].second};
    ZEQ_Command c{};
    c.size = sizeof c;
    c.version = 1;
    c.kind = kind;
    c.origin = kind == 12 ? ZEQ_ORIGIN_AUTOMATION : ZEQ_ORIGIN_HOST_CONTROL;
    c.epoch = epoch;
    // The command goes out with transaction 0; finish() polls with the epoch and transaction found
    // in the receipt afterwards.
    c.transaction = 0;
    c.generation = generation;
    c.gesture = gesture;
    c.count = static_cast<std::uint32_t>(entries.size());
    c.argument = argument;
    c.destination = destination;
    c.values = entries.empty() ? nullptr : entries.data();
    ZEQ_Receipt r = empty_receipt();
    const ZEQ_Status status = lease.table().command(lease.ctx(), &c, &r);
    return finish(lease, status, r);
}

// A single look, without the graph lock or a flush, so it drives nothing forward and a pending
// transaction comes back as status 1.
EqFinishedReceipt EqControlAccess::receipt(ControlEngine& engine, std::uint32_t node_id, std::uint64_t epoch,
                                           std::uint64_t transaction) {
    Lease lease(engine, node_id);
    EqFinishedReceipt out;
    // Observed before the receipt is read, so on a running stream the receipt can be newer than
    // the observation beside it.
    lease.observe(out.observation);
    out.receipt = asking_receipt(epoch, transaction);
    const ZEQ_Status read = lease.table().receipt(lease.ctx(), epoch, transaction, &out.receipt);
    // Status 8 counts as still pending, as it does in finish().
    if (read == 8)
        out.status = 1;
    else if (read != 0)
        out.status = read;
    else
        out.status = out.receipt.applied_generation != 0 ? 0 : out.receipt.status;
    return out;
}

std::vector<std::uint8_t> EqControlAccess::export_preset(ControlEngine& engine, std::uint32_t node_id,
                                                         const std::vector<std::uint8_t>& metadata) {
    if (metadata.empty() || metadata.size() > kMaxBytes) throw std::invalid_argument("Invalid EQ preset metadata");
    Lease lease(engine, node_id);
    const ZEQ_Control& t = lease.table();
    // Sized for the largest preset, so one call is enough and no length has to be asked for first.
    std::vector<std::uint8_t> buffer(kMaxBytes);
    std::uint32_t length = 0;
    check(t.export_preset(t.context, metadata.data(), static_cast<std::uint32_t>(metadata.size()), buffer.data(),
                          static_cast<std::uint32_t>(buffer.size()), &length),
          "EQ export preset");
    return take_bytes(buffer, length, "Invalid EQ preset size");
}

EqFinishedReceipt EqControlAccess::restore(ControlEngine& engine, std::uint32_t node_id,
                                           const std::vector<std::uint8_t>& bytes, bool preset) {
    if (bytes.empty() || bytes.size() > kMaxBytes) throw std::invalid_argument("Invalid EQ state size");
    Lease lease(engine, node_id);
    lease.lock_graph();
    // The restore is sent with the EQ's current epoch, observed under the same graph lock that
    // covers the restore itself.
    ZEQ_Observation now;
    lease.observe(now);
    const ZEQ_Control& t = lease.table();
    ZEQ_Receipt r = empty_receipt();
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const ZEQ_Status status = preset ? t.load_preset(t.context, bytes.data(), length, now.epoch, &r)
                                     : t.restore(t.context, bytes.data(), length, now.epoch, &r);
    return finish(lease, status, r);
}

std::vector<std::uint8_t> EqControlAccess::state(ControlEngine& engine, std::uint32_t node_id) {
    Lease lease(engine, node_id);
    const ZEQ_Control& t = lease.table();
    std::vector<std::uint8_t> buffer(kMaxBytes);
    std::uint32_t length = 0;
    check(t.current_state(t.context, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &length), "EQ save");
    return take_bytes(buffer, length, "Invalid EQ state size");
}

std::vector<std::uint8_t> EqControlAccess::preset(ControlEngine& engine, std::uint32_t node_id, std::uint32_t index) {
    Lease lease(engine, node_id);
    const ZEQ_Control& t = lease.table();
    std::vector<std::uint8_t> buffer(kMaxBytes);
    std::uint32_t length = 0;
    // Factory presets are fetched by index alone; unlike the other calls for bytes, this one takes
    // no context.
    check(t.factory(index, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &length), "EQ factory preset");
    return take_bytes(buffer, length, "Invalid EQ preset size");
}

// Fetches the token that subscribe() and spectrum() take as their owner argument.
std::uint64_t EqControlAccess::owner(ControlEngine& engine, std::uint32_t node_id) {
    Lease lease(engine, node_id);
    std::uint64_t token = 0;
    check(lease.table().owner_token(lease.ctx(), &token), "EQ observer token");
    return token;
}

void EqControlAccess::subscribe(ControlEngine& engine, std::uint32_t node_id, std::uint64_t owner,
                                std::uint32_t observation_mask, std::uint32_t spectrum_selector, bool on) {
    Lease lease(engine, node_id);
    check(lease.table().subscribe(lease.ctx(), owner, observation_mask, spectrum_selector, on ? 1 : 0),
          "EQ subscription");
}

ZEQ_Spectrum EqControlAccess::spectrum(ControlEngine& engine, std::uint32_t node_id, std::uint64_t owner) {
    Lease lease(engine, node_id);
    ZEQ_Spectrum out;
    prepare_record(out);
    check(lease.table().spectrum(lease.ctx(), owner, &out), "EQ spectrum");
    return out;
}

// Takes the guard before the graph lock, the same order as Lease, and notes the opening thread for
// close() to compare with.
EqControlAccess::Edit::Edit(ControlEngine& engine)
    : engine_(engine),
      operation_(engine.open_operation("device edit transaction")),
      owner_(std::this_thread::get_id()),
      graph_lock_(engine, GraphLockReason::PluginStateRestore, "device edit transaction") {}

EqControlAccess::Edit::~Edit() { close(); }

bool EqControlAccess::Edit::close() {
    // With no operation left there is nothing to release, so the destructor can follow an explicit
    // close().
    if (!operation_) return true;
    if (std::this_thread::get_id() != owner_) {
        // The guard and the detached graph lock go over together, so this thread releases neither.
        return engine_.hand_over_operation(owner_, std::move(operation_), graph_lock_.detach());
    }
    // Reverse of the order of taking: the graph lock goes while the guard is still held.
    graph_lock_.release();
    operation_.reset();
    return true;
}

}  // namespace zendri
