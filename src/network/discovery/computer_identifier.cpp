/*
 * Connects to a remote computer's agent and returns a stream for one protocol, and keeps the
 * credentials, addresses and shared sessions that this needs. A connect first checks the wanted
 * protocols against the services recorded for the computer, then either makes a connection of its
 * own or opens a channel on a session shared by connects with the same credentials and protocol.
 * Both ways go through ProcessConnect, which picks the authentication methods, opens the pipe or
 * TCP stream, runs the encryption step and the login, and starts again after a new password.
 * Record fields are copied or written under one process-wide lock that is released before network
 * exchanges; each session slot has its own mutex. Where both are held, the slot's mutex is taken
 * first and the browser lock second.
 */
#include "network/discovery/computer_identifier.h"

#include "common/assertion.h"
#include "common/md5.h"
#include "common/peer_text.h"
#include "common/trace.h"
#include "network/socket/connect_wait.h"
#include "network/session/connection.h"
#include "network/discovery/encryption_negotiation.h"
#include "network/socket/interface_addresses.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/pipe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Must be re-enterable by the thread that holds it: ProcessConnect calls GetSessionGroupElement
// with the lock held, and that method takes it again.
Common::CriticalSection BrowserLock;

Common::Error Fail(uint32_t code, const char16_t* text) {
    return Common::Error(code, text, COMMON_LINE_TAG);
}

// Low byte first: 0x1234 is appended as 34 12. Lengths, methods, protocol ids and versions in the
// connect messages are written this way.
void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// An authentication token may be the user name and password themselves: every buffer that held
// one is cleared before it is reused or freed.
void Wipe(std::vector<uint8_t>& bytes) {
    // OPENSSL_cleanse is used because a plain memset before a free may be optimised away. It
    // clears size() bytes and leaves the size as it is, so a vector that reallocated while it was
    // filled has already left an uncleared copy behind; callers reserve the full size first.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Clears its bytes on each way out of a scope, early returns included. It cannot be copied, so no
// second buffer with the same secret comes about by accident.
struct WipedBytes {
    std::vector<uint8_t> Bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { Wipe(Bytes); }
};

// Messages 0 and 1 a connect sends at most before its authentication ends; a peer that asks
// for more ("continue" again and again) has failed the authentication.
constexpr int MaxAuthenticationMessages = 8;

// How the lines of a connect name its peer: the address connected to as "host:port" (what the
// user gave, resolved), then the name the computer announced, which is the peer's own word and
// shown escaped, cut and quoted ("127.0.0.1:4242 (announced as "srv")"); the name alone when the
// address has no text.
Common::String NamePeer(const SocketAddress& address, const Common::String& announced) {
    char host[128] = {};
    if (!SocketAddress::GetHostName(address, host, sizeof host, false))
        return Common::ShowPeerText(announced);
    // An IPv4 address the browser keeps mapped to IPv6 is named as the user gave it.
    std::string text = host;
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos)
        text.erase(0, 7);
    const Common::String where =
        Common::FromUtf8(text + ":" + std::to_string(address.GetPort()));
    // A computer that announced its own address as its name would only repeat what is already
    // shown.
    if (announced.empty() || announced == Common::FromUtf8(text))
        return where;
    return where + u" (announced as " + Common::QuotePeerText(announced) + u")";
}

}  // namespace

// Built for one call of Connect.
struct ConnectRequest {
    // The protocols as sent to the peer: four bytes each, id then agreed version. The first
    // connect message carries them, and so does the opening of a channel on a shared session.
    std::vector<uint8_t> Pairs;
    SocketAddress Address;
    Common::String TargetName;
    Common::String UserName;
    Common::String Password;
    // Bit set of the authentication methods still possible. ProcessConnect narrows it in place, so
    // a bit dropped in one round is not offered again in the next; only a protocol certificate
    // sets its bit (0x20) anew.
    uint32_t OptionFlags = 0;
    bool NeedsAuthentication = false;
    // With several protocols this is the agreed version of the last one.
    uint16_t Version = 0;
    std::vector<uint16_t> Kinds;
    // True when at least one wanted service has kind 0. Such a connect bypasses the shared
    // sessions and may lose the methods 0x18.
    bool AnyKindZero = false;
    std::string PipeName;
    // Cleared when a round must not use the local pipe again; the next round then connects by TCP.
    bool AllowLocalPipe = false;
    std::vector<uint16_t> ProtocolIds;
};

Common::CriticalSection& ComputerBrowserLock() { return BrowserLock; }

// Turns a user name and password into the key of a session group. The digest input is the name's
// UTF-16 units low byte first, one 0x0D byte if the name is not empty, then the password: "a" and
// "b" give 61 00 0D 62 00. The separator keeps "ab" with "c" apart from "a" with "bc".
Common::String CredentialsKey(const Common::String& userName, const Common::String& password) {
    Common::Md5 md5;
    md5.Init();
    const auto feed = [&](const Common::String& text) {
        for (char16_t unit : text) {
            const uint8_t bytes[2] = {uint8_t(unit), uint8_t(unit >> 8)};
            md5.Update(bytes, 2);
        }
    };
    feed(userName);
    if (!userName.empty()) {
        const uint8_t separator = 0x0D;
        md5.Update(&separator, 1);
    }
    feed(password);
    uint8_t digest[16];
    md5.Final(digest);
    Common::String key;
    for (uint8_t byte : digest) {
        char text[8];
        // The digest bytes are written without padding, and zero has no prefix: 00 0A FF becomes
        // "00xa0xff". The text serves as a map key and is not meant to be parsed back.
        if (byte == 0)
            std::snprintf(text, sizeof(text), "0");
        else
            std::snprintf(text, sizeof(text), "0x%x", unsigned(byte));
        for (const char* p = text; *p; ++p)
            key.push_back(char16_t(uint8_t(*p)));
    }
    return key;
}

// Orders addresses by family, then by the address bytes. Ports take no part, so two endpoints on
// one host compare equal. An address of length 0 counts as family 0, and two of them are equal.
// Callers may rely on the sign only, since the IPv6 branch returns memcmp's result as it is.
int CompareSocketAddresses(const SocketAddress& a, const SocketAddress& b) {
    const int familyA = a.Length ? a.Family() : 0;
    const int familyB = b.Length ? b.Family() : 0;
    if (familyA != familyB)
        return uint16_t(familyA) < uint16_t(familyB) ? -1 : 1;
    if (familyA == AF_INET) {
        uint32_t x, y;
        std::memcpy(&x, a.Storage + offsetof(sockaddr_in, sin_addr), 4);
        std::memcpy(&y, b.Storage + offsetof(sockaddr_in, sin_addr), 4);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (familyA == AF_INET6)
        return std::memcmp(a.Storage + offsetof(sockaddr_in6, sin6_addr),
                           b.Storage + offsetof(sockaddr_in6, sin6_addr), 16);
    return 0;
}

// True for a loopback address or one that an interface of this machine carries. If the interfaces
// cannot be listed the answer is false, which makes ProcessConnect treat the peer as remote.
bool IsLocalAddress(const SocketAddress& address) {
    if (address.IsLoopback())
        return true;
    std::vector<InterfaceRecord> interfaces;
    if (!Network::ListInterfaceAddresses(interfaces, 0))
        return false;
    // The port is cleared on a copy, so the port being connected to does not take part in the
    // comparison with the interface addresses.
    SocketAddress bare = address;
    bare.SetPort(0);
    for (const InterfaceRecord& record : interfaces)
        for (const InterfaceAddress& local : record.Addresses)
            if (local.Address.IsEqual(bare))
                return true;
    return false;
}

// ---- session group elements -------------------------------------------------------------

ComputerIdentifierPrivateData::SessionGroupElement::~SessionGroupElement() {
    // Others may hold the session longer than this element lives; a callback left registered would
    // then be called on a destroyed object.
    if (Current)
        Current->RemoveOnEmptyCallback(this);
}

// Returns a counted reference taken under the mutex, so the session stays alive for the caller
// even if another thread replaces it right after.
std::shared_ptr<Network::Session> ComputerIdentifierPrivateData::SessionGroupElement::GetSession() {
    MutexLock hold(Guard);
    return Current;
}

// Replaces the current session and gives up the retired one as well. With listen false the caller
// has to register the empty callback itself, as Connect does once it holds no mutex.
void ComputerIdentifierPrivateData::SessionGroupElement::SetSession(
    std::shared_ptr<Network::Session> session, bool listen,
    std::vector<std::shared_ptr<Network::Session>>* released) {
    // Declared before the lock so that it is destroyed after the unlock; reversing the two lines
    // would end sessions with Guard held.
    std::vector<std::shared_ptr<Network::Session>> dropped;  // ended after the mutex
    MutexLock hold(Guard);
    if (Current)
        Current->RemoveOnEmptyCallback(this);
    dropped.push_back(std::move(Current));
    dropped.push_back(std::move(Retired));
    Current = std::move(session);
    if (Current && listen)
        Current->AddOnEmptyCallback(this);
    // A caller that holds Guard itself passes its own list: the unlock here does not free the
    // mutex then, and the sessions must live until the caller has let go of it too. Entries may be
    // null.
    if (released)
        std::move(dropped.begin(), dropped.end(), std::back_inserter(*released));
}

// Called by the session when it has become empty. The session is moved to Retired instead of being
// released, so that giving up the group's hold cannot destroy it in the middle of its own call. It
// stays there until the next session is retired or set. The next connect finds no current session
// and builds one.
void ComputerIdentifierPrivateData::SessionGroupElement::OnEmpty() {
    std::shared_ptr<Network::Session> previous;  // ended after the mutex
    MutexLock hold(Guard);
    if (!Current)
        return;
    Current->RemoveOnEmptyCallback(this);
    previous = std::move(Retired);
    Retired = std::move(Current);
    Current.reset();
}

// Takes a session that gave no channel out of use. The argument must be a reference of the
// caller's own, not the element's Current, which is moved away below.
void ComputerIdentifierPrivateData::SessionGroupElement::LetGo(
    const std::shared_ptr<Network::Session>& session) {
    // The session calls OnEmpty with its callbacks locked, and OnEmpty takes Guard: so the
    // callback is removed before Guard is taken, never under it.
    session->RemoveOnEmptyCallback(this);
    std::shared_ptr<Network::Session> previous;  // ended after the mutex
    MutexLock hold(Guard);
    // Another thread may have retired this session already and put a new one in its place; the
    // newer session must stay.
    if (Current != session)
        return;
    previous = std::move(Retired);
    Retired = std::move(Current);
    Current.reset();
}

// ---- identifier data --------------------------------------------------------------------

ComputerIdentifierPrivateData::~ComputerIdentifierPrivateData() {
    // The groups are moved out under the lock but destroyed after it, because destroying an
    // element can end its sessions, and that should not happen with the process-wide lock held.
    std::map<Common::String, std::map<uint16_t, std::shared_ptr<SessionGroupElement>>> groups;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        groups.swap(Groups);
    }
}

// Orders records by host name, then by tag, and returns -1, 0 or 1. One lock covers both records,
// so there is no order of locking to observe.
int ComputerIdentifierPrivateData::Compare(const ComputerIdentifierPrivateData& other) const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    const int byName = HostName.compare(other.HostName);
    if (byName != 0)
        return byName < 0 ? -1 : 1;
    return Tag < other.Tag ? -1 : Tag > other.Tag ? 1 : 0;
}

// Finds or creates the slot for a protocol under the record's present credentials. Connects with
// equal credentials and protocol therefore share a slot, while a changed user name or password
// leads to another one and leaves the old slot in the map.
std::shared_ptr<ComputerIdentifierPrivateData::SessionGroupElement>
ComputerIdentifierPrivateData::GetSessionGroupElement(uint16_t protocolId) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    std::shared_ptr<SessionGroupElement>& element =
        Groups[CredentialsKey(UserName, Password)][protocolId];
    if (!element)
        element = std::make_shared<SessionGroupElement>();
    return element;
}

// The caller must hold the element's Guard from its test for an empty slot up to this call,
// otherwise two threads could both fill it. Replaced sessions go to the caller's list, and the
// callback is not registered here.
std::shared_ptr<Network::Session> ComputerIdentifierPrivateData::CreateGroupSession(
    std::unique_ptr<Network::StreamSocket> socket, SessionGroupElement& element,
    std::vector<std::shared_ptr<Network::Session>>& released) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    if (element.GetSession())
        Common::ReportAssertion("!element.GetSession()", __FILE__, __LINE__);
    // A checker with an interval of 0 counts as none.
    const bool withChecker = Checker.Checker && Checker.Interval != 0;
    std::shared_ptr<Network::Session> session =
        Network::CreateSession(std::move(socket), nullptr, withChecker ? &Checker : nullptr,
                               Network::CreateDefaultBufferAllocator());
    element.SetSession(session, false, &released);
    return session;
}

// Decides without network traffic whether the protocols can be had, and copies what the connect
// needs out of the record so that it can go on without the lock. It stops at the first protocol
// that does not fit.
Common::Error ComputerIdentifierPrivateData::CheckConnect(const ProtocolRequest* protocols,
                                                          size_t count,
                                                          ConnectRequest& request) {
    if (count == 0)
        return Fail(0x30431, u"Protocol is not specified.");
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        if (Addresses.empty())
            return Fail(0x30431, u"Address is not specified.");
        for (size_t i = 0; i < count; ++i) {
            const ProtocolRequest& wanted = protocols[i];
            const auto found = Services.find(wanted.ProtocolId);
            if (found == Services.end())
                return Fail(0x30431, u"The required service is unavailable on the remote machine.");
            request.Kinds.push_back(found->second.Kind);
            // The agreed version is the lower of the two maxima and must reach the higher of the
            // two minima. Wanted 2 to 5 against a service with 3 to 4 gives 4, which passes the
            // floor of 3; wanted 5 to 6 against 1 to 4 gives 4, below the floor of 5, and fails.
            const uint16_t version = std::min(wanted.MaxVersion, found->second.MaxVersion);
            request.Version = version;
            if (version < std::max(wanted.MinVersion, found->second.MinVersion))
                return Fail(0x30431,
                            u"The version of the service on the remote machine is unsupported.");
            AppendU16(request.Pairs, wanted.ProtocolId);
            AppendU16(request.Pairs, version);
            request.ProtocolIds.push_back(wanted.ProtocolId);
            // One protocol id below 0x8000 is enough to require a login for the whole request.
            if (wanted.ProtocolId < 0x8000)
                request.NeedsAuthentication = true;
        }
        // The agent's name (also its pipe's) is built into the configuration, which the
        // registry never overrides: no registry read is needed for it on every connect.
        request.PipeName = ComputerBrowserConfig().AgentName;
        // An empty agent name gives no pipe to connect to, so the local pipe is ruled out.
        request.AllowLocalPipe = !request.PipeName.empty();
        for (char c : AgentName)
            request.TargetName.push_back(char16_t(uint8_t(c)));
        request.TargetName += u"/";
        request.TargetName += HostName;
        // The last address in the list is the one used, the same that GetAddress reports.
        request.Address = Addresses.back();
        request.UserName = UserName;
        request.Password = Password;
        request.OptionFlags = Flags;
    }
    for (uint16_t kind : request.Kinds)
        if (kind == 0)
            request.AnyKindZero = true;
    return Common::Error();
}

// Runs the check, then connects directly or through a shared session. CONNECT_CHECK ends after the
// check and opens nothing. The version is set as soon as the check succeeds, so it may be changed
// even when the connection fails later.
Common::Error ComputerIdentifierPrivateData::Connect(ConnectMode op,
                                                     const ProtocolRequest* protocols,
                                                     size_t count, ClientAuthProvider* provider,
                                                     std::unique_ptr<Network::StreamSocket>& socket,
                                                     uint16_t& version,
                                                     Network::CheckCertificateCallback* extraCheck) {
    ConnectRequest request;
    Common::Error error = CheckConnect(protocols, count, request);
    if (!error.IsSuccess())
        return error;
    version = request.Version;
    if (op == CONNECT_CHECK)
        return Common::Error();
    if (count > 1) {
        Common::ReportAssertion("!\"Can't process multiple connect. Check only.\"", __FILE__,
                                __LINE__);
        return Fail(0x30431, u"Cannot connect using multiple protocols.");
    }
    uint8_t groupsEnabled;
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        groupsEnabled = GroupsEnabled;
    }
    // The caller gets a connection of its own, which is not entered in any group.
    if (groupsEnabled == 0 || request.AnyKindZero)
        return ProcessConnect(request, provider, socket, extraCheck);

    const uint16_t protocolId = protocols[0].ProtocolId;
    std::shared_ptr<SessionGroupElement> element = GetSessionGroupElement(protocolId);
    // The test after OpenChannel reads this pointer, so a stream left from the caller must not be
    // taken for a new channel.
    socket.reset();
    // How many passes may be made. A session found in the slot may have ended unnoticed, so its
    // failure allows a second pass with a fresh one; a session just built gets no retry. With a
    // dead one found: allowed is 2, pass becomes 1, the loop builds a session and sets allowed to
    // 1, and a second failure makes pass 2 and returns 0x30003.
    int allowed = 1;
    for (int pass = 0;;) {
        std::shared_ptr<Network::Session> created;
        std::vector<std::shared_ptr<Network::Session>> released;  // ended after the mutexes
        {
            // Held through the whole of ProcessConnect, a password prompt included. Other connects
            // for the same slot wait here and then find the finished session instead of logging in
            // a second time. The mutex must be re-enterable, since GetSession locks it again.
            MutexLock first(element->Guard);
            if (element->GetSession()) {
                allowed = 2;
            } else {
                const Common::String oldUser = request.UserName;
                const Common::String oldPassword = request.Password;
                std::unique_ptr<Network::StreamSocket> fresh;
                error = ProcessConnect(request, provider, fresh, extraCheck);
                if (!error.IsSuccess())
                    return error;
                std::shared_ptr<SessionGroupElement> target = element;
                // A prompt during the login may have changed the credentials. The session belongs
                // in the slot of those that logged in, or later connects with the old ones would
                // share it.
                if (request.UserName != oldUser || request.Password != oldPassword)
                    target = GetSessionGroupElement(protocolId);
                // Often the same mutex as the one already held. If another thread has filled the
                // new slot meanwhile, its session is used and the fresh connection is dropped.
                MutexLock second(target->Guard);
                if (!target->GetSession())
                    created = CreateGroupSession(std::move(fresh), *target, released);
                element = target;
                allowed = 1;
            }
        }
        // The group listens to its new session only now, holding no element mutex; a session
        // let go meanwhile is not listened to.
        if (created) {
            created->AddOnEmptyCallback(element.get());
            if (element->GetSession() != created)
                created->RemoveOnEmptyCallback(element.get());
        }
        std::shared_ptr<Network::Session> session = element->GetSession();
        // Opened with no lock held; the local reference keeps the session alive during the call.
        if (session)
            socket = session->OpenChannel(request.Pairs.data(), request.Pairs.size(), false);
        if (socket)
            return Common::Error();
        // The session has ended: the retry, or the group's next connect, builds a fresh one.
        if (session)
            element->LetGo(session);
        if (++pass >= allowed)
            return Fail(0x30003, u"Failed to create the channel.");
    }
}

// Each turn of the loop makes one complete attempt with a new connection. A refused login asks for
// a password and tries again; TLS for the handshake only tries again without the pipe. The loop
// ends with a stream, an error that no password can mend, a prompt that fails, or a connect budget
// that allows no further TCP connection.
Common::Error ComputerIdentifierPrivateData::ProcessConnect(
    ConnectRequest& request, ClientAuthProvider* provider,
    std::unique_ptr<Network::StreamSocket>& socket,
    Network::CheckCertificateCallback* extraCheck) {
    for (;;) {
        // 1. Methods.
        const bool single = request.ProtocolIds.size() == 1;
        // 0xFFFF stands for a request with several protocols, for which no protocol certificate is
        // looked up.
        const uint16_t protocolId = single ? request.ProtocolIds[0] : 0xFFFF;
        bool hasCert = false;
        std::shared_ptr<Network::CertificateObject> certificate;
        uint32_t flags, options;
        Common::String hostName;
        {
            Common::CriticalSectionLock hold(ComputerBrowserLock());
            flags = Flags;
            hostName = HostName;
            if (single && request.NeedsAuthentication && (Flags & 0x20)) {
                const auto found = ProtocolCertificates.find(protocolId);
                if (found != ProtocolCertificates.end() && found->second) {
                    hasCert = true;
                    certificate = found->second;
                }
            }
            options = request.OptionFlags;
            if (provider)
                options &= provider->GetMethods();
            // A certificate outranks everything else, the provider's mask included, and leaves
            // 0x20 alone. ForcePlain leaves no bit. Otherwise 0x40 survives only for a loopback
            // address with no user name and the pipe allowed: 0x58 with a user name set becomes
            // 0x18.
            if (hasCert)
                options = 0x20;
            else if (ForcePlain)
                options = 0;
            else if (!(request.AllowLocalPipe && request.UserName.empty() &&
                       request.Address.IsLoopback()))
                options &= ~uint32_t(0x40);
        }
        request.OptionFlags = options;

        // 2. Socket.
        std::unique_ptr<Network::StreamSocket> stream;
        bool overPipe = false;
        try {
            if ((request.OptionFlags & 0x40) && request.Address.IsLoopback()) {
                stream = Network::CreatePipeSocket(
                    Network::ConnectToNamedPipe(request.PipeName.c_str(), 2));
                // Over the pipe no other method is offered. Pipe connections do not draw on the
                // connect budget; TCP ones do, just below.
                request.OptionFlags = 0x40;
                overPipe = true;
            } else {
                const Common::Error allowed =
                    Network::ConnectBudget::TakeConnection(NamePeer(request.Address, hostName));
                if (!allowed.IsSuccess())
                    return allowed;
                TCPSocket tcp(request.Address, 0);
                tcp.SetKeepAlive();
                std::vector<uint8_t> description;
                std::unique_ptr<Network::SocketDescriptor> descriptor;
                tcp.Detach(description, descriptor);
                if (!descriptor || !descriptor->IsValid())
                    Common::ThrowError(Fail(
                        0x30002,
                        u"Cannot establish connection. Check the specified machine address."));
                // Release gives up ownership of the descriptor, so it is not closed when the local
                // descriptor object goes out of scope; the new stream uses it from here.
                const int handle = descriptor->Release();
                stream = Network::CreateInterruptibleSocket(handle);
            }
        } catch (const Common::Error& error) {
            return error;
        }
        Network::ConnectWaitWatch watch;
        if (Socket* raw = stream->GetSocket())
            watch.Watch(raw->SocketHandle);
        // Owns the stream from here on, so the returns and the next turn of the loop close it
        // unless it is detached first.
        Connection connection(std::move(stream));
        if (!connection.SetNoDelay(true))
            return Fail(0x30002, u"Internal socket error.");

        // 4. Encryption.
        Network::EncryptionStep step;
        step.Flags = flags;
        step.HostName = hostName;
        step.ProtocolId = protocolId;
        step.HasCertificate = hasCert;
        step.Certificate = certificate;
        step.ExtraCheck = extraCheck;
        step.Watch = &watch;
        step.SendsCredentials = request.NeedsAuthentication && provider != nullptr && !overPipe;
        step.PeerName = NamePeer(request.Address, hostName);
        const Common::String peerName = step.PeerName;
        EncryptionPolicy policy;
        uint8_t authOnly;
        {
            Common::CriticalSectionLock hold(ComputerBrowserLock());
            // The encryption step works on copies because it talks to the peer and the browser
            // lock must not be held for that.
            policy = Policy;
            authOnly = AuthOnlyTls;
        }
        step.Policy = &policy;
        step.AuthOnlyTls = &authOnly;
        Network::SSLClient* tls = nullptr;
        Common::Error error = Network::ProcessSsl(step, connection, tls);
        {
            Common::CriticalSectionLock hold(ComputerBrowserLock());
            // Written back before the error is looked at, so what was learned from a failed
            // attempt is kept. Only the server half is stored; the rest of the policy may have
            // been changed by another thread in the meantime.
            Policy.SetServerHalf(policy.ServerHalf());
            AuthOnlyTls = authOnly;
        }
        if (!error.IsSuccess())
            return error;

        // 5. TLS for the handshake only is never run over the local pipe.
        if (authOnly && request.AllowLocalPipe && tls) {
            // Without the flag the next round drops 0x40 and goes by TCP. It also keeps this
            // branch from being taken a second time.
            request.AllowLocalPipe = false;
            continue;
        }

        uint16_t type = 0;
        ReplyBuffer reply;
        // An answer is a status byte, a 16-bit payload length and the payload, with nothing after
        // it: 00 05 00 and five more bytes make a Length of 8. The test for 3 comes first because
        // the length bytes may be read only then.
        const auto answerOk = [&](uint16_t expected) {
            return type == expected && reply.Length >= 3 &&
                   reply.Length == uint32_t(reply.Data[1] | reply.Data[2] << 8) + 3;
        };
        bool handOver = false;
        bool notRunning = false;
        if (!request.NeedsAuthentication || provider == nullptr) {
            // 6. No authentication: the type-0 confirmation alone.
            std::vector<uint8_t> message = {0};
            AppendU16(message, uint16_t(request.Pairs.size()));
            AppendU16(message, 0);
            AppendU16(message, 0);
            message.insert(message.end(), request.Pairs.begin(), request.Pairs.end());
            const bool read =
                Network::SendConnectMessage(connection, 0, message.data(), message.size()) &&
                Network::ReadBoundedReply(connection, &watch, type, reply);
            if (!read && watch.Expired())
                return Network::NoConnectAnswer(peerName, u"the connect exchange");
            if (!read || !answerOk(0) || (reply.Data[0] != 0 && reply.Data[0] != 3))
                return Fail(0x40014, u"Authentication has failed.");
            handOver = true;
        } else {
            // 7. Authentication.
            if (request.AnyKindZero) {
                // The methods 0x18 are kept for such a service only when the peer is this machine
                // and neither a user name nor a password is set.
                if (!request.UserName.empty() || !request.Password.empty() ||
                    !IsLocalAddress(request.Address))
                    request.OptionFlags &= ~uint32_t(0x18);
            }
            uint32_t method = 0;
            // The highest bit left is the method: 0x18 gives 0x10. The counter is unsigned, so the
            // step below 0 wraps to a large value and ends the loop. With no bit set the method
            // stays 0.
            for (uint32_t bit = 31; bit < 32; --bit)
                if (request.OptionFlags & (1u << bit)) {
                    method = 1u << bit;
                    break;
                }
            {
                Common::CriticalSectionLock hold(ComputerBrowserLock());
                // Read again because they may have changed since the check. The request then holds
                // exactly what this attempt logs in with, which the regrouping after a prompt and
                // the comparison in Connect depend on.
                request.UserName = UserName;
                request.Password = Password;
            }
            ClientAuthHandler* handler =
                provider->CreateHandler(method, request.TargetName, request.UserName,
                                        request.Password);
            WipedBytes tokenBuffer;
            std::vector<uint8_t>& token = tokenBuffer.Bytes;
            uint32_t tokenSize = 0;
            uint32_t r = ClientAuthHandler::Failed;
            // Runs the handler once. The old token is cleared before assign, which may free its
            // buffer. tokenSize goes in as the room available and comes back as the bytes
            // produced, so only that many bytes of the token may be sent.
            const auto step = [&](const void* input, uint32_t size) {
                Wipe(token);
                token.assign(handler->GetMaxTokenSize(), 0);
                tokenSize = uint32_t(token.size());
                return handler->Step(input, size, token.data(), &tokenSize);
            };
            if (handler) {
                r = step(nullptr, 0);
                // Method 16 could not start on this side. Nothing has been sent yet, so with a
                // full set of credentials the login can still begin with method 0, and the first
                // message names that one.
                if (r == ClientAuthHandler::Failed && method == 16 && !request.UserName.empty() &&
                    !request.Password.empty()) {
                    handler->Release();
                    handler = provider->CreateHandler(0, request.TargetName, request.UserName,
                                                      request.Password);
                    method = 0;
                    r = handler ? step(nullptr, 0) : ClientAuthHandler::Failed;
                }
            }
            // The token's size travels in 16 bits. A larger token is not cut but treated as a
            // failed login, which leads to the password prompt.
            if (handler && r != ClientAuthHandler::Failed && tokenSize <= 0xFFFF) {
                WipedBytes first;
                std::vector<uint8_t>& message = first.Bytes;
                // 7 is the status byte and three 16-bit fields. Reserving the full size keeps the
                // vector from reallocating and leaving an uncleared copy of the token.
                message.reserve(7 + request.Pairs.size() + tokenSize);
                message.push_back(0);
                AppendU16(message, uint16_t(request.Pairs.size()));
                AppendU16(message, uint16_t(method));
                AppendU16(message, uint16_t(tokenSize));
                message.insert(message.end(), request.Pairs.begin(), request.Pairs.end());
                message.insert(message.end(), token.begin(), token.begin() + tokenSize);
                const bool sent =
                    Network::SendConnectMessage(connection, 0, message.data(), message.size());
                // Cleared before the wait for the answer, so the secret does not stay in memory
                // for as long as the peer takes.
                Wipe(message);
                Wipe(token);
                // Counts the first message. The test in the loop lets the values 1 to 7 pass, so
                // seven more can follow, eight in all; a further request to continue ends the
                // login as refused.
                int messages = 1;
                const bool read =
                    sent && Network::ReadBoundedReply(connection, &watch, type, reply);
                if (!read || !answerOk(0)) {
                    handler->Release();
                    // A stream that ended (or failed) and a bound that expired say so; an
                    // answer of another form is a refusal.
                    if (watch.Expired())
                        return Network::NoConnectAnswer(peerName, u"the connect exchange");
                    if (!sent || reply.Status == ReplyBuffer::ReadFailure)
                        return Common::Error(0x30001, peerName + u" closed the connection "
                                             u"during the connect exchange.", COMMON_LINE_TAG);
                    return Fail(0x30001, u"The server has refused connection.");
                }
                uint8_t status = 0;
                for (;;) {
                    status = reply.Data[0];
                    // Cannot go below zero: answerOk has required a Length of at least 3, both for
                    // the first answer and for each one read in this loop.
                    const uint32_t answerSize = reply.Length - 3;
                    if (status == 0 || status == 1) {
                        // An accepting answer may still carry a token. A handler that is not done
                        // must take it and reach Done, or the login fails even though the peer
                        // accepted.
                        if (r == ClientAuthHandler::Continue)
                            r = step(reply.Data.get() + 3, answerSize);
                        else if (status == 1)
                            status = 2;  // the handler is done: it has nothing more to send
                    } else if (status == 3) {
                        if (tls)
                            tls->Reconnect();
                        if (r == ClientAuthHandler::Continue)
                            r = step(reply.Data.get() + 3, answerSize);
                    } else if (status == 4) {
                        Common::TraceMessageAscii(1, 0x0003, 0, "Protocol unavailable");
                        notRunning = true;
                        status = 2;
                    } else {
                        status = 2;
                    }
                    if (status != 1 || r == ClientAuthHandler::Failed || tokenSize > 0xFFFF)
                        break;
                    if (messages++ >= MaxAuthenticationMessages) {
                        status = 2;
                        break;
                    }
                    WipedBytes following;
                    std::vector<uint8_t>& next = following.Bytes;
                    next.reserve(2 + tokenSize);
                    // The following messages have type 1 and hold only the token's size and the
                    // token; protocols and method are not repeated. Their answers must have type 1
                    // as well.
                    AppendU16(next, uint16_t(tokenSize));
                    next.insert(next.end(), token.begin(), token.begin() + tokenSize);
                    const bool nextSent =
                        Network::SendConnectMessage(connection, 1, next.data(), next.size());
                    Wipe(next);
                    Wipe(token);
                    if (!nextSent || !Network::ReadBoundedReply(connection, &watch, type, reply) ||
                        !answerOk(1)) {
                        status = 2;
                        break;
                    }
                }
                // Both sides have to agree: the peer accepted with 0 or 3 and the handler finished
                // its own part.
                handOver = r == ClientAuthHandler::Done && (status == 0 || status == 3);
            }
            if (handler)
                handler->Release();
            // A later login message left unanswered is silence, not a refusal.
            if (!handOver && watch.Expired())
                return Network::NoConnectAnswer(peerName, u"the connect exchange");
        }

        if (handOver) {
            // 9. Hand over. After TLS for the handshake only, the plain stream continues on
            // the TLS socket's own descriptor; nothing of the TLS session is kept.
            if (authOnly && tls) {
                std::unique_ptr<Network::StreamSocket> secured = connection.Detach();
                Socket* inner = secured->GetSocket();
                // The duplicate must exist before the TLS object is destroyed, so that the
                // connection outlives it. F_DUPFD_CLOEXEC keeps the new descriptor from being
                // inherited by programs started with exec.
                const int copy =
                    inner ? ::fcntl(inner->SocketHandle, F_DUPFD_CLOEXEC, 0) : -1;
                secured.reset();
                if (copy < 0)
                    return Fail(0x30002, u"Internal socket error.");
                try {
                    socket = Network::CreateInterruptibleSocket(copy);
                } catch (const Common::Error& failure) {
                    ::close(copy);
                    return failure;
                }
            } else {
                socket = connection.Detach();
            }
            return Common::Error();
        }

        // 8. Failure.
        if (notRunning)
            return Fail(0x30422, u"The required service on the remote machine is not started. "
                                 u"Start the service and retry the connection.");
        // Reached when the login failed by refusal, by the handler, or for want of a handler.
        // Should the prompt fail, the caller gets the authentication error with the prompt's error
        // attached as its cause.
        const Common::Error prompted = AskPassword(*this);
        if (!prompted.IsSuccess()) {
            Common::Error failed = Fail(0x40014, u"Authentication has failed.");
            failed.SetSubError(prompted);
            return failed;
        }
        {
            Common::CriticalSectionLock hold(ComputerBrowserLock());
            const Common::String oldKey = CredentialsKey(request.UserName, request.Password);
            const Common::String newKey = CredentialsKey(UserName, Password);
            const auto old = Groups.find(oldKey);
            // Gives the new credentials an empty slot for each protocol the old ones had. Sessions
            // are not moved: they were logged in with the old credentials. If the credentials did
            // not change, the new key is found and nothing happens.
            if (old != Groups.end() && Groups.find(newKey) == Groups.end()) {
                std::vector<uint16_t> ids;
                for (const auto& entry : old->second)
                    ids.push_back(entry.first);
                for (uint16_t id : ids)
                    GetSessionGroupElement(id);
            }
            // The next round decides about the pipe from the request's user name before it reads
            // the record again, and Connect detects changed credentials by this copy.
            request.UserName = UserName;
            request.Password = Password;
        }
    }
}

// ---- the handle -------------------------------------------------------------------------

file_identifier* ComputerIdentifier::Clone() const {
    // The new handle refers to the same record, so a change made through one is seen through the
    // other. The caller owns it.
    return new ComputerIdentifier(Data);
}

// Connects for exactly one protocol; protocols must point to at least one entry.
Common::Error ComputerIdentifier::Connect(const ProtocolRequest* protocols, uint16_t& version,
                                          ClientAuthProvider* provider,
                                          std::unique_ptr<Network::StreamSocket>& socket,
                                          Network::CheckCertificateCallback* extraCheck) {
    std::unique_ptr<Network::StreamSocket> fresh;
    // Every connection and exchange of this connect (logins again after a refusal included)
    // shares one deadline and a bounded number of connections, the caller's when it has one.
    Network::ConnectBudget budget;
    const Common::Error error = Network::ConnectBudget::NameSpent(
        Data->Connect(ComputerIdentifierPrivateData::CONNECT_CHANNEL, protocols, 1, provider,
                      fresh, version, extraCheck));
    // The caller's socket is replaced only on success; after a failure it still holds what it held
    // before.
    if (error.IsSuccess())
        socket = std::move(fresh);
    return error;
}

// Tells whether the service is recorded and a common version exists, without contacting the
// computer. The null provider is fine because the check returns before one is used. On failure
// version is left unchanged.
bool ComputerIdentifier::ConnectProtocol(uint16_t protocolId, uint16_t minVersion,
                                         uint16_t maxVersion, uint16_t& version) {
    const ProtocolRequest request{protocolId, minVersion, maxVersion};
    std::unique_ptr<Network::StreamSocket> none;
    return Data
        ->Connect(ComputerIdentifierPrivateData::CONNECT_CHECK, &request, 1, nullptr, none,
                  version, nullptr)
        .IsSuccess();
}

bool ComputerIdentifier::GetAddress(SocketAddress& out) const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    if (Data->Addresses.empty()) {
        // With no address known, out is emptied so that the caller does not go on with an old
        // value.
        out = SocketAddress();
        return false;
    }
    out = Data->Addresses.back();
    return true;
}

Common::String ComputerIdentifier::GetUserName() const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    // The result is copied before the lock is released, so the caller's text is not touched by a
    // later change of the record.
    return Data->UserName;
}

Common::String ComputerIdentifier::GetPassword() const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    return Data->Password;
}

Common::String ComputerIdentifier::GetComputerName() const {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    return Data->ComputerName;
}

void ComputerIdentifier::SetConnectFlags(bool forcePlain) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    // Read at the start of each ProcessConnect round, so a connect already under way sees it only
    // if it makes another attempt. A protocol certificate in use takes precedence.
    Data->ForcePlain = forcePlain ? 1 : 0;
}

void ComputerIdentifier::SetProtocolCertificate(
    uint16_t protocolId, std::shared_ptr<Network::CertificateObject> certificate) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    // Replaces the entry for this protocol; a null certificate counts as none. It is used only
    // when the record's flags include 0x20 and the protocol needs a login.
    Data->ProtocolCertificates[protocolId] = std::move(certificate);
}

int ComputerIdentifier::Compare(const ComputerIdentifier* a, const ComputerIdentifier* b) {
    // A null handle sorts before any other, and two null handles are equal.
    if (!a || !b)
        return a ? 1 : b ? -1 : 0;
    return a->Data->Compare(*b->Data);
}
