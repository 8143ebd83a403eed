// The request adapter and job wrapper: the parameters map taken from the thread's operational
// context, versions fixed on the adapter only, request bodies built and split, and the wrapper
// that chooses the adapter.
#include "ipc/binding/calls/job_request.h"
#include "ipc/binding/calls/request_adapter.h"
#include "ipc/binding/calls/request_script.h"
#include "ipc/binding/calls/request_test_util.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

using namespace RequestTest;
using Binding::Detail::RequestImpl;
using Binding::Detail::RequestInfo;

// Typed requests are wrapped in an adapter or a job wrapper and checked through their getters and
// through the bytes of CreateMessage as LoopbackPeer::ReadRequest reads them. The body tests go
// without an adapter and call BuildRequestMessage, ExtractData and RestoreRequestMessage directly.
// MapContext plays the thread's context: its AddParameters uses insert, so a key already in the
// map keeps its value. The context is installed by address, so a test must reset it to null before
// its MapContext is destroyed.
struct MapContext : Core::OperationalContext {
    Core::ParametersMap Entries;
    void AddParameters(Core::ParametersMap& map) override { map.insert(Entries.begin(), Entries.end()); }
};

TEST(RequestAdapterTest, ContextEntriesComeFirstWithoutTheDroppedKeysAndTheRequestsWin) {
    MapContext context;
    context.Entries = {{"a", u"1"}, {"b", u"2"}, {"{24E83BF2-B460-4754-8C44-A7638FA7E3D2}", u"x"},
                       {"{5DBAA488-688A-4459-B13E-ED6B2B551ECD}", u"y"}};
    RequestImpl<void(uint32_t)> request(UnregisterInfo, {"count", 1u});
    request.SetParameter("b", u"3");
    // Has to be in place while the adapter is constructed: the entries are taken there, since
    // GetParameters still shows "a" after the context is cleared.
    Core::Detail::SetThreadOperationalContext(&context);
    Binding::Server::RequestImpl adapter(request);
    Core::Detail::SetThreadOperationalContext(nullptr);
    // Context and request both have "b": the context's u"2" gives way to the request's u"3". "a"
    // comes from the context alone.
    const Core::ParametersMap expected = {{"a", u"1"}, {"b", u"3"}};
    EXPECT_EQ(adapter.GetParameters(), expected);

    LoopbackPeer::ReceivedRequest received;
    std::string why;
    ASSERT_TRUE(LoopbackPeer::ReadRequest(Of(adapter.CreateMessage().GetPacket(2)), 2, received, why)) << why;
    EXPECT_EQ(received.Parameters, expected);

    // A request's own entry with a dropped key is sent.
    request.SetParameter("{24E83BF2-B460-4754-8C44-A7638FA7E3D2}", u"own");
    // Built with no context on the thread, so this key can only come from the request; dropping
    // applies to context entries alone.
    Binding::Server::RequestImpl second(request);
    EXPECT_EQ(second.GetParameters().at("{24E83BF2-B460-4754-8C44-A7638FA7E3D2}"), u"own");
}

TEST(RequestAdapterTest, VersionIsFixedOnTheAdapterAndMessagesAreRemade) {
    RequestImpl<void(uint32_t)> request(RequestInfo(271, 1, "ViewManager", "OpenDynamicView", 2, 1),
                                        {"count", 1u});
    Binding::Server::RequestImpl adapter(request);
    // The info allows versions 1 to 2. The choice stays on the adapter, and the request keeps its
    // all-ones starting value.
    adapter.SetVersion(2);
    EXPECT_EQ(adapter.GetVersion(), 2u);
    EXPECT_EQ(request.GetVersion(), ~uint64_t(0));
    Communication::RequestMessage& first = adapter.CreateMessage();
    EXPECT_EQ(first.GetVersion(), 2u);
    // Copied now, because the message that first refers to is gone after the next CreateMessage.
    const Bytes firstBytes = Of(first.GetPacket(2));
    // Offset 8 is the low byte of the 64-bit version, after two 32-bit numbers.
    EXPECT_EQ(firstBytes.at(8), 2);
    // The next message replaces the first one, with the same bytes.
    Communication::RequestMessage& second = adapter.CreateMessage();
    EXPECT_EQ(second.GetComponentID(), 271u);
    EXPECT_EQ(Of(second.GetPacket(2)), firstBytes);
    EXPECT_EQ(adapter.DynamicCast(Binding::ServerRequestImplName), static_cast<Binding::Server::RequestImpl*>(&adapter));
}

TEST(RequestBodyTest, BodiesStartWithTheHeaderAndSplitBackIntoMapAndPacket) {
    const Bytes xml = {'<', 'x', '/', '>'};
    auto message = Binding::Server::BuildRequestMessage(UnregisterInfo, {}, Binding::Server::StubPacket(xml.data(), xml.size()));
    const Bytes body = Of(message->GetBody());
    ASSERT_GE(body.size(), 10u);
    // Two signature bytes, then version 1 and revision 1 as little-endian 16-bit numbers.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 6), (Bytes{0x6C, 0x4B, 0x01, 0x00, 0x01, 0x00}));
    std::vector<char> emptyMap;
    Core::WriteParametersMap({}, emptyMap);
    EXPECT_EQ(Bytes(body.begin() + 6, body.end() - 4), Bytes(emptyMap.begin(), emptyMap.end()));

    Core::ParametersMap map;
    std::unique_ptr<Binding::Server::ParametersPacket> out;
    Binding::Server::ExtractData(*message, map, out);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(Of(*out), xml);
}

TEST(RequestBodyTest, ForeignSignaturesAndShortBodiesAreRefused) {
    struct Case {
        Bytes Body;
        uint32_t Code;
    };
    std::vector<char> map;
    Core::WriteParametersMap({{"k", u"v"}}, map);
    auto withMap = [&](Bytes head) {
        head.insert(head.end(), map.begin(), map.end());
        head.push_back('<');
        return head;
    };
    // Five bytes are one short of the header; the second case has 0x4C where the signature needs
    // 0x4B; the third has other version numbers and is still split; the empty body is refused like
    // a short one.
    const Case cases[] = {
        {{0x6C, 0x4B, 0x01, 0x00, 0x01}, 0x00AD0001},
        {withMap({0x6C, 0x4C, 0x01, 0x00, 0x01, 0x00}), 0x00AD0001},
        {withMap({0x6C, 0x4B, 0x02, 0x00, 0x07, 0x00}), 0},  // versions are not looked at
        {{}, 0x00AD0001},
    };
    for (const Case& c : cases) {
        // The 16 bytes ahead of the body: 1 and 2 as 32-bit numbers and 1 as the 64-bit version,
        // little-endian.
        Bytes messageBytes = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        messageBytes.insert(messageBytes.end(), c.Body.begin(), c.Body.end());
        Core::ParametersMap read;
        std::unique_ptr<Binding::Server::ParametersPacket> out;
        std::string message;
        EXPECT_EQ(CodeOf([&] {
                      Binding::Server::RestoreRequestMessage(Binding::Server::StubPacket(messageBytes.data(), messageBytes.size()),
                                                             2, read, out);
                  }, &message),
                  c.Code);
        if (c.Code != 0) {
            EXPECT_EQ(message, "Wrong formatter version.");
        } else {
            EXPECT_EQ(read.at("k"), u"v");
            EXPECT_EQ(Of(*out), (Bytes{'<'}));
        }
    }
}

TEST(JobRequestTest, WrapperPutsTheAdapterInFrontOfATypedRequest) {
    uint32_t count = 0;
    // ParameterHolder is spelled out because make_unique cannot deduce its arguments from a braced
    // list. It refers to count, so count must outlive the request.
    auto typed = std::make_unique<RequestImpl<void(uint32_t&)>>(UnregisterInfo,
                                                                 Binding::Detail::ParameterHolder<uint32_t&>("count", count));
    typed->SetParameter("a", u"1");
    Binding::JobRequestImpl wrapper(std::move(typed));
    EXPECT_EQ(wrapper.DynamicCast(Binding::JobRequestImplName), static_cast<Binding::JobRequestImpl*>(&wrapper));
    EXPECT_EQ(wrapper.GetComponentId(), 274u);
    EXPECT_EQ(wrapper.GetMethodId(), 3u);
    EXPECT_EQ(wrapper.GetClientVersion(), 1u);
    // Goes to the adapter in front: the message carries both JobID and a, while GetParameters
    // below shows only a.
    wrapper.SetParameter("JobID", u"{7}");
    wrapper.SetVersion(1);
    LoopbackPeer::ReceivedRequest received;
    std::string why;
    ASSERT_TRUE(LoopbackPeer::ReadRequest(Of(wrapper.CreateMessage().GetPacket(1)), 1, received, why)) << why;
    EXPECT_EQ(received.Parameters, (Core::ParametersMap{{"JobID", u"{7}"}, {"a", u"1"}}));
    EXPECT_NE(received.RequestXml.find("<request_ObjectManager_UnregisterObject><count>0</count>"), std::string::npos);
    EXPECT_EQ(wrapper.GetParameters(), (Core::ParametersMap{{"a", u"1"}}));  // the owned request's

    auto reply = ReplyWith("ObjectManager", "UnregisterObject", Common::Success, [](Serialization::Serializer& s) {
        s.Write(Serialization::MetaInfo("count"), uint32_t(12));
    });
    // The reply passes through the wrapper to the typed request, which stores 12 in count through
    // its reference.
    EXPECT_TRUE(wrapper.HandleReply(*reply).IsSuccess());
    EXPECT_EQ(count, 12u);
}

TEST(JobRequestTest, ARequestThatIsNeitherTypedNorAScriptIsRefused) {
    RequestImpl<void(uint32_t)> typed(UnregisterInfo, {"count", 1u});
    Binding::RequestScriptImpl script(typed);
    // A script answers only its own implementation name, so it cannot be wrapped again.
    EXPECT_EQ(CodeOf([&] { Binding::JobRequestImpl wrapper(static_cast<Binding::Request&>(script)); }), 0x00AD000Eu);
    // Wrapped by reference, the wrapper owns no request. GetParameters answers from the owned one
    // and so raises 0x00AD000E, while GetComponentId still answers 274.
    Binding::JobRequestImpl borrowed(typed);
    EXPECT_EQ(CodeOf([&] { borrowed.GetParameters(); }), 0x00AD000Eu);
    EXPECT_EQ(borrowed.GetComponentId(), 274u);
}

}  // namespace
