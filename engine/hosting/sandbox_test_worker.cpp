// A worker for the sandbox host's tests, speaking the worker protocol: it is
// started as `<program> -c <code> <work file> <project root>`, reads the work
// file, maps the region and serves blocks and commands until asked to quit.
//
// The identifier chooses what it does: "<mode>" or "vst3:<class id>" (hosts
// the plug-in path through our VST3 backend). Modes that misbehave exist to
// show the host survives them. Without a plug-in, ":latency=<n>" reports that
// latency and ":log-points" keeps every block parameter point the worker
// applied, in order, as its component state (16 bytes each, as in the region).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/vst3_backend.h"

namespace L = zendri::sandbox_layout;

namespace {

using zendri::sandbox_layout::get;
using zendri::sandbox_layout::put;
// Views eight bytes of the shared region as an atomic counter, since the host changes them from
// another process. The address must be suitably aligned for a 64-bit atomic.
std::atomic_ref<std::uint64_t> seq(unsigned char* p) { return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p)); }

// Writes straight to the descriptor, so each line leaves at once and nothing waits in a stdio
// buffer when a mode later hangs or kills the process.
void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
}

void hang() {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

// Lists what this process has open, for example "0 1 2", so a test can see which descriptors it
// was started with.
std::string open_descriptors() {
    std::string out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            // Skips the dot entries and the descriptor that opendir itself uses for this listing.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            out += std::string(out.empty() ? "" : " ") + e->d_name;
        }
        ::closedir(d);
    }
    return out;
}

// The worker's whole state, used from one thread: serve() waits for requests and calls block() or
// command(). Without a plug-in a plain gain takes its place, so the protocol can be tested alone.
struct Worker {
    pid_t host = 0;
    std::string mode;
    std::vector<std::string> argv;
    unsigned char* region = nullptr;
    std::uint32_t frames = 0;
    // This and `payload` point into the mapped region at offsets that depend on the maximum frame
    // count, so the worker and the host must use the same count.
    unsigned char* ctl = nullptr;
    unsigned char* payload = nullptr;
    std::unique_ptr<zendri::VST3Backend> plugin;
    // Sized only by Reconfigure. With a plug-in, that command has to come before the first block,
    // and a block may not be longer than the size given there.
    std::vector<float> in_l, in_r, out_l, out_r;
    // Keeps its value between blocks; parameter points and SetParameter both change it.
    double gain = 1.0;
    // Without a plug-in these keep the bytes last set, so a later get can return them.
    std::vector<std::uint8_t> component, controller;
    std::uint64_t blocks = 0;
    std::int64_t latency = 0;  // reported by the modes without a plug-in ("<mode>:latency=<n>")
    bool log_points = false;
    std::vector<std::uint8_t> point_log;

    // Processes one block in place: the interleaved stereo samples behind the header are both
    // input and output.
    void block() {
        const auto n = get<std::uint32_t>(region + L::kFrameCount);
        auto* s = reinterpret_cast<float*>(region + L::kHeaderBytes);
        // The counter is raised further down, so this strikes in the second block, after one was
        // served normally.
        if (mode == "crash-in-block" && blocks == 1) std::raise(SIGKILL);
        if (mode == "hang-in-block" && blocks == 1) hang();
        ++blocks;
        // The block's parameter points, in the order they were set.
        const auto points = std::min(get<std::uint32_t>(region + L::kPointCount), L::kMaxBlockPoints);
        // Copies one point out of the payload area, where the block's points lie one after
        // another.
        auto point = [&](std::uint32_t k, std::uint32_t& id, std::uint32_t& offset, double& value) {
            const unsigned char* p = payload + std::size_t{k} * L::kPointBytes;
            id = get<std::uint32_t>(p + L::kPointId);
            offset = get<std::uint32_t>(p + L::kPointOffset);
            value = get<double>(p + L::kPointValue);
        };
        auto log = [&](std::uint32_t k) {
            const unsigned char* p = payload + std::size_t{k} * L::kPointBytes;
            if (log_points) point_log.insert(point_log.end(), p, p + L::kPointBytes);
        };
        if (!plugin) {
            // Every point sets the gain from its offset on.
            std::uint32_t k = 0;
            // A point applies from its own frame on. With 0.5 at offset 0 and 1.0 at offset 2,
            // frames 0 and 1 are halved and the rest pass unchanged. Points are taken strictly in
            // order, so one with a smaller offset than its predecessor waits for that predecessor.
            for (std::uint32_t i = 0; i < n; ++i) {
                for (std::uint32_t id, offset; k < points; ++k) {
                    // A separate variable, because a point that is not yet due must not touch the
                    // gain.
                    double value;
                    point(k, id, offset, value);
                    if (offset > i) break;
                    gain = value;
                    log(k);
                }
                s[2 * i] = static_cast<float>(s[2 * i] * gain);
                s[2 * i + 1] = static_cast<float>(s[2 * i + 1] * gain);
            }
            // Points at or past the end of the block did not come up in the loop. They are still
            // applied and logged, so the next block starts with the last value.
            for (std::uint32_t id, offset; k < points; ++k) {
                point(k, id, offset, gain);
                log(k);
            }
            return;
        }
        // The plug-in gets all points, each with its offset, before it processes the block.
        for (std::uint32_t k = 0; k < points; ++k) {
            std::uint32_t id, offset;
            double value;
            point(k, id, offset, value);
            plugin->set_parameter(id, value, true, static_cast<std::int32_t>(offset));
        }
        // The plug-in takes one buffer per channel, so the samples are separated here and
        // interleaved again afterwards.
        for (std::uint32_t i = 0; i < n; ++i) {
            in_l[i] = s[2 * i];
            in_r[i] = s[2 * i + 1];
        }
        float* ins[2] = {in_l.data(), in_r.data()};
        float* outs[2] = {out_l.data(), out_r.data()};
        plugin->process(ins, outs, static_cast<std::int32_t>(n), nullptr, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            s[2 * i] = out_l[i];
            s[2 * i + 1] = out_r[i];
        }
    }

    // Puts the answer into the kCtlC and kCtlD slots. kCtlC is also an input of Reconfigure and
    // SetOfflineMode, so both must read it before calling this.
    void reply_latency_tail() {
        std::int64_t latency = plugin ? plugin->latency() : this->latency, tail = plugin ? plugin->tail() : 0;
        // Sane at first, so the nonsense arrives while the plug-in runs.
        if (mode == "absurd-latency" && blocks > 0) latency = std::int64_t(1) << 40;
        if (mode == "absurd-tail" && blocks > 0) tail = std::int64_t(1) << 50;
        put<std::int64_t>(ctl + L::kCtlC, latency);
        put<std::int64_t>(ctl + L::kCtlD, tail);
    }

    // Places a state in the payload area and its length in the control block. The result becomes
    // the command's success flag.
    bool state_out(std::vector<std::uint8_t>& bytes, bool component_side) {
        if (mode == "oversize-state") {
            // Announces one byte more than the area can hold, without writing any, to test how the
            // host treats the length.
            put<std::uint32_t>(ctl + L::kCtlPayloadLength, std::uint32_t(L::kPayloadBytes + 1));
            return true;
        }
        // With the log on, the recorded points replace any component state set earlier.
        if (log_points && component_side) bytes = point_log;
        if (plugin) {
            bytes.clear();
            if (!(component_side ? plugin->save_component_state(bytes) : plugin->save_controller_state(bytes)))
                return false;
        }
        // A state that does not fit is refused as a whole, not cut.
        if (bytes.size() > L::kPayloadBytes) return false;
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!bytes.empty()) std::memcpy(payload, bytes.data(), bytes.size());
        put<std::uint32_t>(ctl + L::kCtlPayloadLength, static_cast<std::uint32_t>(bytes.size()));
        return true;
    }

    // Copies the bytes out, because the payload area is reused by later requests.
    bool state_in(std::vector<std::uint8_t>& bytes, bool component_side) {
        const auto n = get<std::uint32_t>(ctl + L::kCtlPayloadLength);
        bytes.assign(payload, payload + n);
        if (!plugin) return true;
        return component_side ? plugin->set_component_state(bytes) : plugin->set_controller_state(bytes);
    }

    // Carries out one request and returns whether it succeeded; serve() publishes the result.
    // Values are exchanged through the same control slots in both directions.
    bool command(std::uint32_t code) {
        if (mode == "hang-in-command") hang();
        switch (code) {
        case L::SetParameter:
            if (mode == "hang-in-set-parameter") hang();
            if (plugin) return plugin->set_parameter(get<std::uint32_t>(ctl + L::kCtlA), get<double>(ctl + L::kCtlValue), false,
                                                     static_cast<std::int32_t>(get<std::uint32_t>(ctl + L::kCtlB)));
            // Without a plug-in the parameter id is ignored and any parameter sets the gain.
            gain = get<double>(ctl + L::kCtlValue);
            return true;
        case L::GetParameter:
            put<double>(ctl + L::kCtlValue, plugin ? plugin->parameter(get<std::uint32_t>(ctl + L::kCtlA)) : gain);
            return true;
        case L::GetComponentState: return state_out(component, true);
        case L::SetComponentState: return state_in(component, true);
        case L::GetControllerState: return state_out(controller, false);
        case L::SetControllerState: return state_in(controller, false);
        case L::FlushParameters: return !plugin || plugin->flush_parameters(true);
        case L::QueryLatencyTail: reply_latency_tail(); return true;
        case L::Reconfigure: {
            // Read first, because the latency reply at the end overwrites this slot.
            const auto max = get<std::int64_t>(ctl + L::kCtlC);
            if (plugin) {
                // The channel buffers grow to the new maximum before the plug-in is activated with
                // it, and an active plug-in is deactivated in between.
                for (auto* v : {&in_l, &in_r, &out_l, &out_r}) v->assign(static_cast<std::size_t>(max), 0.0f);
                if (plugin->is_active()) plugin->deactivate();
                if (!plugin->activate(get<double>(ctl + L::kCtlValue), static_cast<std::int32_t>(max))) return false;
            }
            reply_latency_tail();
            return true;
        }
        case L::SetOfflineMode:
            if (plugin && !plugin->set_offline_processing(get<std::int64_t>(ctl + L::kCtlC) != 0)) return false;
            reply_latency_tail();
            return true;
        // Two test modes use this text reply to return something else: the open descriptors, or
        // the arguments after the program name, one per line.
        case L::NegotiatedArrangement: {
            std::string text = plugin ? plugin->negotiated_arrangement() : "in:[2] out:[2]";
            if (mode == "descriptors") text = open_descriptors();
            if (mode == "arguments") text.clear();
            if (mode == "arguments")
                for (std::size_t i = 1; i < argv.size(); ++i) text += (i == 1 ? "" : "\n") + argv[i];
            std::memcpy(payload, text.data(), text.size());
            put<std::uint32_t>(ctl + L::kCtlPayloadLength, static_cast<std::uint32_t>(text.size()));
            return true;
        }
        case L::SendTransport: return true;
        // An unknown code is answered as a failure, so the host still gets its reply.
        default: return false;
        }
    }

    // Audio is looked at first, and the loop restarts after each piece of work, so a waiting block
    // goes ahead of a waiting command. Everything runs on this thread, so a command that hangs
    // stops the audio too.
    int serve() {
        // Starting at zero means a request posted before this loop began is still seen as new.
        std::uint64_t audio_seen = 0, control_seen = 0;
        std::uint64_t idle = 0;
        for (;;) {
            const std::uint64_t a = seq(region + L::kAudioRequest).load(std::memory_order_acquire);
            if (a != audio_seen) {
                audio_seen = a;
                // A quit comes over the audio counter and is not acknowledged there; the process
                // simply ends.
                if (get<std::uint32_t>(region + L::kRequestKind) == L::kKindQuit) {
                    if (mode == "ignore-quit") continue;
                    return 0;
                }
                block();
                // Stored after the samples are written, with release order, so a host that loads
                // this number with acquire also sees the finished block.
                seq(region + L::kAudioDone).store(a, std::memory_order_release);
                idle = 0;
                continue;
            }
            const std::uint64_t c = seq(ctl + L::kCtlRequest).load(std::memory_order_acquire);
            if (c != control_seen) {
                control_seen = c;
                const bool ok = command(get<std::uint32_t>(ctl + L::kCtlCode));
                // The result fields must be written before the done counter, which tells the host
                // that they can be read.
                put<std::uint32_t>(ctl + L::kCtlSuccess, ok ? 1 : 0);
                put<std::uint32_t>(ctl + L::kCtlHandled, 1);
                seq(ctl + L::kCtlDone).store(c, std::memory_order_release);
                idle = 0;
                continue;
            }
            // Spin briefly after work, then poll at the host's own pace: a faster
            // one takes the processors from the audio server and the host on a
            // busy machine. A host that ended without asking for a quit (killed,
            // or exited) is noticed here, so the worker does not poll for good.
            if (++idle > 2000) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Asking for the parent only once in 1024 passes keeps the idle loop cheap. The
                // first check comes at pass 2048, and later ones at least 0.2 seconds apart. An
                // orphan gets a new parent, so the number differs.
                if (idle % 1024 == 0 && ::getppid() != host) return 0;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    Worker w;
    // Remembered at the start, as the value serve() later compares with to see whether the host is
    // gone.
    w.host = ::getppid();
    w.argv.assign(argv, argv + argc);
    nlohmann::json work;
    {
        std::ifstream in(argv[3]);
        // Parsing without exceptions yields a discarded value for bad or absent input, which is
        // tested below.
        work = nlohmann::json::parse(in, nullptr, false);
    }
    if (work.is_discarded()) {
        say("{\"t\":\"fatal\",\"error\":\"unreadable work file\"}");
        return 1;
    }
    const std::string uid = work.value("uid", "");
    // The mode is the text before the first colon, or all of it: "x:latency=64" gives mode "x" and
    // latency 64. The 9 added below is the length of ":latency=".
    w.mode = uid.substr(0, uid.find(':'));
    const std::string& m = w.mode;
    if (const auto at = uid.find(":latency="); m != "vst3" && at != std::string::npos)
        w.latency = std::atoll(uid.c_str() + at + 9);
    w.log_points = m != "vst3" && uid.find(":log-points") != std::string::npos;
    // These modes act before the region is mapped, so the host never gets a ready line from them.
    if (m == "exit-early") return 0;
    if (m == "silent") hang();
    if (m == "fatal") {
        say("{\"t\":\"fatal\",\"error\":\"no \\\"such\\\" plugin\"}");
        return 1;
    }
    const int fd = ::open(work.value("shm_path", "").c_str(), O_RDWR | O_CLOEXEC);
    const std::uint32_t frames = work.value("max_frames", 0u);
    const std::size_t length = L::region_length(frames);
    // A failed open is turned into a failed mapping, so one test covers both. The mapping has to
    // be shared, or the host would not see what is written.
    void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The host must have written the four-byte mark before it starts the worker; the comparison
    // runs only when the mapping succeeded.
    if (p == MAP_FAILED || std::memcmp(p, "ZDH1", 4) != 0) {
        say("{\"t\":\"fatal\",\"error\":\"cannot map the region\"}");
        return 1;
    }
    w.region = static_cast<unsigned char*>(p);
    w.frames = frames;
    w.ctl = w.region + L::control_offset(frames);
    w.payload = w.region + L::payload_offset(frames);

    std::string name = "Test Worker";
    std::string params;  // the ready line's list of the plug-in's parameter ids
    if (m == "vst3") {
        std::string error;
        w.plugin = zendri::VST3Backend::load(work.value("plugin_path", ""), uid.substr(5), nullptr,
                                             [] { return 0u; }, error);
        if (!w.plugin) {
            say("{\"t\":\"fatal\",\"error\":" + nlohmann::json(error).dump() + "}");
            return 1;
        }
        name = w.plugin->name();
        nlohmann::json ids = nlohmann::json::array();
        const std::int64_t count = w.plugin->parameter_count();
        for (std::int32_t i = 0; i < count; ++i)
            if (zendri::ParameterInfoResult info; w.plugin->parameter_info(i, info)) ids.push_back(info.id);
        // Begins with a comma because it is appended after the name in the ready line.
        params = ",\"params\":" + ids.dump();
    }
    if (m == "loud-load") {
        // A plug-in that logs while it loads: a MiB of short lines, then one
        // longer than the host keeps, whose "ready" lies past the part kept.
        const std::string line = "{\"t\":\"log\",\"msg\":\"loading " + std::string(70, 'x') + "\"}";
        for (std::size_t said = 0; said < (std::size_t(1) << 20); said += line.size() + 1) say(line);
        say(std::string(std::size_t(3) << 20, 'y') + "{\"t\":\"ready\",\"name\":\"cut short\"}");
    }
    if (m == "noisy-start") {
        say("{\"t\":\"log\",\"msg\":\"loading\"}");
        say("not json at all");
        // Quotes inside the name check that the host undoes the escaping.
        say("{\"t\":\"ready\",\"name\":\"Say \\\"hi\\\"\"}");
    } else if (m == "no-name") {
        say("{\"t\":\"ready\"}");
    } else {
        say("{\"t\":\"ready\",\"name\":" + nlohmann::json(name).dump() + params + "}");
    }
    if (m == "chatty") {
        // With its newline each line is 1024 bytes, so 1 MiB goes out after the ready line. A host
        // that stops reading after "ready" would leave this blocked in write, and serve() would
        // not begin.
        const std::string line(1023, 'x');
        for (int i = 0; i < 1024; ++i) say(line);
    }
    return w.serve();
}
