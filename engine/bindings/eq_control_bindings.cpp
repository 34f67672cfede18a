#include "engine/bindings/eq_control_bindings.h"

#include <pybind11/stl.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <string_view>

#include "engine/core/audio_engine.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/byte_conversions.h"
#include "engine/bindings/python_compat.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

template <class T, std::size_t N>
py::list list_of(const T (&values)[N]) {
    py::list out(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = py::cast(values[i]);
    return out;
}

// A fixed text field: up to its first NUL or its end, strict UTF-8.
py::str field_text(const char* field, std::size_t size) {
    const void* end = std::memchr(field, 0, size);
    const std::size_t length = end ? static_cast<const char*>(end) - field : size;
    PyObject* s = PyUnicode_DecodeUTF8(field, static_cast<Py_ssize_t>(length), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::vector<std::uint8_t> bytes_in(const py::bytes& b) { return module::byte_vector(b); }

}  // namespace

py::dict eq_observation_dict(const ZEQ_Observation& o) {
    py::dict d;
    d["epoch"] = o.epoch;
    d["clock"] = o.clock;
    d["generation"] = o.generation;
    d["base_generation"] = o.base_generation;
    d["applied_generation"] = o.applied_generation;
    d["settled_generation"] = o.settled_generation;
    d["faults"] = o.faults;
    d["rejected"] = o.rejected;
    d["active"] = o.active;
    d["available_bands"] = o.available_bands;
    d["selected"] = o.selected;
    d["dirty"] = o.dirty;
    d["history_count"] = o.history_count;
    d["history_cursor"] = o.history_cursor;
    d["sidechain_channels"] = o.sidechain_channels;
    d["valid_observations"] = o.valid_observations;
    d["detector_available"] = o.detector_available;
    d["audition_mode"] = o.audition_mode;
    d["audition_slot"] = o.audition_slot;
    d["audition_owner"] = o.audition_owner;
    d["sample_rate"] = o.sample_rate;
    d["main_channels"] = o.main_channels;
    d["remaining_ramps"] = o.remaining_ramps;
    d["topology_frames"] = o.topology_frames;
    d["waiting_values"] = o.waiting_values;
    d["dropped_malformed_events"] = o.dropped_malformed_events;
    d["dropped_foreign_events"] = o.dropped_foreign_events;
    d["dropped_unordered_events"] = o.dropped_unordered_events;
    d["refused_blocks"] = o.refused_blocks;
    d["dropped_refused_values"] = o.dropped_refused_values;
    d["base"] = list_of(o.base);
    d["requested"] = list_of(o.requested);
    d["applied"] = list_of(o.applied);
    d["automated"] = list_of(o.automated);
    d["owner_token"] = list_of(o.owner_token);
    d["owner_origin"] = list_of(o.owner_origin);
    d["dynamic_gain"] = list_of(o.dynamic_gain);
    d["detector_level"] = list_of(o.detector_level);
    d["input_peak"] = list_of(o.input_peak);
    d["output_peak"] = list_of(o.output_peak);
    return d;
}

py::dict eq_receipt_dict(const EqFinishedReceipt& r) {
    py::dict inner;
    inner["status"] = r.receipt.status;
    inner["epoch"] = r.receipt.epoch;
    inner["transaction"] = r.receipt.transaction;
    inner["accepted_generation"] = r.receipt.accepted_generation;
    inner["applied_generation"] = r.receipt.applied_generation;
    inner["settled_generation"] = r.receipt.settled_generation;
    py::dict d;
    d["status"] = static_cast<std::int32_t>(r.status);
    d["receipt"] = inner;
    d["observation"] = eq_observation_dict(r.observation);
    return d;
}

struct DeviceEditHold {
    std::mutex mutex;
    std::unique_ptr<EqControlAccess::Edit> edit;  // null once closed
    std::thread::id owner;
    AudioEngine* engine = nullptr;
    // Set when the scope was dropped on another thread while open: its locks
    // went to the engine's hand-over list for the owner, and this reference
    // keeps the engine alive until the owner has released them.
    PyObject* keep_engine = nullptr;
    // Being closed on another thread, outside the mutex: what the close
    // leaves for the owner is not known yet.
    bool closing_elsewhere = false;
    // The owner's thread has ended: a close elsewhere that could not release
    // the levels releases them itself (nobody else can).
    bool owner_gone = false;
};

namespace {

void release_engine_reference(PyObject* engine) {
    if (!engine || !Py_IsInitialized() || module::interpreter_finalizing()) return;  // dies with the process
    if (bindings::holds_interpreter_lock()) {
        Py_DECREF(engine);
        return;
    }
    // No interpreter lock on a thread that is ending: let the interpreter drop it.
    Py_AddPendingCall([](void* o) { Py_DECREF(static_cast<PyObject*>(o)); return 0; }, engine);
}

// The holds a thread opened. A thread that ends is the last one able to
// release its locks: it closes every scope still open and releases what a
// scope dropped elsewhere handed over to it.
struct ThreadHolds {
    std::vector<std::shared_ptr<DeviceEditHold>> holds;

    // A hold another thread is closing right now (waiting to take the
    // engine's hold over) is kept for a later look: the close may leave its
    // locks for this thread to release.
    void forget_closed() {
        std::erase_if(holds, [](const std::shared_ptr<DeviceEditHold>& h) {
            std::unique_lock<std::mutex> lock(h->mutex, std::try_to_lock);
            return lock.owns_lock() && !h->edit && !h->keep_engine && !h->closing_elsewhere;
        });
    }

    ~ThreadHolds() {
        // This thread's own scopes go first: a close elsewhere takes its level
        // over only once this thread holds no other.
        for (auto& h : holds) {
            std::lock_guard<std::mutex> lock(h->mutex);
            if (h->edit) h->edit->close();
            h->edit.reset();
        }
        // What closes elsewhere handed back is released now, and what closes
        // still under way hold is left to them: nothing is waited for, and
        // nothing is handed to this thread once it has gone.
        const auto self = std::this_thread::get_id();
        for (auto& h : holds) {
            PyObject* engine = nullptr;
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                h->owner_gone = true;
                if (h->keep_engine || h->closing_elsewhere) h->engine->owner_ended(self);
                engine = std::exchange(h->keep_engine, nullptr);
            }
            release_engine_reference(engine);
        }
    }
};

thread_local ThreadHolds thread_holds;

}  // namespace

void release_handed_back_holds(ControlMutex* mutex) {
    for (auto& h : thread_holds.holds) {
        PyObject* engine = nullptr;
        {
            // A hold a closer is settling now is looked at by a later call.
            std::unique_lock<std::mutex> lock(h->mutex, std::try_to_lock);
            if (!lock.owns_lock() || !h->keep_engine || &h->engine->control_mutex() != mutex) continue;
            h->engine->release_orphaned_holds();
            engine = std::exchange(h->keep_engine, nullptr);
        }
        // Dropped once the member has returned: it may be the engine's last
        // reference, and the member runs on the engine or on an object it owns.
        if (engine && Py_IsInitialized() && !module::interpreter_finalizing())
            Py_AddPendingCall([](void* o) { Py_DECREF(static_cast<PyObject*>(o)); return 0; }, engine);
    }
}

DeviceEditScopeHandle* audio_engine_device_edit_scope(py::object engine) {
    auto& e = engine.cast<AudioEngine&>();
    auto scope = std::make_unique<DeviceEditScopeHandle>();
    auto hold = std::make_shared<DeviceEditHold>();
    hold->owner = std::this_thread::get_id();
    hold->engine = &e;
    hold->edit = unlocked([&] { return std::make_unique<EqControlAccess::Edit>(e); });
    thread_holds.forget_closed();
    thread_holds.holds.push_back(hold);
    scope->hold = std::move(hold);
    scope->engine = std::move(engine);
    return scope.release();
}

py::object device_edit_scope_enter(py::object self) { return self; }

void device_edit_scope_exit(DeviceEditScopeHandle& scope, py::object, py::object, py::object) {
    if (!scope.hold) return;
    std::lock_guard<std::mutex> lock(scope.hold->mutex);
    if (!scope.hold->edit) return;
    // The engine's API lock belongs to the opening thread: refused, and the
    // scope stays open for that thread to close.
    if (scope.hold->owner != std::this_thread::get_id())
        throw std::runtime_error("DeviceEditScope: close the scope on the thread that opened it");
    // Its levels given up by something still running on this thread: closed
    // now, it would give back levels that are no longer its own.
    if (!scope.hold->engine->control_mutex().held_here())
        throw std::runtime_error("DeviceEditScope: the engine is not held by this thread now; close the scope "
                                 "after the call that released it returns");
    scope.hold->edit.reset();
}

DeviceEditScopeHandle::~DeviceEditScopeHandle() {
    if (!hold) return;
    std::unique_ptr<EqControlAccess::Edit> edit;
    {
        std::lock_guard<std::mutex> lock(hold->mutex);
        if (!hold->edit) return;
        if (hold->owner == std::this_thread::get_id()) {
            hold->edit.reset();
            return;
        }
        edit = std::move(hold->edit);
        hold->closing_elsewhere = true;
    }
    // Dropped elsewhere: released here when the owner's hold can move to this
    // thread, or when the owner's thread has ended; otherwise the owner
    // releases the locks at its next locked engine call, or when it ends,
    // and the engine stays alive until then.
    // The hold's mutex is not kept over the wait for the owner: at exit that
    // wait parks this thread for good, and the owner (its thread's holds
    // closed as it ends) would wait on the mutex for ever.
    const bool released = edit->close();
    edit.reset();
    std::lock_guard<std::mutex> lock(hold->mutex);
    hold->closing_elsewhere = false;
    if (released) return;
    // Handed back to an owner that ended meanwhile (it looked for this close
    // before the hand-back): released here.
    if (hold->owner_gone)
        hold->engine->owner_ended(hold->owner);
    else
        hold->keep_engine = engine.release().ptr();
}

void device_edit_scope_delete(DeviceEditScopeHandle* scope) { delete scope; }

py::dict audio_engine_eq_observe(AudioEngine& engine, std::uint32_t node_id) {
    const auto o = unlocked([&] { return std::make_unique<ZEQ_Observation>(EqControlAccess::observe(engine, node_id)); });
    return eq_observation_dict(*o);
}

py::list audio_engine_eq_parameters(AudioEngine& engine, std::uint32_t node_id) {
    const auto records = unlocked([&] { return EqControlAccess::parameters(engine, node_id); });
    py::list out;
    for (const ZEQ_Parameter& p : records) {
        py::dict d;
        d["id"] = p.id;
        d["key"] = field_text(p.key, sizeof p.key);
        d["label"] = field_text(p.label, sizeof p.label);
        d["unit"] = field_text(p.unit, sizeof p.unit);
        d["minimum"] = p.minimum;
        d["maximum"] = p.maximum;
        d["initial"] = p.default_value;
        d["scale"] = p.scale;
        d["automatable"] = p.flags != 0;
        out.append(d);
    }
    return out;
}

py::dict audio_engine_eq_command(AudioEngine& engine, std::uint32_t node_id, std::uint32_t kind, std::uint64_t epoch,
                                 std::uint64_t generation, std::uint64_t gesture, std::uint32_t argument,
                                 std::uint32_t destination,
                                 const std::vector<std::pair<std::uint32_t, double>>& values) {
    const auto r = unlocked([&] {
        return std::make_unique<EqFinishedReceipt>(EqControlAccess::command(engine, node_id, kind, epoch, generation,
                                                                            gesture, argument, destination, values));
    });
    return eq_receipt_dict(*r);
}

py::dict audio_engine_eq_receipt(AudioEngine& engine, std::uint32_t node_id, std::uint64_t epoch,
                                 std::uint64_t transaction) {
    const auto r = unlocked(
        [&] { return std::make_unique<EqFinishedReceipt>(EqControlAccess::receipt(engine, node_id, epoch, transaction)); });
    return eq_receipt_dict(*r);
}

py::bytes audio_engine_eq_export_preset(AudioEngine& engine, std::uint32_t node_id, const py::bytes& metadata) {
    const auto in = bytes_in(metadata);
    return module::bytes_of(unlocked([&] { return EqControlAccess::export_preset(engine, node_id, in); }));
}

py::dict audio_engine_eq_restore(AudioEngine& engine, std::uint32_t node_id, const py::bytes& data, bool preset) {
    const auto in = bytes_in(data);
    const auto r = unlocked(
        [&] { return std::make_unique<EqFinishedReceipt>(EqControlAccess::restore(engine, node_id, in, preset)); });
    return eq_receipt_dict(*r);
}

py::bytes audio_engine_eq_state(AudioEngine& engine, std::uint32_t node_id) {
    return module::bytes_of(unlocked([&] { return EqControlAccess::state(engine, node_id); }));
}

py::bytes audio_engine_eq_factory_preset(AudioEngine& engine, std::uint32_t node_id, std::uint32_t index) {
    return module::bytes_of(unlocked([&] { return EqControlAccess::preset(engine, node_id, index); }));
}

py::dict audio_engine_eq_spectrum(AudioEngine& engine, std::uint32_t node_id, std::uint64_t owner) {
    const auto s =
        unlocked([&] { return std::make_unique<ZEQ_Spectrum>(EqControlAccess::spectrum(engine, node_id, owner)); });
    auto curves = [&](int first) {
        py::list out;
        for (int c = first; c < first + 3; ++c) {
            const float* curve = c < 3 ? s->level_db[c] : s->peak_db[c - 3];
            py::list values(1025);
            for (int i = 0; i < 1025; ++i) values[i] = py::float_(curve[i]);
            out.append(values);
        }
        return out;
    };
    py::dict d;
    d["epoch"] = s->epoch;
    d["sequence"] = s->serial;
    d["clock"] = s->clock;
    d["generation"] = s->generation;
    d["sample_rate"] = s->sample_rate;
    d["requested_mask"] = s->selector;
    d["available_mask"] = s->available;
    d["frozen"] = s->frozen != 0;
    d["dropped_packets"] = s->dropped;
    d["discontinuities"] = s->restarts;
    d["instant_db"] = curves(0);
    d["display_db"] = curves(3);
    return d;
}

}  // namespace zendri::bindings
