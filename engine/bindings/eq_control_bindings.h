#pragma once
// Bodies of the AudioEngine EQ members and the device edit scope: argument
// conversion, one EqControlAccess operation, records turned into dicts.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/control/eq_control_access.h"

namespace zendri {
class AudioEngine;
class ControlMutex;
}

namespace zendri::bindings {

// An open edit and the thread that owns its locks. Only that thread may
// release them, so the thread keeps a reference too and closes whatever it
// still holds when it ends.
struct DeviceEditHold;

// The scope as Python holds it: the hold and the engine object it keeps alive.
struct DeviceEditScopeHandle {
    std::shared_ptr<DeviceEditHold> hold;
    pybind11::object engine;
    ~DeviceEditScopeHandle();
};

pybind11::dict eq_observation_dict(const ZEQ_Observation& o);
pybind11::dict eq_receipt_dict(const EqFinishedReceipt& r);

DeviceEditScopeHandle* audio_engine_device_edit_scope(pybind11::object engine);
pybind11::object device_edit_scope_enter(pybind11::object self);
void device_edit_scope_exit(DeviceEditScopeHandle& scope, pybind11::object, pybind11::object, pybind11::object);
void device_edit_scope_delete(DeviceEditScopeHandle* scope);
// On the calling thread, holding `mutex` as a member does: what scopes it
// opened, closed on other threads, handed back to it on the engine of that
// mutex is released now, and the engine references kept for it are dropped.
void release_handed_back_holds(ControlMutex* mutex);

pybind11::dict audio_engine_eq_observe(AudioEngine& engine, std::uint32_t node_id);
pybind11::list audio_engine_eq_parameters(AudioEngine& engine, std::uint32_t node_id);
pybind11::dict audio_engine_eq_command(AudioEngine& engine, std::uint32_t node_id, std::uint32_t kind,
                                       std::uint64_t epoch, std::uint64_t generation, std::uint64_t gesture,
                                       std::uint32_t argument, std::uint32_t destination,
                                       const std::vector<std::pair<std::uint32_t, double>>& values);
pybind11::dict audio_engine_eq_receipt(AudioEngine& engine, std::uint32_t node_id, std::uint64_t epoch,
                                       std::uint64_t transaction);
pybind11::bytes audio_engine_eq_export_preset(AudioEngine& engine, std::uint32_t node_id,
                                              const pybind11::bytes& metadata);
pybind11::dict audio_engine_eq_restore(AudioEngine& engine, std::uint32_t node_id, const pybind11::bytes& data,
                                       bool preset);
pybind11::bytes audio_engine_eq_state(AudioEngine& engine, std::uint32_t node_id);
pybind11::bytes audio_engine_eq_factory_preset(AudioEngine& engine, std::uint32_t node_id, std::uint32_t index);
pybind11::dict audio_engine_eq_spectrum(AudioEngine& engine, std::uint32_t node_id, std::uint64_t owner);

}  // namespace zendri::bindings
