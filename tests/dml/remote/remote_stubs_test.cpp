// The remote-interface stubs end to end against the loopback peer: what the view manager's and
// the object manager's requests send and what their replies leave in the caller's variables, the
// request classes the methods share, the component descriptions and their registration, and the
// request creators' failure path.
#include "dml/api/store_test_util.h"
#include "dml/remote/object_manager.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/service_manager.h"
#include "ipc/binding/calls/stub_support.h"
#include "por/diff/diff_builder.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_equality.h"
#include "serialize/xml_packet_serializer.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {
namespace RemoteStubsTest {

using namespace Dml::ViewManagement;
using DmlTest::Share;
using DmlTest::Thing;
using LoopbackPeer::FakeAccessPoint;
using LoopbackPeer::ServiceLayer;
using Bytes = std::vector<uint8_t>;

// The three stored objects are the base for the sizes the tests expect: a snapshot has 3 units,
// and registering a fourth object makes the store's size 4.
struct Peer {
    Peer() {
        for (uint32_t seed = 1; seed <= 3; ++seed)
            Layer.Store().Put(*Thing(seed, u"thing"));
    }
    // Must stay above AccessPoint: members are initialized in the order of their declaration, and
    // the access point is built from this layer.
    ServiceLayer Layer;
    std::shared_ptr<FakeAccessPoint> AccessPoint = std::make_shared<FakeAccessPoint>(Layer);
};

Dml::ViewSpec AllThings() {
    using namespace PorTest;
    return Dml::ViewSpec{Share(WithTrait(Comp(), "Is", Str(DmlTest::ThingType))), nullptr};
}

// Gives small units that differ only by their value, so a test can tell which item of a reply it
// got.
UnitPtr Number(uint32_t value) {
    return UnitPtr(Por::GetDefaultUnitFactory()->CreateUInt32(value));
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A reply message of the method with a success result and what write writes.
Bytes Reply(const char* method, const std::function<void(Serialization::Serializer&)>& write) {
    // Both results are successes, the one in the body and the one of the message around it, so a
    // call that fails on this reply failed while reading what write put there. The component name
    // is fixed, so this suits the view manager's methods only.
    return LoopbackPeer::ReplyMessage(
        Common::Success, LoopbackPeer::ReplyBody("ViewManager", method, Common::Success, write));
}

// An update item as the view manager's reply carries it; a corrupt item holds a blob cut short.
void WriteUpdateItem(Serialization::Serializer& s, uint32_t type, bool corrupt) {
    Serialization::MetaScope item(s, Serialization::MetaInfo("item", 2, ViewUpdate::GetTraits()));
    s.Write(Serialization::MetaInfo("Type"), type);
    // This scope stays open to the end of the function, so the good unit and the hand-written
    // corrupt one both land inside "Key".
    Serialization::MetaScope key(s, Serialization::MetaInfo("Key"));
    if (!corrupt) {
        // The key's value equals the type, which lets the test check item i against Number(i).
        Por::Serialization::SerializeConstUnit(s, Number(type));
        return;
    }
    // The two fields of a unit are written by hand here, with the last byte of the blob missing.
    // The packet around them stays well formed and the unit is marked as not empty, so the reader
    // goes on to decode the blob and the error comes from there.
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(*Number(6), blob);
    blob.resize(blob.size() - 1);
    s.Write(Serialization::MetaInfo("is_empty"), false);
    s.Write(Serialization::MetaInfo("value"), blob);
}

// corruptItem counts from 0, so 1 spoils the second item; -1 equals no index and leaves all three
// good.
Bytes UpdatesReply(int corruptItem) {
    return Reply("AcquireUpdates", [&](Serialization::Serializer& s) {
        {
            Serialization::MetaScope updates(s, Serialization::MetaInfo("updates"));
            Serialization::MetaScope vector(s, Serialization::MetaInfo("vector"));
            for (uint32_t i = 0; i < 3; ++i)
                WriteUpdateItem(s, i, int(i) == corruptItem);
            // The vector's scope is still open, so this value follows the three items as their
            // sibling. A reader that took every child for an item would see a fourth update.
            s.Write(Serialization::MetaInfo("other"), uint32_t(9));
        }
    });
}

TEST(ViewManagerStubTest, CloseViewWritesOneViewIdAndSharesItsClassWithUnsubscribe) {
    auto close = CreateCloseViewRequest(5);
    auto unsubscribe = CreateUnsubscribeRequest(5);
    ASSERT_TRUE(close && unsubscribe);
    // The references give typeid a plain name to look at; for a polymorphic class it then reports
    // the type of the object itself, not Binding::Request.
    const Binding::Request& closeObject = *close;
    const Binding::Request& unsubscribeObject = *unsubscribe;
    EXPECT_EQ(typeid(closeObject), typeid(unsubscribeObject));

    using Shared = Binding::Detail::RequestImpl<void(unsigned int)>;
    // A cast to a reference throws if the object is of another class, so this also pins which
    // class the two requests share.
    auto& closeRequest = dynamic_cast<Shared&>(*close);
    auto& unsubscribeRequest = dynamic_cast<Shared&>(*unsubscribe);
    struct Expected {
        Shared* Request;
        uint32_t Index;
        const char* Method;
        uint64_t Min, Max;
        const char* Parameter;
    };
    // As the class is the same, only the request's info and its parameter name tell the two
    // methods apart. CloseView has been there since interface version 1, Unsubscribe since 2, and
    // both are known up to 2.
    for (const Expected& e : {Expected{&closeRequest, 4, "CloseView", 1, 2, "viewID"},
                              Expected{&unsubscribeRequest, 9, "Unsubscribe", 2, 2, "subscriber"}}) {
        const Binding::Detail::RequestInfo& info = e.Request->GetInfo();
        EXPECT_EQ(info.ComponentId, 271u);
        EXPECT_EQ(info.MethodId, e.Index);
        EXPECT_EQ(info.ComponentName, "ViewManager");
        EXPECT_EQ(info.MethodName, e.Method);
        EXPECT_EQ(info.InterfaceSinceVersion, e.Min);
        EXPECT_EQ(info.InterfaceClientVersion, e.Max);
        EXPECT_EQ(info.InterfaceVersion, Binding::Detail::NoVersion);
        EXPECT_EQ(e.Request->GetHolder<0>().GetName(), e.Parameter);
        EXPECT_EQ(e.Request->GetHolder<0>().GetMode(), 0u);
    }

    auto serializer = Serialization::CreateXMLPacketSerializer(2, 2);
    closeRequest.Serialize(*serializer);
    Bytes bytes;
    serializer->GetData(bytes);
    // The whole text is compared, so the leading UTF-8 byte order mark, the element named after
    // component and method, and the absence of white space are all fixed by this test.
    EXPECT_EQ(Text(bytes), "\xEF\xBB\xBF<XML_SERIALIZER><request_ViewManager_CloseView>"
                           "<viewID>5</viewID></request_ViewManager_CloseView></XML_SERIALIZER>");

    // Nothing is read back: a reply with a "viewID" of its own leaves the request alone.
    Peer peer;
    // The view is put straight into the peer so that CloseView(5) has something to close.
    peer.Layer.OpenViews[5] = AllThings();
    peer.AccessPoint->SetReplyHook([](const LoopbackPeer::ReceivedRequest&, Bytes& reply) {
        reply = Reply("CloseView",
                      [](Serialization::Serializer& s) { s.Write(Serialization::MetaInfo("viewID"), 8u); });
    });
    ViewManager_Proxy proxy(peer.AccessPoint);
    EXPECT_TRUE(proxy.CloseView(5).IsSuccess());
    // The hook replaces only the reply: the peer has still handled the request and dropped the
    // view.
    EXPECT_EQ(peer.Layer.OpenViews.count(5), 0u);
    EXPECT_EQ(Count(peer.Layer.LastRequest().RequestXml, "<viewID>5</viewID>"), 1u);

    // The peer's own failure comes back as the call's result.
    peer.AccessPoint->SetReplyHook(nullptr);
    // View 5 was closed above, so the peer now refuses the same call. The hook has to be gone
    // first, or its ready-made success would hide the refusal.
    EXPECT_EQ(proxy.CloseView(5).GetCode(), 0x00FCFE02u);
}

TEST(ViewManagerStubTest, CallsThroughTheLoopbackPeer) {
    Peer peer;
    ViewManager_Proxy proxy(peer.AccessPoint);

    // OpenDynamicView sends the caller's viewID and snapshot and takes the reply's.
    unsigned int viewId = 7;
    // Two units go out and three come back, so the size checked afterwards shows that the reply
    // replaces the vector: appending would give 5.
    std::vector<UnitPtr> snapshot = {Number(1), Number(2)};
    ASSERT_TRUE(proxy.OpenDynamicView(AllThings(), viewId, snapshot).IsSuccess());
    const std::string& sent = peer.Layer.LastRequest().RequestXml;
    EXPECT_EQ(Count(sent, "<viewID>7</viewID>"), 1u);
    EXPECT_EQ(Count(sent, "<item>"), 2u);
    EXPECT_EQ(viewId, 100u);
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_TRUE(Por::Util::UnitsEqual(*snapshot[2], *Thing(3, u"thing")));

    // A reply without "viewID" leaves the variable; an empty "snapshot" empties the vector.
    peer.AccessPoint->SetReplyHook([](const LoopbackPeer::ReceivedRequest&, Bytes& reply) {
        reply = Reply("OpenDynamicView", [](Serialization::Serializer& s) {
            Serialization::MetaScope snapshot(s, Serialization::MetaInfo("snapshot"));
            Serialization::MetaScope vector(s, Serialization::MetaInfo("vector"));
        });
    });
    // The first call left 100 here and three units in the snapshot. Setting 7 again makes an
    // untouched variable visible, and the full vector makes the clearing visible.
    viewId = 7;
    ASSERT_TRUE(proxy.OpenDynamicView(AllThings(), viewId, snapshot).IsSuccess());
    EXPECT_EQ(viewId, 7u);
    EXPECT_TRUE(snapshot.empty());

    // Three items and then another name give three updates, whatever the vector held.
    peer.Layer.OpenViews[7] = AllThings();
    peer.AccessPoint->SetReplyHook(
        [](const LoopbackPeer::ReceivedRequest&, Bytes& reply) { reply = UpdatesReply(-1); });
    // Five elements are more than the reply brings, so appending would give 8 and filling in place
    // would leave 5; only a replaced vector has 3.
    std::vector<ViewUpdate> updates(5);
    ASSERT_TRUE(proxy.AcquireUpdates(7, updates).IsSuccess());
    ASSERT_EQ(updates.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(updates[i].Type, i);
        ASSERT_TRUE(updates[i].Key);
        EXPECT_TRUE(Por::Util::UnitsEqual(*updates[i].Key, *Number(i)));
    }

    // A corrupt blob in the second item fails the call with the blob's error; the caller's
    // vector is as it was, holding no half-read update.
    peer.AccessPoint->SetReplyHook(
        [](const LoopbackPeer::ReceivedRequest&, Bytes& reply) { reply = UpdatesReply(1); });
    // Keeps the pointers themselves, for the comparison after the failed call.
    std::vector<UnitPtr> expectedKeys;
    for (const ViewUpdate& update : updates)
        expectedKeys.push_back(update.Key);
    const Common::Error failed = proxy.AcquireUpdates(7, updates);
    EXPECT_FALSE(failed.IsSuccess());
    // Only the upper half of the code is checked: 0x00FA0001 shifted by 16 gives 0x00FA, as would
    // any other lower half.
    EXPECT_EQ(failed.GetCode() >> 16, 0x00FAu) << std::hex << failed.GetCode();
    ASSERT_EQ(updates.size(), 3u);
    // The keys are compared as pointers on purpose. The first item of the corrupt reply is good
    // and equals the old key in value, so comparing values would miss that it had been replaced.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(updates[i].Key, expectedKeys[i]);
}

TEST(ObjectManagerStubTest, UpdateSendsKeyBeforePatchAndEchoesChangeNoUnitOfTheCaller) {
    Peer peer;
    const UnitPtr object = Share(Thing(4, u"new"));
    const UnitPtr key = Share(DmlTest::ThingKey(4));
    // Each call builds a separate unit with the same content. Were patchBefore just another
    // pointer to patch, the later comparison would set a unit against itself and could not notice
    // a change.
    const auto makePatch = [] {
        return Share(Por::MakePackedDiff(*Thing(4, u"new"), *Thing(4, u"patched"),
                                         *Por::GetDefaultUnitFactory()));
    };
    const UnitPtr patch = makePatch();
    const auto keyBefore = Share(DmlTest::ThingKey(4));
    const auto patchBefore = makePatch();

    // Object 4 is not among the peer's first three, so registering it adds an entry.
    ASSERT_TRUE(Binding::RunRequest(*peer.AccessPoint,
                                    Dml::ObjectManagement::CreateRegisterObjectRequest(object))
                    .IsSuccess());
    EXPECT_EQ(peer.Layer.Store().Size(), 4u);

    const Common::Error updated = Binding::RunRequest(
        *peer.AccessPoint, Dml::ObjectManagement::CreateUpdateObjectRequest(key, patch));
    ASSERT_TRUE(updated.IsSuccess()) << Common::ToUtf8(updated.GetMessage());
    const std::string& sent = peer.Layer.LastRequest().RequestXml;
    const size_t keyAt = sent.find("<objectId>"), patchAt = sent.find("<patch>");
    // npos is the largest size_t, so without these checks a missing "<patch>" would pass the order
    // comparison below.
    ASSERT_NE(keyAt, std::string::npos);
    ASSERT_NE(patchAt, std::string::npos);
    EXPECT_LT(keyAt, patchAt);
    // The peer answered with changed copies of both units; the caller's stayed as they were.
    EXPECT_TRUE(Por::Util::UnitsEqual(*key, *keyBefore));
    EXPECT_TRUE(Por::Util::UnitsEqual(*patch, *patchBefore));
    // The stored object is found with the unit as it was before the patch, although its name has
    // changed since, so the lookup does not depend on the name.
    EXPECT_TRUE(Por::Util::UnitsEqual(*peer.Layer.Store().GetLike(*object),
                                      *Thing(4, u"patched")));

    // The key alone is enough to remove the object, which brings the store back to the three it
    // began with.
    ASSERT_TRUE(Binding::RunRequest(*peer.AccessPoint,
                                    Dml::ObjectManagement::CreateUnregisterObjectRequest(key))
                    .IsSuccess());
    EXPECT_EQ(peer.Layer.Store().Size(), 3u);
    EXPECT_TRUE(Por::Util::UnitsEqual(*key, *keyBefore));
}

TEST(ComponentDescriptionTest, EveryInterfaceAnswersItsValues) {
    struct Case {
        // Compared as a pointer, so the lookup by number must give the very object that the getter
        // returns, not an equal one.
        const Core::ComponentInfo* Info;
        uint32_t Id, Flags, Features, Version, MinVersion, Methods;
    };
    const Case cases[] = {
        {&Dml::ObjectManagement::GetObjectManagerComponentInfo(), 274, 1, 1, 1, 1, 3},
        {&GetViewManagerComponentInfo(), 271, 1, 1, 2, 1, 9},
        {&Core::GetServiceCallsManagerComponentInfo(), 198, 0, 0, 4, 1, 4},
        {&ServiceManagement::GetServiceManagerComponentInfo(), 221, 1, 0, 5, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Id);
        // Registered before main.
        EXPECT_EQ(Binding::FindComponentInfo(c.Id), c.Info);
        EXPECT_EQ(c.Info->GetID(), c.Id);
        EXPECT_EQ(c.Info->GetFlags(), c.Flags);
        EXPECT_EQ(c.Info->GetFeatures(), c.Features);
        EXPECT_EQ(c.Info->GetVersion(), c.Version);
        EXPECT_EQ(c.Info->GetMinVersion(), c.MinVersion);
        // Methods are numbered from 1. For the view manager's nine methods this tries 0, 10 and
        // the largest value, the first two being the nearest numbers outside the range.
        for (uint32_t index : {0u, c.Methods + 1, 0xFFFFFFFFu}) {
            // 7 and 8 are markers: a refused index must leave both as they are, while a valid one
            // below must overwrite them with 0 and 2.
            Core::MethodInfo info{7, 8};
            const Common::Error error = c.Info->GetMethodInfo(index, info);
            EXPECT_EQ(error.GetCode(), 0x00B9000Cu) << index;
            EXPECT_TRUE(error.GetMessage().empty());
            EXPECT_EQ(info.First, 7u);
            EXPECT_EQ(info.Second, 8u);
        }
        for (uint32_t index = 1; index <= c.Methods; ++index) {
            Core::MethodInfo info{7, 8};
            EXPECT_TRUE(c.Info->GetMethodInfo(index, info).IsSuccess()) << index;
            EXPECT_EQ(info.First, 0u);
            EXPECT_EQ(info.Second, 2u);
        }
    }
}

TEST(RequestCreatorTest, AnErrorWhileBuildingGivesAnEmptyRequestWhichTheAccessPointRefuses) {
    Peer peer;
    auto failing = [] {
        // MakeRequest catches the error thrown by the builder and returns an empty pointer, so the
        // code 0x00FCFE20 does not reach the caller.
        return Binding::Detail::MakeRequest([]() -> std::unique_ptr<Binding::Request> {
            throw Common::Error(0x00FCFE20, u"cannot build", COMMON_LINE_TAG);
        });
    };
    EXPECT_EQ(failing(), nullptr);
    // The creator succeeds in CallProxy's eyes but hands over an empty request, so the result is
    // the access point's refusal. In the next case the throw happens outside MakeRequest, and
    // CallProxy turns it into the result with its code kept.
    EXPECT_EQ(Binding::Detail::CallProxy(*peer.AccessPoint, failing).GetCode(), 0x00AD000Eu);
    // An error thrown by the creation itself is the call's result.
    EXPECT_EQ(Binding::Detail::CallProxy(*peer.AccessPoint,
                                         []() -> std::unique_ptr<Binding::Request> {
                                             throw Common::Error(0x00FCFE21, COMMON_LINE_TAG);
                                         })
                  .GetCode(),
              0x00FCFE21u);
    // Neither call counts as served, so both ended before the peer had anything to answer.
    EXPECT_EQ(peer.AccessPoint->CallsServed(), 0u);
}

}  // namespace RemoteStubsTest
}  // namespace
