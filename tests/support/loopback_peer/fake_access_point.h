#pragma once
// A Binding::AccessPoint over the loopback peer's service layer, all in process. Its jobs choose
// the request's version from the interface list as a real job does, encode the request with the
// binding layer's job-request wrapper, hand the message bytes to the peer, and feed the peer's
// reply message through the wrapper's HandleReply. On command a job runs:
//   InCall       on the calling thread;
//   OtherThread  on a thread of its own (Run waits for it);
//   Failing      ends with the configured failure, sending nothing;
//   Delayed      on a thread of its own that waits for Release() before it serves the call;
//                Cancel() meanwhile ends it with 0xAD0007.
// A reply hook may rewrite the reply message's bytes before they are read. The access point's
// own state is guarded; the peer serves one call at a time.
#include "ipc/binding/calls/access_point.h"
#include "support/loopback_peer/message_layer.h"
#include "support/loopback_peer/service_layer.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace LoopbackPeer {

// The job could not reach the peer, or the peer gave no answer.
inline constexpr uint32_t ErrorNoAnswer = 0x00AD0006;
inline constexpr uint32_t ErrorCanceled = 0x00AD0007;
inline constexpr uint32_t ErrorAlreadyStopped = 0x00AD0008;
inline constexpr uint32_t ErrorNoComponent = 0x00AD0013;

enum class Delivery { InCall, OtherThread, Failing, Delayed };

class FakeAccessPoint final : public Binding::AccessPoint {
public:
    // The interface list starts as the peer's schema.
    FakeAccessPoint(ServiceLayer& peer, uint32_t serviceId = 33);
    ~FakeAccessPoint() override;

    Common::Error CreateJob(std::unique_ptr<Binding::Request>& request,
                            std::unique_ptr<JobManagement::Job>& job) override;
    const Core::User& GetUserInfo() override { return User; }
    uint64_t GetID() override { return Id; }
    uint32_t GetServiceID() override { return ServiceId; }
    Binding::Connector::ConnectionInfo GetConnectionInfo() override;
    Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) override;
    Common::Error GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                   uint32_t& minVersion) override;
    std::unique_ptr<Binding::ServerRole> CreateServerRole() override;

    // How the jobs made from now on run.
    void SetDelivery(Delivery delivery);
    // The failure of Failing jobs (by default ErrorNoAnswer).
    void SetFailure(const Common::Error& failure);
    // CreateJob answers this failure and makes no job (success: jobs again).
    void FailCreateJob(const Common::Error& failure);
    // Lets the Delayed jobs waiting now (and later) serve their calls.
    void Release();
    // Rewrites the reply message the peer built for a request.
    void SetReplyHook(std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> hook);
    void SetInterfaces(const std::vector<ServiceManagement::InterfaceInfo>& interfaces);
    void SetUser(const Core::User& user) { User = user; }
    void SetAcl(const Core::AccessControlList& acl) { Acl = acl; }

    // Calls the peer has served (or tried to).
    size_t CallsServed() const;

private:
    class Job;
    friend class Job;

    // One call through the peer: the outcome of the request's reply.
    Common::Error Call(Binding::JobRequest& request, uint32_t componentId, uint64_t maxVersion,
                       uint64_t minVersion);
    // Blocks until Release() or until the job is cancelled; false when cancelled.
    bool WaitForRelease(const std::function<bool()>& cancelled);

    ServiceLayer& Peer;
    const uint64_t Id;
    const uint32_t ServiceId;
    Core::User User;
    Core::AccessControlList Acl;
    mutable std::mutex Guard;
    std::condition_variable Signal;
    std::mutex PeerGuard;  // the peer serves one call at a time
    std::vector<ServiceManagement::InterfaceInfo> Interfaces;
    Delivery Mode = Delivery::InCall;
    Common::Error Failure;
    Common::Error CreateFailure;
    bool Released = false;
    size_t Served = 0;
    std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> ReplyHook;
};

}  // namespace LoopbackPeer
