// Records that only the engine fills, checked through their Python classes:
// a native record with known values is handed over the way the engine hands
// it out, and every member is read back.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/core/audio_engine.h"
#include "engine/core/callback_stats.h"
#include "engine/core/continuity_probe.h"
#include "engine/core/device_types.h"
#include "engine/core/graph_lock.h"
#include "engine/core/recording_target.h"
#include "engine/graph/profile_report.h"
#include "engine/graph/sleep_report.h"
#include "engine/module/embedded_module.h"

namespace py = pybind11;

namespace zendri {
namespace {

// Each test calls this first, because casting a native record whose class is not registered
// throws.
void ensure_registered() { module::ensure_embedded_module(typeid(AudioStats)); }

// Every key of `expected` (a Python dict literal) is a read-only member of
// `o` with exactly that value and type.
void expect_members(const py::object& o, const char* expected) {
    // The text is evaluated as a Python expression, so an expected value may be written as 1 <<
    // 40, 2**64 - 1 or a numpy call through __import__. Members left out of the dictionary are not
    // checked.
    const py::dict want = py::eval(expected);
    for (auto [key, value] : want) {
        const std::string name = key.cast<std::string>();
        const py::object got = o.attr(key);
        // Equality alone is too weak here: in Python 64 == 64.0 and True == 1 both hold, so a
        // count exposed as a float or a flag exposed as an integer would pass without the type
        // check.
        EXPECT_TRUE(got.get_type().is(value.get_type())) << name << " is " << py::repr(got.get_type()).cast<std::string>();
        EXPECT_TRUE(got.equal(value)) << name << " = " << py::repr(got).cast<std::string>();
        // Writing back the member's own value must raise AttributeError. Reaching the next line
        // means the member is writable, and using the same value leaves the record as it was even
        // then.
        try {
            py::setattr(o, key, got);
            ADD_FAILURE() << name << " accepted an assignment";
        } catch (const py::error_already_set& e) {
            EXPECT_TRUE(e.matches(PyExc_AttributeError)) << name << ": " << e.what();
        }
    }
}

std::string repr_of(const py::object& o) { return py::repr(o).cast<std::string>(); }

TEST(RecordBindings, DeviceInfoStatsAndEvents) {
    ensure_registered();
    AudioDeviceInfo info;
    info.index = 7;
    // These two bytes are the UTF-8 form of U+00E9, so the name must arrive in Python as one
    // character and return to the same two bytes in the repr.
    info.name = "Dummy \xc3\xa9";
    info.max_input_channels = 2;
    info.max_output_channels = 8;
    info.default_sample_rate = 48000.0;
    info.is_default_output = true;
    // Casting an lvalue copies it, so the Python object is a snapshot and later changes to the
    // native record need a new cast. The input flag was never set and is expected at its default,
    // False.
    const py::object i = py::cast(info);
    expect_members(i, "dict(index=7, name='Dummy \\u00e9', max_input_channels=2, max_output_channels=8,"
                      " default_sample_rate=48000.0, is_default_input=False, is_default_output=True)");
    EXPECT_EQ(repr_of(i), "<AudioDeviceInfo 'Dummy \xc3\xa9' idx=7>");

    AudioStats s;
    s.callback_avg_us = 100.5;
    s.callback_max_us = 900.25;
    s.xrun_count = 3;
    s.buffer_utilization = 0.759;
    // Whole numbers on purpose: the members must still come out as the floats 64.0, 96.0 and so
    // on, which the type check in expect_members tells apart from integers.
    s.callback_p95_us = 64;
    s.callback_p99_us = 96;
    s.callback_p999_us = 128;
    s.callback_p9999_us = 160;
    s.callback_max_since_reset_us = 1000.5;
    // Larger than 32 bits can hold, so a narrowing on the way to Python would show.
    s.callback_count = 1ull << 40;
    s.deadline_miss_count = 4;
    s.budget_us = 1333.25;
    s.silence_callback_count = 5;
    s.silence_frame_count = 2560;
    s.graph_lock_window_count = 6;
    s.callback_telemetry_count = 9000;
    s.last_callback_frame_count = 0xFFFFFFFFu;  // the engine's "does not fit" value
    s.command_queue_depth_watermark = 12;
    const py::object st = py::cast(s);
    expect_members(st, "dict(callback_avg_us=100.5, callback_max_us=900.25, xrun_count=3, buffer_utilization=0.759,"
                       " callback_p95_us=64.0, callback_p99_us=96.0, callback_p999_us=128.0, callback_p9999_us=160.0,"
                       " callback_max_since_reset_us=1000.5, callback_count=1 << 40, deadline_miss_count=4,"
                       " budget_us=1333.25, silence_callback_count=5, silence_frame_count=2560,"
                       " graph_lock_window_count=6, callback_telemetry_count=9000,"
                       " last_callback_frame_count=4294967295, command_queue_depth_watermark=12)");
    EXPECT_EQ(repr_of(st),
              "<AudioStats avg=100.500000us max=900.250000us p99=96.000000us xruns=3 misses=4 load=75%>");

    // The load is truncated toward zero, never rounded.
    for (const auto& [utilization, load] : {std::pair{0.999, "99"}, std::pair{-0.5, "-50"}, std::pair{0.0, "0"},
                                            std::pair{-0.004, "0"}, std::pair{1.5, "150"}}) {
        // The repr shows the utilization times 100 cut to an integer: 0.999 gives 99.9 and prints
        // 99, while -0.004 gives -0.4 and prints 0 without a minus sign. Each round casts again
        // because the earlier object holds a copy.
        s.buffer_utilization = utilization;
        const std::string text = repr_of(py::cast(s));
        // Searching from the end and comparing the whole tail also pins the closing percent sign
        // and bracket.
        EXPECT_EQ(text.substr(text.rfind(" load=")), std::string(" load=") + load + "%>") << utilization;
    }

    DeviceEvents e;
    e.device_gone = true;
    e.new_sample_rate = 44100.0;
    const py::object ev = py::cast(e);
    // Only two fields were set, so the other three flags show their defaults. The repr prints
    // flags as 0 and 1, unlike the members, which are Python bools.
    expect_members(ev, "dict(stream_died=False, device_gone=True, default_output_changed=False,"
                       " sample_rate_changed=False, new_sample_rate=44100.0)");
    EXPECT_EQ(repr_of(ev), "<DeviceEvents died=0 gone=1 default=0 rate=0>");
}

TEST(RecordBindings, LockWindowAndTelemetry) {
    ensure_registered();
    GraphLockWindow w;
    w.seq = 42;
    // The record stores the reason as a small integer, which Python sees twice: as the number 12
    // and as the derived name pdc_solve.
    w.reason = static_cast<std::uint8_t>(GraphLockReason::PdcSolve);
    w.silence_callbacks = 3;
    // Together with the sample rate this gives the derived silence_ms: 480 / 48000 * 1000 = 10.0.
    // It is independent of held_ms, which is 12.5 here.
    w.silence_frames = 480;
    w.held_ms = 12.5;
    w.sample_rate = 48000.0;
    w.callback_seq_start = 100;
    w.callback_seq_end = 103;
    w.operation_id = 9;
    w.operation_name = "solve";
    w.lock_site = "solve_latency";
    // Bit n stands for reason n. Bits 0, 12 and 19 yield the three expected names in ascending
    // order, while bits 20 and 63 have no name and are left out of the list but stay in the mask.
    // Bit 63 also shows that the mask is read as unsigned.
    w.nested_reason_mask = (1ull << 0) | (1ull << 12) | (1ull << 19) | (1ull << 20) | (1ull << 63);
    w.acquisition_count = 2;
    // The largest 64-bit value must reach Python as 2**64 - 1 and not as -1.
    w.participant_operation_ids = {9, std::numeric_limits<std::uint64_t>::max()};
    w.participant_operation_names = {"solve", "inner"};
    w.participant_lock_sites = {"solve_latency", "x"};
    const py::object o = py::cast(w);
    expect_members(o, "dict(seq=42, reason=12, reason_name='pdc_solve', silence_callbacks=3, silence_frames=480,"
                      " held_ms=12.5, sample_rate=48000.0, silence_ms=10.0, callback_seq_start=100,"
                      " callback_seq_end=103, operation_id=9, operation_name='solve', lock_site='solve_latency',"
                      " nested_reason_mask=(1 << 0) | (1 << 12) | (1 << 19) | (1 << 20) | (1 << 63),"
                      " nested_reason_names=['unspecified', 'pdc_solve', 'executor_policy'],"
                      " acquisition_count=2, participant_operation_ids=[9, 2**64 - 1],"
                      " participant_operation_names=['solve', 'inner'], participant_lock_sites=['solve_latency', 'x'])");
    EXPECT_EQ(repr_of(o), "<GraphLockWindow #42 pdc_solve silence=3 frames=480 op=9:solve held=12.500000ms>");

    // A window recorded with no stream open, and a reason without a Python
    // name: plain numbers, the engine's names.
    w.sample_rate = 0.0;
    // Reason 19 still resolves to a name through the engine's own table.
    w.reason = 19;
    w.nested_reason_mask = 0;
    const py::object idle = py::cast(w);
    // The window still has 480 silent frames, so dividing by the zero sample rate would not give a
    // finite number; silence_ms must read 0.0 instead. An empty mask gives an empty list, not
    // None.
    expect_members(idle, "dict(silence_ms=0.0, reason=19, reason_name='executor_policy', nested_reason_names=[])");
    // A number beyond the known reasons falls back to the word used for reason 0, whereas an
    // unknown bit in the mask is dropped.
    w.reason = 200;
    EXPECT_EQ(py::cast(w).attr("reason_name").cast<std::string>(), "unspecified");

    CallbackTelemetry t;
    t.seq = 5;
    t.steady_time_ns = 123456789012345ull;
    t.frame_count = 256;
    t.sample_rate = 48000.0;
    t.inter_arrival_us = 5333.5;
    t.expected_period_us = 5333.25;
    // The two bits combine to 20, and Python gets that plain integer rather than a list of flags.
    t.status_flags = 4 | 16;
    t.time_info_valid = true;
    t.input_buffer_adc_time = 1.25;
    t.current_time = 1.5;
    t.output_buffer_dac_time = 1.75;
    t.graph_locked = true;
    t.graph_window_seq = 43;
    t.operation_id = 10;
    const py::object tel = py::cast(t);
    expect_members(tel, "dict(seq=5, steady_time_ns=123456789012345, frame_count=256, sample_rate=48000.0,"
                        " inter_arrival_us=5333.5, expected_period_us=5333.25, status_flags=20,"
                        " time_info_valid=True, input_buffer_adc_time=1.25, current_time=1.5,"
                        " output_buffer_dac_time=1.75, graph_locked=True, graph_window_seq=43, operation_id=10)");
    // This class has Python's default repr, which ends in an address that varies, so only the
    // beginning is compared: rfind with position 0 can match nowhere else.
    EXPECT_EQ(repr_of(tel).rfind("<zendri_engine.CallbackTelemetry object at ", 0), 0u) << repr_of(tel);
    // 2^33 does not fit the 32 bits exposed to Python. The value must saturate at 0xFFFFFFFF;
    // plain truncation would give 0, which looks like a real count.
    t.frame_count = 1ull << 33;
    EXPECT_EQ(py::cast(t).attr("frame_count").cast<std::uint64_t>(), 0xFFFFFFFFull);
}

TEST(RecordBindings, ProfileAndSleepReportsKeepTheirParentAlive) {
    ensure_registered();
    NodeProfileReport rep;
    rep.enabled = true;
    rep.epoch = 3;
    rep.tick_ns = 1.0;
    rep.consistent = true;
    rep.read_attempts = 2;
    rep.block_seq = 88;
    NodeProfileRow node;
    node.scope = "node";
    node.kind = "master";
    node.node_id = 3;
    // A negative index must survive, so the member has to be signed.
    node.index = -1;
    node.stat.blocks = 10;
    node.stat.total_us = 25.0;
    node.stat.mean_us = 2.5;
    node.stat.min_us = 1.0;
    node.stat.max_us = 4.0;
    node.stat.sd_us = 0.5;
    node.stat.sd_valid = true;
    node.stat.window_current = true;
    NodeProfileRow plugin;
    plugin.scope = "plugin";
    plugin.kind = "plugin";
    plugin.name = "Verb";
    plugin.host = "bus";
    plugin.node_id = 2000000;
    plugin.index = 1;
    plugin.slot = 4;
    plugin.inline_insert = true;
    plugin.sandboxed = true;
    // The rows are copied into the report, so the local node can still be cast on its own further
    // down.
    rep.rows = {node, plugin};

    py::object report = py::cast(rep);
    expect_members(report, "dict(enabled=True, epoch=3, tick_ns=1.0, consistent=True, read_attempts=2, block_seq=88)");
    py::list rows = report.attr("rows");
    // Fatal on a mismatch, because the lines after it index both rows.
    ASSERT_EQ(rows.size(), 2u);
    py::object stat = rows[0].attr("stat");
    py::object plug = rows[1];
    // Both the report and the list must go: the list holds the row objects, and as long as it did
    // the test would prove nothing. Afterwards stat and plug are the only references left, and the
    // first row's own Python object is held only through stat.
    report = py::none();
    rows = py::list();
    // The row and the statistics refer into the report, which they keep alive.
    expect_members(stat, "dict(blocks=10, total_us=25.0, mean_us=2.5, min_us=1.0, max_us=4.0, sd_us=0.5,"
                         " sd_valid=True, window_current=True)");
    expect_members(plug, "dict(scope='plugin', kind='plugin', name='Verb', host='bus', node_id=2000000, index=1,"
                         " slot=4, inline_insert=True, sandboxed=True)");
    // No statistics were filled in for this row, so they print as zero. The name is quoted when
    // there is one; the node row has none and its repr leaves out the quotes as well.
    EXPECT_EQ(repr_of(plug), "<NodeProfileRow plugin:plugin 'Verb' id=2000000 blocks=0 mean_us=0.000000>");
    EXPECT_EQ(repr_of(py::cast(node)), "<NodeProfileRow node:master id=3 blocks=10 mean_us=2.500000>");

    SleepReport sr;
    sr.enabled = true;
    sr.epoch = 4;
    sr.consistent = false;
    sr.read_attempts = 51;
    sr.block_seq = 7;
    SleepRow row;
    row.kind = "track_sfizz";
    row.node_id = 1000;
    row.index = 2;
    row.stat.window_current = true;
    row.stat.evaluated = 100;
    row.stat.render_skipped = 20;
    row.stat.slept = 30;
    // Each hold gets its own value, index plus one, so two swapped names in the binding would show
    // up as wrong numbers: the first, voices, is 1 and the last, declined, is 14.
    for (int h = 0; h < kSleepHoldReasons; ++h) row.stat.holds[h] = std::uint64_t(h + 1);
    row.stat.scans = 6;
    row.stat.scan_refusals = 2;
    row.stat.wakes = 1;
    row.stat.state = 2;
    // The second row is left at its defaults to stand for one with no counts.
    sr.rows = {row, SleepRow{}};
    py::object sleep = py::cast(sr);
    expect_members(sleep, "dict(enabled=True, epoch=4, consistent=False, read_attempts=51, block_seq=7)");
    py::object r0 = py::list(sleep.attr("rows"))[0];
    expect_members(r0, "dict(kind='track_sfizz', node_id=1000, index=2)");
    // Comparing dictionaries ignores the order of the keys, so this checks only which count
    // belongs to which hold. The order is checked separately below.
    expect_members(r0.attr("stat"),
                   "dict(window_current=True, evaluated=100, render_skipped=20, slept=30, scans=6,"
                   " scan_refusals=2, wakes=1, state=2, holds={'voices': 1, 'events': 2, 'unflushed': 3,"
                   " 'retiring': 4, 'bank': 5, 'space_tail': 6, 'ramp': 7, 'pending': 8, 'transport': 9,"
                   " 'input': 10, 'quiet': 11, 'poke': 12, 'editor': 13, 'declined': 14})");
    EXPECT_EQ(repr_of(r0), "<SleepRow track_sfizz id=1000 evaluated=100 slept=30 render_skipped=20>");
    // A row of an older window: every hold still present, in order, at 0.
    py::object stale = py::list(sleep.attr("rows"))[1].attr("stat").attr("holds");
    // Turning the items into a list makes their order part of the compared text. Code that walks
    // the dictionary may therefore rely on the order of the hold reasons.
    EXPECT_EQ(repr_of(py::list(stale.attr("items")())),
              "[('voices', 0), ('events', 0), ('unflushed', 0), ('retiring', 0), ('bank', 0), ('space_tail', 0), "
              "('ramp', 0), ('pending', 0), ('transport', 0), ('input', 0), ('quiet', 0), ('poke', 0), "
              "('editor', 0), ('declined', 0)]");

    // Filled by position, so the order of the fields in the struct is part of what is checked:
    // 20.5 must come back as clock_ns_per_read and 30.25 as record_ns_per_call.
    ProfileClockBenchmark b{7, 20.5, 30.25, 1.0};
    expect_members(py::cast(b), "dict(iterations=7, clock_ns_per_read=20.5, record_ns_per_call=30.25, tick_ns=1.0)");
}

TEST(RecordBindings, ContinuityRecordsCopyTheirSamples) {
    ensure_registered();
    ContinuityStreamChunk k;
    // These values are exact in binary floating point, so the array's printed text is predictable.
    k.output = {0.25f, -0.5f, 1.0f};
    k.total_frames = 1ull << 35;
    k.dropped_frames = 17;
    const py::object chunk = py::cast(k);
    expect_members(chunk, "dict(total_frames=1 << 35, dropped_frames=17)");
    // Each read of the member builds a new array, so two reads give two objects. Code that reads
    // samples in a loop should keep the array rather than fetch the member again each time.
    const py::object a = chunk.attr("output");
    const py::object b = chunk.attr("output");
    EXPECT_FALSE(a.is(b));
    EXPECT_EQ(repr_of(a), "array([ 0.25, -0.5 ,  1.  ], dtype=float32)");
    a.attr("__setitem__")(0, 9.0);  // the record's samples are not shared with the array
    EXPECT_EQ(repr_of(chunk.attr("output")), "array([ 0.25, -0.5 ,  1.  ], dtype=float32)");

    ContinuityCaptureSnapshot c;
    c.internal_output = {0.5f, 0.75f};
    c.sample_rate = 48000.0;
    // The numbers fit together: of 10 frames in total the last 2 are kept, so the kept part starts
    // at frame 8 and 8 frames were dropped.
    c.capacity_frames = 2;
    c.total_frames = 10;
    c.retained_start_frame = 8;
    c.dropped_frames = 8;
    c.loopback_available = false;
    c.callback_seq_start = 3;
    c.callback_seq_end = 9;
    c.probe_start_frame = 1024;
    c.tone_hz = 997.0;
    // The field is a float, and 0.18 widened from float to double differs from the double 0.18.
    // The expected value therefore goes through numpy's float32 first; the click amplitude needs
    // the same.
    c.tone_amplitude = 0.18f;
    c.click_interval_frames = 4093;
    c.click_amplitude = 0.45f;
    c.click_width_frames = 16;
    const py::object snap = py::cast(c);
    expect_members(snap, "dict(sample_rate=48000.0, capacity_frames=2, total_frames=10, retained_start_frame=8,"
                          " dropped_frames=8, loopback_available=False, callback_seq_start=3, callback_seq_end=9,"
                          " probe_start_frame=1024, tone_hz=997.0, tone_amplitude=float(__import__('numpy')"
                          ".float32(0.18)), click_interval_frames=4093, click_amplitude=float(__import__('numpy')"
                          ".float32(0.45)), click_width_frames=16)");
    EXPECT_EQ(repr_of(snap.attr("internal_output")), "array([0.5 , 0.75], dtype=float32)");
    // The loopback samples were never filled, and an empty vector must give an empty float32 array
    // rather than None.
    EXPECT_EQ(repr_of(snap.attr("loopback_input")), "array([], dtype=float32)");
    EXPECT_EQ(repr_of(snap).rfind("<zendri_engine.ContinuityCaptureSnapshot object at ", 0), 0u);
}

TEST(RecordBindings, RecordingResultFromTheEngine) {
    ensure_registered();
    RecordingTargetResult r;
    r.track_index = 2;
    r.input_channel = 4;
    r.channels = 2;
    r.path = "/tmp/take.wav";
    // Beyond the 32-bit range, so both the member and the repr must carry the full 64-bit count.
    r.frames_written = 5'000'000'000;
    // Success and the error number are set together to show that the binding passes each on as
    // stored and derives neither from the other. The repr shows ok but not the error.
    r.ok = true;
    r.error = 28;  // ENOSPC
    const py::object o = py::cast(r);
    expect_members(o, "dict(track_index=2, input_channel=4, channels=2, path='/tmp/take.wav',"
                      " frames_written=5000000000, ok=True, error=28)");
    EXPECT_EQ(repr_of(o), "<RecordingTargetResult track=2 in=4 ch=2 frames=5000000000 ok=true>");
}

TEST(RecordBindings, EngineSineGeneratorIsSharedNotCopied) {
    ensure_registered();
    SineGenerator sine;
    sine.phase = 1.5;
    // The reference policy makes the Python object point at the local generator without owning or
    // copying it. The generator must outlive the object, which holds here because it is declared
    // first and so destroyed last.
    const py::object o = py::cast(&sine, py::return_value_policy::reference);
    EXPECT_EQ(o.attr("frequency").cast<double>(), 440.0);
    o.attr("frequency") = 1000.1;
    o.attr("amplitude") = 0.5;
    // Python hands over a double and the field stores a float, so the value is rounded to 1000.1f.
    // Reading it back gives that float widened, which is not equal to the 1000.1 that was
    // assigned.
    EXPECT_EQ(sine.frequency, 1000.1f);
    EXPECT_EQ(sine.amplitude, 0.5f);
    EXPECT_EQ(o.attr("frequency").cast<double>(), static_cast<double>(1000.1f));
    // The phase was set natively to 1.5, so seeing 0.0 in the native object shows that the method,
    // too, acts on the shared generator.
    o.attr("reset")();
    EXPECT_EQ(sine.phase, 0.0);
    // A string cannot be converted to the field's type, so the assignment raises before anything
    // is stored and the amplitude keeps its earlier 0.5.
    EXPECT_THROW(o.attr("amplitude") = "loud", py::error_already_set);
    EXPECT_EQ(sine.amplitude, 0.5f);
}

}  // namespace
}  // namespace zendri
