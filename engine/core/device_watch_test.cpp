// The device watch's poll over device lists the tests script, and the system
// list read from a sound-card folder laid out as the kernel lays it out.
#include "engine/core/device_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zendri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DeviceWatch, AlsaListHoldsTheCardFoldersOnly) {
    const fs::path root = fs::temp_directory_path() / ("zendri_asound_" + std::to_string(::getpid()));
    fs::create_directories(root / "card0");
    fs::create_directories(root / "card12");
    fs::create_directories(root / "seq");
    std::ofstream(root / "cards") << " 0 [PCH ]: HDA-Intel\n";
    std::ofstream(root / "card3") << "a file, not a card\n";
    const DeviceListSnapshot list = alsa_device_list(root.string());
    EXPECT_TRUE(list.valid);
    EXPECT_EQ(list.devices, (std::vector<std::string>{"alsa:hw:0", "alsa:hw:12"}));
    // The default output's identity does not move between two looks.
    EXPECT_EQ(list.default_output, alsa_device_list(root.string()).default_output);
    fs::remove_all(root);

    // No sound cards at all is a valid look, not a failed one.
    const DeviceListSnapshot none = alsa_device_list(root.string());
    EXPECT_TRUE(none.valid);
    EXPECT_TRUE(none.devices.empty());
}

TEST(DeviceWatch, AlsaKeysComeFromTheHardwareNameOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "alsa:hw:0"},
        {"USB Audio CODEC: - (hw:12,3)", "alsa:hw:12"},
        {"default", ""},
        {"pulse", ""},
        {"dmix", ""},
        {"hw:1,0 without parentheses", ""},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(alsa_device_key(name), key) << name;
}

// A device list the test changes while the watch polls it, and the reports
// the watch makes.
struct Scripted {
    std::mutex mutex;
    DeviceListSnapshot now{true, "speakers", {"alsa:hw:0", "alsa:hw:1"}};
    std::vector<std::pair<DeviceProperty, double>> reports;
    std::atomic<int> looks{0}, ticks{0};

    DeviceWatch::Config config(std::vector<std::string> keys) {
        DeviceWatch::Config c;
        c.watched_keys = std::move(keys);
        c.period = 2ms;
        c.source = [this] {
            ++looks;
            std::lock_guard<std::mutex> lock(mutex);
            return now;
        };
        return c;
    }
    std::unique_ptr<DeviceWatch> watch(std::vector<std::string> keys) {
        return std::make_unique<DeviceWatch>(
            config(std::move(keys)),
            [this](DeviceProperty p, bool ok, double v) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.emplace_back(p, ok ? v : -1.0);
            },
            [this] { ++ticks; });
    }
    void set(const DeviceListSnapshot& s) {
        std::lock_guard<std::mutex> lock(mutex);
        now = s;
    }
    // Lets the watch look `n` more times.
    void polls(int n) {
        const int target = looks.load() + n;
        while (looks.load() < target) std::this_thread::sleep_for(1ms);
    }
    std::vector<std::pair<DeviceProperty, double>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
};

TEST(DeviceWatch, ReportsEachChangeOnceAndAFailedLookConcludesNothing) {
    Scripted s;
    auto watch = s.watch({"alsa:hw:1", ""});
    s.polls(3);
    EXPECT_TRUE(s.taken().empty());  // the first look is the baseline
    EXPECT_GE(s.ticks.load(), 1);

    s.set({false, "", {}});  // a look that failed: no device is gone, no default moved
    s.polls(3);
    EXPECT_TRUE(s.taken().empty());

    s.set({true, "headphones", {"alsa:hw:0", "alsa:hw:1"}});
    s.polls(3);
    s.set({true, "headphones", {"alsa:hw:0"}});  // the opened card is unplugged
    s.polls(3);
    s.set({true, "speakers", {"alsa:hw:0", "alsa:hw:1"}});  // back: the default moved again
    s.polls(3);
    const std::vector<std::pair<DeviceProperty, double>> expected = {
        {DeviceProperty::DefaultOutput, 0.0}, {DeviceProperty::Alive, 0.0}, {DeviceProperty::DefaultOutput, 0.0}};
    EXPECT_EQ(s.taken(), expected);

    watch.reset();  // stops the thread: nothing is looked at any more
    const int looks = s.looks.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.looks.load(), looks);
}

TEST(DeviceWatch, AnUnwatchedDeviceMayVanish) {
    Scripted s;
    auto watch = s.watch({"alsa:hw:0"});
    s.set({true, "speakers", {"alsa:hw:0"}});
    s.polls(3);
    EXPECT_TRUE(s.taken().empty());
}

}  // namespace
}  // namespace zendri
