// The process-wide side of the amp runtime library: the registry of live
// instances (at most 16) and the one service thread that prepares sounds,
// settles pending changes, hands receipts to the sessions, runs queued
// commands and steps library scans; the process-wide capture library; and
// the content helpers every instance shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "amp/core/factory_bank.h"
#include "amp/core/library.h"

namespace zendri::amp::native {

class Instance;

// Throw std::runtime_error "16 instance process limit" or "thread constructor failed".
void register_instance(const std::shared_ptr<Instance>& instance);
void unregister_instance(const Instance& instance);
void wake_worker();
// One scan step of the process-wide library; true while a scan is in progress.
bool poll_library();
// Runs the instance's queued command, if any (control lock held by the caller).
void run_deferred(Instance& instance);

// The queued-command entries (after the flat interface's argument checks).
std::uint32_t async_command(Instance& instance, const char* text, std::uint32_t length);
std::uint32_t async_reply(Instance& instance, char* buffer, std::uint32_t capacity, std::uint32_t* length);

// Process-wide capture library, made when the library is loaded.
std::mutex& library_mutex();
Library& library();
std::string& library_settings_error();

// Where the amp's factory content lives: the built-in bank of this library's
// image, else a "content" folder beside it.
std::filesystem::path content_root();
// The factory bank below a content root; built-in banks are cached.
FactoryBank factory_bank(const std::filesystem::path& root);

}  // namespace zendri::amp::native
