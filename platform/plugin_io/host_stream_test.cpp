/*
 * Exercises the stream helpers against a scripted in-memory IBStream. Its fields decide how many
 * bytes a call moves, when reads begin to fail and which count is reported, so one class plays
 * both the good and the bad hosts. Each failing read starts with a filled output vector, which
 * shows that a refused stream leaves the caller's bytes alone.
 */
#include "platform/plugin_io/host_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zendri::plugin_io {
namespace {

using namespace Steinberg;

// A stream that hands out its bytes in small pieces and then answers as told:
// how a host's stream may fail part-way.
class ScriptedStream final : public IBStream {
public:
    std::vector<uint8_t> bytes;
    size_t position = 0;
    // At 7 bytes a read, 100 bytes take 15 reads, and a sixteenth finds the end.
    int32 piece = 7;
    tresult at_end = kResultOk;        // what a read past the end answers
    int fail_after = -1;               // reads that succeed before one fails
    tresult failure = kInternalError;  // what the failing read answers
    bool lie = false;                  // report `claim` instead of the true count
    int32 claim = 0;
    std::vector<uint8_t> written;
    int32 write_limit = 1 << 30;
    bool write_fails = false;

    tresult queryInterface(const TUID, void**) override { return kNoInterface; }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult read(void* buffer, int32 n, int32* got) override {
        // The countdown stays at 0 once it gets there, so later reads fail too; -1 passes both
        // tests and never fails.
        if (fail_after == 0) {
            *got = 0;
            return failure;
        }
        if (fail_after > 0) --fail_after;
        // `position` never passes the size, because k is at most what is left; the unsigned
        // subtraction therefore cannot wrap.
        const size_t k = std::min<size_t>({size_t(n), size_t(piece), bytes.size() - position});
        if (k > 0) std::memcpy(buffer, bytes.data() + position, k);
        position += k;
        *got = lie ? claim : int32(k);
        // Decided by the true count, so a lying read with data left still answers kResultOk and
        // only its count can give it away.
        return k == 0 ? at_end : kResultOk;
    }
    tresult write(void* buffer, int32 n, int32* done) override {
        if (write_fails) return kResultFalse;
        const int32 k = std::min(n, write_limit);
        written.insert(written.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + k);
        *done = k;
        return kResultOk;
    }
    tresult seek(int64, int32, int64*) override { return kNotImplemented; }
    tresult tell(int64*) override { return kNotImplemented; }
};

// The step of 31 is odd, so the values (7, 38, 69, ...) repeat only after 256 bytes, and a lost or
// doubled piece of 7 shows up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 7);
    return v;
}

TEST(HostStream, ReadsWholeStreamsAndRefusesFailedOnes) {
    ScriptedStream s;
    s.bytes = pattern(10000);
    std::vector<uint8_t> out;
    // The limit equals the size on purpose: reaching it is allowed.
    ASSERT_TRUE(read_host_stream(&s, out, 10000));
    EXPECT_EQ(out, s.bytes);

    // The end may be reported as kResultFalse; the bytes are whole.
    ScriptedStream f;
    f.bytes = pattern(100);
    f.at_end = kResultFalse;
    std::vector<char> chars;
    ASSERT_TRUE(read_host_stream(&f, chars, 100));
    EXPECT_EQ(chars.size(), 100u);

    struct Case {
        const char* what;
        int fail_after;
        bool lie;
        int32 claim;
        size_t size, limit;
    };
    // With pieces of 7, the first case has 21 good bytes in hand when the fourth read fails, and
    // the limit case goes over on its 143rd read, at 994 + 7 = 1001.
    const Case cases[] = {
        {"a read that fails part-way is an error, not the end", 3, false, 0, 100, 1000},
        {"a failing first read", 0, false, 0, 100, 1000},
        {"a count above what was asked", -1, true, kStreamChunk + 1, 100, 1000},
        {"a negative count", -1, true, -1, 100, 1000},
        {"one byte past the limit", -1, false, 0, 1001, 1000},
        {"an empty stream", -1, false, 0, 0, 1000},
    };
    for (const Case& c : cases) {
        ScriptedStream bad;
        bad.bytes = pattern(c.size);
        bad.fail_after = c.fail_after;
        bad.lie = c.lie;
        bad.claim = c.claim;
        std::vector<uint8_t> keep = {1, 2, 3};
        EXPECT_FALSE(read_host_stream(&bad, keep, c.limit)) << c.what;
        EXPECT_EQ(keep, (std::vector<uint8_t>{1, 2, 3})) << c.what << ": the caller's bytes stay";
    }
    std::vector<uint8_t> none;
    EXPECT_FALSE(read_host_stream(nullptr, none, 10));
}

TEST(HostStream, WritesEverythingOrFails) {
    ScriptedStream s;
    // 1000 bytes at 3 a call need 334 writes, the last of a single byte.
    s.write_limit = 3;  // a stream that takes a few bytes per call
    const auto bytes = pattern(1000);
    ASSERT_TRUE(write_host_stream(&s, bytes.data(), bytes.size()));
    EXPECT_EQ(s.written, bytes);
    // The stream now answers kResultOk but takes nothing; without the check for a zero count the
    // write loop would never end.
    s.write_limit = 0;
    EXPECT_FALSE(write_host_stream(&s, bytes.data(), bytes.size()));
    ScriptedStream refusing;
    refusing.write_fails = true;
    EXPECT_FALSE(write_host_stream(&refusing, bytes.data(), bytes.size()));
    EXPECT_FALSE(write_host_stream(nullptr, bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace zendri::plugin_io
