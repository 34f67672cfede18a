// A test host's hold on a built VST3 bundle, as a host loads one: the binary
// opened, its entry points looked up and the module entered; and the two
// halves of an effect made by its factory, initialised with the host and
// connected to each other.
#pragma once

#include <dlfcn.h>

#include <string>

#include "tests/support/vst3_test_host.h"

namespace zendri::test::vst3_host {

struct BundleModule {
  void* handle = nullptr;
  bool (*entry)(void*) = nullptr;
  bool (*exit)() = nullptr;
  IPluginFactory* (*get_factory)() = nullptr;
  std::string error;  // why open() failed

  // Loads the binary (it stays loaded) and calls its module entry.
  bool open(const std::string& binary) {
    handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error = why ? why : "dlopen failed";
      return false;
    }
    entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
    exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
    get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
    if (!entry || !exit || !get_factory) {
      error = "an entry point is missing";
      return false;
    }
    if (!entry(handle)) {
      error = "ModuleEntry refused";
      return false;
    }
    return true;
  }
};

// The processor and controller of one effect. The component's messages go
// to `peer` when one is given (a host's proxy in front of the controller).
struct EffectHalves {
  IPtr<IComponent> component;
  IPtr<IEditController> controller;
  IPtr<IConnectionPoint> to_component, to_controller;
  IConnectionPoint* component_peer = nullptr;

  // Empty when both are made and initialised with `host`; else what failed.
  std::string open(IPluginFactory* factory, const TUID component_id, const TUID controller_id, FUnknown* host) {
    void* obj = nullptr;
    if (factory->createInstance(component_id, IComponent::iid, &obj) != kResultOk) return "no component";
    component = IPtr<IComponent>(static_cast<IComponent*>(obj), false);
    if (factory->createInstance(controller_id, IEditController::iid, &obj) != kResultOk) return "no controller";
    controller = IPtr<IEditController>(static_cast<IEditController*>(obj), false);
    if (component->initialize(host) != kResultOk) return "the component refused the host";
    if (controller->initialize(host) != kResultOk) return "the controller refused the host";
    to_controller = query<IConnectionPoint>(controller.get());
    to_component = query<IConnectionPoint>(component.get());
    if (!to_controller || !to_component) return "no connection points";
    return {};
  }

  // Connects each to the other, the component through `peer` when one is
  // given, and lets the controller report to `handler`.
  void connect(IComponentHandler* handler, IConnectionPoint* peer = nullptr) {
    component_peer = peer ? peer : to_controller.get();
    to_component->connect(component_peer);
    to_controller->connect(to_component.get());
    controller->setComponentHandler(handler);
  }

  // Disconnects and terminates both and lets them go.
  void close() {
    if (component_peer) {
      to_component->disconnect(component_peer);
      to_controller->disconnect(to_component.get());
    }
    if (component) component->terminate();
    if (controller) controller->terminate();
    to_component.reset();
    to_controller.reset();
    component.reset();
    controller.reset();
  }
};

}  // namespace zendri::test::vst3_host
