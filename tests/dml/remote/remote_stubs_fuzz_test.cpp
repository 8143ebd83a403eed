// Damaged replies of every method of the four remote interfaces, fed through the loopback peer's
// fake access point: every call ends in a Common::Error value (never an exception or a crash),
// and no vector of units the caller gets back holds a null the reply did not write as null.
#include "dml/api/store_test_util.h"
#include "dml/remote/object_manager.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/service_manager.h"
#include "support/assertion_guard.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <random>

namespace {
namespace RemoteStubsFuzzTest {

using namespace Dml::ViewManagement;
using Bytes = std::vector<uint8_t>;

// One hundred damaged replies for each of the twenty entries of Calls() make 2000 calls in all.
// The generator runs on from one method to the next, so changing this number also changes the
// damages that later methods see.
constexpr int CasesPerMethod = 100;

// Method serves the failure trace only. Run stores the call's outcome in the error reference and
// returns the count of nulls. An entry with no vector of units to look at returns 0, so for it the
// null check always holds and the test is about errors and exceptions.
struct Call {
    const char* Method;
    // Runs the call; answers the nulls found in the vectors of units it got back.
    std::function<size_t(const std::shared_ptr<Binding::AccessPoint>&, Common::Error&)> Run;
};

// The test compares this count with the number of units the damaged reply declares empty, so a
// null produced by the reading itself pushes it over the limit.
size_t Nulls(const std::vector<UnitPtr>& units) {
    size_t nulls = 0;
    for (const UnitPtr& unit : units)
        nulls += unit ? 0 : 1;
    return nulls;
}

// Serves both as the argument of the calls that take a view and as the view the peer holds open
// under number 7.
Dml::ViewSpec AllThings() {
    using namespace PorTest;
    return Dml::ViewSpec{DmlTest::Share(WithTrait(Comp(), "Is", Str(DmlTest::ThingType))),
                         nullptr};
}

// Each entry declares its output variables inside its lambda, so a round starts with fresh ones
// and nothing read in an earlier round can be counted again. The order of the entries decides
// which random damages each one gets.
std::vector<Call> Calls() {
    using AP = std::shared_ptr<Binding::AccessPoint>;
    using Dml::ObjectManagement::UnitPtr;
    return {
        {"OpenDynamicView", [](const AP& ap, Common::Error& result) {
             unsigned int id = 0;
             std::vector<UnitPtr> snapshot;
             result = ViewManager_Proxy(ap).OpenDynamicView(AllThings(), id, snapshot);
             return Nulls(snapshot);
         }},
        {"OpenStaticView", [](const AP& ap, Common::Error& result) {
             std::vector<UnitPtr> snapshot;
             result = ViewManager_Proxy(ap).OpenStaticView(AllThings(), snapshot);
             return Nulls(snapshot);
         }},
        {"AcquireUpdates", [](const AP& ap, Common::Error& result) {
             // The keys of the updates are not counted: a null is looked for only in plain vectors
             // of units, as in a snapshot or a topic's content.
             std::vector<ViewUpdate> updates;
             // View 7 is the one the test opens in the peer before every round, and CloseView
             // below uses the same number.
             result = ViewManager_Proxy(ap).AcquireUpdates(7, updates);
             return size_t(0);
         }},
        {"CloseView", [](const AP& ap, Common::Error& result) {
             result = ViewManager_Proxy(ap).CloseView(7);
             return size_t(0);
         }},
        {"Subscribe", [](const AP& ap, Common::Error& result) {
             Subscription subscription;
             result = ViewManager_Proxy(ap).Subscribe(SubscriptionSpec(), subscription);
             return size_t(0);
         }},
        {"AddInterest", [](const AP& ap, Common::Error& result) {
             Topic topic;
             // Version or topic data apart, the topic brings a vector of units, so this entry
             // counts nulls as the two snapshot entries do.
             result = ViewManager_Proxy(ap).AddInterest(TopicSpec{1, AllThings()}, topic);
             return Nulls(topic.Content);
         }},
        {"ReadSubscription", [](const AP& ap, Common::Error& result) {
             SubscriptionContent content;
             result = ViewManager_Proxy(ap).ReadSubscription(1, content);
             return size_t(0);
         }},
        {"RemoveInterest", [](const AP& ap, Common::Error& result) {
             result = ViewManager_Proxy(ap).RemoveInterest(TopicID{1, 2});
             return size_t(0);
         }},
        {"Unsubscribe", [](const AP& ap, Common::Error& result) {
             result = ViewManager_Proxy(ap).Unsubscribe(1);
             return size_t(0);
         }},
        {"RegisterObject", [](const AP& ap, Common::Error& result) {
             // The object manager's methods have no proxy call here: the creator builds the
             // request and RunRequest sends it, which gives the same kind of error value.
             result = Binding::RunRequest(*ap, Dml::ObjectManagement::CreateRegisterObjectRequest(
                                                   DmlTest::Share(DmlTest::Thing(9, u"new"))));
             return size_t(0);
         }},
        {"UpdateObject", [](const AP& ap, Common::Error& result) {
             result = Binding::RunRequest(
                 *ap, Dml::ObjectManagement::CreateUpdateObjectRequest(
                          DmlTest::Share(DmlTest::ThingKey(1)), DmlTest::Share(DmlTest::Thing(1, u"x"))));
             return size_t(0);
         }},
        {"UnregisterObject", [](const AP& ap, Common::Error& result) {
             result = Binding::RunRequest(*ap, Dml::ObjectManagement::CreateUnregisterObjectRequest(
                                                   DmlTest::Share(DmlTest::ThingKey(2))));
             return size_t(0);
         }},
        {"GetServiceSchema", [](const AP& ap, Common::Error& result) {
             std::vector<ServiceManagement::InterfaceInfo> schema;
             result = ServiceManagement::ServiceManager_Proxy(ap).GetServiceSchema(schema);
             return size_t(0);
         }},
        {"GetServiceID", [](const AP& ap, Common::Error& result) {
             unsigned int id = 0;
             result = ServiceManagement::ServiceManager_Proxy(ap).GetServiceID(id);
             return size_t(0);
         }},
        {"GetServiceIdentifier", [](const AP& ap, Common::Error& result) {
             Common::String identifier;
             result = ServiceManagement::ServiceManager_Proxy(ap).GetServiceIdentifier(identifier);
             return size_t(0);
         }},
        {"GetServiceVersion", [](const AP& ap, Common::Error& result) {
             ServiceManagement::VersionInfo version;
             result = ServiceManagement::ServiceManager_Proxy(ap).GetServiceVersion(version);
             return size_t(0);
         }},
        {"GetConnectedUserInfo", [](const AP& ap, Common::Error& result) {
             Core::User user;
             result = Core::ServiceCallsManager_Proxy(ap).GetConnectedUserInfo(user);
             return size_t(0);
         }},
        {"GetAcl", [](const AP& ap, Common::Error& result) {
             Core::AccessControlList acl;
             result = Core::ServiceCallsManager_Proxy(ap).GetAcl(acl);
             return size_t(0);
         }},
        {"SetClientSessionID", [](const AP& ap, Common::Error& result) {
             result = Core::ServiceCallsManager_Proxy(ap).SetClientSessionID(Common::Guid{});
             return size_t(0);
         }},
        {"ResetClientSessionID", [](const AP& ap, Common::Error& result) {
             result = Core::ServiceCallsManager_Proxy(ap).ResetClientSessionID(Common::Guid{});
             return size_t(0);
         }},
    };
}

// One to three damages of the body: a changed byte, a cut, a removed or a doubled stretch.
Bytes Damage(Bytes body, std::mt19937& random) {
    // The draw modulo 3 is 0, 1 or 2, so there are one to three damages. The loop ends early once
    // the body is empty, because the position below is taken modulo its size and a cut at position
    // 0 leaves nothing.
    const int damages = 1 + int(random() % 3);
    for (int i = 0; i < damages && !body.empty(); ++i) {
        const size_t at = random() % body.size();
        // The stretch is 1 to 24 bytes long but never runs past the end. With a body of 10 bytes,
        // position 7 and a drawn length of 20, it is min(20, 3) = 3 bytes. It is at least 1, since
        // the position is below the size.
        const size_t length = std::min<size_t>(1 + random() % 24, body.size() - at);
        switch (random() % 4) {
        case 0:
            // The drawn byte can equal the old one, so a body may come through unchanged.
            body[at] = static_cast<uint8_t>(random());
            break;
        case 1:
            // Keeps the bytes before the position and drops the rest.
            body.resize(at);
            break;
        case 2:
            body.erase(body.begin() + at, body.begin() + at + length);
            break;
        default:
            body.insert(body.begin() + at, body.begin() + at, body.begin() + at + length);
            break;
        }
    }
    return body;
}

size_t Count(const Bytes& bytes, const std::string& what) {
    const std::string text(bytes.begin(), bytes.end());
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping hits would count too; the
    // tag looked for here cannot overlap itself.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(RemoteStubsFuzz, DamagedRepliesEndInErrorValues) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    // The fixed seed makes a failing case repeatable: the same build draws the same damages in the
    // same order on each run.
    std::mt19937 random(271274);
    size_t failures = 0, successes = 0;
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.Method);
        // Each method gets a peer of its own, so objects registered or removed by one method do
        // not affect the next. The store is not refilled between the rounds of one method.
        LoopbackPeer::ServiceLayer peer;
        for (uint32_t seed = 1; seed <= 3; ++seed)
            peer.Store().Put(*DmlTest::Thing(seed, u"thing"));
        auto accessPoint = std::make_shared<LoopbackPeer::FakeAccessPoint>(peer);
        // Declared outside the hook because the null check after the call needs the very body that
        // the caller was given.
        Bytes damaged;
        accessPoint->SetReplyHook([&](const LoopbackPeer::ReceivedRequest&, Bytes& reply) {
            // The first four bytes hold the body's size, lowest byte first: 2C 01 00 00 gives 44 +
            // 256 = 300. The casts come before the shifts so that these are done in size_t.
            const size_t bodySize = size_t(reply[0]) | size_t(reply[1]) << 8 |
                                    size_t(reply[2]) << 16 | size_t(reply[3]) << 24;
            // The body starts at offset 8, and only its bytes are damaged.
            damaged = Damage(Bytes(reply.begin() + 8, reply.begin() + 8 + bodySize), random);
            // The message is built anew around the damaged body, as a cut, a removal or a doubling
            // changes its length. With Success as the outer result, the call goes on to read the
            // body.
            reply = LoopbackPeer::ReplyMessage(Common::Success, damaged);
        });
        for (int round = 0; round < CasesPerMethod; ++round) {
            // The view and the updates are set again in every round because calls use them up:
            // CloseView, for one, removes the view from the peer.
            peer.OpenViews[7] = AllThings();
            peer.QueuedUpdates = {{0, DmlTest::Share(DmlTest::Thing(1, u"a")), nullptr},
                                  {1, DmlTest::Share(DmlTest::Thing(2, u"b")),
                                   DmlTest::Share(DmlTest::Thing(2, u"c"))}};
            Common::Error result;
            size_t nulls = 0;
            try {
                nulls = call.Run(accessPoint, result);
            } catch (...) {
                ADD_FAILURE() << "an exception left the call";
            }
            // A null only where the damaged reply itself says a unit is empty.
            EXPECT_LE(nulls, Count(damaged, "<is_empty>1</is_empty>"));
            (result.IsSuccess() ? successes : failures) += 1;
        }
    }
    // The damages reach both outcomes.
    EXPECT_GT(failures, 0u);
    // If every damaged reply were refused, the null check would never meet data that a call had
    // accepted, and the loop would pass without testing it.
    EXPECT_GT(successes, 0u);
}

}  // namespace RemoteStubsFuzzTest
}  // namespace
