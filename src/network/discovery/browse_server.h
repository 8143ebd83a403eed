#pragma once
// The shared data behind every ComputerBrowser handle (network/discovery/computer_browser.h):
// the configuration, the multiplexer that serves the discovery and address-change sockets, the
// known computers and the maps from addresses to them, the callers waiting for an answer and the
// notification lists and thread. Reference counted by the handles, computer directories and
// iterators; the last release destroys it. Everything not atomic is guarded by
// ComputerBrowserLock.
#include "common/event.h"
#include "file/dir.h"
#include "network/discovery/browse_notification.h"
#include "network/discovery/browser_config.h"
#include "network/discovery/computer_identifier.h"
#include "network/socket/interface_addresses.h"
#include "network/socket/multiplexer.h"
#include "network/socket/udp_socket.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

class BrowseServerBase : public ComputerBrowserConfig, public AsyncMultiplexer {
public:
    // The discovery socket: hands each datagram to its owner (none: dropped).
    class SocketType : public UDPInterfaceSocket {
    public:
        explicit SocketType(BrowseServerBase* owner) : Owner(owner) {}
        ~SocketType() override { Close(); }
        void OnDatagram(const void* data, size_t size, const SocketAddress& source,
                        const LocalAddressRecord& destination) override;

        BrowseServerBase* Owner;
    };

    // Readable when the machine's addresses change: drained, then the owner is told.
    class AddressListChangeSocketType : public AddressListChangeSocket {
    public:
        explicit AddressListChangeSocketType(BrowseServerBase* owner) : Owner(owner) {}
        ~AddressListChangeSocketType() override { Close(); }
        void OnReadable() override;

        BrowseServerBase* Owner;
    };

    explicit BrowseServerBase(const ComputerBrowserConfig& config)
        : ComputerBrowserConfig(config) {}

    // Both on the multiplexer thread.
    virtual void OnDatagram(const void* data, size_t size, const SocketAddress& source) = 0;
    virtual void OnAddressListChanged() = 0;
};

class ComputerBrowserPrivateData : public BrowseServerBase {
public:
    using Record = ComputerIdentifierPrivateData;
    using RecordRef = std::shared_ptr<Record>;

    // withSockets false: a browser without sockets (the temporary owner of a password prompt).
    ComputerBrowserPrivateData(const ComputerBrowserConfig& config, bool withSockets);
    ~ComputerBrowserPrivateData() override;

    void AddRef() { RefCount.fetch_add(1); }
    // The last release destroys the data.
    void Release();

    // Sends nothing: this browser never starts rounds of multicast queries.
    void OnTimer() override {}
    void OnDatagram(const void* data, size_t size, const SocketAddress& source) override;
    void OnAddressListChanged() override;

    // The computer at the address, asking it when it is not known yet (UDP or TCP query); name
    // (may be null) becomes the host name of a computer found by TCP. When none answers,
    // failure (when given) says why (ComputerBrowser::GetIdentifierByAddress).
    RecordRef QueryComputer(const SocketAddress& address, const char* name,
                            Common::Error* failure = nullptr);
    // The computer that owns the address (mapped to IPv6 when the discovery socket is IPv6).
    RecordRef FindByAddress(const SocketAddress& address);
    // Validates and records one announcement; false when it was dropped. tcp: the body of a
    // browse answer (no source port check), queriedName its host name (null or empty: the
    // announced one). Lock held inside.
    bool TakeAnnouncement(const uint8_t* data, size_t size, const SocketAddress& source,
                          bool tcp, const char* queriedName);

    // Notification of the registered targets (network/discovery/browse_notification.h); a null
    // callback unregisters the target.
    void Register(BrowseNotificationTarget& target, dir_notification* callback);
    void Rearm(ComputerBrowserListNode* node);
    // The target whose callback runs now; null between callbacks.
    BrowseNotificationTarget* CurrentTarget() const { return Current; }

    // For tests and diagnostics: the discovery socket's local port (0 without a socket), which
    // multicast groups were joined, a snapshot of the known computers and whether the
    // notification thread runs.
    uint16_t GetDiscoveryPort() const;
    bool HasJoinedIPv4Groups() const { return IPv4GroupsJoined; }
    bool HasJoinedIPv6Groups() const { return IPv6GroupsJoined; }
    std::vector<RecordRef> ListComputers() const;
    size_t CountComputers() const;
    bool IsNotifying() const;

    // Records in Computers order; the first with an address at or after from (null: the first).
    RecordRef FindAvailable(const Record* after);
    // Inserts a record made elsewhere (the password prompt's temporary owner).
    void Adopt(const RecordRef& record);

private:
    struct RecordOrder {
        bool operator()(const RecordRef& a, const RecordRef& b) const {
            return a->Compare(*b) < 0;
        }
    };
    struct AddressOrder {
        bool operator()(const SocketAddress& a, const SocketAddress& b) const {
            return CompareSocketAddresses(a, b) < 0;
        }
    };
    struct Waiter {
        uint32_t Count = 0;
        std::unique_ptr<Event> Answered;  // manual reset
    };

    void Bind();
    void JoinIPv6Groups();
    void JoinIPv4Groups();
    RecordRef QueryUdp(SocketAddress address, Common::Error* failure);
    RecordRef QueryTcp(SocketAddress address, const char* name, Common::Error* failure);
    struct NotifyWorker;
    void Notify();
    std::shared_ptr<NotifyWorker> StopWorker();
    static void JoinWorker(const std::shared_ptr<NotifyWorker>& worker);
    void NotifyLoop(NotifyWorker& worker);

    std::atomic<int64_t> RefCount{1};
    std::vector<InterfaceRecord> Interfaces;
    std::unique_ptr<AddressListChangeSocketType> AddressChangeSocket;
    std::unique_ptr<SocketType> DiscoverySocket;
    std::set<RecordRef, RecordOrder> Computers;
    std::map<SocketAddress, RecordRef, AddressOrder> AddressMap;
    std::map<SocketAddress, Waiter, AddressOrder> Waiters;
    // Circular lists through the handles' nodes; a sentinel linked to itself is empty.
    ComputerBrowserListNode Registered;
    ComputerBrowserListNode Queue;
    BrowseNotificationTarget* Current = nullptr;
    uint32_t NotifyUsers = 0;
    // The notification thread with its own wake event and stop request, so a thread being
    // stopped never mistakes the start of its successor for work of its own.
    std::shared_ptr<NotifyWorker> Worker;
    uint8_t QueryMessage[6] = {0x37, 0xE5, 0x02, 0x00, 0x00, 0x00};
    bool MapToIPv6 = false;
    bool IPv6GroupsJoined = false;
    bool IPv4GroupsJoined = false;
};
