// The service-manager and service-calls-manager proxies against the loopback peer: what each
// method sends and what the caller's variables hold afterwards, and the version ranges that decide
// whether a call is made at all.
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/service_manager.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using LoopbackPeer::FakeAccessPoint;
using LoopbackPeer::ServiceLayer;

// Layer must stay declared before AccessPoint, which is constructed from it. The access point
// works on this very object, so a test can change Layer after construction and see the change in
// the replies. A proxy shares ownership of the access point but not of Layer, so it should not be
// used after its Peer is gone.
struct Peer {
    ServiceLayer Layer;
    std::shared_ptr<FakeAccessPoint> AccessPoint = std::make_shared<FakeAccessPoint>(Layer);
};

// Turns each entry into an array, which can be compared as a whole in one expectation.
std::vector<std::array<uint32_t, 4>> Entries(const std::vector<ServiceManagement::InterfaceInfo>& list) {
    std::vector<std::array<uint32_t, 4>> out;
    for (const auto& e : list)
        out.push_back({e.ID, e.Version, e.MinVersion, e.Features});
    return out;
}

TEST(ServiceManagerProxyTest, EveryMethodReturnsThePeersValue) {
    Peer peer;
    // Adds to what the layer already offers. The expected list is taken from the layer too, so the
    // test does not depend on its default entries.
    peer.Layer.Schema.push_back({33, 9, 8, 7});
    ServiceManagement::ServiceManager_Proxy proxy(peer.AccessPoint);

    // A list the caller already filled is sent as it is and replaced by the reply's entries.
    std::vector<ServiceManagement::InterfaceInfo> schema = {{1, 1, 1, 1}};
    ASSERT_TRUE(proxy.GetServiceSchema(schema).IsSuccess());
    EXPECT_EQ(Entries(schema), Entries(peer.Layer.Schema));
    // The parameter must travel in the request although it also receives the result. This is
    // checked before the next call, which would become the last request.
    EXPECT_NE(peer.Layer.LastRequest().RequestXml.find("schema"), std::string::npos);

    unsigned int id = 0;
    ASSERT_TRUE(proxy.GetServiceID(id).IsSuccess());
    EXPECT_EQ(id, 33u);
    Common::String identifier;
    ASSERT_TRUE(proxy.GetServiceIdentifier(identifier).IsSuccess());
    EXPECT_EQ(identifier, u"loopback");
    ServiceManagement::VersionInfo version;
    ASSERT_TRUE(proxy.GetServiceVersion(version).IsSuccess());
    EXPECT_EQ(version.Major, 1u);
    EXPECT_EQ(version.Revision, 4u);
}

TEST(ServiceManagerProxyTest, MethodsOutsideTheServicesVersionsAreNotSent) {
    struct Case {
        uint32_t Version, MinVersion;
        uint32_t Schema, Id, Identifier, VersionInfo;  // expected codes
    };
    const uint32_t tooOld = Binding::ErrorVersionNotSupported;
    // Version 4 is too old for GetServiceIdentifier alone, and version 1 leaves only
    // GetServiceSchema. In the middle row the service is too new instead: its minimum of 6 shuts
    // out all four methods, with the same error code.
    const Case cases[] = {{4, 1, 0, 0, tooOld, 0},
                          {7, 6, tooOld, tooOld, tooOld, tooOld},
                          {1, 1, 0, tooOld, tooOld, tooOld}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Version);
        Peer peer;
        peer.AccessPoint->SetInterfaces({{221, c.Version, c.MinVersion, 0}});
        ServiceManagement::ServiceManager_Proxy proxy(peer.AccessPoint);
        std::vector<ServiceManagement::InterfaceInfo> schema;
        unsigned int id = 5;
        Common::String identifier = u"kept";
        ServiceManagement::VersionInfo version;
        EXPECT_EQ(proxy.GetServiceSchema(schema).GetCode(), c.Schema);
        EXPECT_EQ(proxy.GetServiceID(id).GetCode(), c.Id);
        EXPECT_EQ(proxy.GetServiceIdentifier(identifier).GetCode(), c.Identifier);
        EXPECT_EQ(proxy.GetServiceVersion(version).GetCode(), c.VersionInfo);
        // Each comparison counts as 0 or 1. The rows refuse 1, 4 and 3 methods, so 3, 0 and 1
        // calls must reach the peer; a refusal made only after sending would raise the count.
        const size_t refused = (c.Schema != 0) + (c.Id != 0) + (c.Identifier != 0) +
                               (c.VersionInfo != 0);
        EXPECT_EQ(peer.AccessPoint->CallsServed(), 4 - refused);
        // A refused call must not touch the caller's variable. Where the call is served, the reply
        // overwrites it, so there is nothing to check.
        if (c.Identifier != 0) {
            EXPECT_EQ(identifier, u"kept");
        }
    }
}

TEST(ServiceCallsManagerProxyTest, UserAclAndSessionIdsTravel) {
    // Runs once with the privilege unset and once with it true, each time with a new peer so that
    // the session lists start afresh.
    for (const Common::Optional<bool> admin : {Common::Optional<bool>(), Common::Optional<bool>(true)}) {
        Peer peer;
        peer.Layer.User.UID = u"S-1-5-21";
        peer.Layer.User.Name = u"operator";
        peer.Layer.User.HasAdminPrivileges = admin;
        peer.Layer.User.ProfileID.Data1 = 0x1234;
        peer.Layer.Acl.AllowMethodCalls = true;
        peer.Layer.Acl.MethodExclusions = {{"Progresses", "SetProgress"}};
        Core::ServiceCallsManager_Proxy proxy(peer.AccessPoint);

        Core::User user;
        // Starts as a set value that differs from both cases. In the unset round the reply has to
        // clear it, and in the other it has to turn false into true.
        user.HasAdminPrivileges = Common::Optional<bool>(false);
        ASSERT_TRUE(proxy.GetConnectedUserInfo(user).IsSuccess());
        EXPECT_EQ(user.UID, u"S-1-5-21");
        EXPECT_EQ(user.Name, u"operator");
        EXPECT_EQ(user.HasAdminPrivileges.IsNull, admin.IsNull);
        if (!admin.IsNull) {
            EXPECT_TRUE(user.HasAdminPrivileges.Value);
        }
        EXPECT_EQ(user.ProfileID.Data1, 0x1234u);

        Core::AccessControlList acl;
        ASSERT_TRUE(proxy.GetAcl(acl).IsSuccess());
        EXPECT_TRUE(acl.AllowMethodCalls);
        EXPECT_EQ(acl.MethodExclusions, peer.Layer.Acl.MethodExclusions);

        Common::Guid session{};
        session.Data1 = 0xABCD;
        // A copy to compare with, because the variable itself is handed to both calls and must
        // come back unchanged.
        const Common::Guid sent = session;
        ASSERT_TRUE(proxy.SetClientSessionID(session).IsSuccess());
        ASSERT_TRUE(proxy.ResetClientSessionID(session).IsSuccess());
        EXPECT_EQ(session, sent);
        // Guards the indexed read that follows, and shows that setting the session reached the
        // peer once.
        ASSERT_EQ(peer.Layer.SetSessions.size(), 1u);
        EXPECT_EQ(peer.Layer.SetSessions[0], sent);
        ASSERT_EQ(peer.Layer.ResetSessions.size(), 1u);
    }
}

TEST(ServiceCallsManagerProxyTest, VersionsBelowAMethodsRangeAreRefused) {
    Peer peer;
    // Version 3 is enough for the user and the access list but not for either session method, so
    // two of the four calls are served.
    peer.AccessPoint->SetInterfaces({{198, 3, 1, 0}});
    Core::ServiceCallsManager_Proxy proxy(peer.AccessPoint);
    Core::User user;
    Core::AccessControlList acl;
    EXPECT_TRUE(proxy.GetConnectedUserInfo(user).IsSuccess());
    EXPECT_TRUE(proxy.GetAcl(acl).IsSuccess());
    EXPECT_EQ(proxy.SetClientSessionID(Common::Guid{}).GetCode(), Binding::ErrorVersionNotSupported);
    EXPECT_EQ(proxy.ResetClientSessionID(Common::Guid{}).GetCode(), Binding::ErrorVersionNotSupported);
    EXPECT_EQ(peer.AccessPoint->CallsServed(), 2u);

    // The existing proxy must follow the new interface list, so versions may not be fixed when it
    // is created. At version 2 GetAcl is refused as well, and only GetConnectedUserInfo remains.
    peer.AccessPoint->SetInterfaces({{198, 2, 1, 0}});
    EXPECT_EQ(proxy.GetAcl(acl).GetCode(), Binding::ErrorVersionNotSupported);
    EXPECT_TRUE(proxy.GetConnectedUserInfo(user).IsSuccess());
}

}  // namespace
