// The VST3 object model as plug-ins and hosts see it on Linux x86_64: result
// codes, 16-byte interface ids, UTF-16 strings and the reference-counted
// FUnknown base every interface starts with. Our own declarations, binary
// compatible with the published interface (same slot order, same id bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Steinberg {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using TSize = std::int64_t;
using TBool = std::uint8_t;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using FIDString = const char8*;
using tresult = std::int32_t;

// Result codes of the non-COM platforms (everything but Windows).
enum : tresult {
    kNoInterface = -1,
    kResultOk = 0,
    kResultTrue = kResultOk,
    kResultFalse = 1,
    kInvalidArgument = 2,
    kNotImplemented = 3,
    kInternalError = 4,
    kNotInitialized = 5,
    kOutOfMemory = 6,
};

// A class or interface id: 16 bytes. Outside Windows the four 32-bit words of
// the id are stored most significant byte first, word after word.
using TUID = char[16];

constexpr char uid_byte(std::uint32_t word, int shift) {
    return static_cast<char>(static_cast<std::uint8_t>((word >> shift) & 0xFFu));
}

#define ZENDRI_VST3_UID(l1, l2, l3, l4)                                                    \
    {                                                                                      \
        ::Steinberg::uid_byte(l1, 24), ::Steinberg::uid_byte(l1, 16),                      \
            ::Steinberg::uid_byte(l1, 8), ::Steinberg::uid_byte(l1, 0),                    \
            ::Steinberg::uid_byte(l2, 24), ::Steinberg::uid_byte(l2, 16),                  \
            ::Steinberg::uid_byte(l2, 8), ::Steinberg::uid_byte(l2, 0),                    \
            ::Steinberg::uid_byte(l3, 24), ::Steinberg::uid_byte(l3, 16),                  \
            ::Steinberg::uid_byte(l3, 8), ::Steinberg::uid_byte(l3, 0),                    \
            ::Steinberg::uid_byte(l4, 24), ::Steinberg::uid_byte(l4, 16),                  \
            ::Steinberg::uid_byte(l4, 8), ::Steinberg::uid_byte(l4, 0)                     \
    }

// Declares the interface's id as a static member; `Interface::iid` is the
// 16 bytes a peer passes to queryInterface.
#define ZENDRI_VST3_IID(l1, l2, l3, l4) static constexpr TUID iid = ZENDRI_VST3_UID(l1, l2, l3, l4)

inline bool uid_equal(const char* a, const char* b) { return a && b && std::memcmp(a, b, 16) == 0; }

// A class id as a value (copyable, comparable), built from the four words.
struct FUID {
    char data[16] = {};
    constexpr FUID() = default;
    constexpr FUID(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4)
        : data ZENDRI_VST3_UID(l1, l2, l3, l4) {}
    static FUID fromTUID(const char* uid) {
        FUID f;
        if (uid) std::memcpy(f.data, uid, 16);
        return f;
    }
    void toTUID(char* out) const { std::memcpy(out, data, 16); }
    bool operator==(const FUID& o) const { return std::memcmp(data, o.data, 16) == 0; }
    bool operator!=(const FUID& o) const { return !(*this == o); }
};

// Every interface derives from FUnknown; no interface has a virtual
// destructor, so the three slots below are the first three of every table.
class FUnknown {
public:
    virtual tresult queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32 addRef() = 0;
    virtual uint32 release() = 0;
    ZENDRI_VST3_IID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
};

// The table pointer sits first in the object, and an interface pointer is
// exactly one pointer wide: what peers written in C rely on.
static_assert(sizeof(FUnknown) == sizeof(void*));

// The atomic reference count of an object made with one reference. The
// owner deletes itself when release() reaches zero:
//   uint32 release() override { return refs.release(this); }
class RefCount {
public:
    uint32 add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    template <class Self>
    uint32 release(Self* self) {
        const uint32 left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete self;
        return left;
    }

private:
    std::atomic<uint32> count_{1};
};

// Holds one reference; releases it when replaced or destroyed.
template <class I>
class IPtr {
public:
    IPtr() = default;
    explicit IPtr(I* p, bool add_ref = true) : p_(p) {
        if (p_ && add_ref) p_->addRef();
    }
    IPtr(const IPtr& o) : IPtr(o.p_) {}
    IPtr(IPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    IPtr& operator=(IPtr o) noexcept {
        I* t = p_;
        p_ = o.p_;
        o.p_ = t;
        return *this;
    }
    ~IPtr() {
        if (p_) p_->release();
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) p_->release();
        p_ = nullptr;
    }
    // Gives up the reference without releasing it.
    I* take() {
        I* t = p_;
        p_ = nullptr;
        return t;
    }

private:
    I* p_ = nullptr;
};

// Queries `unknown` for interface I; the result holds the reference handed out.
template <class I>
IPtr<I> query(FUnknown* unknown) {
    void* obj = nullptr;
    if (!unknown || unknown->queryInterface(I::iid, &obj) != kResultOk || !obj) return {};
    return IPtr<I>(static_cast<I*>(obj), false);
}

}  // namespace Steinberg
