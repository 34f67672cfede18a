// Host streams are outside input: arbitrary bytes as a processor state and
// as the controller's mirror of it, delivered in pieces of arbitrary size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "adapters/eq/test_support.h"

namespace {

using namespace zendri::eq::vst3;
using namespace zendri::eq::vst3::test;

class Pieces final : public IBStream {
public:
    Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult read(void* buffer, int32 n, int32* got) override {
        // The first byte chooses the piece size, so short reads are explored.
        const size_t piece = size_ ? size_t(data_[0]) * 97 + 1 : 1;
        const size_t k = std::min<size_t>({size_t(n < 0 ? 0 : n), piece, size_ - at_});
        std::memcpy(buffer, data_ + at_, k);
        at_ += k;
        if (got) *got = int32(k);
        return kResultOk;
    }
    tresult write(void*, int32, int32*) override { return kResultFalse; }
    tresult seek(int64, int32, int64*) override { return kResultFalse; }
    tresult tell(int64*) override { return kResultFalse; }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Pair* pair = new Pair();
    Pieces a(data, size), b(data, size);
    pair->processor->setState(&a);
    pair->controller->setComponentState(&b);
    return 0;
}
