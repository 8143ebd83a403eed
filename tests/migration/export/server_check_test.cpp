// The running-server check of the export from the local databases: only a connection that could not
// reach the service counts as a stopped server; any other refusal means a server answered.
#include "migration/export/export_action.h"
#include "migration/tool/live_service_access.h"

#include <gtest/gtest.h>

#include <optional>

namespace {
namespace ServerCheckTest {

// Connects nowhere: every connection ends with the given error, or succeeds without one.
class RefusingAccess final : public Dml::Migration::LiveServiceAccess {
public:
    explicit RefusingAccess(std::optional<Common::Error> failure) : Failure(std::move(failure)) {}
    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string& host,
                                                             const Common::String& user,
                                                             const Common::String& password,
                                                             int32_t serviceId) override {
        EXPECT_EQ(host, "localhost");
        EXPECT_TRUE(user.empty() && password.empty());
        EXPECT_EQ(serviceId, 33);
        if (Failure)
            Common::ThrowError(*Failure);
        return nullptr;  // the check releases it unread
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        return nullptr;
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>&,
        const std::shared_ptr<Por::Construction::UnitFactory>&) override {
        return nullptr;
    }

private:
    const std::optional<Common::Error> Failure;
};

Common::Error Chain(uint32_t outer, uint32_t inner) {
    Common::Error error(outer, u"outer", COMMON_LINE_TAG);
    error.SetSubError(Common::Error(inner, u"inner", COMMON_LINE_TAG));
    return error;
}

TEST(ServerCheckTest, OnlyAnUnreachableServiceIsStopped) {
    struct Case {
        const char* Name;
        std::optional<Common::Error> Failure;
        bool Stopped;
    };
    const Case cases[] = {
        {"host unreachable", Chain(0x00AD0003, 0x00AD0026), true},
        {"connection lost", Common::Error(0x00AD0012, COMMON_LINE_TAG), true},
        {"service not started", Chain(0x00AD0003, 0x00AE0003), true},
        {"empty login refused", Chain(0x00AD0003, 0x00040014), false},
        {"schema refused", Common::Error(0x00AF0006, COMMON_LINE_TAG), false},
        {"handshake timeout", Common::Error(0x00AD0027, COMMON_LINE_TAG), false},
        {"connected", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RefusingAccess access(c.Failure);
        EXPECT_EQ(Dml::Migration::IsServerStopped(access), c.Stopped);
    }
}

}  // namespace ServerCheckTest
}  // namespace
