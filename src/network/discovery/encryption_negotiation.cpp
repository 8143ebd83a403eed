/*
 * Decides, during a connect, whether the stream stays plain or gets a TLS client over it, and with
 * which certificate settings. ProcessSsl starts from the local policy and the computer's flags,
 * may trade policies with message 4, asks with message 2 whether the server can start encryption,
 * and then swaps the connection's stream for the TLS client. The reads and the TLS start run under
 * the optional watch, so that an expired bound can be told apart from a closed stream.
 * PolicyBasedCallback travels in the TLS settings and judges the certificate it is handed there.
 */
#include "network/discovery/encryption_negotiation.h"

#include "common/peer_text.h"
#include "common/trace.h"
#include "network/socket/connect_wait.h"
#include "network/tls/ssl_error.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Network {

namespace {

constexpr const char16_t* ClientRequires = u"The client requires encryption.";
constexpr const char16_t* ClientRequiredUnsupported =
    u"Client encryption is required but the server does not support it.";
constexpr const char16_t* ServerRequiredUnsupported =
    u"Server encryption is required but the client does not support it.";
constexpr const char16_t* ServerAuthRequired =
    u"Certificate authentication is required on the server side but is disabled on the client "
    u"side.";
constexpr const char16_t* ClientAuthRequired =
    u"Certificate authentication is required on the client side but is disabled on the server "
    u"side.";
constexpr const char16_t* NoServerCertificate =
    u"SSL authentication has failed because there is no certificate on the server. To be able to "
    u"connect to the server, modify the 'Client Encryption options' settings of the Corvane "
    u"Administrative Template.";

void Debug(const char* text) { Common::TraceMessageAscii(1, 0x0003, 0, text); }

// The peer as the step's lines name it: its "host:port" name, else the host name it announced,
// escaped (the peer's own word).
Common::String ShownPeer(const EncryptionStep& step) {
    return step.PeerName.empty() ? Common::ShowPeerText(step.HostName) : step.PeerName;
}

Common::Error Refuse(const char16_t* text) {
    return Common::Error(EncryptionRefused, text, COMMON_LINE_TAG);
}

// The traced text can be more exact than the returned one: a client that requires encryption gets
// ClientRequires back while the trace carries ClientRequiredUnsupported.
Common::Error RefuseTraced(const char16_t* text, const char16_t* traced) {
    Common::TraceMessage(4, 0x0003, 0x30002, traced);
    return Refuse(text);
}

// Credentials would follow on a stream that stayed plain only because the peer did not agree
// to encryption: the head names the refusal, its cause says that the credentials were not sent
// and why, and (unless the administrator required encryption, when no value allows it) that
// cause's own cause names the policy value that allows such a peer.
Common::Error RefuseWithoutTls(const EncryptionStep& step, bool requiredByPolicy) {
    const Common::String peer = ShownPeer(step);
    Common::TraceMessage(4, 0x0003, 0x30002,
                         u"No encryption was agreed with " + peer +
                             u"; the credentials are not sent without TLS.");
    Common::Error detail(EncryptionRefused,
                         u"The credentials were not sent because " + peer +
                             u" did not set up encryption (no valid answer to the encryption "
                             u"query).",
                         COMMON_LINE_TAG);
    if (!requiredByPolicy)
        detail.SetSubError(Common::Error(
            EncryptionRefused,
            u"An old peer without encryption is allowed, credentials in plain, by the policy "
            u"value \"ClientEncryption\" = 1 under HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies"
            u"\\Corvane\\Encryption\\Client.",
            COMMON_LINE_TAG));
    Common::Error refusal = Refuse(ClientRequires);
    refusal.SetSubError(detail);
    return refusal;
}

Common::Error Unanswered(const EncryptionStep& step, const char16_t* exchange) {
    return NoConnectAnswer(ShownPeer(step), exchange);
}

// The peer ended the stream (or it failed) while the encryption step waited for an answer or
// sent a message: that is what happened, not a refusal.
Common::Error Closed(const EncryptionStep& step) {
    const Common::String peer = ShownPeer(step);
    return Common::Error(ServerRefusedConnection,
                         peer + u" closed the connection during the connect exchange.",
                         COMMON_LINE_TAG);
}

// True when an answer is missing because the stream ended, not because the bound expired.
bool StreamEnded(const EncryptionStep& step, bool read, const ReplyBuffer& reply) {
    // Without a watch no bound can have expired, so a read failure then counts as the end of the
    // stream.
    return !read && reply.Status == ReplyBuffer::ReadFailure &&
           !(step.Watch && step.Watch->Expired());
}

}  // namespace

Common::Error NoConnectAnswer(const Common::String& peer, const Common::String& exchange) {
    const int64_t ms = GetConnectWaitBound().count();
    // Adding 999 before the division rounds up, and the minimum of 1 keeps a zero bound from being
    // shown as 0 s: 1500 ms gives 2499 / 1000 = 2, and 0 ms gives 1.
    const std::string seconds = std::to_string(std::max<int64_t>(1, (ms + 999) / 1000));
    return Common::Error(ServerRefusedConnection,
                         (peer.empty() ? Common::String(u"The computer") : peer) +
                             u" gave no answer to " + exchange + u" within " +
                             Common::FromUtf8(seconds) + u" s.",
                         COMMON_LINE_TAG);
}

bool SendConnectMessage(Connection& connection, uint16_t type, const void* payload, size_t size) {
    // The length field has 16 bits: a larger payload would go out with a truncated length, and the
    // reader would take the rest of it for the next message.
    if (size > 0xFFFF)
        return false;
    // Both fields go low byte first: type 4 with a 2-byte payload gives the header 04 00 02 00.
    const uint8_t header[4] = {uint8_t(type), uint8_t(type >> 8), uint8_t(size),
                               uint8_t(size >> 8)};
    return connection.Send(header, sizeof(header), payload, size);
}

bool ReadBoundedReply(Connection& connection, ConnectWaitWatch* watch, uint16_t& type,
                      ReplyBuffer& reply) {
    if (watch)
        watch->Arm();
    const bool read = ReadConnectReply(&connection, type, reply);
    // Disarm has its own statement because a short-circuit after a failed read would skip it and
    // leave the watch armed.
    const bool inTime = watch == nullptr || watch->Disarm();
    return read && inTime;
}

PolicyBasedCallback::PolicyBasedCallback(const EncryptionPolicy& policy,
                                         const Common::String& hostName, uint16_t protocolId)
    : Policy(policy), HostName(hostName), ProtocolId(protocolId) {}

bool PolicyBasedCallback::RunExtraChecks(const CertificateObject& certificate,
                                         CertificateCheckInfo& info) {
    // The status is tested again before each check, so a check that changes it also decides which
    // later ones run. The first check to return false ends the loop.
    for (CheckCertificateCallback* check : ExtraChecks) {
        if (info.Status == CheckPassed && !check->CheckAllCertificates())
            continue;
        if (!check->Check(certificate, info))
            return false;
    }
    return true;
}

bool PolicyBasedCallback::Check(const CertificateObject& certificate,
                                CertificateCheckInfo& info) {
    // Filled in before any check runs, because the host name check and the extra checks receive
    // the same info.
    info.HostName = HostName;
    info.Context = ProtocolId;
    if (info.Status == CheckPassed)
        return RunExtraChecks(certificate, info);
    // With certificate authentication off, the status is overwritten with CheckPassed, so from the
    // extra checks only those that ask for all certificates still run.
    if (Policy.ClientCertificateAuthentication == 0) {
        info.Status = CheckPassed;
        return RunExtraChecks(certificate, info);
    }
    if (!HostnameCheck.Check(certificate, info)) {
        if (ExtraChecks.empty() && info.Status != CheckPassed)
            return false;
        if (!RunExtraChecks(certificate, info))
            return false;
    }
    if (info.Error == 18 || info.Error == 19) {
        if (Policy.TrustSelfSigned)
            return true;
        // The status is set before the extra checks are called, so they see a chain failure. With
        // no extra checks the certificate is rejected.
        info.Status = CheckChainFailed;
        return ExtraChecks.empty() ? false : RunExtraChecks(certificate, info);
    }
    if (ExtraChecks.empty())
        return info.Status == CheckPassed;
    return RunExtraChecks(certificate, info);
}

// Works in stages: pick the first step from flags and policy, exchange policies, query the server,
// then start TLS. An empty error means success, with or without TLS; tls is written only once the
// TLS client is in place, so the caller has to initialize it.
Common::Error ProcessSsl(const EncryptionStep& step, Connection& connection, SSLClient*& tls) {
    // A reference to the caller's policy, which must be set: server values decoded below stay
    // visible to the caller after the return.
    EncryptionPolicy& policy = *step.Policy;
    const uint32_t C = policy.ClientEncryption;
    const uint32_t CC = policy.ClientCertificateAuthentication;
    const bool E = (step.Flags & ComputerSupportsEncryption) != 0;
    const bool W = (step.Flags & ComputerPolicyExchange) != 0;

    enum class Next { Exchange, Query, Plain };
    Next next;
    if (!E) {
        if (C == 2)
            return RefuseTraced(ClientRequires, ClientRequiredUnsupported);
        if (step.HasCertificate)
            return RefuseTraced(ClientRequiredUnsupported, ClientRequiredUnsupported);
        // For a computer without the encryption flag, client value 0 stays plain, while value 1
        // leads to the exchange if the computer takes part in it and otherwise straight to the
        // query.
        next = C == 0 ? Next::Plain : W ? Next::Exchange : Next::Query;
    } else {
        if (step.HasCertificate && !W)
            return RefuseTraced(ClientRequiredUnsupported, ClientRequiredUnsupported);
        next = (step.HasCertificate || W) ? Next::Exchange : C == 0 ? Next::Plain : Next::Query;
    }
    // Without an exchange either requirement sets the flag. After one, only the certificate
    // requirement does, because the encryption values have been compared by then.
    uint8_t queryFlag = (CC == 2 || C == 2) ? 1 : 0;

    ReplyBuffer reply;
    uint16_t type = 0;
    if (next == Next::Exchange) {
        const uint16_t bits = EncodePolicyBits(policy.ClientHalf(), step.HasCertificate);
        const uint8_t payload[2] = {uint8_t(bits), uint8_t(bits >> 8)};
        if (!SendConnectMessage(connection, 4, payload, sizeof(payload)))
            return Closed(step);
        const bool read = ReadBoundedReply(connection, step.Watch, type, reply);
        if (step.Watch && step.Watch->Expired())
            return Unanswered(step, u"the encryption policy exchange");
        if (StreamEnded(step, read, reply))
            return Closed(step);
        // The answer is read low byte first, so bytes 01 02 give 0x0201. An answer of another type
        // or length leaves the server half of the policy as it was, and the checks below use those
        // values.
        if (read && type == 4 && reply.Length == 2) {
            EncryptionPolicyHalf server = policy.ServerHalf();
            DecodePolicyBits(uint16_t(reply.Data[0] | reply.Data[1] << 8), server);
            policy.SetServerHalf(server);
        }
        const uint32_t S = policy.ServerEncryption;
        const uint32_t SC = policy.ServerCertificateAuthentication;
        // A 0 on one side against a 2 on the other cannot be reconciled and ends the connect
        // before the query is sent. A 1 passes against any value: C = 1 with S = 0 goes on to the
        // query.
        if (C == 0 && S == 2)
            return Refuse(ServerRequiredUnsupported);
        if (C == 2 && S == 0)
            return Refuse(ClientRequiredUnsupported);
        if (CC == 0 && SC == 2)
            return Refuse(ServerAuthRequired);
        if (CC == 2 && SC == 0)
            return Refuse(ClientAuthRequired);
        next = (C == 0 && S == 1) ? Next::Plain : Next::Query;
        queryFlag = CC == 2 ? 1 : 0;
    }
    if (next == Next::Plain) {
        Debug("Connect to server without encryption");
        return Common::Error();
    }

    Debug("Query server for ssl options");
    if (!SendConnectMessage(connection, 2, &queryFlag, 1))
        return Closed(step);
    const bool read = ReadBoundedReply(connection, step.Watch, type, reply);
    // An answer that never came within the bound ends the attempt: nothing more is sent.
    if (step.Watch && step.Watch->Expired())
        return Unanswered(step, u"the encryption query");
    if (StreamEnded(step, read, reply))
        return Closed(step);
    if (!read || type != 2 || reply.Length != 2) {
        // An old peer, or anyone on the path, can leave the stream plain this way: credentials
        // then go only where the administrator allowed it.
        const bool allowed = policy.ClientEncryptionSet && C <= 1;
        if (step.SendsCredentials && !allowed)
            return RefuseWithoutTls(step, C == 2);
        // The connect goes on over the plain stream, and neither tls nor AuthOnlyTls is written.
        return Common::Error();
    }
    Debug(reply.Data[0] ? "Server requires encryption" : "Server supports encryption");
    const bool canStart = reply.Data[1] != 0;
    // Not every case is refused here: with W set, no certificate and CC below 2, the code goes on
    // to TLS with the anonymous settings chosen below.
    if (!canStart) {
        Debug("Server can't start encryption");
        if (step.HasCertificate)
            return Refuse(ClientRequiredUnsupported);
        if (CC == 2)
            return Refuse(NoServerCertificate);
        if (!W && C == 2)
            return Refuse(ClientRequiredUnsupported);
    }

    SSLSettings settings;
    uint8_t authOnly = 1;
    settings.CertificatePolicy = NoCertificates;
    settings.CipherMode = AnonymousDH;
    settings.CipherPreference = int32_t(policy.EncryptionCipherPreference);
    auto callback = std::make_shared<PolicyBasedCallback>(policy, step.HostName, step.ProtocolId);
    // The callback keeps this as a plain pointer, so the caller's check has to outlive every use
    // of the callback.
    if (step.ExtraCheck)
        callback->AddCheck(step.ExtraCheck);
    settings.CheckCallback = callback;
    // Both rules change the settings only when they match; otherwise the anonymous defaults set
    // above stay.
    const auto ruleB = [&] {
        if (CC == 2) {
            settings.CertificatePolicy = ServerCertificate;
            settings.CipherMode = CertificateAES;
        }
    };
    const auto ruleA = [&] {
        if (CC == 1 && canStart) {
            settings.CertificatePolicy = ServerCertificate;
            settings.CipherMode = EphemeralDHRSA;
        } else {
            ruleB();
        }
    };
    // Chooses whether TLS stays for the data (authOnly 0) or covers just the handshake (1). With C
    // = 1, CC = 1 and a server that can start, authOnly becomes 0 with a server certificate; if
    // the server cannot start, it stays 1 with anonymous settings.
    if (!W || policy.ServerEncryption != 0) {
        if (C == 2) {
            authOnly = 0;
            ruleA();
        } else if (C == 1 && canStart) {
            authOnly = 0;
            if (CC == 1) {
                settings.CertificatePolicy = ServerCertificate;
                settings.CipherMode = EphemeralDHRSA;
            } else {
                ruleB();
            }
        } else if (C == 1) {
            ruleB();
        } else {
            ruleA();
        }
    } else {
        ruleA();
    }
    // Must come after the rules, since a client certificate replaces whatever policy and cipher
    // mode they chose. authOnly is kept.
    if (step.HasCertificate) {
        settings.CertificatePolicy = BothCertificates;
        settings.CipherMode = DefaultCiphers;
        settings.Certificate = step.Certificate;
    }
    if (step.AuthOnlyTls)
        *step.AuthOnlyTls = authOnly;

    Debug("Start SSL");
    // From here on the connection has given up its stream, so a failure can no longer fall back to
    // plain.
    std::unique_ptr<StreamSocket> inner = connection.Detach();
    std::unique_ptr<SSLClient> client;
    if (step.Watch)
        step.Watch->Arm();
    try {
        client = CreateSSLClient(settings, std::move(inner));
    } catch (const Common::Error& error) {
        if (step.Watch)
            step.Watch->Disarm();
        return error;
    }
    // The client was created, but too late: returning destroys it together with the stream it took
    // over, and tls stays untouched.
    if (step.Watch && !step.Watch->Disarm())
        return Common::Error(SslConnectionError, u"SSL connection has failed.", COMMON_LINE_TAG);
    // Taken before the move empties client. The connection owns the object, so tls is valid only
    // as long as the connection keeps it.
    tls = client.get();
    connection.Replace(std::move(client));
    return Common::Error();
}

}  // namespace Network
