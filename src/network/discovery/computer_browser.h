#pragma once
// The computer browser: the process's directory of the computers that run the product's agent.
// It learns a computer from the agent's announcement (a datagram to its UDP port, or the answer
// to a browse query sent when a caller asks for a computer it does not know yet) and hands out
// ComputerIdentifier objects for it. As an i_dir its entries are computers; each computer is a
// subdirectory that takes the credentials to use for it (an "SPWD" IOCTL). Handles registered
// with EnableNotification are told of changes on the browser's notification thread.
//
// A ComputerBrowser is a light handle on shared data; copies, computer directories and
// iterators each hold the data, which lives until the last of them is destroyed. Then the
// notification thread ends, the multiplexer stops and the sockets close before the data is
// freed, so no browser thread outlives it. One handle is used by one thread at a time; any
// number of handles on the same data may be used from different threads. The shared state is
// guarded by ComputerBrowserLock (network/discovery/computer_identifier.h), never held while a
// callback runs or a caller waits for an answer.
#include "file/dir.h"
#include "network/discovery/browse_notification.h"
#include "network/discovery/browser_config.h"
#include "network/discovery/computer_identifier.h"
#include "network/socket/socket_address.h"

#include <chrono>
#include <cstdint>
#include <memory>

class ComputerBrowserPrivateData;

// The request a computer's directory takes through IOCTL to store the credentials for that
// computer: Code 0x44575053 ("SPWD" in memory order), then the UTF-16 user name and password
// (null stores an empty text).
struct CredentialsRequest : ioctl_request {
    const char16_t* UserName = nullptr;
    const char16_t* Password = nullptr;
    uint64_t Reserved = 0;
    uint8_t Flags = 0;
};
inline constexpr uint64_t CredentialsRequestCode = IoctlCode("SPWD");

// Why a browse query found no computer: the connection was refused or failed (the message
// holds the system's reason), it was closed before the answer, no answer came within the
// connect bound, or what came is no browse answer of this protocol.
inline constexpr uint32_t ErrorBrowseRefused = 0x00030450;
inline constexpr uint32_t ErrorBrowseClosed = 0x00030451;
inline constexpr uint32_t ErrorBrowseNoAnswer = 0x00030452;
inline constexpr uint32_t ErrorBrowseNotProtocol = 0x00030453;

class ComputerBrowser : public i_dir, public BrowseNotificationTarget {
public:
    // A new browser over a copy of the configuration: binds its discovery socket (unless
    // ClientUDPPort is 0xFFFFFFFF) and starts serving it.
    explicit ComputerBrowser(const ComputerBrowserConfig& config);
    // Removes the handle's notification callback, then releases its hold of the data.
    ~ComputerBrowser() override;

    // The identifier of the computer at that address: known already, or found by a browse
    // query (UDP to ServerUDPPort when that is set, else TCP to the address's port or
    // ServerTCPPort). Null when no computer answers.
    std::unique_ptr<ComputerIdentifier> GetIdentifierByAddress(const SocketAddress& address);
    // The same; when no computer answers, failure says why, as one of the browse errors below.
    std::unique_ptr<ComputerIdentifier> GetIdentifierByAddress(const SocketAddress& address,
                                                               Common::Error& failure);
    // The same for a host name (resolved, any family); a port other than 0 is the TCP query's.
    // Null when the name does not resolve or no computer answers.
    std::unique_ptr<ComputerIdentifier> GetIdentifierByName(const char* name, uint32_t port);

    // i_dir
    si_file* OpenI(const char16_t* name, bool shared) override;
    si_file* OpenI(const iterator* entry, bool shared) override;
    si_file* OpenI(const file_identifier* id, bool shared) override;
    i_dir* OpenDir(const char16_t* name) override;
    i_dir* OpenDir(const iterator* entry) override;
    i_dir* OpenDir(const file_identifier* id) override;
    i_dir* OpenParentDir(const char16_t** path) override;
    iterator* GetIterator() override;
    iterator* GetIterator(const char16_t* name) override;
    iterator* GetIterator(const file_identifier* id) override;
    iterator* GetSelfIterator() override;
    int Compare(i_dir* other) override;
    int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
    // The root takes no requests (0x4000E); a computer's directory takes "SPWD".
    void IOCTL(ioctl_request* request) override;
    void EnableNotification(dir_notification* callback) override;
    // Re-arms the handle after its callback was called: it is told of the next change again.
    void ResumeNotification() override;
    // BrowseNotificationTarget: a handle on the same data whose ResumeNotification re-arms the
    // handle being told.
    i_dir* NewNotificationView() override;

    ComputerBrowserPrivateData& GetData() const { return *Data; }

protected:
    // A new handle holding one more count of data.
    explicit ComputerBrowser(ComputerBrowserPrivateData* data);
    // A copy of this directory (the same data, last error, no callback).
    virtual ComputerBrowser* Copy();
    // A new root handle on the same data.
    ComputerBrowser* NewRoot() { return new ComputerBrowser(Data); }
    // The record of a computer directory; null for the root.
    virtual ComputerIdentifierPrivateData* GetRecord() { return nullptr; }
    void Fail(uint32_t code, const char16_t* message);

    ComputerBrowserPrivateData* Data;
};

namespace Network::Detail {
// Test seam: the length of one of the two rounds a UDP browse query waits for its answer
// (500 ms); 0 restores it.
void SetBrowseQueryRound(std::chrono::milliseconds round);
}  // namespace Network::Detail
