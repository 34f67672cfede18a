/*
 * Checks pinning, the can-stream test and the solid-state test against audio files written by sox
 * and lame, hand-built WAV bytes and fabricated sysfs trees. Decoded samples are compared with
 * sox's own decode, and one test compares the disk verdict with lsblk. The can-stream and
 * solid-state memories last for the whole process and are shared by all these tests, so a new case
 * needs a file name, disk name and mount source of its own, or it may be answered from an earlier
 * one.
 */
#include "engine/media/media_pins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/media/media_pins_test_files.h"
#include "engine/media/media_test_fixtures.h"
#include "tests/support/command_output.h"

namespace fs = std::filesystem;

namespace zendri {
namespace {

using test::sox_tone;

// ------------------------------------------------------------------ pins

TEST(AudioMediaPins, PinningAKeyTwiceDecodesOnceAndSharesOneBuffer) {
    // Half a second at 8000 Hz gives 4000 frames, and two channels make 8000 interleaved samples,
    // the size checked after the unpin.
    const std::string path = sox_tone("pin_once.wav", 8000, 2, 0.5, "-t wavpcm -e floating-point -b 32");
    AudioMediaPins pins;
    const AudioFileInfo info = pins.pin(path, "take-1");
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 8000);
    EXPECT_EQ(info.total_frames, 4000u);
    const AudioMediaPins::Samples samples = pins.find("take-1");
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, test::sox_decode(path));

    // With the file gone a second decode would fail: the pin answers alone.
    fs::remove(path);
    const AudioFileInfo again = pins.pin(path, "take-1");
    EXPECT_EQ(again.total_frames, info.total_frames);
    // Equal pointers show that the second pin kept the existing buffer instead of storing an equal
    // copy.
    EXPECT_EQ(pins.find("take-1"), samples);
    EXPECT_EQ(pins.count(), 1u);

    EXPECT_TRUE(pins.unpin("take-1"));
    EXPECT_FALSE(pins.unpin("take-1"));
    EXPECT_EQ(pins.find("take-1"), nullptr);
    EXPECT_EQ(pins.count(), 0u);
    // A clip that shares the buffer keeps it whole after the unpin.
    EXPECT_EQ(samples->size(), 8000u);
    // The map has given up its share, so the test's handle is the last owner; a higher count would
    // mean that the pins still hold the samples somewhere.
    EXPECT_EQ(samples.use_count(), 1);
}

TEST(AudioMediaPins, AReplacedKeyGivesANewBufferWhileOldHoldersKeepTheirs) {
    const std::string first = sox_tone("pin_first.wav", 8000, 1, 0.25, "-e signed -b 16");
    const std::string second = sox_tone("pin_second.aiff", 11025, 2, 0.1, "-e signed -b 24");
    AudioMediaPins pins;
    pins.pin(first, "clip");
    const AudioMediaPins::Samples held = pins.find("clip");

    // While the key is held it names the first file, whatever path comes with it.
    EXPECT_EQ(pins.pin(second, "clip").sample_rate, 8000);
    EXPECT_EQ(pins.find("clip"), held);

    // Only an unpin frees the key for another file, because pin answers a held key before it looks
    // at the path.
    ASSERT_TRUE(pins.unpin("clip"));
    const AudioFileInfo info = pins.pin(second, "clip");
    EXPECT_EQ(info.sample_rate, 11025);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, AudioFileFormat::AIFF);
    const AudioMediaPins::Samples replaced = pins.find("clip");
    ASSERT_TRUE(replaced);
    // The old buffer is still held here, so its address cannot have been reused and different
    // pointers do mean different buffers.
    EXPECT_NE(replaced, held);
    EXPECT_EQ(*replaced, test::sox_decode(second));
    EXPECT_EQ(*held, test::sox_decode(first));
}

TEST(AudioMediaPins, UnpinAllRemovesEveryEntryAndCountsThem) {
    const std::string path = sox_tone("pin_all.wav", 8000, 1, 0.1, "-e signed -b 16");
    AudioMediaPins pins;
    for (const char* key : {"a", "b", "c"}) pins.pin(path, key);
    const AudioMediaPins::Samples held = pins.find("b");
    EXPECT_EQ(pins.count(), 3u);
    EXPECT_EQ(pins.unpin_all(), 3u);
    EXPECT_EQ(pins.count(), 0u);
    EXPECT_EQ(pins.find("a"), nullptr);
    EXPECT_EQ(pins.unpin_all(), 0u);
    // The handle taken before unpin_all still owns its 0.1 s × 8000 = 800 mono samples.
    EXPECT_EQ(held->size(), 800u);
}

TEST(AudioMediaPins, FailuresThrowTheirSentencesAndPinNothing) {
    AudioMediaPins pins;
    const std::string missing = "/nonexistent/take.wav";
    // The key is checked before the file is touched.
    try {
        pins.pin(missing, "");
        FAIL() << "an empty key was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pin_audio_media: empty media key");
    }
    try {
        pins.pin(missing, "k");
        FAIL() << "a missing file was pinned";
    } catch (const std::invalid_argument&) {
        // invalid_argument is a logic_error, not a runtime_error, so the two handlers never
        // overlap; this one turns the wrong type into a readable failure.
        FAIL() << "a missing file reported as a bad argument";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read audio file: " + missing);
    }
    // A file that is not audio fails the same way.
    const std::string junk = test::write_temp("junk.wav", std::vector<uint8_t>(512, 0x5a));
    EXPECT_THROW(pins.pin(junk, "k"), std::runtime_error);
    // The entry is inserted only after a successful decode, so a failed pin leaves no empty entry
    // that a later pin would take for held.
    EXPECT_EQ(pins.count(), 0u);
    EXPECT_EQ(pins.find("k"), nullptr);
}

// ------------------------------------------------------------------ can stream

struct StreamCase {
    // The name also carries the extension, which selects the container sox writes unless the
    // arguments name one with -t.
    const char* name;
    const char* sox_args;  // empty: not written by sox
    // Compared with the reported count only for files that stream; the lame case does not pass it
    // on.
    int channels;
    bool streams;
};

// Integer PCM and float WAV (plain and extensible) and AIFF are paged; the
// companded and ADPCM WAV forms, FLAC and MP3 are not.
const StreamCase kStreamCases[] = {
    {"u8.wav", "-e unsigned -b 8", 1, true},
    {"s16.wav", "-t wavpcm -e signed -b 16", 2, true},
    {"s24.wav", "-t wavpcm -e signed -b 24", 2, true},
    {"ext24.wav", "-e signed -b 24", 2, true},
    {"s32.wav", "-t wavpcm -e signed -b 32", 1, true},
    {"f32.wav", "-t wavpcm -e floating-point -b 32", 2, true},
    {"extf32.wav", "-e floating-point -b 32", 3, true},
    {"f64.wav", "-t wavpcm -e floating-point -b 64", 1, true},
    {"s16.aiff", "-e signed -b 16", 2, true},
    {"s24.aif", "-e signed -b 24", 1, true},
    {"alaw.wav", "-e a-law", 1, false},
    {"ulaw.wav", "-e u-law", 1, false},
    {"ima.wav", "-e ima-adpcm", 1, false},
    {"gsm.wav", "-e gsm", 1, false},
    {"s16.flac", "-e signed -b 16", 2, false},
    {"tone.mp3", "", 1, false},
};

// Writes half a second at 8000 Hz, the 4000 frames the test expects; an empty argument string
// sends the case to lame instead of sox.
std::string write_case(const StreamCase& c) {
    const std::string name = std::string("stream_") + c.name;
    if (*c.sox_args == 0) return test::lame_tone(name, 8000, 0.5);
    return sox_tone(name, 8000, c.channels, 0.5, c.sox_args);
}

TEST(AudioFileCanStream, OnlyPcmAndFloatWavAndAiffStream) {
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_case(c);
        ASSERT_FALSE(path.empty());
        AudioFileInfo info;
        EXPECT_EQ(audio_file_can_stream(path, info), c.streams);
        AudioFileInfo cached;
        cached.sample_rate = -7;  // untouched unless the file streams
        // The first call examines the file and stores its verdict, so the second covers the path
        // that answers from memory. Both must leave the info alone on a refusal.
        EXPECT_EQ(audio_file_can_stream_cached(path, cached), c.streams);
        EXPECT_EQ(audio_file_can_stream_cached(path, cached), c.streams);  // now from the cache
        if (c.streams) {
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.sample_rate, 8000);
            EXPECT_EQ(info.total_frames, 4000u);
            EXPECT_EQ(cached.channels, info.channels);
            EXPECT_EQ(cached.total_frames, info.total_frames);
            EXPECT_EQ(cached.bits_per_sample, info.bits_per_sample);
            EXPECT_EQ(cached.format, info.format);
        } else {
            EXPECT_EQ(cached.sample_rate, -7);
        }
    }
}

// A canonical 44-byte PCM WAV header over `data_bytes` bytes of silence.
std::vector<uint8_t> pcm16_wav(uint32_t data_bytes) {
    std::vector<uint8_t> b;
    // WAV fields are little-endian, so the lowest byte goes first: 8000 is 0x1F40 and is written
    // as 40 1F 00 00.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i])); };
    // The RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36 plus the data. The
    // format is mono at 8000 Hz with 16-bit samples, so a frame takes 2 bytes and a second 16000.
    tag("RIFF"), u32(36 + data_bytes), tag("WAVE"), tag("fmt "), u32(16), u16(1), u16(1), u32(8000), u32(16000),
        u16(2), u16(16), tag("data"), u32(data_bytes);
    b.resize(b.size() + data_bytes, 0);
    return b;
}

TEST(AudioFileCanStream, FilesThatCannotBeExaminedDoNotStream) {
    AudioFileInfo info;
    EXPECT_FALSE(audio_file_can_stream("/nonexistent/take.wav", info));
    EXPECT_FALSE(audio_file_can_stream(test::write_temp("garbage.wav", std::vector<uint8_t>(300, 0x11)), info));
    // The header is valid but holds no frames, and can_stream requires at least one. The next case
    // adds 2 bytes, a single frame, and passes.
    EXPECT_FALSE(audio_file_can_stream(test::write_temp("empty.wav", pcm16_wav(0)), info));
    EXPECT_TRUE(audio_file_can_stream(test::write_temp("one_frame.wav", pcm16_wav(2)), info));
    // Valid WAV content under a .txt name is expected to be refused as well.
    EXPECT_FALSE(audio_file_can_stream(sox_tone("not_audio.txt", 8000, 1, 0.1, "-t wav"), info));
}

TEST(AudioFileCanStream, ThirtySecondsIsTheShortestStreamedLength) {
    // 29.9 s and 30 s at 8 kHz: 239200 and 240000 frames, read exactly from
    // the header of both paged containers.
    for (const char* ext : {".wav", ".aiff"}) {
        SCOPED_TRACE(ext);
        for (const double seconds : {29.9, 30.0}) {
            // The length is part of the name so that each file has its own path and cannot be
            // answered from the other's cache entry.
            const std::string path =
                sox_tone("len" + std::to_string(int(seconds * 10)) + ext, 8000, 1, seconds, "-e signed -b 16");
            AudioFileInfo info;
            ASSERT_TRUE(audio_file_can_stream_cached(path, info));
            // Adding half a frame before the cast rounds to the nearest frame; a product just
            // below 239200 would otherwise be cut to 239199.
            EXPECT_EQ(info.total_frames, uint64_t(seconds * 8000 + 0.5));
            EXPECT_EQ(audio_file_long_enough_to_stream(info), seconds >= 30.0);
        }
    }
    // Only the rate and the frame count enter the decision, so no file is needed. 30 × 44100 =
    // 1323000 frames is just long enough, and one frame fewer is not.
    AudioFileInfo odd;
    odd.sample_rate = 44100;
    odd.total_frames = 1323000;
    EXPECT_TRUE(audio_file_long_enough_to_stream(odd));
    odd.total_frames = 1322999;
    EXPECT_FALSE(audio_file_long_enough_to_stream(odd));
}

// Sets the time to the nanosecond, since the cache compares both the seconds and the nanoseconds.
// The access time is set to the same value.
void set_mtime(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AudioFileCanStreamCached, AChangedFileIsExaminedAgain) {
    const std::string path = sox_tone("cached_change.wav", 8000, 1, 0.5, "-e signed -b 16");
    AudioFileInfo info;
    ASSERT_TRUE(audio_file_can_stream_cached(path, info));
    // The size and time must be read before the file is overwritten, as they are what the cache
    // entry is matched against.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Same size and modification time: the verdict is the remembered one,
    // even though the bytes are no longer audio.
    const std::vector<uint8_t> junk(size_t(before.st_size), 0x33);
    test::write_temp("cached_change.wav", junk);
    // Writing the junk moved the modification time; without putting it back the file would be
    // examined again and refused.
    set_mtime(path, before.st_mtim);
    AudioFileInfo remembered;
    EXPECT_TRUE(audio_file_can_stream_cached(path, remembered));
    EXPECT_EQ(remembered.total_frames, 4000u);

    // Touched: examined again.
    timespec later = before.st_mtim;
    later.tv_sec += 1;
    set_mtime(path, later);
    AudioFileInfo untouched;
    untouched.channels = 99;
    // The refusal replaces the remembered true verdict, and the caller's info stays as it was.
    EXPECT_FALSE(audio_file_can_stream_cached(path, untouched));
    EXPECT_EQ(untouched.channels, 99);

    // A new size with the same time is examined again too.
    test::write_temp("cached_change.wav", test::read_bytes(sox_tone("cached_src.wav", 8000, 2, 0.3, "-e signed -b 16")));
    // Restoring the time leaves the size as the only difference: 0.5 s of mono held 8000 bytes of
    // samples, 0.3 s of stereo holds 9600.
    set_mtime(path, later);
    AudioFileInfo fresh;
    EXPECT_TRUE(audio_file_can_stream_cached(path, fresh));
    EXPECT_EQ(fresh.channels, 2);
    EXPECT_EQ(fresh.total_frames, 2400u);
}

TEST(AudioFileCanStreamCached, AMissingFileIsNotRemembered) {
    // Other tests share this cache, so only the change in its size says anything. A failed stat
    // returns before the cache is touched.
    const size_t before = media_pins_detail::can_stream_cache_size();
    AudioFileInfo info;
    EXPECT_FALSE(audio_file_can_stream_cached("/nonexistent/a.wav", info));
    EXPECT_EQ(media_pins_detail::can_stream_cache_size(), before);
}

TEST(AudioFileCanStreamCached, IsEmptiedBeforeItGrowsPast4096Paths) {
    // Empty files are examined quickly and remembered as not streamable.
    AudioFileInfo info;
    // The loop starts from whatever earlier tests left in the cache. The limit of 5000 ends it
    // with a failure should the cache stop growing.
    for (int i = 0; media_pins_detail::can_stream_cache_size() < 4096; ++i) {
        ASSERT_LT(i, 5000);
        EXPECT_FALSE(audio_file_can_stream_cached(test::write_temp("fill" + std::to_string(i) + ".wav", {}), info));
    }
    EXPECT_FALSE(audio_file_can_stream_cached(test::write_temp("fill_last.wav", {}), info));
    // At 4096 entries the next insertion clears the map first, so only the file just examined
    // remains.
    EXPECT_EQ(media_pins_detail::can_stream_cache_size(), 1u);
}

// ------------------------------------------------------------------ solid state

// A fabricated sysfs tree and mount table placing the volume of `file` on a
// disk named `disk` (mounted from `source`), whole or as its first partition.
struct FakeDisk {
    std::string file;
    fs::path root;
    media_pins_detail::SolidStateTables tables;

    FakeDisk(const std::string& file_path, const std::string& disk, const std::string& source, bool partition,
             const char* rotational)
        : file(file_path) {
        // The temporary file only supplies a unique path; the tree goes in a folder beside it,
        // emptied of anything an earlier run left.
        root = fs::path(test::write_temp("sys_" + disk, {})).string() + ".d";
        fs::remove_all(root);
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        // on_solid_state calls stat on the real file, so the fabricated tables must carry the
        // device number that file really has.
        const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        const fs::path disk_dir = root / "sys/devices/virtual/block" / disk;
        fs::path device_dir = disk_dir;
        fs::create_directories(disk_dir / "queue");
        if (rotational) std::ofstream(disk_dir / "queue/rotational") << rotational;
        if (partition) {
            // As in sysfs, the partition's folder lies inside its disk's and has no queue folder.
            // Its partition file is what makes the probe step up one level to find the flag.
            device_dir = disk_dir / (disk + "1");
            fs::create_directories(device_dir);
            std::ofstream(device_dir / "partition") << "1\n";
        }
        fs::create_directories(root / "sys/dev/block");
        fs::create_directories(root / "sys/class/block");
        // The probe looks up a block device by number, and other volumes by the name of their
        // source; the two links let either way reach the same folder.
        fs::create_symlink(device_dir, root / "sys/dev/block" / number);
        fs::create_symlink(device_dir, root / "sys/class/block" / device_dir.filename());
        // The first row belongs to another mount, so the lookup has to pick the file's row by
        // device number, not by position.
        std::ofstream(root / "mountinfo") << "21 1 0:20 / /proc rw - proc proc rw\n"
                                          << "27 1 " << number << " / / rw,relatime shared:1 - ext4 " << source
                                          << " rw\n";
        tables.sys_root = (root / "sys").string();
        tables.mountinfo = (root / "mountinfo").string();
    }
    bool solid() const { return media_pins_detail::on_solid_state(file, tables); }
};

TEST(AudioFileOnSolidState, FollowsTheWholeDisksRotationalFlag) {
    const std::string file = test::write_temp("on_disk.wav", {1, 2, 3});
    struct Case {
        const char* disk;
        const char* source;
        bool partition;
        const char* rotational;  // null: the disk has no flag
        bool solid;
    } cases[] = {
        {"zssda", "/dev/zssda1", true, "0\n", true},
        {"zhdda", "/dev/zhdda1", true, "1\n", false},
        {"znvme", "/dev/znvme", false, "0\n", true},
        {"zhddb", "/dev/zhddb", false, "1\n", false},
        {"zodd", "/dev/zodd1", true, nullptr, false},
        {"zram9", "tmpfs", true, "0\n", false},  // not mounted from a /dev node
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        // Each case has its own mount table path and source name. Both are cache keys, so a
        // repeated one could return an earlier case's verdict.
        EXPECT_EQ(FakeDisk(file, c.disk, c.source, c.partition, c.rotational).solid(), c.solid);
    }
    // A volume whose device sysfs does not know is not solid-state.
    FakeDisk unknown(file, "zgone", "/dev/zgone1", true, "0\n");
    // With both folders gone neither the number nor the name resolves, and the probe returns false
    // although the disk's flag still says 0.
    fs::remove_all(unknown.root / "sys/dev");
    fs::remove_all(unknown.root / "sys/class");
    EXPECT_FALSE(unknown.solid());
    EXPECT_FALSE(media_pins_detail::on_solid_state("/nonexistent/take.wav", unknown.tables));
}

TEST(AudioFileOnSolidState, TheVerdictIsRememberedPerMountedFromName) {
    const std::string file = test::write_temp("cached_disk.wav", {1});
    FakeDisk disk(file, "zcache", "/dev/zcache1", true, "0\n");
    EXPECT_TRUE(disk.solid());
    // The temporary stream is closed at the end of this statement, so the new flag is on disk
    // before the next question. The verdict stays true because it is remembered under the source
    // name.
    std::ofstream(disk.root / "sys/devices/virtual/block/zcache/queue/rotational") << "1\n";
    EXPECT_TRUE(disk.solid());
    // The same disk under another name is examined afresh.
    FakeDisk renamed(file, "zcache2", "/dev/zcache2p1", true, "1\n");
    EXPECT_FALSE(renamed.solid());
}

TEST(AudioFileOnSolidState, AVolumeOfItsOwnNumberIsPlacedByItsSourceName) {
    // Volumes spanning devices (btrfs, RAM and overlay volumes) have numbers
    // of their own, unknown to sysfs; a /dev/shm file stands in for one.
    const std::string file = "/dev/shm/zendri_pins_test_" + std::to_string(::getpid());
    std::ofstream(file) << "x";
    struct stat st {};
    // The case needs a volume with major number 0, which has no block device of its own. Where
    // /dev/shm is missing or is something else, the test is skipped after removing its file.
    if (::stat(file.c_str(), &st) != 0 || major(st.st_dev) != 0) {
        fs::remove(file);
        GTEST_SKIP() << "no RAM volume at /dev/shm";
    }
    FakeDisk disk(file, "zbtr", "/dev/zbtr1", true, "0\n");
    // Without the links by number only the source name is left: /dev/zbtr1 leads to
    // class/block/zbtr1, and from that partition up to the disk zbtr.
    fs::remove_all(disk.root / "sys/dev");
    EXPECT_TRUE(disk.solid());
    fs::remove(file);
}

// Returns the first line of the command's output without surrounding spaces. Error text is
// discarded, so a tool that prints nothing else gives an empty string, which the caller treats as
// no answer.
std::string first_line_of(const std::string& command) {
    std::string out;
    test::run_command(command + " 2>/dev/null", out);
    out = out.substr(0, out.find('\n'));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    return out;
}

TEST(AudioFileOnSolidState, AgreesWithLsblkOnThisMachine) {
    // util-linux's own answer: the volume's source and its ROTA column.
    const std::string file = test::write_temp("real_disk.wav", {1});
    std::string source = first_line_of("findmnt -no SOURCE -T '" + file + "'");
    // For example, /dev/sda2[/home] becomes /dev/sda2; without a bracket find returns npos and the
    // whole name is kept.
    source = source.substr(0, source.find('['));  // a btrfs subvolume follows in brackets
    if (source.empty()) GTEST_SKIP() << "findmnt cannot place " << file;
    // Stays false for a source outside /dev, matching the rule that such volumes never count as
    // solid-state.
    bool expected = false;
    if (source.rfind("/dev/", 0) == 0) {
        const std::string rota = first_line_of("lsblk -dno ROTA '" + source + "'");
        if (rota.empty()) GTEST_SKIP() << "lsblk does not know " << source;
        expected = rota == "0";
    }
    // This goes through the default tables, the kernel's real /sys and mount table, unlike the
    // fabricated cases above.
    EXPECT_EQ(audio_file_on_solid_state(file), expected) << source;
    EXPECT_FALSE(audio_file_on_solid_state("/nonexistent/take.wav"));
}

}  // namespace
}  // namespace zendri
