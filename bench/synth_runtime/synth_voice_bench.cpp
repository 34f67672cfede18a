// One synth voice rendered in 32-sample spans at 48 kHz, 64-frame blocks,
// per voice-sample, for the initial sound, a heavy patch (both oscillators
// with 4-voice unison, sub, noise, key-tracked filter, envelope and LFO
// modulation) and a kick. The anchor is a plain loop doing the least work
// the heavy patch must do per sample: eight interpolated wave-table reads
// (two 4-voice unison groups) and a two-pole state-variable filter per
// channel, with nothing else. Instructions per voice-sample come from the
// kernel's instruction counter when it is readable (0 otherwise).
// The same patches also run through the voice pool's render with N voices
// held on different notes, per sounding voice-sample: the pool's loop and the
// voices' shared curve cache are part of that figure.
// Goal: the heavy patch at or under 60 ns per voice-sample.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "synth/runtime/pool_rig.h"
#include "synth/runtime/vector_path.h"
#include "synth/runtime/voice_patches.h"
#include "synth/runtime/voice_rig.h"

using namespace zendri_synth;

namespace {

const Resources& resources() { return test::shared_resources(); }

// Counts retired user-space instructions of this thread.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  double read() const {
    long long value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return 0.0;
    return static_cast<double>(value);
  }

 private:
  int fd_ = -1;
};

void report(benchmark::State& state, const InstructionCounter& counter, double samples) {
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["instructions_per_sample"] = counter.read() / samples;
}

void render_voice(benchmark::State& state, const state::Patch& patch, unsigned note) {
  test::VoiceRig rig(resources(), patch, 48000.0);
  auto voice = std::make_unique<dsp::Voice>();
  Performance performance;
  performance.velocity = 0.9;
  dsp::Stereo out[64];
  uint64_t time = 0;
  double samples = 0;
  rig.start(*voice, note, performance);
  InstructionCounter counter;
  for (auto _ : state) {
    // 64-frame blocks in two spans; a voice that ended starts again.
    for (unsigned half = 0; half < 2; ++half) {
      if (voice->render(out + 32 * half, 32, *rig.sources, rig.envelopes, rig.filter, *rig.lfos, *rig.modulation,
                        performance, time, rig.lfos->beats.data()) < 32)
        rig.start(*voice, note, performance, 0, time + 32);
      time += 32;
    }
    benchmark::DoNotOptimize(out);
    samples += 64;
  }
  report(state, counter, samples);
}

void BM_VoiceInitial(benchmark::State& state) { render_voice(state, state::init_patch(), 60); }
void BM_VoiceHeavy(benchmark::State& state) { render_voice(state, test::heavy_patch(), 48); }
void BM_VoiceKick(benchmark::State& state) { render_voice(state, test::kick_patch(), 36); }
// The heavy voice on each vector path (0 portable, 1 AVX2, 2 AVX-512).
void BM_VoiceHeavyPath(benchmark::State& state) {
  const dsp::VectorPath best = dsp::vector_path();
  if (!dsp::force_vector_path(static_cast<dsp::VectorPath>(state.range(0)))) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  render_voice(state, test::heavy_patch(), 48);
  dsp::force_vector_path(best);
}

// N voices on notes a few semitones apart, rendered through the pool in
// 64-frame blocks; notes that ended (the kick) are played again.
void render_pool(benchmark::State& state, const state::Patch& patch, unsigned first_note) {
  const unsigned voices = static_cast<unsigned>(state.range(0));
  test::PoolRig rig(patch, 64);
  const auto play = [&](unsigned v) {
    rig.apply(test::note_event(ZS_EVENT_NOTE_ON, first_note + (v * 5) % 36, 0.9, v + 1));
  };
  for (unsigned v = 0; v < voices; ++v) play(v);
  float left[64], right[64];
  double samples = 0;
  InstructionCounter counter;
  unsigned sounding = voices;
  for (auto _ : state) {
    // Counted before the block: a kick that ends inside it counts whole.
    samples += 64.0 * sounding;
    rig.render(left, right, 0, 64);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    sounding = rig.pool->counts().active;
    if (sounding < voices) {
      state.PauseTiming();
      for (unsigned v = 0; v < voices; ++v)
        rig.apply(test::note_event(ZS_EVENT_NOTE_OFF, first_note + (v * 5) % 36, 0, v + 1));
      for (unsigned v = 0; v < voices; ++v) play(v);
      sounding = rig.pool->counts().active;
      state.ResumeTiming();
    }
  }
  report(state, counter, samples);
}

void BM_PoolInitial(benchmark::State& state) { render_pool(state, state::init_patch(), 48); }
void BM_PoolHeavy(benchmark::State& state) { render_pool(state, test::heavy_patch(), 36); }
void BM_PoolKick(benchmark::State& state) { render_pool(state, test::kick_patch(), 36); }

// The anchor: the heavy patch's table reads and filter in a plain loop.
void BM_AnchorTableReadsAndFilter(benchmark::State& state) {
  const Resources& r = resources();
  uint64_t phase[8], increment[8];
  for (unsigned k = 0; k < 8; ++k) {
    phase[k] = k * 0x1234567890ABCDEFull;
    increment[k] = static_cast<uint64_t>((110.0 + k) / 48000.0 * 18446744073709551616.0);
  }
  double ic[4] = {};
  const double a1 = 0.9, a2 = 0.1, a3 = 0.01;
  float out[64][2];
  double samples = 0;
  InstructionCounter counter;
  for (auto _ : state) {
    for (unsigned i = 0; i < 64; ++i) {
      double left = 0.0, right = 0.0;
      for (unsigned k = 0; k < 8; ++k) {
        const unsigned j = static_cast<unsigned>(phase[k] >> 53);
        const double phi = static_cast<double>((phase[k] >> 21) & 0xFFFFFFFFu) * 0x1p-32;
        const double a = r.wave[5][j][1], b = r.wave[5][j + 1][1];
        const double x = a + (b - a) * phi;
        left += (k & 1) ? x : 0.5 * x;
        right += (k & 1) ? 0.5 * x : x;
        phase[k] += increment[k];
      }
      const double in[2] = {left, right};
      for (unsigned ch = 0; ch < 2; ++ch) {
        const double t = in[ch] - ic[2 * ch + 1];
        const double band = a1 * ic[2 * ch] + a2 * t;
        const double low = ic[2 * ch + 1] + a2 * ic[2 * ch] + a3 * t;
        ic[2 * ch] = 2.0 * band - ic[2 * ch];
        ic[2 * ch + 1] = 2.0 * low - ic[2 * ch + 1];
        out[i][ch] = static_cast<float>(low);
      }
    }
    benchmark::DoNotOptimize(out);
    samples += 64;
  }
  report(state, counter, samples);
}

}  // namespace

BENCHMARK(BM_AnchorTableReadsAndFilter);
BENCHMARK(BM_VoiceInitial);
BENCHMARK(BM_VoiceHeavy);
BENCHMARK(BM_VoiceKick);
BENCHMARK(BM_VoiceHeavyPath)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PoolInitial)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_PoolHeavy)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_PoolKick)->Arg(1)->Arg(8)->Arg(32);
