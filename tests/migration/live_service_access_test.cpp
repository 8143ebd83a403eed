/*
 * Checks that three live-service calls, a connection and two remote creations, each throw the same
 * error code and message.
 */
#include "migration/live_service_access.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(LiveServiceAccess, EveryConnectionOfThisBuildFails) {
    const auto access = Dml::Migration::CreateLiveServiceAccess();
    // Null arguments do for the remote calls, since each must throw before using them.
    const std::function<void()> calls[] = {
        [&] { access->ConnectAccessPoint("192.168.1.2", u"user", u"password", 33); },
        [&] { access->CreateRemotePostOffice(nullptr); },
        [&] { access->CreateRemoteObjectRegistry(nullptr, nullptr); },
    };
    for (const auto& call : calls) {
        try {
            call();
            // Reached only if the call returned; being non-fatal, it lets the remaining calls run.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Dml::Migration::ErrorLiveServicesUnavailable);
            EXPECT_EQ(error.GetMessage(), u"Live services are not available in this build.");
        }
    }
}

}  // namespace
