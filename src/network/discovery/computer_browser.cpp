/*
 * Keeps a table of the computers that announce themselves or answer a query, and shows it as a
 * directory whose entries are computers. Datagrams and TCP replies both end in TakeAnnouncement,
 * which updates the ordered set Computers and the index AddressMap, wakes waiting queries and
 * calls Notify. Handles, iterators and directories share one reference-counted
 * ComputerBrowserPrivateData, and the tables, the records and the notification lists are guarded
 * by ComputerBrowserLock. Change callbacks run on a worker thread with that lock released, and a
 * told handle hears of further changes after it has been re-armed.
 */
#include "network/discovery/computer_browser.h"

#include "common/format.h"
#include "common/password_callback.h"
#include "network/discovery/browse_server.h"
#include "network/socket/connect_wait.h"
#include "network/session/connection.h"
#include "network/discovery/encryption_negotiation.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// The reason is optional: with a null failure it is dropped, so the queries can call this without
// a test of their own.
void SetBrowseFailure(Common::Error* failure, uint32_t code, const Common::String& text) {
    if (failure)
        *failure = Common::Error(code, text, COMMON_LINE_TAG);
}

constexpr uint32_t NotSupported = 0x4000E;
constexpr uint32_t OpenFailed = 0x40007;
constexpr uint32_t NoSuchFile = 0x40011;
constexpr uint32_t EndOfFile = 0x40002;

// Attribute values of the browser's entries (file layer meanings).
constexpr int RootEntryType = 139;
constexpr int ComputerEntryType = 141;

// Milliseconds; 0 or less selects the 500 of QueryRound. Atomic because it is read and written
// without the lock.
std::atomic<int64_t> QueryRoundOverride{0};

std::chrono::milliseconds QueryRound() {
    const int64_t round = QueryRoundOverride.load();
    return std::chrono::milliseconds(round > 0 ? round : 500);
}

Common::Error MakeError(uint32_t code, const char16_t* message) {
    return Common::Error(code, message, COMMON_LINE_TAG);
}

const char16_t* MessageOf(uint32_t code) {
    switch (code) {
    case NotSupported: return u"The operation is not supported.";
    case OpenFailed: return u"Error occurred while opening the file.";
    case NoSuchFile: return u"The specified file does not exist.";
    case EndOfFile: return u"The end of the file has been reached.";
    default: return u"";
    }
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 0x34 0x12
// gives 0x1234. The bounds are the caller's to check.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(U16(p)) | uint32_t(U16(p + 2)) << 16; }

// The lists are circular around a sentinel, so a linked node has no null pointers and a null Next
// means that the node is on no list.
bool IsLinked(const ComputerBrowserListNode& node) { return node.Next != nullptr; }

// Clearing both pointers makes a second call harmless and lets IsLinked see that the node is free.
void Unlink(ComputerBrowserListNode& node) {
    if (!IsLinked(node))
        return;
    node.Previous->Next = node.Next;
    node.Next->Previous = node.Previous;
    node.Previous = node.Next = nullptr;
}

// Inserts before the sentinel, which is the tail, so nodes come off the head in the order they
// were added. The node must not be on a list already.
void Append(ComputerBrowserListNode& list, ComputerBrowserListNode& node) {
    node.Previous = list.Previous;
    node.Next = &list;
    list.Previous->Next = &node;
    list.Previous = &node;
}

bool IsEmpty(const ComputerBrowserListNode& list) { return list.Next == &list; }

// The section held for a scope, with explicit release and re-entry around waits and callbacks.
class HeldLock {
public:
    HeldLock() { ComputerBrowserLock().Enter(); }
    // The scope can end between Leave and Enter, for example by an exception, and the section must
    // not be left twice.
    ~HeldLock() {
        if (Held)
            ComputerBrowserLock().Leave();
    }
    void Leave() {
        Held = false;
        ComputerBrowserLock().Leave();
    }
    void Enter() {
        ComputerBrowserLock().Enter();
        Held = true;
    }

private:
    bool Held = true;
};

// ---- iterators ----------------------------------------------------------------------------

class BrowserIterator : public i_dir::iterator {
public:
    void Fail(uint32_t code) { LastError = MakeError(code, MessageOf(code)); }
    uint64_t GetSize() override { return 0; }
};

// Stands at the end from the start, so a loop over it finds no entry. ComputerSubdir uses it
// because a computer's directory lists nothing.
class NullIterator final : public BrowserIterator {
public:
    NullIterator() { Fail(EndOfFile); }
    void Next() override { Fail(EndOfFile); }
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return nullptr; }
    int GetType() override { return 0; }
};

// Describes the browser's root itself: a type and a class, but no name, no identifier and no next
// entry.
class RootSelfIterator final : public BrowserIterator {
public:
    void Next() override { Fail(NotSupported); }
    file_identifier* GetIdentifier() override {
        Fail(NotSupported);
        return nullptr;
    }
    const char16_t* GetName() override { return nullptr; }
    int GetType() override { return RootEntryType; }
    int GetEntryClass() override { return 2; }
};

// Stands on one computer and cannot advance. Its shared reference keeps the record alive even
// after the browser data has dropped it; ComputerIterator adds the stepping.
class ComputerSelfIterator : public BrowserIterator {
public:
    explicit ComputerSelfIterator(ComputerBrowserPrivateData::RecordRef record)
        : Record(std::move(record)) {}

    void Next() override { Fail(NotSupported); }
    file_identifier* GetIdentifier() override {
        if (Bad())
            return nullptr;
        if (!Record) {
            Fail(EndOfFile);
            return nullptr;
        }
        return new ComputerIdentifier(Record);
    }
    const char16_t* GetName() override {
        if (Bad() || !Record)
            return nullptr;
        // The name is copied under the lock and the returned pointer refers to that copy, so it
        // holds until the next GetName on this iterator or the iterator's end.
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        Name = Record->HostName;
        return Name.c_str();
    }
    int GetType() override { return ComputerEntryType; }
    int GetEntryClass() override { return 0; }

    // The computer it stands on, when it stands on one without a failure.
    ComputerBrowserPrivateData::RecordRef Current() const {
        return LastError.GetCode() == 0 ? Record : nullptr;
    }

protected:
    ComputerBrowserPrivateData::RecordRef Record;
    Common::String Name;
};

// Walks Computers without holding the lock between steps. Each step searches for the successor of
// the current record, so insertions in the meantime do not disturb it, and a new computer that
// sorts later is still met.
class ComputerIterator final : public ComputerSelfIterator {
public:
    explicit ComputerIterator(ComputerBrowserPrivateData& data)
        : ComputerSelfIterator(nullptr), Data(data) {
        // A reference of its own, because the iterator may outlive the handle that made it.
        Data.AddRef();
        Record = Data.FindAvailable(nullptr);
        if (!Record)
            Fail(EndOfFile);
    }
    ~ComputerIterator() override {
        // The record is let go first, while Data is sure to exist: Release may delete it.
        Record.reset();
        Data.Release();
    }
    void Next() override {
        if (Bad())
            return;
        if (!Record) {
            Fail(EndOfFile);
            return;
        }
        // The current record has to stay alive during the search, since FindAvailable gets a bare
        // pointer to it as the key.
        ComputerBrowserPrivateData::RecordRef next = Data.FindAvailable(Record.get());
        Record = std::move(next);
        if (!Record)
            Fail(EndOfFile);
    }

private:
    ComputerBrowserPrivateData& Data;
};

// ---- computer directories and the notification handle --------------------------------------

// The directory of one computer: takes the credentials for it.
class ComputerSubdir final : public ComputerBrowser {
public:
    ComputerSubdir(ComputerBrowserPrivateData* data, ComputerBrowserPrivateData::RecordRef record)
        : ComputerBrowser(data), Record(std::move(record)) {}

    // ".." leads back to the root. Other names go to the base class, where "." calls the virtual
    // Copy and so yields this computer's directory again.
    i_dir* OpenDir(const char16_t* name) override {
        if (name && std::u16string_view(name) == u"..") {
            LastError = Common::Error();
            return NewRoot();
        }
        return ComputerBrowser::OpenDir(name);
    }
    using ComputerBrowser::OpenDir;
    iterator* GetIterator() override {
        LastError = Common::Error();
        return new NullIterator();
    }
    using ComputerBrowser::GetIterator;
    iterator* GetSelfIterator() override {
        LastError = Common::Error();
        return new ComputerSelfIterator(Record);
    }
    const char16_t* GetFullPath() override {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        Name = Record->HostName;
        return Name.c_str();
    }
    // Directories are equal when they share the very same record object, whatever handle they came
    // from.
    int Compare(i_dir* other) override {
        auto* subdir = dynamic_cast<ComputerSubdir*>(other);
        LastError = Common::Error();
        return subdir && subdir->Record == Record ? 0 : 2;
    }
    // The code is checked before the cast, as it is what tells that the request is a
    // CredentialsRequest.
    void IOCTL(ioctl_request* request) override {
        if (!request || request->Code != CredentialsRequestCode) {
            Fail(NotSupported, MessageOf(NotSupported));
            return;
        }
        const auto* credentials = static_cast<const CredentialsRequest*>(request);
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // Stored in the shared record, not in this handle, so other users of the same computer see
        // the credentials too. AskPassword relies on this: its callback gets such a directory. A
        // null pointer is stored as empty text.
        Record->UserName = credentials->UserName ? credentials->UserName : u"";
        Record->Password = credentials->Password ? credentials->Password : u"";
        LastError = Common::Error();
    }

protected:
    ComputerBrowser* Copy() override {
        auto* copy = new ComputerSubdir(Data, Record);
        copy->LastError = LastError;
        return copy;
    }
    // A non-null record is what makes ComputerBrowser::Compare answer 1 instead of 0.
    ComputerIdentifierPrivateData* GetRecord() override { return Record.get(); }

private:
    ComputerBrowserPrivateData::RecordRef Record;
    Common::String Name;
};

// The handle given to a notification callback: re-arming links the handle being told.
class ComputerBrowserForNotification final : public ComputerBrowser {
public:
    explicit ComputerBrowserForNotification(ComputerBrowserPrivateData* data)
        : ComputerBrowser(data) {}
    // Does nothing, so a callback cannot change a registration through the view it is given.
    void EnableNotification(dir_notification*) override {}
    void ResumeNotification() override {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // The view is not itself registered, so re-arming has to reach the handle whose callback
        // is running. Without a current target there is nothing to re-arm.
        if (BrowseNotificationTarget* current = Data->CurrentTarget())
            Data->Rearm(current);
    }
};

// A null id and an identifier of another class both give null. shared_from_this adds an owner, so
// the result may outlive the identifier.
ComputerBrowserPrivateData::RecordRef RecordOf(const file_identifier* id) {
    const auto* identifier = dynamic_cast<const ComputerIdentifier*>(id);
    return identifier ? identifier->GetData().shared_from_this() : nullptr;
}

}  // namespace

namespace Network::Detail {
// Takes effect at the next round of a UDP query; 0 brings back the built-in duration.
void SetBrowseQueryRound(std::chrono::milliseconds round) {
    QueryRoundOverride.store(round.count());
}
}  // namespace Network::Detail

// ---- the sockets ----------------------------------------------------------------------------

void BrowseServerBase::SocketType::OnDatagram(const void* data, size_t size,
                                              const SocketAddress& source,
                                              const LocalAddressRecord&) {
    if (Owner)
        Owner->OnDatagram(data, size, source);
}

void BrowseServerBase::AddressListChangeSocketType::OnReadable() {
    Drain();
    Owner->OnAddressListChanged();
}

// ---- the shared data ------------------------------------------------------------------------

struct ComputerBrowserPrivateData::NotifyWorker {
    bool StopRequested = false;  // guarded by ComputerBrowserLock
    Event Wake{false, false};
    std::thread Thread;
};

// Without sockets the object is a bare table, as AskPassword needs it. With a client port of
// 0xFFFFFFFF the discovery socket is created but not bound, and neither interfaces nor address
// changes are followed.
ComputerBrowserPrivateData::ComputerBrowserPrivateData(const ComputerBrowserConfig& config,
                                                       bool withSockets)
    : BrowseServerBase(config) {
    // A sentinel that points to itself is an empty list. IsEmpty and Append depend on this, so it
    // comes before any announcement can arrive.
    Registered.Previous = Registered.Next = &Registered;
    Queue.Previous = Queue.Next = &Queue;
    if (!withSockets)
        return;
    if (ClientUDPPort != 0xFFFFFFFFu) {
        AddressChangeSocket = std::make_unique<AddressListChangeSocketType>(this);
        if (AddressChangeSocket->Open())
            AddSocket(AddressChangeSocket.get());
        // The interfaces must be known before Bind, which joins the multicast groups on each of
        // them.
        Network::ListInterfaceAddresses(Interfaces, 0);
    }
    DiscoverySocket = std::make_unique<SocketType>(this);
    if (ClientUDPPort == 0xFFFFFFFFu)
        return;
    Suspend();
    Bind();
    Resume();
}

// The order matters: the worker is stopped under the lock but joined outside it, because
// NotifyLoop needs the lock to finish, and the tables are cleared once it can no longer run
// alongside.
ComputerBrowserPrivateData::~ComputerBrowserPrivateData() {
    Suspend();
    std::shared_ptr<NotifyWorker> worker;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        worker = StopWorker();
    }
    JoinWorker(worker);
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // Identifiers, iterators and others may still hold records. A null Owner tells
        // OpenComputer and AskPassword that the browser data is gone.
        for (const RecordRef& record : Computers)
            record->Owner = nullptr;
        AddressMap.clear();
        Computers.clear();
    }
    RemoveAllSockets();
    DiscoverySocket.reset();
    AddressChangeSocket.reset();
    Interfaces.clear();
}

void ComputerBrowserPrivateData::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference. The destructor may join the worker, so the lock must not be held here.
    if (RefCount.fetch_sub(1) == 1)
        delete this;
}

// Tries the configured port on IPv6, a free IPv6 port, the configured port on IPv4 and at last a
// free IPv4 port. Groups are joined on the configured port alone: multicast datagrams go to a
// fixed port and would not reach a freely chosen one.
void ComputerBrowserPrivateData::Bind() {
    const auto bind = [this](const SocketAddress& local) {
        if (!DiscoverySocket->BindWithPacketInfo(local, false))
            return false;
        AddSocket(DiscoverySocket.get());
        return true;
    };
    const uint16_t port = uint16_t(ClientUDPPort);
    if (port != 0 && bind(SocketAddress::MakeAnyIPv6(port))) {
        JoinIPv6Groups();
        // MapToIPv6 is set for both IPv6 cases, because an IPv6 socket shows IPv4 peers in mapped
        // form and lookups must use the same form. The joined flag tells OnAddressListChanged
        // whether to repeat the joins.
        MapToIPv6 = IPv6GroupsJoined = true;
    } else if (bind(SocketAddress::MakeAnyIPv6(0))) {
        MapToIPv6 = true;
    } else if (port != 0 && bind(SocketAddress::MakeAnyIPv4(port))) {
        JoinIPv4Groups();
        IPv4GroupsJoined = true;
    } else {
        bind(SocketAddress::MakeAnyIPv4(0));
    }
}

void ComputerBrowserPrivateData::JoinIPv6Groups() {
    for (const MulticastGroup& group : MulticastGroups) {
        bool joined = false;
        // The |= does not short-circuit, so the remaining interfaces are still tried after a
        // success. If none took the group, one join without an interface leaves the choice to the
        // system.
        for (const InterfaceRecord& record : Interfaces)
            joined |= DiscoverySocket->SetMembershipV6(group.Address, &record, true);
        if (!joined)
            DiscoverySocket->SetMembershipV6(group.Address, nullptr, true);
    }
}

void ComputerBrowserPrivateData::JoinIPv4Groups() {
    for (const MulticastGroup& group : MulticastGroups) {
        if (group.Address.Length == 0 || group.Address.Family() != AF_INET)
            continue;
        bool joined = false;
        // IPv4 memberships are requested by local address, so an interface with two IPv4 addresses
        // gets two attempts. The fallback uses the any-address.
        for (const InterfaceRecord& record : Interfaces)
            for (const InterfaceAddress& local : record.Addresses)
                if (local.Address.Family() == AF_INET)
                    joined |= DiscoverySocket->SetMembershipV4(group.Address, local.Address, true);
        if (!joined)
            DiscoverySocket->SetMembershipV4(group.Address, SocketAddress::MakeAnyIPv4(0), true);
    }
}

// Repeats the joins against the new list, so that an interface which appears later also receives
// the groups.
void ComputerBrowserPrivateData::OnAddressListChanged() {
    Interfaces.clear();
    Network::ListInterfaceAddresses(Interfaces, 0);
    // The address-change socket is in use before the discovery socket is created, so a change can
    // arrive while there is none.
    if (!DiscoverySocket)
        return;
    if (IPv6GroupsJoined)
        JoinIPv6Groups();
    if (IPv4GroupsJoined)
        JoinIPv4Groups();
}

void ComputerBrowserPrivateData::OnDatagram(const void* data, size_t size,
                                            const SocketAddress& source) {
    TakeAnnouncement(static_cast<const uint8_t*>(data), size, source, false, nullptr);
}

// An announcement (all integers little-endian):
//    0  2  not read
//    2  2  Format          0: 20-byte header; 1: 24-byte header; others are dropped
//    4  2  TcpPort         the agent's TCP port, stored as the port of the computer's address
//    6  2  Flags           capability bits
//    8  4  Tag             second sort key of the computers
//   12  2  NameOffset      the name, NameLength UTF-16 units
//   14  2  NameLength
//   16  2  ServicesOffset  ServiceCount entries {id, lowest version, highest version}; the id
//   18  2  ServiceCount    0xFFFF separates kinds (each service's Kind counts them)
//   20  3  format 1 only: kept with the computer, not used otherwise
bool ComputerBrowserPrivateData::TakeAnnouncement(const uint8_t* data, size_t size,
                                                  const SocketAddress& source, bool tcp,
                                                  const char* queriedName) {
    if (size < 20 || source.Length == 0)
        return false;
    const int family = source.Family();
    // A datagram counts only if it comes from the port on which agents are expected. A TCP reply
    // needs no such test, since it came over a connection opened to that address.
    if (!tcp && ((family != AF_INET && family != AF_INET6) || source.GetPort() != ServerUDPPort))
        return false;
    const uint16_t format = U16(data + 2);
    if (format > 1)
        return false;
    // Both offsets must lie between the header's length and size, so a format 1 message that
    // passes has at least 24 bytes, and the copy from offset 20 further down stays inside it.
    const size_t header = format == 0 ? 20 : 24;
    const size_t nameOffset = U16(data + 12), nameLength = U16(data + 14);
    const size_t servicesOffset = U16(data + 16), serviceCount = U16(data + 18);
    // Dividing the room by the entry size gives the highest possible count: 50 bytes with an
    // offset of 20 leave 30, enough for 5 entries, and a count of 6 is dropped.
    if (servicesOffset < header || servicesOffset > size ||
        (size - servicesOffset) / 6 < serviceCount)
        return false;
    if (nameOffset < header || nameOffset > size || (size - nameOffset) / 2 < nameLength)
        return false;
    const uint16_t tcpPort = U16(data + 4);

    Common::String announced;
    announced.reserve(nameLength);
    for (size_t i = 0; i < nameLength; ++i)
        announced.push_back(char16_t(U16(data + nameOffset + 2 * i)));
    std::map<uint16_t, ServiceInfo> services;
    uint16_t kind = 0;
    for (size_t i = 0; i < serviceCount; ++i) {
        const uint8_t* entry = data + servicesOffset + 6 * i;
        const uint16_t id = U16(entry);
        // A separator takes a slot of ServiceCount but stores nothing: the ids 1, 0xFFFF, 2 give
        // service 1 the kind 0 and service 2 the kind 1. A repeated id replaces the earlier entry.
        if (id == 0xFFFF) {
            ++kind;
            continue;
        }
        services[id] = ServiceInfo{U16(entry + 2), U16(entry + 4), kind};
    }

    // The record is filled completely before the lock is taken, which keeps the locked part short.
    auto fresh = std::make_shared<Record>();
    fresh->Owner = this;
    fresh->AgentName = AgentName;
    fresh->Policy = Policy;
    fresh->Checker = Checker;
    fresh->GroupsEnabled = 1;
    fresh->HostName = announced;
    // A computer queried by name over TCP is shown under the name the caller used; what it calls
    // itself stays in ComputerName.
    if (tcp && queriedName && *queriedName) {
        fresh->HostName.clear();
        for (const char* p = queriedName; *p; ++p)
            fresh->HostName.push_back(char16_t(uint8_t(*p)));
    }
    fresh->ComputerName = announced;
    // Must be set before the insert, as Computers is ordered by it and a key may not change inside
    // a set.
    fresh->Tag = U32(data + 8);

    Common::CriticalSectionLock hold(ComputerBrowserLock());
    // If an equal computer is known already, the insert yields the existing record and fresh is
    // discarded, so stored credentials and the earlier HostName survive repeated announcements.
    const RecordRef record = *Computers.insert(fresh).first;

    // The record's list gets the address with the announced TCP port, while source stays unchanged
    // as the key for AddressMap and Waiters.
    SocketAddress stored = source;
    stored.SetPort(tcpPort);
    // Returns right after the erase, which invalidates the loop's iterator.
    const auto removeFirst = [&](Record& from) {
        for (auto it = from.Addresses.begin(); it != from.Addresses.end(); ++it)
            if (CompareSocketAddresses(*it, source) == 0) {
                from.Addresses.erase(it);
                return;
            }
    };
    bool append = true;
    const auto mapped = AddressMap.find(source);
    if (mapped == AddressMap.end()) {
        AddressMap.emplace(source, record);
    } else if (!tcp) {
        // A repeated datagram from the same computer adds no address; just its flags and services
        // are refreshed below.
        if (mapped->second == record)
            append = false;
        else {
            // The address now belongs to another computer. The old record may be left without
            // addresses: it stays in Computers, but FindAvailable passes over it.
            removeFirst(*mapped->second);
            mapped->second = record;
        }
    } else {
        Record& owner = *mapped->second;
        // An address that answered over TCP moves to the end of its computer's list: with A, B, C
        // an answer from A gives B, C, A. If it is the last one of this computer already, nothing
        // moves.
        const bool isLast = !owner.Addresses.empty() &&
                            CompareSocketAddresses(owner.Addresses.back(), source) == 0;
        if (isLast && &owner == record.get())
            append = false;
        else if (!isLast)
            removeFirst(owner);
        mapped->second = record;
    }
    if (append) {
        record->Addresses.push_back(stored);
        // QueryUdp waits solely for addresses that are not in the map, and the first announcement
        // from such an address always appends, so no waiter is missed. Setting the event under the
        // lock keeps the waiter from being erased meanwhile.
        const auto waiting = Waiters.find(source);
        if (waiting != Waiters.end())
            waiting->second.Answered->Set();
    }
    record->Flags = U16(data + 6);
    record->Services = std::move(services);
    if (format == 1)
        std::memcpy(record->AnnouncedExtra, data + 20, 3);
    // Called for each accepted announcement, whether or not it changed anything, and before the
    // lock is released, as Notify requires.
    Notify();
    return true;
}

// A pure lookup: nothing is sent for an address that is not known.
ComputerBrowserPrivateData::RecordRef ComputerBrowserPrivateData::FindByAddress(
    const SocketAddress& address) {
    SocketAddress key = address;
    if (MapToIPv6)
        key.MapToIPv6();
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    const auto found = AddressMap.find(key);
    return found == AddressMap.end() ? nullptr : found->second;
}

// A non-zero ServerUDPPort selects the datagram query, and 0, the default, the TCP query. An empty
// address gives null and leaves failure as it was.
ComputerBrowserPrivateData::RecordRef ComputerBrowserPrivateData::QueryComputer(
    const SocketAddress& address, const char* name, Common::Error* failure) {
    if (address.Length == 0)
        return nullptr;
    SocketAddress copy = address;
    if (MapToIPv6)
        copy.MapToIPv6();
    return ServerUDPPort != 0 ? QueryUdp(copy, failure) : QueryTcp(copy, name, failure);
}

// Answers from the map if it can. Otherwise it asks up to twice and waits one round after each
// query, about a second in total with the default of 500 ms.
ComputerBrowserPrivateData::RecordRef ComputerBrowserPrivateData::QueryUdp(SocketAddress address,
                                                                           Common::Error* failure) {
    address.SetPort(uint16_t(ServerUDPPort));
    Event* answered;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        const auto known = AddressMap.find(address);
        if (known != AddressMap.end())
            return known->second;
        // Threads that ask for the same address share one event: the first creates it, and Count
        // tells the last one to erase it.
        Waiter& waiter = Waiters[address];
        if (waiter.Count++ == 0)
            waiter.Answered = std::make_unique<Event>(true, false);
        // The pointer stays valid after the lock is released, since the entry lives as long as
        // this call is included in Count.
        answered = waiter.Answered.get();
    }
    for (int round = 0; round < 2; ++round) {
        Suspend();
        {
            Common::CriticalSectionLock hold(ComputerBrowserLock());
            // An announcement may have come in between, and then no further query is sent.
            if (AddressMap.find(address) == AddressMap.end() && DiscoverySocket)
                DiscoverySocket->SendTo(QueryMessage, sizeof(QueryMessage), address);
        }
        Resume();
        if (answered->TimedWait(uint32_t(QueryRound().count())))
            break;
    }
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    const auto waiter = Waiters.find(address);
    if (waiter != Waiters.end() && --waiter->second.Count == 0)
        Waiters.erase(waiter);
    // The map decides, not the event, so an announcement that came just after the last wait still
    // counts.
    const auto found = AddressMap.find(address);
    if (found != AddressMap.end())
        return found->second;
    SetBrowseFailure(failure, ErrorBrowseNoAnswer, u"The computer did not answer the browse query.");
    return nullptr;
}

// The browse query over TCP: a connect-protocol message of type 3 whose payload is the 16-bit
// length 6 and the query. The answer (type 3) is {8-bit found, 16-bit length L, L bytes of
// announcement}. Its read is bounded like every answer of the connect protocol, so a peer
// that accepts and stays silent costs one bound, not a hung caller.
ComputerBrowserPrivateData::RecordRef ComputerBrowserPrivateData::QueryTcp(SocketAddress address,
                                                                           const char* name,
                                                                           Common::Error* failure) {
    // A port given by the caller is respected here, whereas QueryUdp overwrites it.
    if (address.GetPort() == 0)
        address.SetPort(uint16_t(ServerTCPPort));
    // The query is one connection of the caller's connect budget, if it has one.
    char host[64] = {};
    SocketAddress::GetHostName(address, host, sizeof host, false);
    const Common::Error allowed = Network::ConnectBudget::TakeConnection(
        Common::FromUtf8(std::string(host) + ":" + std::to_string(address.GetPort())));
    if (!allowed.IsSuccess()) {
        if (failure)
            *failure = allowed;
        return nullptr;
    }
    auto socket = std::make_unique<TCPSocket>(address, 0);
    if (socket->SocketHandle == INVALID_SOCKET) {
        SetBrowseFailure(failure, ErrorBrowseRefused,
                         u"The connection failed: " + Common::FromUtf8(std::strerror(errno)) + u".");
        return nullptr;
    }
    Network::ConnectWaitWatch watch;
    // The handle is passed on before the move, after which socket is empty.
    watch.Watch(socket->SocketHandle);
    Connection connection(std::move(socket));
    if (!connection.SetNoDelay(true))
        return nullptr;
    // The first two bytes are the length 6, little-endian, and the query follows them.
    uint8_t query[8] = {6, 0};
    std::memcpy(query + 2, QueryMessage, sizeof(QueryMessage));
    if (!Network::SendConnectMessage(connection, 3, query, sizeof(query))) {
        SetBrowseFailure(failure, ErrorBrowseClosed,
                         u"The connection was closed before the computer answered.");
        return nullptr;
    }
    // The answer's frame is read here rather than through ReadConnectReply, so that a peer of
    // another protocol is told apart from one that closed: its first bytes decide at once.
    watch.Arm();
    // Zeroed, so that a short read leaves a type and length that cannot pass for a reply.
    uint8_t header[4] = {};
    const size_t headerBytes = connection.ReceiveMessage(header, sizeof(header), nullptr, 0);
    const uint64_t frameLength = headerBytes + connection.GetRemaining();
    const uint16_t type = uint16_t(header[0] | header[1] << 8);
    const uint32_t length = uint32_t(header[2] | header[3] << 8);
    // The payload starts with three bytes, the found flag and the 16-bit length, so anything
    // shorter is no reply. The last condition makes sure that the declared length fits into what
    // the frame holds.
    const bool framed = headerBytes == sizeof(header) && type == 3 && length > 2 &&
                        frameLength >= sizeof(header) + length;
    std::unique_ptr<uint8_t[]> reply;
    bool whole = false;
    if (framed) {
        reply.reset(new uint8_t[length]);
        whole = connection.Read(reply.get(), length, nullptr, 0) == length;
    }
    // Tested before the other outcomes, because a read that was cut off by the bound would
    // otherwise look like a closed connection.
    const bool inTime = watch.Disarm();
    if (!inTime) {
        // If the caller's whole budget ran out, that error is reported in place of the one for
        // this single wait.
        const Common::Error spent = Network::ConnectBudget::NameSpent(
            Common::Error(ErrorBrowseNoAnswer, u"No answer to the browse query.",
                          COMMON_LINE_TAG));
        if (spent.GetCode() == Network::ErrorConnectBudgetSpent) {
            if (failure)
                *failure = spent;
            return nullptr;
        }
        SetBrowseFailure(failure, ErrorBrowseNoAnswer,
                         Common::FormatPlaceholders(
                             u"No answer to the browse query within {0} s.",
                             Common::FromUtf8(std::to_string(
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     Network::GetConnectWaitBound())
                                     .count()))));
        return nullptr;
    }
    // A complete header that does not fit means another protocol. With fewer than four bytes whole
    // is still false, and the case counts as a closed connection below.
    if (headerBytes == sizeof(header) && !framed) {
        SetBrowseFailure(failure, ErrorBrowseNotProtocol,
                         u"The answer to the browse query is not of this protocol.");
        return nullptr;
    }
    if (!whole) {
        SetBrowseFailure(failure, ErrorBrowseClosed,
                         u"The connection was closed before the computer answered.");
        return nullptr;
    }
    const uint32_t announced = U16(reply.get() + 1);
    // Both lengths must agree exactly: a payload of 43 bytes has to announce 40. A found flag of 0
    // carries no computer.
    if (length == announced + 3 && reply[0] != 0)
        TakeAnnouncement(reply.get() + 3, announced, address, true, name);
    // The lookup decides, not the result of TakeAnnouncement, so a computer known at this address
    // from before is returned even if this reply was not taken.
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    const auto found = AddressMap.find(address);
    if (found != AddressMap.end())
        return found->second;
    SetBrowseFailure(failure, ErrorBrowseNotProtocol,
                     u"The answer to the browse query announces no computer of this protocol.");
    return nullptr;
}

// Gives the first computer behind after in the set's order that has an address, or the very first
// one for null.
ComputerBrowserPrivateData::RecordRef ComputerBrowserPrivateData::FindAvailable(
    const Record* after) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    auto it = Computers.begin();
    // The aliasing constructor makes a reference that owns nothing, good enough as a search key.
    // upper_bound goes by order, so the record itself need not be in the set.
    if (after)
        it = Computers.upper_bound(RecordRef(RecordRef(), const_cast<Record*>(after)));
    for (; it != Computers.end(); ++it)
        if (!(*it)->Addresses.empty())
            return *it;
    return nullptr;
}

// Gives a record without browser data a new owner; AskPassword uses it for a computer whose
// browser is gone.
void ComputerBrowserPrivateData::Adopt(const RecordRef& record) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    Computers.insert(record);
    record->Owner = this;
}

// Asks the system for the port, since Bind may have left the choice to it. The result is 0 when
// there is no open or bound socket to ask about.
uint16_t ComputerBrowserPrivateData::GetDiscoveryPort() const {
    if (!DiscoverySocket || DiscoverySocket->SocketHandle == INVALID_SOCKET)
        return 0;
    SocketAddress local;
    // Holds the buffer's capacity for the call and the address's real length after it.
    socklen_t length = SocketAddress::MaxLength;
    if (::getsockname(DiscoverySocket->SocketHandle, reinterpret_cast<sockaddr*>(local.Storage),
                      &length) != 0)
        return 0;
    local.Length = length;
    return local.GetPort();
}

// Unlike FindAvailable, this includes computers without an address. The copy lets the caller walk
// the list without the lock.
std::vector<ComputerBrowserPrivateData::RecordRef> ComputerBrowserPrivateData::ListComputers()
    const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    return std::vector<RecordRef>(Computers.begin(), Computers.end());
}

size_t ComputerBrowserPrivateData::CountComputers() const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    return Computers.size();
}

// The worker exists from the first change that finds an armed handle until StopWorker takes it
// away.
bool ComputerBrowserPrivateData::IsNotifying() const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    return Worker != nullptr;
}

// ---- notification ---------------------------------------------------------------------------

void ComputerBrowserPrivateData::Register(BrowseNotificationTarget& target,
                                          dir_notification* callback) {
    // Set when the last callback goes. The join has to wait until the lock is released, because
    // the worker needs the lock to end.
    std::shared_ptr<NotifyWorker> stopped;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        if (callback) {
            // The new reference is taken before the old one is given up, so registering the same
            // callback again cannot destroy it. NotifyUsers counts handles with a callback, so a
            // replacement leaves it alone.
            callback->AddRef();
            if (target.Callback)
                target.Callback->Release();
            else
                ++NotifyUsers;
            target.Callback = callback;
            if (!IsLinked(target))
                Append(Registered, target);
        } else if (target.Callback) {
            // Clearing a handle that has no callback does nothing, which lets the destructor of
            // ComputerBrowser call this without a test.
            target.Callback->Release();
            target.Callback = nullptr;
            // Works for both lists, so a notification already queued for this handle is cancelled
            // as well.
            Unlink(target);
            // A callback may be running for this handle right now, and it must not re-arm a handle
            // that has been dropped.
            if (Current == &target)
                Current = nullptr;
            if (--NotifyUsers == 0)
                stopped = StopWorker();
        }
    }
    JoinWorker(stopped);
}

// ResumeNotification calls this with the lock held, so the section has to be re-entrant. A handle
// that is already registered or queued is not added twice.
void ComputerBrowserPrivateData::Rearm(ComputerBrowserListNode* node) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    if (!IsLinked(*node))
        Append(Registered, *node);
}

// Lock held. Moves every registered handle to the queue and wakes (or starts) the thread.
void ComputerBrowserPrivateData::Notify() {
    if (IsEmpty(Registered))
        return;
    const bool queueWasEmpty = IsEmpty(Queue);
    while (!IsEmpty(Registered)) {
        // Taken from the head and appended at the tail, so handles are told in the order in which
        // they were armed. Once moved, they hear of no further change until they are re-armed.
        ComputerBrowserListNode& node = *Registered.Next;
        Unlink(node);
        Append(Queue, node);
    }
    if (!queueWasEmpty)
        return;
    if (Worker) {
        Worker->Wake.Set();
        return;
    }
    // Shared with the thread's lambda: the flag and the event must outlive the browser data when
    // the thread is detached.
    auto worker = std::make_shared<NotifyWorker>();
    try {
        // The new thread first blocks in NotifyLoop on the lock held here, so Worker is set before
        // it looks at the queue.
        worker->Thread = std::thread([this, worker] { NotifyLoop(*worker); });
        Worker = std::move(worker);
    } catch (const std::system_error&) {
        // No thread: the queued handles are told when a later change starts one.
    }
}

// Lock held. Asks the thread to end; the caller joins it after releasing the lock.
std::shared_ptr<ComputerBrowserPrivateData::NotifyWorker> ComputerBrowserPrivateData::StopWorker() {
    // Moving it out leaves Worker null, so a later change starts a new thread instead of waking
    // the one that is ending.
    std::shared_ptr<NotifyWorker> worker = std::move(Worker);
    if (worker) {
        worker->StopRequested = true;
        worker->Wake.Set();
    }
    return worker;
}

// Must be called without the lock. Outside the worker itself it returns after a running callback
// has finished.
void ComputerBrowserPrivateData::JoinWorker(const std::shared_ptr<NotifyWorker>& worker) {
    if (!worker || !worker->Thread.joinable())
        return;
    // A callback that drops the last callback of its own browser runs on the thread itself.
    if (worker->Thread.get_id() == std::this_thread::get_id())
        worker->Thread.detach();
    else
        worker->Thread.join();
}

// Tells one handle per round and holds the lock except while it waits, calls the callback or
// deletes the view. A stop request is seen at the next round, and handles still queued then are
// not told.
void ComputerBrowserPrivateData::NotifyLoop(NotifyWorker& worker) {
    HeldLock lock;
    while (!worker.StopRequested) {
        if (IsEmpty(Queue)) {
            // Notify needs the lock to fill the queue, so it cannot be kept during the wait.
            lock.Leave();
            worker.Wake.Wait();
            lock.Enter();
            continue;
        }
        // Every node of a list but its sentinel is a target.
        auto* target = static_cast<BrowseNotificationTarget*>(Queue.Next);
        // Off the list before the callback runs, because Rearm adds only nodes that are on none.
        Unlink(*target);
        Current = target;
        // Made while the lock guarantees that the target exists. After the lock is left the target
        // may be deleted, so from here on the loop uses the view and the callback instead.
        i_dir* told = target->NewNotificationView();
        dir_notification* callback = target->Callback;
        // Register may release the handle's own reference during the call; this one keeps the
        // callback alive until it returns.
        callback->AddRef();
        lock.Leave();
        callback->OnChange(told);
        callback->Release();
        lock.Enter();
        Current = nullptr;
        lock.Leave();
        // The view can hold the last reference to the browser data, so this may destroy this
        // object. Afterwards the loop reads just the worker's stop flag, which the thread's own
        // reference keeps valid.
        delete told;
        lock.Enter();
    }
}

// ---- ComputerBrowser --------------------------------------------------------------------------

ComputerBrowser::ComputerBrowser(const ComputerBrowserConfig& config)
    : Data(new ComputerBrowserPrivateData(config, true)) {}

ComputerBrowser::ComputerBrowser(ComputerBrowserPrivateData* data) : Data(data) {
    Data->AddRef();
}

// Unregistering comes first: it takes this node off the lists inside Data, which Release may
// delete. It can wait for a running callback, so the lock must not be held.
ComputerBrowser::~ComputerBrowser() {
    Data->Register(*this, nullptr);
    Data->Release();
}

void ComputerBrowser::Fail(uint32_t code, const char16_t* message) {
    LastError = MakeError(code, message);
}

// The callback is not copied, so a copy has to register for itself.
ComputerBrowser* ComputerBrowser::Copy() {
    auto* copy = new ComputerBrowser(Data);
    copy->LastError = LastError;
    return copy;
}

std::unique_ptr<ComputerIdentifier> ComputerBrowser::GetIdentifierByAddress(
    const SocketAddress& address) {
    ComputerBrowserPrivateData::RecordRef record = Data->QueryComputer(address, nullptr);
    return record ? std::make_unique<ComputerIdentifier>(std::move(record)) : nullptr;
}

std::unique_ptr<ComputerIdentifier> ComputerBrowser::GetIdentifierByAddress(
    const SocketAddress& address, Common::Error& failure) {
    // Cleared because the query writes to it on some failures only. An empty address, for one,
    // gives null and no error, so the returned pointer decides.
    failure = Common::Error();
    ComputerBrowserPrivateData::RecordRef record = Data->QueryComputer(address, nullptr, &failure);
    return record ? std::make_unique<ComputerIdentifier>(std::move(record)) : nullptr;
}

std::unique_ptr<ComputerIdentifier> ComputerBrowser::GetIdentifierByName(const char* name,
                                                                         uint32_t port) {
    SocketAddress address;
    Network::ResolveAddress(address, name, AF_UNSPEC);
    if (address.Length == 0)
        return nullptr;
    // Without a port the resolved address goes on as it is, and QueryTcp fills in ServerTCPPort
    // where none is set.
    if (port != 0)
        address.SetPort(uint16_t(port));
    ComputerBrowserPrivateData::RecordRef record = Data->QueryComputer(address, name);
    return record ? std::make_unique<ComputerIdentifier>(std::move(record)) : nullptr;
}

// The browser holds directories and no files, so all three overloads refuse.
si_file* ComputerBrowser::OpenI(const char16_t*, bool) {
    Fail(NotSupported, MessageOf(NotSupported));
    return nullptr;
}
si_file* ComputerBrowser::OpenI(const iterator*, bool) {
    Fail(NotSupported, MessageOf(NotSupported));
    return nullptr;
}
si_file* ComputerBrowser::OpenI(const file_identifier*, bool) {
    Fail(NotSupported, MessageOf(NotSupported));
    return nullptr;
}

i_dir* ComputerBrowser::OpenDir(const char16_t* name) {
    // A computer cannot be opened by its name here; the overloads for an iterator or an identifier
    // do that.
    if (name && std::u16string_view(name) == u".") {
        LastError = Common::Error();
        return Copy();
    }
    Fail(NotSupported, MessageOf(NotSupported));
    return nullptr;
}

namespace {
// The directory of a computer; null (and 0x40007) when the record lost its browser data.
i_dir* OpenComputer(ComputerBrowser& from, const ComputerBrowserPrivateData::RecordRef& record) {
    ComputerBrowserPrivateData* owner;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // A missing record and a record without browser data end in the same error.
        owner = record ? record->Owner : nullptr;
        if (owner)
            return new ComputerSubdir(owner, record);
    }
    from.SetLastError(MakeError(OpenFailed, MessageOf(OpenFailed)));
    return nullptr;
}
}  // namespace

i_dir* ComputerBrowser::OpenDir(const iterator* entry) {
    // Iterators that stand on no computer, and those that have failed, give a null record and thus
    // the open error.
    const auto* computer = dynamic_cast<const ComputerSelfIterator*>(entry);
    return OpenComputer(*this, computer ? computer->Current() : nullptr);
}

i_dir* ComputerBrowser::OpenDir(const file_identifier* id) {
    return OpenComputer(*this, RecordOf(id));
}

i_dir* ComputerBrowser::OpenParentDir(const char16_t**) {
    LastError = Common::Error();
    return Copy();
}

i_dir::iterator* ComputerBrowser::GetIterator() {
    LastError = Common::Error();
    return new ComputerIterator(*Data);
}

// Finds computers that are already known and sends no query. A name with a character outside ASCII
// is reported as not existing before anything is resolved.
i_dir::iterator* ComputerBrowser::GetIterator(const char16_t* name) {
    std::string narrow;
    for (const char16_t* p = name; p && *p; ++p) {
        if (*p >= 128) {
            Fail(NoSuchFile, MessageOf(NoSuchFile));
            return nullptr;
        }
        narrow.push_back(char(*p));
    }
    SocketAddress address;
    Network::ResolveAddress(address, narrow.c_str(), AF_UNSPEC);
    ComputerBrowserPrivateData::RecordRef record =
        address.Length ? Data->FindByAddress(address) : nullptr;
    if (!record) {
        Fail(NoSuchFile, MessageOf(NoSuchFile));
        return nullptr;
    }
    LastError = Common::Error();
    return new ComputerSelfIterator(std::move(record));
}

// The identifier carries its record, so no table is searched.
i_dir::iterator* ComputerBrowser::GetIterator(const file_identifier* id) {
    ComputerBrowserPrivateData::RecordRef record = RecordOf(id);
    if (!record) {
        Fail(NoSuchFile, MessageOf(NoSuchFile));
        return nullptr;
    }
    LastError = Common::Error();
    return new ComputerSelfIterator(std::move(record));
}

i_dir::iterator* ComputerBrowser::GetSelfIterator() {
    LastError = Common::Error();
    return new RootSelfIterator();
}

// Gives 2 for a handle on other browser data, 1 for a computer's directory on the same data and 0
// for another root handle.
int ComputerBrowser::Compare(i_dir* other) {
    LastError = Common::Error();
    auto* handle = dynamic_cast<ComputerBrowser*>(other);
    if (!handle || handle->Data != Data)
        return 2;
    return handle->GetRecord() ? 1 : 0;
}

int ComputerBrowser::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
    LastError = Common::Error();
    return ComputerIdentifier::Compare(dynamic_cast<const ComputerIdentifier*>(a),
                                       dynamic_cast<const ComputerIdentifier*>(b));
}

void ComputerBrowser::IOCTL(ioctl_request*) { Fail(NotSupported, MessageOf(NotSupported)); }

void ComputerBrowser::EnableNotification(dir_notification* callback) {
    Data->Register(*this, callback);
    LastError = Common::Error();
}

void ComputerBrowser::ResumeNotification() {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    // NotifyLoop calls the callback of each queued handle without a test, so a handle without one
    // must not be linked.
    if (Callback)
        Data->Rearm(this);
}

// Bound to the shared data and not to this handle, so the view stays usable if the callback
// deletes the handle.
i_dir* ComputerBrowser::NewNotificationView() { return new ComputerBrowserForNotification(Data); }

// ---- the password prompt ----------------------------------------------------------------------

Common::Error AskPassword(ComputerIdentifierPrivateData& record) {
    // The callback is kept as an integer, and 0 means that none is set.
    const auto callback = reinterpret_cast<Common::PasswordCallback>(
        static_cast<uintptr_t>(Common::GetPasswordCallback()));
    if (!callback)
        return MakeError(0x00030437, u"Authentication has failed.");
    ComputerBrowserPrivateData* temporary = nullptr;
    ComputerBrowserPrivateData* owner;
    Common::String userName;
    // Keeps the record alive while the callback runs without the lock.
    const ComputerBrowserPrivateData::RecordRef shared = record.shared_from_this();
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // The directory handed to the callback needs browser data behind it. If the record's own
        // is gone, a temporary object without sockets takes its place and Adopt makes it the
        // owner.
        if (!record.Owner) {
            ComputerBrowserConfig config;
            config.ClientUDPPort = 0xFFFFFFFFu;
            temporary = new ComputerBrowserPrivateData(config, false);
            temporary->Adopt(shared);
        }
        owner = record.Owner;
        userName = record.UserName;
    }
    // The callback enters the credentials through the directory's IOCTL, and a non-zero result
    // asks for another attempt. The lambda ends the directory's life before the temporary data is
    // released below.
    const bool again = [&] {
        ComputerSubdir directory(owner, shared);
        return callback(&directory, userName) != 0;
    }();
    if (temporary)
        temporary->Release();
    if (!again)
        return MakeError(0x00030436, u"Authentication has failed.");
    // Success means that another attempt is wanted; the credentials have not been checked at this
    // point.
    return Common::Error();
}
