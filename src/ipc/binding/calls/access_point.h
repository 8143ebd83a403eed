#pragma once
// What everything above the binding layer sees of a connection to one service:
// Binding::AccessPoint (make a job for a request, the service's interface versions, the connected
// user and the access policy), its status handler, the credentials provider a status handler may
// supply, Binding::ServerRole and the connection-information record. Access points are held
// through std::shared_ptr and may be called from several threads at once.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "ipc/binding/calls/job.h"
#include "ipc/binding/calls/request.h"
#include "ipc/binding/calls/service_management_types.h"
#include "ipc/binding/calls/user_types.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Binding {

// GetInterfaceInfo without an entry for the interface.
inline constexpr uint32_t ErrorNoInterface = 0x00AD0001;

// The access policy of a connection.
class ServerRole : public Common::NonCopyable {
public:
    virtual ~ServerRole() = default;
    virtual bool IsMethodAllowed(const std::string& interfaceName,
                                 const std::string& methodName) const = 0;
    virtual bool IsCommandAllowed(const Common::Guid& command) const = 0;
};

// A policy answering from its own copy of an access-control list.
class ClientAccessControl final : public ServerRole {
public:
    explicit ClientAccessControl(const Core::AccessControlList& acl) : Acl(acl) {}
    bool IsMethodAllowed(const std::string& interfaceName,
                         const std::string& methodName) const override {
        return Acl.IsMethodAllowed(interfaceName, methodName);
    }
    bool IsCommandAllowed(const Common::Guid& command) const override {
        return Acl.IsCommandAllowed(command);
    }

private:
    const Core::AccessControlList Acl;
};

// Supplies credentials for a target; false means the caller gives up.
class CredentialsProvider : public Common::NonCopyable {
public:
    virtual ~CredentialsProvider() = default;
    virtual bool GetCredentials(const Common::String& target, Common::String& user,
                                Common::String& password) = 0;
};

// An opaque object handed from the status handler to the connector.
class SecurityContext : public Common::NonCopyable {
public:
    virtual ~SecurityContext() = default;
};

namespace Connector {

struct ConnectionInfo {
    bool IsLocal = false;          // the stream is a local pipe
    Common::String Address;        // numeric peer address, or "localhost"
    Common::String HostName;       // the host the connector's creator named
    uint32_t ProtocolVersion = 0;  // below 2: a previous-generation peer
};

}  // namespace Connector

class AccessPoint : public Common::NonCopyable {
public:
    // What GetExtensionRecord answers by default.
    struct ExtensionRecord {
        int32_t Kind = 0;
        Common::String FirstText;
        Common::String SecondText;
        Common::Guid Id{};
        Common::String ThirdText;
        Common::String FourthText;
        int32_t Limit = INT_MAX;
        std::string Name;
        uint64_t NameFirst = 0;
        uint64_t NameSecond = 0;
        uint64_t First = 0;
        uint64_t Second = 0;
    };

    // The creator's notifications: made and connected, connection ended, connection failed
    // (with the connection's error); the two queries are asked while connecting and their
    // answers handed to the connector.
    class StatusHandler : public Common::NonCopyable {
    public:
        virtual ~StatusHandler() = default;
        virtual void OnConnected(AccessPoint& accessPoint) = 0;
        virtual void OnDisconnected(AccessPoint& accessPoint) = 0;
        virtual void OnConnectionError(AccessPoint& accessPoint, const Common::Error& error) = 0;
        virtual CredentialsProvider* GetCredentialsProvider() = 0;
        virtual SecurityContext* GetSecurityContext() = 0;
    };

    virtual ~AccessPoint() = default;
    // Takes the request over when it makes the job; when no job is made the caller keeps it. A
    // null request answers ErrorEmptyRequest and makes no job. The job does not start by itself.
    virtual Common::Error CreateJob(std::unique_ptr<Request>& request,
                                    std::unique_ptr<JobManagement::Job>& job) = 0;
    // Default-constructed when the service did not tell; valid while the access point lives.
    virtual const Core::User& GetUserInfo() = 0;
    // Unique within the process, drawn from a counter (the first access point gets 1).
    virtual uint64_t GetID() = 0;
    virtual uint32_t GetServiceID() = 0;
    virtual Connector::ConnectionInfo GetConnectionInfo() = 0;
    // Copies the interface list, its order kept; always success.
    virtual Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) = 0;
    // Version and lowest version of the first entry of the interface; ErrorNoInterface (no
    // message) and the outputs untouched without one.
    virtual Common::Error GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                           uint32_t& minVersion) = 0;
    // A new policy holding its own copy of the connection's access-control list.
    virtual std::unique_ptr<ServerRole> CreateServerRole() = 0;
    // Three operations no caller of this system uses; these are their answers.
    virtual Common::Guid GetExtensionId() { return Common::Guid{}; }
    virtual std::shared_ptr<void> GetExtension() { return {}; }
    virtual void GetExtensionRecord(ExtensionRecord& record) { record = ExtensionRecord(); }
};

// A status handler whose operations do nothing and answer null.
class NullStatusHandler final : public AccessPoint::StatusHandler {
public:
    void OnConnected(AccessPoint&) override {}
    void OnDisconnected(AccessPoint&) override {}
    void OnConnectionError(AccessPoint&, const Common::Error&) override {}
    CredentialsProvider* GetCredentialsProvider() override { return nullptr; }
    SecurityContext* GetSecurityContext() override { return nullptr; }
};

// Runs one request synchronously: the access point makes a job for it (the job takes the
// request), which then runs without a handler. A failure to make the job is returned and nothing
// runs; otherwise the job's result.
Common::Error RunRequest(AccessPoint& accessPoint, std::unique_ptr<Request> request);

}  // namespace Binding
