/*
 * Supplies the built-in presets and reads, writes and lists sound files on disk. Each built-in
 * preset is a fresh SoundState with a few values replaced, and the whole list is built once, on
 * first use. Reading passes a file's bytes to decode_state, and writing encodes the sound before
 * it touches the disk. The personal list walks the preset folder, sorts the matching files and
 * keeps those that read_sound_file accepts. The noexcept functions turn exceptions into a status
 * or a shorter list.
 */
#include "compressor/presets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "compressor/snapshot.h"
#include "platform/plugin_io/atomic_file.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri::compressor {
namespace {

namespace fs = std::filesystem;

// A string_view may hold a zero byte, but the system's file calls stop at the first one, so such a
// path would name a different file from the one given.
bool bad_path(std::string_view path) { return path.empty() || path.find('\0') != std::string_view::npos; }

// Parameters without an edit keep what a fresh SoundState holds. If one parameter is edited twice,
// the later edit wins.
FactoryPreset preset(std::string_view id, std::string_view name, std::string_view category,
                     std::string_view description, std::initializer_list<Edit> edits) {
  FactoryPreset p{id, name, category, description, SoundState{}};
  // Ids start at 1 and slots at 0. The index is not checked, so an edit must name an id from 1 to
  // 20.
  for (const Edit& e : edits) p.sound.values[e.parameter - 1] = e.value;
  return p;
}

using namespace param;

std::vector<FactoryPreset> build_factory() {
  // Some descriptions quote numbers from their own edits, and both must change together: "limited
  // to 3 dB" goes with range_db 3, "caps the dip at 5 dB" with range_db 5 and "Blend 35%" with mix
  // 0.35. Presets whose text sends the user to the host's sidechain input set source to 1. No list
  // edits makeup_db, so matching the level is left to the user.
  return {
      preset("zendri.init", "Init", "Utility",
             "Start fresh. Lower Threshold until loud moments cause gain reduction (GR), then adjust Attack and Release to taste.",
             {}),
      preset("zendri.transient", "Transient Room", "Drums",
             "Keep the first hit of a drum punchy while controlling its body. Lower Threshold for about 3-6 dB of GR on the loudest hits.",
             {{threshold_db, 0, -18}, {ratio, 0, 4}, {knee_db, 0, 6}, {attack_ms, 0, 25}, {release_ms, 0, 120}}),
      preset("zendri.level", "Steady Phrase", "Vocals",
             "Gently even out a singer's phrases. Lower Threshold for about 2-4 dB of GR; raise it if the voice feels held back.",
             {{threshold_db, 0, -24}, {ratio, 0, 2}, {knee_db, 0, 12}, {attack_ms, 0, 15}, {release_ms, 0, 280},
              {detector_blend, 0, 0.65}}),
      preset("zendri.duck", "External Dip", "Sidechain",
             "Turn this track down when another track plays. Route that track to the host's sidechain input, then lower Threshold to set the depth of the dip.",
             {{threshold_db, 0, -20}, {ratio, 0, 6}, {attack_ms, 0, 2}, {release_ms, 0, 180}, {source, 0, 1}}),
      preset("zendri.bass", "Bass Recovery", "Bass",
             "Even out bass notes of changing lengths. Auto adjusts recovery to the playing; Release sets its overall pace. Start with 3-5 dB of GR.",
             {{threshold_db, 0, -22}, {ratio, 0, 3}, {knee_db, 0, 8}, {attack_ms, 0, 18}, {release_ms, 0, 160},
              {auto_release, 0, 1}}),
      preset("zendri.drum_bus", "Room Together", "Drum bus",
             "Gently bring a whole drum kit together while keeping its initial hits. Aim for 1-3 dB of GR; the detector filter reduces the kick's influence.",
             {{threshold_db, 0, -16}, {ratio, 0, 2}, {knee_db, 0, 6}, {attack_ms, 0, 30}, {release_ms, 0, 180},
              {range_db, 0, 6}, {highpass_hz, 0, 80}}),
      preset("zendri.guitar", "Even Strings", "Guitar",
             "Smooth uneven guitar picking without losing all its attack. Start with 2-4 dB of GR; lengthen Attack for more pick definition.",
             {{threshold_db, 0, -20}, {ratio, 0, 3}, {knee_db, 0, 9}, {attack_ms, 0, 12}, {release_ms, 0, 110},
              {range_db, 0, 9}, {detector_blend, 0, 0.25}, {highpass_hz, 0, 60}}),
      preset("zendri.mix_bus", "Gentle Sum", "Mix bus",
             "Subtle control across a whole mix, limited to 3 dB of GR. Aim for 1-2 dB on loud sections and compare at similar listening volume.",
             {{threshold_db, 0, -12}, {ratio, 0, 1.5}, {knee_db, 0, 6}, {attack_ms, 0, 45}, {release_ms, 0, 300},
              {range_db, 0, 3}, {highpass_hz, 0, 100}}),
      preset("zendri.parallel_drums", "Parallel Motion", "Parallel",
             "Blend 35% firmly compressed drums with the original hits. Raise Mix for more compressed body; lower it to keep more of the original dynamics.",
             {{threshold_db, 0, -25}, {ratio, 0, 8}, {knee_db, 0, 3}, {attack_ms, 0, 8}, {release_ms, 0, 90},
              {range_db, 0, 18}, {mix, 0, 0.35}}),
      preset("zendri.vocal_soft", "Soft Vocal", "Vocals",
             "Light smoothing for an intimate vocal. Aim for 1-3 dB of GR. The gentle knee brings compression in gradually as the voice gets louder.",
             {{threshold_db, 0, -22}, {ratio, 0, 1.8}, {knee_db, 0, 12}, {attack_ms, 0, 25}, {release_ms, 0, 240},
              {range_db, 0, 5}, {detector_blend, 0, 0.7}, {highpass_hz, 0, 90}}),
      preset("zendri.vocal_forward", "Forward Vocal", "Vocals",
             "Firmer control for an energetic lead vocal. Aim for 3-6 dB of GR, then use Makeup to match loudness when comparing with Bypass.",
             {{threshold_db, 0, -24}, {ratio, 0, 4}, {knee_db, 0, 6}, {attack_ms, 0, 8}, {release_ms, 0, 100},
              {range_db, 0, 9}, {detector_blend, 0, 0.35}, {highpass_hz, 0, 100}}),
      preset("zendri.spoken_word", "Clear Speech", "Speech",
             "Reduce jumps between quiet and loud spoken words. Aim for 2-5 dB of GR. This controls level; it does not remove room noise or breaths.",
             {{threshold_db, 0, -24}, {ratio, 0, 3}, {knee_db, 0, 10}, {attack_ms, 0, 10}, {release_ms, 0, 200},
              {hold_ms, 0, 20}, {range_db, 0, 8}, {detector_blend, 0, 0.65}, {highpass_hz, 0, 100}}),
      preset("zendri.kick_punch", "Kick Punch", "Drums",
             "Let the kick's first knock through, then control its body. Aim for 3-5 dB of GR. Lengthen Release if low notes sound rough.",
             {{threshold_db, 0, -18}, {ratio, 0, 4}, {knee_db, 0, 4}, {attack_ms, 0, 22}, {release_ms, 0, 100},
              {range_db, 0, 10}}),
      preset("zendri.snare_snap", "Snare Snap", "Drums",
             "Keep the snare's crack while taming the sound after it. Start with 3-6 dB of GR. Shorter Release lets the next hit recover sooner.",
             {{threshold_db, 0, -20}, {ratio, 0, 4}, {knee_db, 0, 3}, {attack_ms, 0, 18}, {release_ms, 0, 85},
              {range_db, 0, 10}, {highpass_hz, 0, 100}}),
      preset("zendri.room_sustain", "Room Sustain", "Drums",
             "Firm compression for room microphones. After matching level with Makeup, the quieter room sound can feel more present. Try 6-10 dB of GR.",
             {{threshold_db, 0, -28}, {ratio, 0, 8}, {knee_db, 0, 6}, {attack_ms, 0, 5}, {release_ms, 0, 240},
              {range_db, 0, 15}, {highpass_hz, 0, 80}}),
      preset("zendri.drum_bus_control", "Tidy Kit", "Drum bus",
             "Control an uneven drum bus more firmly. Aim for 2-4 dB of GR. If the kit loses punch, increase Attack or raise Threshold.",
             {{threshold_db, 0, -20}, {ratio, 0, 3}, {knee_db, 0, 8}, {attack_ms, 0, 15}, {release_ms, 0, 130},
              {range_db, 0, 6}, {detector_blend, 0, 0.25}, {highpass_hz, 0, 90}}),
      preset("zendri.bass_even", "Even Bass", "Bass",
             "Smooth sustained bass notes with a gentle response. Aim for 2-4 dB of GR; the slower recovery helps avoid roughness on low notes.",
             {{threshold_db, 0, -24}, {ratio, 0, 2.5}, {knee_db, 0, 10}, {attack_ms, 0, 30}, {release_ms, 0, 250},
              {hold_ms, 0, 15}, {range_db, 0, 7}, {detector_blend, 0, 0.7}, {rms_window_ms, 0, 35}}),
      preset("zendri.bass_pick", "Picked Bass", "Bass",
             "Keep pick definition while controlling louder bass notes. Aim for 3-5 dB of GR. Raise Attack for a more pronounced initial pluck.",
             {{threshold_db, 0, -22}, {ratio, 0, 4}, {knee_db, 0, 6}, {attack_ms, 0, 25}, {release_ms, 0, 150},
              {range_db, 0, 9}, {detector_blend, 0, 0.2}}),
      preset("zendri.acoustic_strum", "Acoustic Strum", "Guitar",
             "Even out acoustic strums while keeping their natural start. Aim for 2-4 dB of GR. The detector filter makes low thumps less influential.",
             {{threshold_db, 0, -22}, {ratio, 0, 2.5}, {knee_db, 0, 12}, {attack_ms, 0, 30}, {release_ms, 0, 180},
              {range_db, 0, 6}, {detector_blend, 0, 0.5}, {highpass_hz, 0, 120}}),
      preset("zendri.clean_guitar", "Clean Guitar", "Guitar",
             "Tame sharp peaks in clean electric guitar. Aim for 3-5 dB of GR. Increase Attack if the picking becomes too soft.",
             {{threshold_db, 0, -24}, {ratio, 0, 3.5}, {knee_db, 0, 8}, {attack_ms, 0, 7}, {release_ms, 0, 140},
              {range_db, 0, 8}, {detector_blend, 0, 0.3}, {highpass_hz, 0, 70}}),
      preset("zendri.piano_balance", "Piano Balance", "Keys",
             "Gently balance piano chords and notes. Aim for 1-3 dB of GR. The slow attack keeps hammer detail; the broad knee softens the onset of compression.",
             {{threshold_db, 0, -20}, {ratio, 0, 2}, {knee_db, 0, 12}, {attack_ms, 0, 35}, {release_ms, 0, 250},
              {range_db, 0, 5}, {detector_blend, 0, 0.6}, {highpass_hz, 0, 70}}),
      preset("zendri.pad_smooth", "Smooth Pad", "Keys",
             "Smooth long synth chords without an abrupt pumping effect. Aim for 2-4 dB of GR; longer Release makes the level return more gradually.",
             {{threshold_db, 0, -24}, {ratio, 0, 2.5}, {knee_db, 0, 12}, {attack_ms, 0, 60}, {release_ms, 0, 500},
              {range_db, 0, 6}, {detector_blend, 0, 0.85}, {rms_window_ms, 0, 50}}),
      preset("zendri.sidechain_gentle", "Make Space", "Sidechain",
             "Gently lower music under a voice or another lead. Route the lead to the host's sidechain input. Range caps the dip at 5 dB; try 2-4 dB of GR.",
             {{threshold_db, 0, -24}, {ratio, 0, 3}, {knee_db, 0, 10}, {attack_ms, 0, 15}, {release_ms, 0, 320},
              {hold_ms, 0, 40}, {range_db, 0, 5}, {detector_blend, 0, 0.5}, {source, 0, 1}}),
      preset("zendri.sidechain_pulse", "Rhythmic Dip", "Sidechain",
             "Dip a synth or bass with a kick. Route the kick to the host's sidechain input. Adjust Release so the sound returns between beats; it is not tempo-synced.",
             {{threshold_db, 0, -24}, {ratio, 0, 8}, {knee_db, 0, 3}, {attack_ms, 0, 1}, {release_ms, 0, 180},
              {hold_ms, 0, 20}, {range_db, 0, 12}, {source, 0, 1}}),
  };
}

std::string join(std::string_view folder, std::string_view tail) {
  std::string s(folder);
  // "/a" and "/a/" both give "/a/Presets". An empty folder would give a bare relative path, which
  // is why the callers test for that first.
  if (!s.empty() && s.back() != '/') s += '/';
  s += tail;
  return s;
}

// An unset variable and one set to nothing both come back empty, so the callers can fall through
// to the next choice with a single test.
std::string non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  // Copied at once, because the buffer behind getenv's pointer may change when the environment
  // does.
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::span<const FactoryPreset> factory_presets() {
  // The first call builds the table, and the language makes that step thread-safe. The vector is
  // not changed afterwards, so the returned span stays valid until the program ends. If building
  // throws, the exception reaches the caller and the next call tries again.
  static const std::vector<FactoryPreset> table = build_factory();
  return table;
}

// Returns 0 on success only if decode_state does, as its status is passed on unchanged. Otherwise
// 1 means a bad path or a failed read, and 4 an EFBIG result or an exception.
int read_sound_file(std::string_view path, SoundState& sound) noexcept {
  try {
    if (bad_path(path)) return 1;
    std::vector<std::uint8_t> bytes;
    // The limit goes in with the call, so the reader can apply it while reading and not after the
    // whole file is in memory.
    const int r = plugin_io::read_regular_file(std::string(path), kStateMaxBytes, bytes);
    if (r == EFBIG) return 4;
    if (r != 0) return 1;
    // The first point at which sound is handed on, so a bad path or a failed read leaves the
    // caller's sound as it was.
    return decode_state(bytes, sound);
  } catch (...) {
    // The function is noexcept, so an exception that got past this point, such as a failed
    // allocation, would end the program.
    return 4;
  }
}

int write_sound_file(std::string_view path, const SoundState& sound) noexcept {
  try {
    // Encoding comes first, so a sound that cannot be encoded returns before any file is opened
    // and an existing preset stays as it is.
    const EncodedState encoded = encode_state(sound);
    if (!encoded.ok()) return 1;
    if (bad_path(path)) return 1;
    const std::string target(path);
    // Whatever the writer reports, the caller sees just 0 or 1; the cause of a failure is not
    // passed on.
    return plugin_io::write_file_atomically(target, encoded.bytes, "zendri-compressor") == 0 ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Only works out a path; it neither creates the folder nor checks that it exists. The environment
// is read again on each call, so a changed variable takes effect at the next one.
std::string personal_preset_folder() {
  // The override comes before the platform's folders and gets no product folder of its own: a
  // value of "/tmp/z" gives "/tmp/z/Presets", while a HOME of "/home/u" gives
  // "/home/u/.local/share/Zendri Compressor/Presets".
  if (std::string dir = non_empty_env("ZENDRI_COMPRESSOR_USER_DATA_DIR"); !dir.empty()) return join(dir, "Presets");
  // The user data folder of this platform: $XDG_DATA_HOME, else ~/.local/share.
  if (std::string data = non_empty_env("XDG_DATA_HOME"); !data.empty())
    return join(data, "Zendri Compressor/Presets");
  if (std::string home = non_empty_env("HOME"); !home.empty())
    return join(home, ".local/share/Zendri Compressor/Presets");
  // Empty means that none of the three variables held anything; personal_presets then returns an
  // empty list.
  return {};
}

// Works in two passes, first collecting paths and then decoding files, so that the sorting in
// between decides which presets come first and which fall to the cap.
std::vector<PersonalPreset> personal_presets() noexcept {
  std::vector<fs::path> candidates;
  try {
    const std::string folder = personal_preset_folder();
    std::error_code ec;
    // With an error code the check does not throw for a missing folder, which is the normal state
    // before anything has been saved and simply gives an empty list.
    if (folder.empty() || !fs::is_directory(folder, ec)) return {};
    // A subfolder that may not be opened is skipped and does not end the walk. Links to
    // directories are not followed, as that option is not given, so a link back to a parent cannot
    // make the walk loop.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    std::size_t entries = 0;
    // A failed step sets ec and ends the loop; the candidates found up to then are still used.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Bounds the time spent in a huge tree. The 4096 counts everything met, folders and other
      // files included, while 1024 counts matches only. Directory order is unspecified, so beyond
      // these limits the files left out do not depend on their names.
      if (++entries > 4096 || candidates.size() >= 1024) break;
      const fs::path& p = it->path();
      std::string ext = p.extension().string();
      // The lambda takes unsigned char because tolower is undefined for negative values, which
      // plain char can give for bytes outside ASCII. "A.ZCMP" therefore matches as well.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      std::error_code fec;
      // Uses its own error code: a failure on one file must not reach ec, which would stop the
      // whole walk. Testing the extension first spares a file system query for other files.
      if (ext == ".zcmp" && fs::is_regular_file(p, fec)) candidates.push_back(p);
    }
    // Element by element, each by its bytes: fs::path's own ordering.
    std::sort(candidates.begin(), candidates.end());
  } catch (...) {
    // A throw during the walk drops all candidates, unlike the second pass, which keeps what it
    // has built.
    return {};
  }
  std::vector<PersonalPreset> out;
  try {
    for (const fs::path& p : candidates) {
      // Counts accepted presets, so files that fail to load do not use up places. As the
      // candidates are sorted, the cap keeps the first ones in path order.
      if (out.size() >= kMaxPersonalPresets) break;
      SoundState scratch;
      // Each file is decoded in full just to see whether it loads, and the result is thrown away.
      // A file may still change afterwards, so loading a listed preset can fail.
      if (read_sound_file(p.string(), scratch) != 0) continue;
      // The shown name is the file name without its extension. Files called "Lead.zcmp" in two
      // subfolders both appear as "Lead", and only the path tells them apart.
      out.push_back({p.stem().string(), p.string()});
    }
  } catch (...) {
  }
  // May be a partial list: if memory ran out in the second pass, the presets accepted before that
  // are still returned.
  return out;
}

}  // namespace zendri::compressor
