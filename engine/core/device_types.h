#pragma once
#include <string>
#include <vector>

namespace zendri {

struct AudioDeviceInfo {
    int index = 0;
    std::string name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_sample_rate = 0.0;
    bool is_default_input = false;
    bool is_default_output = false;
};

struct DeviceEvents {
    bool stream_died = false;
    bool device_gone = false;
    bool default_output_changed = false;
    bool sample_rate_changed = false;
    double new_sample_rate = 0.0;
};

struct StreamLatency {
    double input_seconds = 0.0;
    double output_seconds = 0.0;
};

// Module functions; they need the audio system initialised.
std::vector<AudioDeviceInfo> enumerate_devices();
int default_output_device();
int default_input_device();

// The output channel count the engine opens for a request on a device with
// `device_channels` outputs: plain stereo for requests below 3, otherwise
// min(request, 64, device channels) rounded down to even, at least 2, and never
// more than a device that has fewer than 2 outputs offers.
int stream_output_channels(int requested, int device_channels);

}  // namespace zendri
