/*
 * Carries named values, messages and raw bytes between a host and its plug-ins, answering with
 * result codes. Attribute values sit in one map under a mutex: a setter replaces the whole entry
 * for its key, and a getter succeeds when the entry holds the kind it asks for. The stream has a
 * single position shared by read, write and seek; seeking only moves it, while a write beyond the
 * end grows the bytes. Objects are reference counted, and a successful queryInterface hands the
 * caller a reference it must release.
 */
#include "platform/vst3/host_objects.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zendri::vst3 {

namespace {
// Has to run before a key reaches the map, because building a std::string from a null pointer is
// undefined.
bool valid_key(const char* key) { return key && key[0] != 0; }
}  // namespace

// ---- AttributeList

tresult AttributeList::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, Vst::IAttributeList::iid) || uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<Vst::IAttributeList*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    // The out pointer was cleared above, so a caller that ignores the result code finds null and
    // not a stale pointer.
    return kNoInterface;
}

// Call with the mutex held. Creates the entry or wipes the old one, dropping its text or bytes, so
// a key has one kind at a time: after setInt and then setString on the same key, getInt answers
// kResultFalse.
AttributeList::Value& AttributeList::reset_value(const char* key, Kind kind) {
    Value& v = values_[key];
    v = Value{};
    v.kind = kind;
    return v;
}

// Call with the mutex held, and finish with the result before releasing it. A value of another
// kind is treated like a missing key; nothing is converted.
const AttributeList::Value* AttributeList::find(const char* key, Kind kind) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// Every setter can allocate; an allocation failure is answered with a result
// code rather than an exception crossing into the plug-in.
tresult AttributeList::setInt(Vst::AttrID id, int64 value) {
    if (!valid_key(id)) return kInvalidArgument;
    try {
        std::lock_guard lock(mutex_);
        reset_value(id, Kind::Integer).integer = value;
    } catch (...) {
        return kOutOfMemory;
    }
    return kResultOk;
}

tresult AttributeList::getInt(Vst::AttrID id, int64& value) {
    if (!valid_key(id)) return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Integer);
    // The caller's variable keeps its old value in this case.
    if (!v) return kResultFalse;
    value = v->integer;
    return kResultOk;
}

tresult AttributeList::setFloat(Vst::AttrID id, double value) {
    if (!valid_key(id)) return kInvalidArgument;
    try {
        std::lock_guard lock(mutex_);
        reset_value(id, Kind::Float).real = value;
    } catch (...) {
        return kOutOfMemory;
    }
    return kResultOk;
}

tresult AttributeList::getFloat(Vst::AttrID id, double& value) {
    if (!valid_key(id)) return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Float);
    if (!v) return kResultFalse;
    value = v->real;
    return kResultOk;
}

tresult AttributeList::setString(Vst::AttrID id, const Vst::TChar* string) {
    if (!valid_key(id) || !string) return kInvalidArgument;
    try {
        // If this copy runs out of memory the stored value is still intact, since reset_value has
        // not run yet.
        std::u16string text(string);  // copied before the lock is taken
        std::lock_guard lock(mutex_);
        reset_value(id, Kind::String).text = std::move(text);
    } catch (...) {
        return kOutOfMemory;
    }
    return kResultOk;
}

tresult AttributeList::getString(Vst::AttrID id, Vst::TChar* string, uint32 sizeInBytes) {
    // Two bytes are the least that can hold the terminating zero.
    if (!valid_key(id) || !string || sizeInBytes < 2) return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::String);
    if (!v) return kResultFalse;
    // The size is in bytes and one unit is kept for the terminator: 10 bytes hold 5 units, so
    // "volume" is cut to "volu" and still answered with kResultOk.
    const std::size_t n = std::min<std::size_t>(sizeInBytes / 2 - 1, v->text.size());
    std::memcpy(string, v->text.data(), n * sizeof(char16_t));
    string[n] = 0;
    return kResultOk;
}

tresult AttributeList::setBinary(Vst::AttrID id, const void* data, uint32 sizeInBytes) {
    if (!valid_key(id) || (!data && sizeInBytes != 0)) return kInvalidArgument;
    try {
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Null data gets this far only with size 0, which makes an empty range and stores an empty
        // value.
        std::vector<std::uint8_t> bytes(p, p + sizeInBytes);
        std::lock_guard lock(mutex_);
        reset_value(id, Kind::Binary).bytes = std::move(bytes);
    } catch (...) {
        return kOutOfMemory;
    }
    return kResultOk;
}

// Hands out a pointer into the stored bytes, not a copy. The lock ends with the call, so the
// pointer is good only until the key is set again or the list is destroyed.
tresult AttributeList::getBinary(Vst::AttrID id, const void*& data, uint32& sizeInBytes) {
    if (!valid_key(id)) return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Binary);
    if (!v) return kResultFalse;
    data = v->bytes.empty() ? nullptr : v->bytes.data();
    sizeInBytes = static_cast<uint32>(v->bytes.size());
    return kResultOk;
}

// ---- Message

tresult Message::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, Vst::IMessage::iid) || uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<Vst::IMessage*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// ---- MemoryStream

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, IBStream::iid) || uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<IBStream*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 MemoryStream::release() {
    // The count is kept in a local because the object may be gone by the return. It starts at one,
    // so balanced addRef and release calls from a plug-in do not delete the stream.
    const std::int32_t left = --refs_;
    if (left == 0) delete this;
    return static_cast<uint32>(left);
}

// A short read is still kResultOk, so callers must look at numBytesRead: with 10 bytes and
// position 7, asking for 8 gives 3, and the next read gives 0.
tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    const std::int64_t size = static_cast<std::int64_t>(bytes_.size());
    // A seek may have left the position past the end; the clamp turns that into nothing left to
    // read instead of a negative count.
    const std::int64_t left = std::max<std::int64_t>(0, size - position_);
    const std::int64_t n = std::min<std::int64_t>(numBytes, left);
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    if (numBytesRead) *numBytesRead = static_cast<int32>(n);
    return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    // A seek far past the end followed by a write must not throw into the
    // plug-in: a size no memory can hold (1 TiB and more, or past what a
    // position can count) is refused at once, a failing allocation below that
    // is answered the same way.
    constexpr std::int64_t kLargest = std::int64_t{1} << 40;
    std::int64_t end = 0;
    const bool overflow = __builtin_add_overflow(position_, static_cast<std::int64_t>(numBytes), &end);
    if (overflow || end > limit_) {
        // A size past the holder's limit is that holder's refusal; past what
        // memory can hold it stays out of memory.
        refused_size_ = std::max(refused_size_, overflow ? INT64_MAX : end);
        // With a limit of 1000, 200 bytes at position 900 end at 1100: 1100 is recorded and the
        // write refused. A limit of 1 TiB or more falls through to the out-of-memory answer below.
        if (limit_ < kLargest) return kResultFalse;
    }
    if (overflow || end > kLargest) return kOutOfMemory;
    try {
        if (end > static_cast<std::int64_t>(bytes_.size())) {
            // Grown in steps, but never past the limit: a state just under it
            // does not hold twice its size.
            const std::int64_t grown = std::max<std::int64_t>(end, 2 * static_cast<std::int64_t>(bytes_.capacity()));
            // With capacity 100, limit 150 and an end of 120, doubling asks for 200 and 150 is
            // reserved. Reserving first matters: resize alone could choose a capacity above the
            // limit.
            if (end > static_cast<std::int64_t>(bytes_.capacity()))
                bytes_.reserve(static_cast<std::size_t>(std::min(grown, limit_)));
            // A gap left by a seek is filled with zeros: 2 bytes written at position 10 of a
            // 4-byte stream make it 12 long, with bytes 4 to 9 zero.
            bytes_.resize(static_cast<std::size_t>(end), 0);
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::length_error&) {
        return kOutOfMemory;
    }
    if (numBytes > 0) std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(numBytes));
    // Moved only after the copy, so a refused or failed write leaves the position where it was.
    position_ = end;
    if (numBytesWritten) *numBytesWritten = numBytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    std::int64_t base;
    switch (mode) {
        case kIBSeekSet: base = 0; break;
        case kIBSeekCur: base = position_; break;
        case kIBSeekEnd: base = static_cast<std::int64_t>(bytes_.size()); break;
        default: return kInvalidArgument;
    }
    std::int64_t next;
    // A sum too large for the type stops at the largest position instead of wrapping; a later
    // write there is refused by its own overflow check.
    if (__builtin_add_overflow(base, pos, &next)) next = pos < 0 ? 0 : INT64_MAX;
    // Moving back beyond the start stops at 0: from position 5, a relative seek of -8 gives 0 and
    // kResultOk. There is no upper clamp to the size.
    position_ = std::max<std::int64_t>(0, next);
    if (result) *result = position_;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (!pos) return kInvalidArgument;
    *pos = position_;
    return kResultOk;
}

}  // namespace zendri::vst3
