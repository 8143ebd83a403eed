// Access points against the loopback peer over real loopback connections: the handshake, the
// schema (or the built-in one of a previous-generation peer), the client session, the user and
// the access-control list, credentials asked for again, a lost primary connection; and the
// reconnecting access point over a binder standing in for the network road.
#include "ipc/binding/access/access_point_test_util.h"

#include "common/peer_text.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace AccessPointTest {
namespace {

using AccessPointTest::PacketHolder;
using AccessPointTest::PeerBinder;
using AccessPointTest::RecordingStatusHandler;
using LoopbackPeer::AccessPointPeer;
using LoopbackPeer::PeerConnectorState;
using ServiceManagement::InterfaceInfo;

// SessionText below is this value written out: the last eight bytes print as two groups, {1, 2} as
// 0102 and {3, ..., 8} as 030405060708. Change both together, since the session cases compare the
// text found in requests with SessionText.
constexpr Common::Guid Session{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr const char16_t* SessionText = u"11223344-5566-7788-0102-030405060708";

// Fills in the same user and password whatever it answers, so the supplying and the declining case
// differ in nothing but the returned flag.
class Provider final : public Binding::CredentialsProvider {
public:
    explicit Provider(bool supplies) : Supplies(supplies) {}
    bool GetCredentials(const Common::String& target, Common::String& user,
                        Common::String& password) override {
        Targets.push_back(target);
        user = u"operator";
        password = u"secret";
        return Supplies;
    }
    const bool Supplies;
    // Grows by one with each question and is not cleared between cases. The test's providers
    // outlive the whole table, so a new case that makes the supplying one answer ahead of the case
    // expecting one target would break that count.
    std::vector<Common::String> Targets;
};

// What one case works on: Arrange changes it before the access point is made, and Check reads it
// afterwards. The peer, the state and the handler are held by reference, so they must be declared
// before the run; the access point is then destroyed while all three still exist.
struct PeerRun {
    AccessPointPeer& Peer;
    PeerConnectorState& State;
    RecordingStatusHandler& Handler;
    Common::Guid SessionId{};
    // Stays null when creation throws. A Check may reset it early to see what closing does to the
    // peer and the handler.
    std::unique_ptr<Binding::AccessPoint> AccessPoint;
    // A default-made error counts as success, so this stays successful unless creation threw.
    Common::Error Thrown;
};

// One row of the table. Check runs whether creation succeeded or threw, so it has to look at
// Thrown or AccessPoint before using the connection.
struct PeerCase {
    const char* Name;
    std::function<void(PeerRun&)> Arrange;
    std::function<void(PeerRun&)> Check;
};

// Order counts as well as content, because lookups by interface number take the first matching
// entry. Sizes are compared first so that b[i] stays within range.
bool SameInterfaces(const std::vector<InterfaceInfo>& a, const std::vector<InterfaceInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ID != b[i].ID || a[i].Version != b[i].Version ||
            a[i].MinVersion != b[i].MinVersion || a[i].Features != b[i].Features)
            return false;
    return true;
}

// Adds the truth of each comparison as 0 or 1. The table uses it with 221 and 1 for the schema
// request: 2 means asked again, 0 means not asked at all.
size_t CountRequests(AccessPointPeer& peer, uint32_t component, uint32_t method) {
    size_t count = 0;
    for (const auto& request : peer.Conversations.Requests())
        count += request.ComponentId == component && request.MethodIndex == method;
    return count;
}

// The service id itself is dropped; callers look at nothing but whether the round trip worked and,
// if not, at the error chain.
Common::Error CallGetServiceID(Binding::AccessPoint& accessPoint) {
    unsigned int id = 0;
    return Binding::RunRequest(accessPoint, ServiceManagement::CreateGetServiceIDRequest(id));
}

// A causeCode of 0 gives a single error; any other value hangs a second one below it.
// Failure(0x00FC0001, u"Refused.", Binding::ErrorCredentialsRefused) is thus a chain of two links,
// with the credentials code as the inner one.
Common::Error Failure(uint32_t code, const char16_t* message, uint32_t causeCode = 0) {
    Common::Error error(code, message, COMMON_LINE_TAG);
    if (causeCode)
        error.SetSubError(Common::Error(causeCode, COMMON_LINE_TAG));
    return error;
}

// Looks at Thrown before the pointer, so that a failed creation is reported with its code and not
// just as a null access point. It returns void because the ASSERT macros need that of the function
// they stand in.
void ExpectConnected(PeerRun& run) {
    ASSERT_TRUE(run.Thrown.IsSuccess()) << run.Thrown.GetCode();
    ASSERT_TRUE(run.AccessPoint);
}

// Runs every row with a peer, connector state and handler of its own; the packet holder and the
// two providers are shared by all rows.
TEST(AccessPointTest, AgainstTheInProcessPeer) {
    PacketHolder holder;
    // Declared ahead of the table because its lambdas capture both by reference.
    Provider supplying(true), declining(false);
    const Common::Guid command{7, 7, 7, {7}};
    const std::vector<PeerCase> cases = {
        {"a peer whose lowest connectivity version is 3",
         [](PeerRun& run) {
             LoopbackPeer::ConnectivityKnobs knobs;
             knobs.MinVersion = 3;
             run.Peer.Conversations.SetConnectivityKnobs(knobs);
         },
         [](PeerRun& run) {
             EXPECT_FALSE(run.AccessPoint);
             EXPECT_EQ(run.Thrown.GetCode(), 0x00AD0003u);
             EXPECT_EQ(run.Thrown.GetMessage(), u"Failed to establish connection.");
             // The general failure is the outer error and the reason sits one link below, so both
             // levels are checked.
             EXPECT_EQ(run.Thrown.GetSubError().GetCode(), 0x00AD0017u);
             EXPECT_EQ(run.Thrown.GetSubError().GetMessage(),
                       u"Remote connectivity version is not supported");
         }},
        {"a peer that closes in the middle of its client information",
         [](PeerRun& run) {
             LoopbackPeer::ConnectivityKnobs knobs;
             knobs.CloseAfterBytes = 6;
             run.Peer.Conversations.SetConnectivityKnobs(knobs);
         },
         [](PeerRun& run) {
             // What happened, not a version the peer never named.
             EXPECT_FALSE(run.AccessPoint);
             EXPECT_EQ(run.Thrown.GetCode(), 0x00AD0003u);
             EXPECT_EQ(run.Thrown.GetSubError().GetCode(), 0x00AD0006u);
             EXPECT_EQ(run.Thrown.GetSubError().GetMessage(),
                       u"The connection was closed during the hand-shake.");
             // Walks from the outer error inwards; the link after the innermost one is a success,
             // which ends the loop. No level may claim an unsupported version.
             for (Common::Error link = run.Thrown; !link.IsSuccess(); link = link.GetSubError())
                 EXPECT_NE(link.GetCode(), 0x00AD0017u);
         }},
        {"a peer that sends no client information",
         [](PeerRun& run) {
             LoopbackPeer::ConnectivityKnobs knobs;
             knobs.SendClientInfo = false;
             run.Peer.Conversations.SetConnectivityKnobs(knobs);
             // Shortens the wait for the silent peer to 100 ms, so that the case ends quickly. The
             // setting is not part of the run, so Check has to undo it.
             Binding::Detail::SetHandshakeWaitMs(100);
         },
         [](PeerRun& run) {
             // Undone before any check, because the rows after this one shake hands too and should
             // not inherit the short wait.
             Binding::Detail::SetHandshakeWaitMs(0);
             EXPECT_FALSE(run.AccessPoint);
             EXPECT_EQ(run.Thrown.GetCode(), 0x00AD0027u);
             EXPECT_EQ(run.Thrown.GetMessage(),
                       u"Connection to Corvane Brightmoor Management Server Service is refused "
                       u"due to a handshake timeout.");
         }},
        {"a schema without the service-calls manager",
         [](PeerRun& run) { run.Peer.Service.Schema = {{271, 2, 1, 1}, {221, 3, 1, 0}}; },
         [](PeerRun& run) {
             ExpectConnected(run);
             std::vector<InterfaceInfo> schema;
             EXPECT_TRUE(run.AccessPoint->GetServiceSchema(schema).IsSuccess());
             // The peer sent two entries and four come back: version 1 of 221 and of 198 are added
             // behind them. 221 is therefore listed twice, which the lookup below relies on.
             EXPECT_TRUE(SameInterfaces(
                 schema, {{271, 2, 1, 1}, {221, 3, 1, 0}, {221, 1, 1, 0}, {198, 1, 1, 0}}));
             uint32_t version = 0, minVersion = 0;
             EXPECT_TRUE(run.AccessPoint->GetInterfaceInfo(221, version, minVersion).IsSuccess());
             EXPECT_EQ(version, 3u);  // the first entry wins
             EXPECT_TRUE(run.AccessPoint->GetInterfaceInfo(198, version, minVersion).IsSuccess());
             EXPECT_EQ(version, 1u);
             EXPECT_EQ(minVersion, 1u);
             // A value no entry has, so that the check after the failed lookup can tell that the
             // output was left alone.
             version = 9;
             EXPECT_EQ(run.AccessPoint->GetInterfaceInfo(999, version, minVersion).GetCode(),
                       0x00AD0001u);
             EXPECT_EQ(version, 9u);
         }},
        {"a client session with the service-calls manager at version 4",
         [](PeerRun& run) { run.SessionId = Session; },
         [](PeerRun& run) {
             ExpectConnected(run);
             // Asserted, not just expected, because the next line indexes the first element.
             ASSERT_EQ(run.Peer.Service.SetSessions.size(), 1u);
             EXPECT_EQ(run.Peer.Service.SetSessions[0], Session);
             EXPECT_TRUE(CallGetServiceID(*run.AccessPoint).IsSuccess());
             // Every request after the session was set carries it.
             const auto requests = run.Peer.Conversations.Requests();
             size_t after = 0;
             bool setSeen = false;
             // Requests are walked in the order the peer recorded them. Those up to and including
             // the one that sets the session must lack the parameter; those behind it must have it
             // with the right text.
             for (const auto& request : requests) {
                 auto found = request.Parameters.find("ClientSessionID");
                 if (setSeen) {
                     ++after;
                     ASSERT_NE(found, request.Parameters.end());
                     EXPECT_EQ(found->second, SessionText);
                 } else {
                     EXPECT_EQ(found, request.Parameters.end());
                 }
                 // Updated last in the round, so that the request setting the session (198, method
                 // 3) is still judged as one without it. Moved to the top, this would demand the
                 // parameter of that request as well.
                 setSeen |= request.ComponentId == 198 && request.MethodIndex == 3;
             }
             EXPECT_EQ(after, 3u);  // user, list, service id
             // Closing tells the service once and the handler once.
             run.AccessPoint.reset();
             // The peer and the handler outlive the access point, so what its end told them can be
             // read after the reset.
             EXPECT_EQ(run.Peer.Service.ResetSessions.size(), 1u);
             EXPECT_EQ(run.Handler.Get(run.Handler.Disconnected), 1);
         }},
        {"a client session with the service-calls manager at version 3",
         [](PeerRun& run) {
             run.SessionId = Session;
             // The session is passed as in the case above, but 198 is offered at version 3: the
             // session is then neither set, carried in requests nor reset at the end.
             run.Peer.Service.Schema = {{221, 5, 1, 0}, {198, 3, 1, 0}};
         },
         [](PeerRun& run) {
             ExpectConnected(run);
             EXPECT_TRUE(CallGetServiceID(*run.AccessPoint).IsSuccess());
             EXPECT_TRUE(run.Peer.Service.SetSessions.empty());
             for (const auto& request : run.Peer.Conversations.Requests())
                 EXPECT_EQ(request.Parameters.count("ClientSessionID"), 0u);
             run.AccessPoint.reset();
             EXPECT_TRUE(run.Peer.Service.ResetSessions.empty());
         }},
        {"a schema refused for want of credentials, which the provider supplies",
         [&](PeerRun& run) {
             // The credentials code is placed as the cause under a general code, so the access
             // point has to look below the outer error to find it.
             run.Peer.Service.SchemaFailure =
                 Failure(0x00FC0001, u"Refused.", Binding::ErrorCredentialsRefused);
             run.Handler.Provider = &supplying;
         },
         [&](PeerRun& run) {
             ExpectConnected(run);
             // Two schema requests: the one refused, and the one repeated with the credentials
             // from the provider.
             EXPECT_EQ(CountRequests(run.Peer, 221, 1), 2u);
             // The state is shared with the connector the access point was made from, so it is
             // read under its lock. The lock goes when Check returns, before the run destroys the
             // access point.
             std::lock_guard<std::mutex> held(run.State.Lock);
             EXPECT_EQ(run.State.CredentialsGiven, 1u);
             EXPECT_EQ(run.State.User, u"operator");
             EXPECT_EQ(run.State.Password, u"secret");
             ASSERT_EQ(supplying.Targets.size(), 1u);
             EXPECT_EQ(supplying.Targets[0], u"loopback");
         }},
        {"a schema refused for want of credentials, which the provider declines",
         [&](PeerRun& run) {
             run.Peer.Service.SchemaFailure =
                 Failure(0x00FC0001, u"Refused.", Binding::ErrorCredentialsRefused);
             run.Handler.Provider = &declining;
         },
         [](PeerRun& run) {
             EXPECT_FALSE(run.AccessPoint);
             // The outermost code is checked here: a declined request for credentials is not
             // wrapped in the general connection failure 0x00AD0003.
             EXPECT_EQ(run.Thrown.GetCode(), 0x00030436u);
         }},
        {"a schema refused for another reason",
         [&](PeerRun& run) {
             run.Peer.Service.SchemaFailure = Failure(0x00FC0001, u"Broken.");
             // A willing provider is installed on purpose. Without the credentials code in the
             // chain it must not lead to a second try, hence the single schema request expected
             // below.
             run.Handler.Provider = &supplying;
         },
         [](PeerRun& run) {
             EXPECT_FALSE(run.AccessPoint);
             EXPECT_EQ(run.Thrown.GetCode(), 0x00FC0001u);
             EXPECT_EQ(CountRequests(run.Peer, 221, 1), 1u);
         }},
        {"an access-control list that fails once",
         [](PeerRun& run) {
             // The peer's own list would allow everything, so a refusal in Check can come from the
             // default list and not from this one.
             run.Peer.Service.Acl.AllowMethodCalls = true;
             run.Peer.Service.AclFailure = Failure(0x00FC0001, u"No list.");
         },
         [](PeerRun& run) {
             ExpectConnected(run);
             // The default list allows nothing.
             EXPECT_FALSE(run.AccessPoint->CreateServerRole()->IsMethodAllowed("A", "B"));
         }},
        {"the access-control list the peer sent",
         [&](PeerRun& run) {
             run.Peer.Service.User.Name = u"admin";
             auto& acl = run.Peer.Service.Acl;
             // The exclusions turn the flag round for what they name. Methods are allowed except
             // ViewManager's OpenStaticView; commands are refused except the one listed, so Check
             // expects true for {7, 7, 7, {7}} and false for {8, 8, 8, {8}}.
             acl.AllowMethodCalls = true;
             acl.MethodExclusions = {{"ViewManager", "OpenStaticView"}};
             acl.AllowCommands = false;
             acl.CommandExclusions = {command};
         },
         [&](PeerRun& run) {
             ExpectConnected(run);
             EXPECT_EQ(run.AccessPoint->GetUserInfo().Name, u"admin");
             auto role = run.AccessPoint->CreateServerRole();
             EXPECT_FALSE(role->IsMethodAllowed("ViewManager", "OpenStaticView"));
             EXPECT_TRUE(role->IsMethodAllowed("ViewManager", "OpenDynamicView"));
             EXPECT_TRUE(role->IsCommandAllowed(command));
             EXPECT_FALSE(role->IsCommandAllowed(Common::Guid{8, 8, 8, {8}}));
         }},
        {"the primary connection closed by the peer",
         [](PeerRun&) {},
         [](PeerRun& run) {
             ExpectConnected(run);
             // Shows that the connection works first, so that the failures further down come from
             // its loss.
             EXPECT_TRUE(CallGetServiceID(*run.AccessPoint).IsSuccess());
             run.Peer.Conversations.Link(0)->ShutdownWrite();
             // The loss is noticed on another thread; without this wait the calls below could run
             // before the access point knows of it.
             ASSERT_TRUE(run.Handler.WaitForDisconnected());
             EXPECT_EQ(run.Handler.Told, run.AccessPoint.get());
             // Each later call fails, named, with the lost connection as its cause.
             for (int i = 0; i < 2; ++i)
                 EXPECT_FALSE(Common::FindOwnRecord(CallGetServiceID(*run.AccessPoint),
                                                    0x00AD0012u)
                                  .IsSuccess());
             run.AccessPoint.reset();
             // Still 1 after the reset: the handler heard of the loss already and is not told
             // again when the access point ends.
             EXPECT_EQ(run.Handler.Get(run.Handler.Disconnected), 1);
         }},
        {"a previous-generation peer",
         [](PeerRun& run) {
             // The connector's information and the handshake both have to name generation 1, so
             // each is set.
             run.State.Info.ProtocolVersion = 1;
             LoopbackPeer::ConnectivityKnobs knobs;
             knobs.Version = 1;
             run.Peer.Conversations.SetConnectivityKnobs(knobs);
         },
         [](PeerRun& run) {
             ExpectConnected(run);
             // The schema is never asked for; the 19 entries checked below come from the built-in
             // list.
             EXPECT_EQ(CountRequests(run.Peer, 221, 1), 0u);
             std::vector<InterfaceInfo> schema;
             run.AccessPoint->GetServiceSchema(schema);
             EXPECT_EQ(schema.size(), 19u);
             // The user was asked for in a version-1 message.
             const auto requests = run.Peer.Conversations.Requests();
             ASSERT_FALSE(requests.empty());
             EXPECT_EQ(requests[0].ComponentId, 198u);
             EXPECT_EQ(requests[0].MethodIndex, 1u);
             EXPECT_EQ(requests[0].Version, 1u);
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        // Peer, state and handler come before the run, and are thus destroyed after the access
        // point it owns.
        AccessPointPeer peer;
        auto state = std::make_shared<PeerConnectorState>();
        RecordingStatusHandler handler;
        PeerRun run{peer, *state, handler, {}, {}, {}};
        entry.Arrange(run);
        // CreateAccessPoint reports failure by throwing, unlike CreateReconnectingAccessPoint,
        // which returns its error. The catch stores it, so that one Check can judge either
        // outcome.
        try {
            Binding::CreateAccessPoint(33, &run.SessionId, peer.MakeConnector(state), &handler,
                                       run.AccessPoint);
        } catch (const Common::Error& error) {
            run.Thrown = error;
        }
        entry.Check(run);
    }
}

// The numbers are compared with each other and not with constants, because access points made by
// earlier tests in the same process have used some up. Nothing may take a number between the two
// creations. Both also show that a null session and a null handler are accepted.
TEST(AccessPointTest, NumbersAndJobs) {
    PacketHolder holder;
    AccessPointPeer peer;
    std::unique_ptr<Binding::AccessPoint> first, second;
    Binding::CreateAccessPoint(33, nullptr, peer.MakeConnector(), nullptr, first);
    Binding::CreateAccessPoint(35, nullptr, peer.MakeConnector(), nullptr, second);
    EXPECT_EQ(second->GetID(), first->GetID() + 1);
    EXPECT_EQ(second->GetServiceID(), 35u);
    EXPECT_EQ(Binding::NextAccessPointID(), second->GetID() + 1);
    std::unique_ptr<Binding::Request> none;
    std::unique_ptr<JobManagement::Job> job;
    // An empty request is refused with an error returned, not thrown, and leaves the job pointer
    // empty.
    EXPECT_EQ(first->CreateJob(none, job).GetCode(), 0x00AD000Eu);
    EXPECT_FALSE(job);
    EXPECT_EQ(first->GetConnectionInfo().HostName, u"loopback");
}

// The reconnecting access point.

struct ReconnectStand {
    // The binder's shared data points at Peer, which is declared before it and so outlives it.
    // Tests declare the stand ahead of their access point, so that the handler and the peer are
    // still there when the access point goes.
    ReconnectStand() { Shared.Peer = &Peer; }
    PacketHolder Holder;
    AccessPointPeer Peer;
    PeerBinder::Shared Shared;
    RecordingStatusHandler Handler;
    // Tests set Reconnect and ReconnectTimeout here before calling Create, which fills in nothing
    // but the host.
    Binding::ConnectionTarget Target;

    // Each connection made through the factory is counted in Shared.Binds, which is how the tests
    // tell one attempt from several.
    Common::Error Create(std::unique_ptr<Binding::AccessPoint>& out) {
        Target.Host = "127.0.0.1";
        return Binding::CreateReconnectingAccessPoint(33, Target, out, &Handler, Common::Guid{},
                                                      PeerBinder::Factory(Shared));
    }
    // Affects the binds that follow, not a connection already made. Passing a default-made error
    // lifts the refusal again.
    void Refuse(const Common::Error& error) {
        std::lock_guard<std::mutex> held(Shared.State->Lock);
        Shared.State->Refusal = error;
    }
};

// A clock that moves only when the reconnection pauses.
struct FakeClock {
    // Both functions keep a pointer to this object, so it must stay in place and outlive every
    // reconnection that uses it; the destructor takes them out again.
    FakeClock() {
        Binding::Detail::SetReconnectClock([this] { return Now; },
                                           [this](uint32_t ms) {
                                               // Each pause is noted and added to Now at once, so a
                                               // limit of 20000 ms is used up without any real
                                               // waiting.
                                               Sleeps.push_back(ms);
                                               Now += ms;
                                           });
    }
    ~FakeClock() { Binding::Detail::SetReconnectClock({}, {}); }
    uint64_t Now = 1000;
    std::vector<uint32_t> Sleeps;
};

TEST(ReconnectingAccessPointTest, WithoutReconnectALostConnectionFailsEveryUse) {
    ReconnectStand stand;
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    ASSERT_TRUE(stand.Create(accessPoint).IsSuccess());
    EXPECT_EQ(stand.Handler.Get(stand.Handler.Connected), 1);
    EXPECT_TRUE(CallGetServiceID(*accessPoint).IsSuccess());
    stand.Peer.Conversations.Link(0)->ShutdownWrite();
    ASSERT_TRUE(stand.Handler.WaitForDisconnected());
    EXPECT_EQ(stand.Handler.Told, accessPoint.get());
    for (int i = 0; i < 2; ++i) {
        unsigned int id = 0;
        auto request = ServiceManagement::CreateGetServiceIDRequest(id);
        std::unique_ptr<JobManagement::Job> job;
        EXPECT_EQ(accessPoint->CreateJob(request, job).GetCode(), 0x00AD0012u);
        EXPECT_TRUE(request);  // still the caller's
        std::vector<InterfaceInfo> schema;
        // Even the schema, fetched while the connection was up, is refused after the loss, whereas
        // the two numbers checked below can still be read.
        EXPECT_EQ(accessPoint->GetServiceSchema(schema).GetCode(), 0x00AD0012u);
    }
    EXPECT_NE(accessPoint->GetID(), 0u);
    EXPECT_EQ(accessPoint->GetServiceID(), 33u);
    // The bind from creation is the only one: with Reconnect left unset, none of the failed uses
    // tried to connect.
    EXPECT_EQ(stand.Shared.Binds, 1);
    accessPoint.reset();
    EXPECT_EQ(stand.Handler.Get(stand.Handler.Disconnected), 1);  // not told of its own end
}

// Measures the attempts made by one use of a disconnected access point, then shows that the same
// access point recovers.
TEST(ReconnectingAccessPointTest, AttemptsFollowTheTimeLimitAgainstARefusingPeer) {
    struct Limit {
        uint32_t TimeoutMs;
        int Attempts;
        std::vector<uint32_t> Sleeps;
    };
    // The pause is 5000 ms, or the whole limit if that is shorter, and attempts stop once the
    // pauses have used up the limit. With 7000, time stands at 5000 after the first pause, so a
    // second attempt follows; its pause is not cut to the remaining 2000 and ends at 10000. With 0
    // there is still one attempt, without a pause.
    const Limit limits[] = {
        {20000, 4, {5000, 5000, 5000, 5000}},
        {7000, 2, {5000, 5000}},
        {3000, 1, {3000}},
        {0, 1, {}},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.TimeoutMs);
        // Declared before the stand and the access point, so that the clock is put back after both
        // are gone.
        FakeClock clock;
        ReconnectStand stand;
        stand.Target.Reconnect = true;
        stand.Target.ReconnectTimeout = limit.TimeoutMs;
        stand.Refuse(Failure(0x00AD0026, u"Unreachable."));
        std::unique_ptr<Binding::AccessPoint> accessPoint;
        // A connectivity failure while it is made is tolerated: it starts disconnected.
        ASSERT_TRUE(stand.Create(accessPoint).IsSuccess());
        // Creation tries once and does not pause; the time limit applies to later uses.
        EXPECT_EQ(stand.Shared.Binds, 1);
        EXPECT_TRUE(clock.Sleeps.empty());
        const Common::Error error = CallGetServiceID(*accessPoint);
        EXPECT_EQ(error.GetCode(), 0x00AD0003u);
        EXPECT_EQ(error.GetSubError().GetCode(), 0x00AD0026u);
        // One bind from creation plus those of the failed use: for 20000 that is 1 + 4 = 5.
        EXPECT_EQ(stand.Shared.Binds, 1 + limit.Attempts);
        EXPECT_EQ(clock.Sleeps, limit.Sleeps);
        // Once the peer can be reached again, the next use connects.
        stand.Refuse(Common::Error());
        EXPECT_TRUE(CallGetServiceID(*accessPoint).IsSuccess());
        // One more than before, as the first attempt now succeeds: 6 for a limit of 20000.
        EXPECT_EQ(stand.Shared.Binds, 2 + limit.Attempts);
    }
}

TEST(ReconnectingAccessPointTest, ARefusedPasswordIsThrownEvenWithReconnect) {
    ReconnectStand stand;
    stand.Target.Reconnect = true;
    stand.Target.ReconnectTimeout = 20000;
    // The outer code is the same general failure that wraps a connectivity error; the cause
    // 0x00040014 is what keeps this one from being tolerated.
    stand.Refuse(Failure(0x00AD0003, u"Failed to establish connection.", 0x00040014));
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error = stand.Create(accessPoint);
    EXPECT_EQ(error.GetCode(), 0x00AD0003u);
    bool denied = false;
    // Searches the whole chain, so the test does not depend on how many links lie above the cause.
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        denied |= link.GetCode() == 0x00040014;
    EXPECT_TRUE(denied);
    EXPECT_FALSE(accessPoint);
    EXPECT_EQ(stand.Shared.Binds, 1);
}

TEST(ReconnectingAccessPointTest, ConnectivityErrors) {
    struct Entry {
        // Codes from the outermost to the innermost; an empty chain stands for success.
        std::vector<uint32_t> Chain;
        bool Connectivity;
    };
    // 0x00AD0003 alone does not count as a connectivity error; it takes a cause that does, which
    // may lie deeper, as in the chain of three. An unrelated cause such as 0x00040014 leaves the
    // answer false.
    const Entry entries[] = {
        {{}, false},
        {{0x00AD0012}, true},
        {{0x00AD0026}, true},
        {{0x00AE0003}, true},
        {{0x00AD0003, 0x00030422}, true},
        {{0x00AD0003, 0x00FC0001, 0x00030003}, true},
        {{0x00030002}, true},
        {{0x00AD0003}, false},
        {{0x00AD0003, 0x00040014}, false},
        {{0x00AD0006}, false},
    };
    for (const auto& entry : entries) {
        Common::Error error;
        // Built from the inside out, since each error is given its cause when it is made.
        // {0x00AD0003, 0x00FC0001, 0x00030003} starts with 0x00030003, wraps it in 0x00FC0001 and
        // ends with 0x00AD0003 outside.
        for (auto code = entry.Chain.rbegin(); code != entry.Chain.rend(); ++code) {
            Common::Error outer(*code, COMMON_LINE_TAG);
            // On the first round there is nothing to wrap yet, and the still successful error must
            // not be attached as a cause.
            if (!error.IsSuccess())
                outer.SetSubError(error);
            error = outer;
        }
        // A failure prints the innermost code, as several rows share the outer one; the empty
        // chain prints 0, because back() may not be called on it.
        EXPECT_EQ(Binding::IsConnectivityError(error), entry.Connectivity)
            << (entry.Chain.empty() ? 0 : entry.Chain.back());
    }
}

}  // namespace
}  // namespace AccessPointTest
