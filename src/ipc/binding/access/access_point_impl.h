#pragma once
// The access point over one connector: Binding::AccessPointImpl owns the connector and the packet
// connection it makes, agrees the connectivity version with the peer during the handshake,
// reads the service's interface schema (or takes the built-in one of a previous-generation
// peer), registers the client session, reads the connected user and the access-control list,
// and then makes one remote-call job per request. Callers hold it through
// Binding::AccessPointImplProxy, whose destruction closes the session; jobs keep the
// implementation alive after that.
//
// Connecting allows two attempts: a failed schema, session or user call drops the connection
// and, when the peer refused the credentials and the status handler's provider supplies others,
// the next attempt connects with those. A failed access-control-list read on the first attempt
// leaves the default list.
#include "common/error.h"
#include "common/event.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "connectivity/connection.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/access/connector.h"
#include "ipc/conversation/conversation.h"
#include "ipc/binding/access/job_impl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Binding {

inline constexpr uint32_t ErrorHandshakeTimeout = 0x00AD0027;
// The status handler's credentials provider declined to supply credentials.
inline constexpr uint32_t ErrorCredentialsDeclined = 0x00030436;
// In a cause chain: the peer refused the credentials it was given.
inline constexpr uint32_t ErrorCredentialsRefused = 0x00AF0006;

// Numbers every access point; the first answer in a process is 1.
uint64_t NextAccessPointID();

namespace Detail {
// How long Connect waits for the peer's connectivity information; 0 restores 300000 ms.
void SetHandshakeWaitMs(uint32_t milliseconds);
}  // namespace Detail

class AccessPointImpl final : public AccessPoint,
                              public std::enable_shared_from_this<AccessPointImpl> {
public:
    AccessPointImpl(uint32_t serviceId, std::unique_ptr<Connector::Base> connector,
                    StatusHandler* handler);
    ~AccessPointImpl() override;

    // The access point the status handler is told about (the proxy).
    void SetOuter(AccessPoint* outer) { Outer = outer; }
    // Throws the Common::Error of a failed connection.
    void Connect(const Common::Guid* clientSession);
    // Tells the service the session ended and the status handler the connection did.
    void Close();

    Common::Error CreateJob(std::unique_ptr<Request>& request,
                            std::unique_ptr<JobManagement::Job>& job) override;
    const Core::User& GetUserInfo() override { return User; }
    uint64_t GetID() override { return ID; }
    uint32_t GetServiceID() override { return ServiceID; }
    Connector::ConnectionInfo GetConnectionInfo() override {
        return Connects->GetConnectionInfo();
    }
    Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) override;
    Common::Error GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                   uint32_t& minVersion) override;
    std::unique_ptr<ServerRole> CreateServerRole() override;

    // The connectivity version agreed with the peer; 0 while unknown.
    uint8_t GetConnectivityVersion();

private:
    class WrapAccessPointHandler;

    bool ConnectOnce(const Common::Guid* clientSession, bool attemptLeft,
                     CredentialsProvider* provider);
    void OnAttemptFailure(const Common::Error& error, bool attemptLeft,
                          CredentialsProvider* provider);
    Common::Error ProcessRequestError(const Common::Error& error, CredentialsProvider* provider);
    void SetConnectivityVersion(uint8_t minimum, uint8_t remote);
    // cause: the connection's error, or null when the peer closed it.
    void OnConnectionLost(bool clearConnected, const Common::Error* cause = nullptr);
    void ResetConnection();
    std::shared_ptr<AccessPoint> Unowned();

    // The current connection and its status wrapper.
    ::Mutex ConnectionLock;
    std::unique_ptr<Connectivity::Connection> Connection;
    std::shared_ptr<Connector::Base> Connects;
    std::unique_ptr<WrapAccessPointHandler> Wrapper;
    StatusHandler* Handler;
    AccessPoint* Outer = this;
    // The conversation factory, the version and the stored error; the receive thread writes them.
    std::mutex StateLock;
    std::shared_ptr<Communication::ConversationFactory> Factory;
    const uint64_t ID;
    Core::User User;
    Core::AccessControlList Acl;
    const uint32_t ServiceID;
    // Set when the peer's version arrives or the connection ends; alive only while Connect waits.
    std::weak_ptr<::Event> HandshakeEnded;
    uint8_t ConnectivityVersion = Connectivity::CONNECTIVITY_VERSION_UNKNOWN;
    Common::Error StoredError;
    // Why the connection ended while Connect waited for the peer's version; success otherwise.
    Common::Error EndedInHandshake;
    const std::shared_ptr<InterfaceList> Interfaces;
    Common::Guid ClientSessionID{};
    uint32_t ServiceCallsManagerVersion = 1;
    // Sequentially consistent: read on the caller's thread, written also on the receive thread.
    std::atomic<bool> Connected{false};
    std::atomic<bool> HasSession{false};
};

// What callers hold: forwards every operation to the implementation and closes it when it goes.
class AccessPointImplProxy final : public AccessPoint {
public:
    explicit AccessPointImplProxy(std::shared_ptr<AccessPointImpl> impl) : Impl(std::move(impl)) {}
    ~AccessPointImplProxy() override { Impl->Close(); }

    Common::Error CreateJob(std::unique_ptr<Request>& request,
                            std::unique_ptr<JobManagement::Job>& job) override {
        return Impl->CreateJob(request, job);
    }
    const Core::User& GetUserInfo() override { return Impl->GetUserInfo(); }
    uint64_t GetID() override { return Impl->GetID(); }
    uint32_t GetServiceID() override { return Impl->GetServiceID(); }
    Connector::ConnectionInfo GetConnectionInfo() override { return Impl->GetConnectionInfo(); }
    Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) override {
        return Impl->GetServiceSchema(schema);
    }
    Common::Error GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                   uint32_t& minVersion) override {
        return Impl->GetInterfaceInfo(interfaceId, version, minVersion);
    }
    std::unique_ptr<ServerRole> CreateServerRole() override { return Impl->CreateServerRole(); }
    AccessPointImpl& GetImpl() { return *Impl; }

private:
    std::shared_ptr<AccessPointImpl> Impl;
};

// Makes an access point over the connector (taken over) and connects it, registering the client
// session when the GUID is given and not null. A failed connection is thrown as Common::Error and
// leaves the out pointer empty.
void CreateAccessPoint(uint32_t serviceId, const Common::Guid* clientSession,
                       std::unique_ptr<Connector::Base> connector,
                       AccessPoint::StatusHandler* handler, std::unique_ptr<AccessPoint>& out);

}  // namespace Binding
