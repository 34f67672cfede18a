// Message, attribute-list and byte-stream objects that a host hands to VST3
// plug-ins (and that our plug-ins' halves exchange through the host).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace zendri::vst3 {

using namespace Steinberg;

class AttributeList final : public Vst::IAttributeList {
public:
    // Created with one reference, owned by whoever asked for it.
    static AttributeList* create() { return new AttributeList(); }

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.add(); }
    uint32 release() override { return refs_.release(this); }

    tresult setInt(Vst::AttrID id, int64 value) override;
    tresult getInt(Vst::AttrID id, int64& value) override;
    tresult setFloat(Vst::AttrID id, double value) override;
    tresult getFloat(Vst::AttrID id, double& value) override;
    tresult setString(Vst::AttrID id, const Vst::TChar* string) override;
    tresult getString(Vst::AttrID id, Vst::TChar* string, uint32 sizeInBytes) override;
    tresult setBinary(Vst::AttrID id, const void* data, uint32 sizeInBytes) override;
    tresult getBinary(Vst::AttrID id, const void*& data, uint32& sizeInBytes) override;

private:
    friend class Steinberg::RefCount;
    AttributeList() = default;
    ~AttributeList() = default;

    enum class Kind : std::uint8_t { Integer = 0, Float = 1, String = 2, Binary = 3 };
    struct Value {
        Kind kind = Kind::Integer;
        std::int64_t integer = 0;
        double real = 0.0;
        std::u16string text;
        std::vector<std::uint8_t> bytes;
    };
    Value& reset_value(const char* key, Kind kind);
    const Value* find(const char* key, Kind kind) const;

    RefCount refs_;
    std::mutex mutex_;
    std::map<std::string, Value> values_;
};

class Message final : public Vst::IMessage {
public:
    static Message* create() { return new Message(); }

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.add(); }
    uint32 release() override { return refs_.release(this); }

    FIDString getMessageID() override { return id_.empty() ? nullptr : id_.c_str(); }
    void setMessageID(FIDString id) override { id_ = id ? id : ""; }
    // The message owns its list: no reference is added for the caller.
    Vst::IAttributeList* getAttributes() override { return attributes_; }

private:
    friend class Steinberg::RefCount;
    Message() : attributes_(AttributeList::create()) {}
    ~Message() { attributes_->release(); }

    RefCount refs_;
    std::string id_;
    AttributeList* attributes_;
};

// A growable byte stream. Its reference count is not atomic: one stream is
// used by one thread for one call.
class MemoryStream final : public IBStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return static_cast<uint32>(++refs_); }
    uint32 release() override;

    tresult read(void* buffer, int32 numBytes, int32* numBytesRead) override;
    tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) override;
    tresult seek(int64 pos, int32 mode, int64* result) override;
    tresult tell(int64* pos) override;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take_bytes() { return std::move(bytes_); }
    int64 position() const { return position_; }

    // The most bytes a write may make the stream hold; a write past it is
    // refused with kResultFalse before anything grows, and the largest size
    // asked for is kept (0 while none was refused). Storage never grows past
    // the limit.
    void limit_size(std::int64_t max_bytes) { limit_ = max_bytes; }
    std::int64_t refused_size() const { return refused_size_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t position_ = 0;
    std::int64_t limit_ = INT64_MAX;
    std::int64_t refused_size_ = 0;
    std::int32_t refs_ = 1;
};

}  // namespace zendri::vst3
