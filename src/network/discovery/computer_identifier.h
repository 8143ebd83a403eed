#pragma once
// One computer that runs the product's services, and the connect protocol that reaches one of
// its protocols: over TCP (or the agent's local pipe) an encryption step, then an
// authentication exchange naming the requested protocols. A plain service gets the stream
// itself; services that share a session per computer, credentials and protocol get one channel
// of a shared Network::Session (session groups). Every identifier handle on one computer shares
// its data; the data is guarded by ComputerBrowserLock, never held across network exchanges.
#include "common/critical_section.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/string.h"
#include "file/dir.h"
#include "network/discovery/browser_config.h"
#include "network/tls/certificate.h"
#include "network/session/session.h"
#include "network/tls/ssl_socket.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The process-wide recursive lock over every computer record and the browser's lists.
Common::CriticalSection& ComputerBrowserLock();

struct ServiceInfo {
    uint16_t MinVersion = 0;
    uint16_t MaxVersion = 0;
    uint16_t Kind = 0;  // 0: the service takes the connection's stream itself
};

struct ProtocolRequest {
    uint16_t ProtocolId = 0;  // 0x8000 and above need no authentication
    uint16_t MinVersion = 0;
    uint16_t MaxVersion = 0;
};

// One authentication conversation of the client side.
class ClientAuthHandler {
public:
    enum : uint32_t { Done = 0, Continue = 1, Failed = 2 };
    virtual uint32_t GetMaxTokenSize() = 0;
    // outputSize: in the buffer's size, out the token's size.
    virtual uint32_t Step(const void* input, uint32_t inputSize, void* output,
                          uint32_t* outputSize) = 0;
    // Ends the handler; it is not used afterwards.
    virtual void Release() = 0;

protected:
    virtual ~ClientAuthHandler() = default;
};

class ClientAuthProvider {
public:
    virtual ~ClientAuthProvider() = default;
    virtual uint32_t GetMethods() = 0;
    // Null when the method cannot be used.
    virtual ClientAuthHandler* CreateHandler(uint32_t method, const Common::String& targetName,
                                             const Common::String& userName,
                                             const Common::String& password) = 0;
};

class ComputerConnector {
public:
    virtual ~ComputerConnector() = default;
    // Connects exactly one protocol; on success socket is replaced by the new stream, on
    // failure it is left unchanged.
    virtual Common::Error Connect(const ProtocolRequest* protocols, uint16_t& version,
                                  ClientAuthProvider* provider,
                                  std::unique_ptr<Network::StreamSocket>& socket,
                                  Network::CheckCertificateCallback* extraCheck) = 0;
};

struct ConnectRequest;

class ComputerBrowserPrivateData;

class ComputerIdentifierPrivateData
    : public std::enable_shared_from_this<ComputerIdentifierPrivateData> {
public:
    enum ConnectMode { CONNECT_CHECK = 0, CONNECT_CHANNEL = 2 };

    // One session group: the shared session of a computer, credentials and protocol.
    class SessionGroupElement : public Network::Session::OnEmptyCallback {
    public:
        ~SessionGroupElement() override;
        std::shared_ptr<Network::Session> GetSession();
        // With listen false the caller adds the element to the session's callbacks itself,
        // once it holds no element mutex (the session calls OnEmpty with its callbacks locked,
        // and OnEmpty takes Guard). The sessions let go are moved to released when given, so a
        // caller holding Guard ends them after letting it go: a session is never ended under
        // Guard.
        void SetSession(std::shared_ptr<Network::Session> session, bool listen = true,
                        std::vector<std::shared_ptr<Network::Session>>* released = nullptr);
        void OnEmpty() override;
        // Retires session when it is still the current one: a session that could not open a
        // channel has ended, though the group may never have been told it emptied (it ended
        // before the group listened).
        void LetGo(const std::shared_ptr<Network::Session>& session);
        Mutex Guard;  // held across a first connect of the group

    private:
        std::shared_ptr<Network::Session> Current;
        std::shared_ptr<Network::Session> Retired;
    };

    ~ComputerIdentifierPrivateData();

    std::vector<SocketAddress> Addresses;  // the last one is the current address
    uint32_t Flags = 0;
    std::map<uint16_t, ServiceInfo> Services;
    std::string AgentName = "CorvaneAgent";
    Common::String HostName;
    Common::String ComputerName;
    uint32_t Tag = 0;
    Common::String UserName;
    Common::String Password;
    std::map<uint16_t, std::shared_ptr<Network::CertificateObject>> ProtocolCertificates;
    EncryptionPolicy Policy;
    uint8_t GroupsEnabled = 0;
    uint8_t AuthOnlyTls = 0;
    std::map<Common::String, std::map<uint16_t, std::shared_ptr<SessionGroupElement>>> Groups;
    Network::SessionCheckerSettings Checker;
    uint8_t ForcePlain = 0;
    // The browser data that lists this computer; cleared when that data is destroyed.
    ComputerBrowserPrivateData* Owner = nullptr;
    uint8_t AnnouncedExtra[3] = {};  // kept from an announcement of format 1, not used

    Common::Error Connect(ConnectMode op, const ProtocolRequest* protocols, size_t count,
                          ClientAuthProvider* provider,
                          std::unique_ptr<Network::StreamSocket>& socket, uint16_t& version,
                          Network::CheckCertificateCallback* extraCheck);
    int Compare(const ComputerIdentifierPrivateData& other) const;

private:
    Common::Error CheckConnect(const ProtocolRequest* protocols, size_t count,
                               ConnectRequest& request);
    Common::Error ProcessConnect(ConnectRequest& request, ClientAuthProvider* provider,
                                 std::unique_ptr<Network::StreamSocket>& socket,
                                 Network::CheckCertificateCallback* extraCheck);
    std::shared_ptr<SessionGroupElement> GetSessionGroupElement(uint16_t protocolId);
    // Answers the new session, which the element holds but does not yet listen to.
    std::shared_ptr<Network::Session> CreateGroupSession(
        std::unique_ptr<Network::StreamSocket> socket, SessionGroupElement& element,
        std::vector<std::shared_ptr<Network::Session>>& released);
};

class ComputerIdentifier : public file_identifier, public ComputerConnector {
public:
    explicit ComputerIdentifier(std::shared_ptr<ComputerIdentifierPrivateData> data)
        : Data(std::move(data)) {}

    // A new handle on the same data.
    file_identifier* Clone() const override;
    Common::Error Connect(const ProtocolRequest* protocols, uint16_t& version,
                          ClientAuthProvider* provider,
                          std::unique_ptr<Network::StreamSocket>& socket,
                          Network::CheckCertificateCallback* extraCheck) override;
    // Whether the computer offers the protocol in a compatible version; no connection is made.
    bool ConnectProtocol(uint16_t protocolId, uint16_t minVersion, uint16_t maxVersion,
                         uint16_t& version);
    bool GetAddress(SocketAddress& out) const;
    // Copies taken under ComputerBrowserLock, so a password prompt cannot change them mid-read.
    Common::String GetUserName() const;
    Common::String GetPassword() const;
    Common::String GetComputerName() const;
    void SetConnectFlags(bool forcePlain);
    void SetProtocolCertificate(uint16_t protocolId,
                                std::shared_ptr<Network::CertificateObject> certificate);
    static int Compare(const ComputerIdentifier* a, const ComputerIdentifier* b);

    ComputerIdentifierPrivateData& GetData() const { return *Data; }

private:
    std::shared_ptr<ComputerIdentifierPrivateData> Data;
};

// The key of a session group: MD5 of the user name's UTF-16 bytes, 0x0D when the name is not
// empty, and the password's bytes, written byte by byte as "0" or "0x" and lower-case hex.
Common::String CredentialsKey(const Common::String& userName, const Common::String& password);

// Orders by family, then IPv4 as a little-endian number, IPv6 by its bytes; ports never count.
int CompareSocketAddresses(const SocketAddress& a, const SocketAddress& b);

// Whether the address is a loopback address or one of this machine's interface addresses.
bool IsLocalAddress(const SocketAddress& address);

// Asks the user for new credentials after a computer refused them (hosted by the computer
// browser, network/discovery/computer_browser.cpp): the password callback of the calling
// thread, else the process's, is called with the computer's directory and the stored user name,
// and hands new credentials through that directory's "SPWD" IOCTL. No callback: 0x00030437; a
// declining callback: 0x00030436.
Common::Error AskPassword(ComputerIdentifierPrivateData& data);
