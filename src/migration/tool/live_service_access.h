#pragma once
// Dml::Migration::LiveServiceAccess is the tool's one road to a running service: it connects an
// access point to a service on a host and makes the remote post office and object registry that
// work through it. Start-up receives it from main and hands it to the actions; tests hand the
// actions doubles of it. Held by shared pointer; used on the main thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Binding {
class AccessPoint;
}
namespace Dml {
class PostOffice;
class ObjectRegistry;
}  // namespace Dml
namespace Por::Construction {
class UnitFactory;
}

namespace Dml::Migration {

class LiveServiceAccess : public Common::NonCopyable {
public:
    virtual ~LiveServiceAccess() = default;

    // Connects at once to the service with the id on the host; a failed connection is thrown
    // as a Common::Error and no access point is given out.
    virtual std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(
        const std::string& host, const Common::String& userName, const Common::String& password,
        int32_t serviceId) = 0;
    // The service's post office (reports, subscriptions) over a connected access point.
    virtual std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint) = 0;
    // The service's object registry (writes) over a connected access point.
    virtual std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint,
        const std::shared_ptr<Por::Construction::UnitFactory>& unitFactory) = 0;
};

// The bound of a live call's reply: it must begin within this time from the request, then
// bring at least Binding::AnswerWindowBytes per this time, and be whole within
// Binding::AnswerWholeBounds times it; otherwise the call fails ("no answer from <host:port> for
// 300 s", the reply "came too slowly" or "did not complete within 1800 s") and its connection is
// given up.
inline constexpr std::chrono::seconds LiveAnswerWaitBound{300};

// The access over the IPC client: a reconnecting access point to the service (reconnection off,
// so a failed first connection is thrown), the remote post office and the remote object registry
// over it. Connecting sets the process's answer-wait bound (Binding::SetAnswerWaitBound) to
// answerWaitBound; tests give a short one.
std::shared_ptr<LiveServiceAccess> CreateLiveServiceAccess(
    std::chrono::milliseconds answerWaitBound = LiveAnswerWaitBound);

}  // namespace Dml::Migration
