#pragma once
// Binding::ReconnectingAccessPoint: the access point clients keep across lost connections. It
// remembers the service id, the connection target and the connect settings, makes its inner
// access point through a binder and the service browser the binder hands out, drops it when
// its connection ends or fails, and makes a new one the next time the service is needed: once
// without the target's Reconnect, otherwise retrying connectivity failures with pauses of
// 5 s (or the target's ReconnectTimeout when shorter) until ReconnectTimeout is spent. The first
// thread that finds it disconnected reconnects while the others wait on its lock; the inner
// access point is called outside the lock. Its own status handler hears of it, never of the
// inner access points, and only of the current inner access point's end: not of one it let go
// of itself (when it is destroyed, for instance).
#include "common/error.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "ipc/binding/access/binding.h"
#include "ipc/binding/calls/access_point.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Binding {

// True when the error or a cause in its chain says the service could not be reached or the
// connection went down: among the tool's own records only, never in a peer's answer.
bool IsConnectivityError(const Common::Error& error);

// Makes the binder each connection attempt binds the target with (Binding::NewBinder when
// empty); a factory that makes none stands for a shut-down client.
using BinderFactory = std::function<std::unique_ptr<Binder>()>;

namespace Detail {
// The clock and the sleep of the reconnection pauses, in milliseconds; empty functions restore
// the steady clock and a real sleep.
void SetReconnectClock(std::function<uint64_t()> now, std::function<void(uint32_t)> sleep);
}  // namespace Detail

class ReconnectingAccessPoint final : public AccessPoint, public AccessPoint::StatusHandler {
public:
    // Connects at once; throws the failure, except a connectivity failure when the target allows
    // reconnection (the access point then starts disconnected). A null handler hears nothing.
    ReconnectingAccessPoint(uint32_t serviceId, const Common::Guid& connectSettings,
                            const ConnectionTarget& target, AccessPoint::StatusHandler* handler,
                            BinderFactory binders);
    ~ReconnectingAccessPoint() override;

    // AccessPoint
    Common::Error CreateJob(std::unique_ptr<Request>& request,
                            std::unique_ptr<JobManagement::Job>& job) override;
    const Core::User& GetUserInfo() override;
    uint64_t GetID() override { return Serial; }
    uint32_t GetServiceID() override { return ServiceID; }
    Connector::ConnectionInfo GetConnectionInfo() override;
    Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) override;
    Common::Error GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                   uint32_t& minVersion) override;
    std::unique_ptr<ServerRole> CreateServerRole() override;

    // StatusHandler: what the inner access points report.
    void OnConnected(AccessPoint& inner) override;
    void OnDisconnected(AccessPoint& inner) override;
    void OnConnectionError(AccessPoint& inner, const Common::Error& error) override;
    CredentialsProvider* GetCredentialsProvider() override;
    SecurityContext* GetSecurityContext() override;

private:
    Common::Error Connect();
    Common::Error RestoreConnection();
    Common::Error GetConnection(std::shared_ptr<AccessPoint>& out);
    std::shared_ptr<AccessPoint> GetConnectionOrThrow();
    std::shared_ptr<AccessPoint> TakeCurrent();
    std::shared_ptr<AccessPoint> GetCurrent();
    // Lets go of the inner access point when it is the current one.
    bool DropCurrent(AccessPoint& inner);

    const uint32_t ServiceID;
    const Common::Guid ConnectSettings;
    const ConnectionTarget Target;
    AccessPoint::StatusHandler* const Handler;
    const BinderFactory Binders;
    // Serialises reconnections; held while one runs (pauses included).
    ::Mutex Lock;
    // Guards Current alone and is never held while waiting, so the notifications of a connection
    // that fails while a reconnection waits for it can always clear it.
    ::Mutex CurrentLock;
    std::shared_ptr<AccessPoint> Current;
    // Held while an inner access point's notice is told, so that the destructor waits for one in
    // flight.
    ::Mutex Notifying;
    const uint64_t Serial;
    // What GetUserInfo last answered; kept so the reference outlives an inner access point.
    Core::User User;
};

// Makes a reconnecting access point for the service of the target, binding through the factory's
// binders (by default the process's binder), and stores it in out (replacing what it held). A
// failure is returned and leaves out unchanged. The settings are the client session GUID to
// register (null for none).
Common::Error CreateReconnectingAccessPoint(uint32_t serviceId, const ConnectionTarget& target,
                                            std::unique_ptr<AccessPoint>& out,
                                            AccessPoint::StatusHandler* handler,
                                            const Common::Guid& connectSettings,
                                            const BinderFactory& binders = {});

}  // namespace Binding
