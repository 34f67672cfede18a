/*
 * Checks the shared host context, the messages and attribute lists it makes, and the memory
 * stream. The tests mostly call through the interface pointers a plug-in would hold and compare
 * exact result codes, addresses and reference counts. The context outlives the tests, while the
 * other objects are made afresh, often in an IPtr whose false argument adopts the creation
 * reference. Out-parameters are often preset to a stray value, so that a call which fails to write
 * them is caught.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using Context = VST3PluginInstance::BasicHostContext;

TEST(Vst3HostContext, AnswersExactlyItsInterfaces) {
    Context* ctx = VST3PluginInstance::shared_host_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx, VST3PluginInstance::shared_host_context());

    void* obj = nullptr;
    EXPECT_EQ(ctx->queryInterface(IHostApplication::iid, &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IHostApplication*>(ctx));
    EXPECT_EQ(ctx->queryInterface(FUnknown::iid, &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IHostApplication*>(ctx));
    EXPECT_EQ(ctx->queryInterface(IPlugInterfaceSupport::iid, &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IPlugInterfaceSupport*>(ctx));
    // The two bases sit at different addresses, so a void pointer obtained for one must not be
    // used as the other.
    EXPECT_NE(static_cast<void*>(static_cast<IPlugInterfaceSupport*>(ctx)),
              static_cast<void*>(static_cast<IHostApplication*>(ctx)));
    for (const char* other : {IComponent::iid, IMessage::iid, IComponentHandler::iid}) {
        // Starts as non-null, so the null check below shows that the refused query cleared it.
        obj = &obj;
        EXPECT_EQ(ctx->queryInterface(other, &obj), kNoInterface);
        EXPECT_EQ(obj, nullptr);
    }
    EXPECT_EQ(ctx->queryInterface(IHostApplication::iid, nullptr), kInvalidArgument);
    // The count stays at 1 whichever way it is called, because plug-ins must not be able to end
    // the shared object.
    EXPECT_EQ(ctx->addRef(), 1u);
    EXPECT_EQ(ctx->release(), 1u);

    // Reached through the plug-in's own view of it: the second table.
    auto support = query<IPlugInterfaceSupport>(ctx->unknown());
    ASSERT_TRUE(support);
    struct Row {
        const char* iid;
        tresult answer;
    };
    const TUID unknown_iid = ZENDRI_VST3_UID(0x12345678, 0x9ABCDEF0, 0x0FEDCBA9, 0x87654321);
    const Row rows[] = {
        {IConnectionPoint::iid, kResultOk},         {IProcessContextRequirements::iid, kResultOk},
        {IMidiMapping::iid, kResultOk},             {INoteExpressionController::iid, kResultOk},
        {IPlugView::iid, kResultOk},                {IPlugViewContentScaleSupport::iid, kResultOk},
        {IComponent::iid, kResultFalse},            {IEditController::iid, kResultFalse},
        {IEditController2::iid, kResultFalse},      {IAudioProcessor::iid, kResultFalse},
        {IHostApplication::iid, kResultFalse},      {unknown_iid, kResultFalse},
    };
    for (const Row& r : rows) EXPECT_EQ(support->isPlugInterfaceSupported(r.iid), r.answer);

    String128 name;
    // The name takes units 0 to 12. With 0xFFFF everywhere first, units 13 to 127 can be zero only
    // if getName wrote them.
    for (auto& u : name) u = 0xFFFF;
    EXPECT_EQ(ctx->getName(name), kResultOk);
    EXPECT_EQ(std::u16string(name), u"Zendri Studio");
    for (int i = 13; i < 128; ++i) EXPECT_EQ(name[i], 0) << i;
}

TEST(Vst3HostContext, CreatesMessagesAndAttributeLists) {
    Context* ctx = VST3PluginInstance::shared_host_context();
    TUID msg_id, list_id, unknown_id, component_id;
    // createInstance takes its ids as non-const arrays, so the constant interface ids are copied,
    // 16 bytes each.
    std::memcpy(msg_id, IMessage::iid, 16);
    std::memcpy(list_id, IAttributeList::iid, 16);
    std::memcpy(unknown_id, FUnknown::iid, 16);
    std::memcpy(component_id, IComponent::iid, 16);

    struct Row {
        char* cid;
        char* iid;
        tresult result;
    };
    // A class can be asked for by its own interface or as FUnknown. Asking a message for the list
    // interface, or the reverse, is refused, and so is a class the context does not make, even
    // when both ids agree.
    const Row rows[] = {
        {msg_id, msg_id, kResultOk},           {msg_id, unknown_id, kResultOk},
        {list_id, list_id, kResultOk},         {list_id, unknown_id, kResultOk},
        {msg_id, list_id, kNoInterface},       {list_id, msg_id, kNoInterface},
        {component_id, component_id, kNoInterface},
    };
    for (const Row& r : rows) {
        void* obj = &obj;
        EXPECT_EQ(ctx->createInstance(r.cid, r.iid, &obj), r.result);
        if (r.result != kResultOk) {
            EXPECT_EQ(obj, nullptr);
            continue;
        }
        ASSERT_NE(obj, nullptr);
        auto* unknown = static_cast<FUnknown*>(obj);
        void* again = nullptr;
        EXPECT_EQ(unknown->queryInterface(r.cid, &again), kResultOk);  // the class's own interface
        // The query raised the count from 1 to 2, so giving that reference back leaves 1.
        EXPECT_EQ(static_cast<FUnknown*>(again)->release(), 1u);
        EXPECT_EQ(unknown->release(), 0u);  // the caller's reference was the only one
    }
    EXPECT_EQ(ctx->createInstance(msg_id, msg_id, nullptr), kInvalidArgument);
}

TEST(Vst3HostContext, MessageOwnsItsAttributes) {
    IPtr<IMessage> msg(Context::Message::create(), false);
    EXPECT_EQ(msg->getMessageID(), nullptr);
    msg->setMessageID("zendri.test");
    EXPECT_STREQ(msg->getMessageID(), "zendri.test");
    msg->setMessageID(nullptr);
    // A null id clears the stored one, so the message is back in the state it was created in.
    EXPECT_EQ(msg->getMessageID(), nullptr);

    IAttributeList* attrs = msg->getAttributes();
    ASSERT_NE(attrs, nullptr);
    // The message keeps one list and returns that same one on each call.
    EXPECT_EQ(attrs, msg->getAttributes());
    EXPECT_EQ(attrs->setInt("n", 7), kResultOk);
    void* obj = nullptr;
    // The list belongs to the message but is a separate object, so it is not reachable as one of
    // the message's interfaces.
    EXPECT_EQ(msg->queryInterface(IAttributeList::iid, &obj), kNoInterface);
    EXPECT_EQ(msg->queryInterface(IMessage::iid, nullptr), kInvalidArgument);
    // A plug-in's balanced references leave the message alive.
    EXPECT_EQ(msg->addRef(), 2u);
    EXPECT_EQ(msg->release(), 1u);
}

TEST(Vst3HostContext, AttributeListValues) {
    IPtr<IAttributeList> list(Context::AttributeList::create(), false);
    int64 i = 0;
    double d = 0;
    EXPECT_EQ(list->setInt("k", INT64_MIN), kResultOk);
    EXPECT_EQ(list->getInt("k", i), kResultOk);
    EXPECT_EQ(i, INT64_MIN);
    EXPECT_EQ(list->getFloat("k", d), kResultFalse);  // another kind

    // The last character lies outside the 16-bit range and takes two units, so the text has 8
    // units and, with its zero, fills 18 of the buffer's 32 bytes.
    EXPECT_EQ(list->setString("k", u"h\u00e9llo \U0001F3B8"), kResultOk);
    EXPECT_EQ(list->getInt("k", i), kResultFalse);  // the integer was replaced
    char16_t buf[16];
    EXPECT_EQ(list->getString("k", buf, sizeof buf), kResultOk);
    EXPECT_EQ(std::u16string(buf), u"h\u00e9llo \U0001F3B8");
    // The size counts bytes and not characters, so 8 means four units.
    EXPECT_EQ(list->getString("k", buf, 8), kResultOk);  // room for 3 units and the zero
    EXPECT_EQ(std::u16string(buf), u"h\u00e9l");
    buf[0] = u'x';
    // Two bytes hold the terminating zero alone, and that still succeeds; the x set before shows
    // that the zero is really written. One byte cannot hold even that and is refused below.
    EXPECT_EQ(list->getString("k", buf, 2), kResultOk);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(list->getString("k", buf, 1), kInvalidArgument);
    EXPECT_EQ(list->getString("k", nullptr, 8), kInvalidArgument);

    EXPECT_EQ(list->setFloat("f", -0.25), kResultOk);
    EXPECT_EQ(list->getFloat("f", d), kResultOk);
    // An exact comparison is fine here, because -0.25 has an exact binary form.
    EXPECT_EQ(d, -0.25);

    const unsigned char bytes[] = {0, 1, 2, 255};
    EXPECT_EQ(list->setBinary("b", bytes, 4), kResultOk);
    const void* data = nullptr;
    uint32 size = 0;
    EXPECT_EQ(list->getBinary("b", data, size), kResultOk);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(data, bytes, 4), 0);
    // Null with size 0 is a valid empty value and replaces the four bytes. The getter must then
    // write both outputs, which are preset to something else.
    EXPECT_EQ(list->setBinary("b", nullptr, 0), kResultOk);
    data = bytes;
    size = 9;
    EXPECT_EQ(list->getBinary("b", data, size), kResultOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    // A key that was never set is an ordinary miss and answers kResultFalse, while unusable
    // arguments answer kInvalidArgument.
    EXPECT_EQ(list->getInt("missing", i), kResultFalse);
    EXPECT_EQ(list->setBinary("b", nullptr, 3), kInvalidArgument);
    EXPECT_EQ(list->setString("s", nullptr), kInvalidArgument);
    for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(list->setInt(bad, 1), kInvalidArgument);
        EXPECT_EQ(list->getInt(bad, i), kInvalidArgument);
        EXPECT_EQ(list->getBinary(bad, data, size), kInvalidArgument);
    }
}

TEST(Vst3HostContext, MemoryStreamReadWriteSeek) {
    IPtr<IBStream> stream(new MemoryStream(), false);
    auto* ms = static_cast<MemoryStream*>(stream.get());
    int64 pos = -1;
    // Seeking past the end of an empty stream moves only the position. The write then fills bytes
    // 0 to 9 with zeros, so 10 + 2 gives the 12 bytes checked below.
    EXPECT_EQ(stream->seek(10, IBStream::kIBSeekSet, &pos), kResultOk);
    EXPECT_EQ(pos, 10);
    char two[2] = {'a', 'b'};
    int32 n = 0;
    EXPECT_EQ(stream->write(two, 2, &n), kResultOk);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(ms->bytes().size(), 12u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ms->bytes()[i], 0);
    EXPECT_EQ(ms->bytes()[10], 'a');

    char buf[8];
    n = -1;
    // Reading at the end is a success with a count of 0, not an error.
    EXPECT_EQ(stream->read(buf, 8, &n), kResultOk);  // at the end
    EXPECT_EQ(n, 0);
    // 12 - 3 = 9, so the read that follows gets the last filler zero and then a and b.
    EXPECT_EQ(stream->seek(-3, IBStream::kIBSeekEnd, &pos), kResultOk);
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(stream->read(buf, 8, &n), kResultOk);
    EXPECT_EQ(n, 3);
    // The length is passed because the text begins with a zero byte, which would otherwise end it.
    EXPECT_EQ(std::string(buf, 3), std::string("\0ab", 3));
    // The read left the position at 12, and 12 - 100 would be negative.
    EXPECT_EQ(stream->seek(-100, IBStream::kIBSeekCur, &pos), kResultOk);
    EXPECT_EQ(pos, 0);  // clamped at the start
    EXPECT_EQ(stream->seek(100, IBStream::kIBSeekSet, nullptr), kResultOk);
    EXPECT_EQ(stream->tell(&pos), kResultOk);
    EXPECT_EQ(pos, 100);  // beyond the end is allowed
    EXPECT_EQ(stream->read(buf, 4, &n), kResultOk);
    EXPECT_EQ(n, 0);

    // The seek modes are 0, 1 and 2, so 3 is none of them.
    EXPECT_EQ(stream->seek(0, 3, &pos), kInvalidArgument);
    EXPECT_EQ(stream->read(nullptr, 1, &n), kInvalidArgument);
    EXPECT_EQ(stream->read(buf, -1, &n), kInvalidArgument);
    EXPECT_EQ(stream->write(buf, -1, &n), kInvalidArgument);
    EXPECT_EQ(stream->tell(nullptr), kInvalidArgument);

    // A write far beyond memory is refused, not thrown into the plug-in.
    // At and past the boundary, where the end of the write no longer fits
    // in the position's type; after each refusal the stream is unchanged.
    struct Far {
        std::int64_t at;
        std::int32_t bytes;
    } far[] = {{INT64_MAX - 1, 1}, {INT64_MAX, 1}, {INT64_MAX - 1, 2}, {INT64_MAX, INT32_MAX},
               {INT64_MAX - 100, 8}, {(std::int64_t{1} << 40) - 1, 2}};
    char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // An end of INT64_MAX - 1 + 1 just fits the type, and one byte more would overflow a signed
    // sum. The last row ends at 2^40 + 1, which fits easily but is refused too.
    for (const Far& f : far) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(stream->seek(f.at, IBStream::kIBSeekSet, &pos), kResultOk);
        n = -1;
        // Refused before a byte is read: the source need not be that long.
        EXPECT_EQ(stream->write(eight, f.bytes, &n), kOutOfMemory);
        EXPECT_EQ(ms->bytes().size(), 12u);
        EXPECT_EQ(stream->tell(&pos), kResultOk);
        // A refused write leaves the position where the seek put it, far beyond the 12 bytes held.
        EXPECT_EQ(pos, f.at);
    }

    void* obj = nullptr;
    EXPECT_EQ(stream->queryInterface(IBStream::iid, &obj), kResultOk);
    EXPECT_EQ(stream->release(), 1u);  // balanced: the creator's reference remains
    EXPECT_EQ(stream->queryInterface(IMessage::iid, &obj), kNoInterface);

    MemoryStream from_bytes({1, 2, 3});
    // A stream built from bytes starts at position 0, and a request for 8 bytes is cut to the 3
    // there are.
    EXPECT_EQ(from_bytes.read(buf, 8, &n), kResultOk);
    EXPECT_EQ(n, 3);
}

// A stream limited to a size takes writes up to it in any pieces without its
// storage growing past it; a write past it is refused before anything grows,
// wherever the position is, and the size asked for is kept.
TEST(Vst3HostContext, MemoryStreamRefusesWritesPastItsLimit) {
    constexpr std::int64_t kLimit = 1000;
    // Held as the concrete type, because limit_size and refused_size are called directly on it.
    IPtr<MemoryStream> ms(new MemoryStream(), false);
    ms->limit_size(kLimit);
    char piece[7] = {1, 2, 3, 4, 5, 6, 7};
    int32 n = 0;
    // 142 writes of 7 bytes make 994, and the last is cut to 6, so the stream ends at exactly
    // 1000.
    for (std::int64_t at = 0; at < kLimit; at += n)
        ASSERT_EQ(ms->write(piece, static_cast<int32>(std::min<std::int64_t>(7, kLimit - at)), &n), kResultOk);
    EXPECT_EQ(ms->bytes().size(), std::size_t{kLimit});
    // Ordinary vector growth may reserve more than it needs, so capacity is checked as well as
    // size.
    EXPECT_LE(ms->bytes().capacity(), std::size_t{kLimit});
    EXPECT_EQ(ms->refused_size(), 0);
    n = -1;
    // Going past a set limit answers kResultFalse, unlike the kOutOfMemory of the unlimited stream
    // above.
    EXPECT_EQ(ms->write(piece, 1, &n), kResultFalse);
    EXPECT_EQ(n, -1) << "nothing written";
    EXPECT_EQ(ms->refused_size(), kLimit + 1);
    int64 pos = 0;
    ASSERT_EQ(ms->seek(INT64_MAX - 1, IBStream::kIBSeekSet, &pos), kResultOk);
    EXPECT_EQ(ms->write(piece, 7, &n), kResultFalse);
    // INT64_MAX - 1 + 7 cannot be represented, so the recorded size stops at the largest value and
    // does not wrap to a negative one.
    EXPECT_EQ(ms->refused_size(), INT64_MAX) << "an end past what a position counts";
    EXPECT_EQ(ms->bytes().size(), std::size_t{kLimit});
    EXPECT_LE(ms->bytes().capacity(), std::size_t{kLimit});
}

}  // namespace
}  // namespace zendri
