#include "migration/tool/live_failure.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/peer_text.h"
#include "dml/relational/relational_store.h"
#include "dml/remote/object_manager.h"
#include "dml/remote/remote_object_registry.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "ipc/binding/access/answer_watch.h"
#include "ipc/binding/access/binder.h"
#include "ipc/binding/access/job_impl.h"
#include "migration/tool/live_arguments.h"
#include "ipc/conversation/conversation.h"
#include "network/discovery/computer_browser.h"
#include "network/session/session.h"
#include "network/socket/connect_wait.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace Dml::Migration {
namespace {

// Codes of the chain that name what happened. The browse query's are the first exchange with the
// host; the others come from the connect exchange and the access point's hand-shake.
constexpr uint32_t AuthenticationFailed = 0x00040014;  // the connect exchange's refusal
constexpr uint32_t PasswordNotRetried = 0x00030436;    // its cause when the peer refused the login
constexpr uint32_t NoPasswordPrompt = 0x00030437;      // the same, without a prompt to ask again
constexpr uint32_t OpenSslFailure = 0x30411;           // OpenSSL's queued reason
constexpr uint32_t TlsRefused = 0x30412;               // the TLS set-up or its policy refused
constexpr uint32_t HandshakeTimeout = 0x00AD0027;      // no connectivity hand-shake in time
constexpr uint32_t ConnectionEnded = 0x00AD0006;       // the connection ended during the set-up

// The first of the tool's own links with the code; success when none has it. A peer's answer
// and the records it sent are never searched: the codes the lines below name are the tool's, and
// a peer's chain holding one says nothing about the tool's own links.
Common::Error FindLink(const Common::Error& error, uint32_t code) {
    return Common::FindOwnRecord(error, code);
}

// The deepest of the tool's own links with the code; success when none has it.
Common::Error FindDeepestLink(const Common::Error& error, uint32_t code) {
    Common::Error found;
    Common::FindOwnRecord(error, [&](const Common::Error& link) {
        if (link.GetCode() == code)
            found = link;
        return false;
    });
    return found;
}

// The message as one sentence on one line, ending in a full stop: its first line, and the lines
// after it only where the message embeds a text of several lines, such as the dump of an
// object or key in a store's error ("DML: Object ' Root (Composite)", its entries indented on
// the lines below, "' already exists."). An indented line is such a text's and is left out,
// "…" in its place; the line after it, or one that closes a quote the sentence left open, is
// the sentence's again. So the line keeps what the message says after the text, and the
// verbose log keeps the whole message. A message whose first line ends otherwise (a database's
// error and its detail lines) is cut there.
Common::String Sentence(const Common::String& text) {
    const auto indented = [](const Common::String& line) {
        return !line.empty() && (line.front() == u' ' || line.front() == u'\t');
    };
    Common::String sentence;
    bool leftOut = false;
    for (size_t at = 0;;) {
        const size_t end = std::min(text.find_first_of(u"\r\n", at), text.size());
        Common::String line = text.substr(at, end - at);
        if (at != 0 && indented(line)) {
            leftOut = true;
        } else if (at == 0 || leftOut || std::count(sentence.begin(), sentence.end(), u'\'') % 2) {
            while (!line.empty() && line.back() == u' ')
                line.pop_back();
            if (!line.empty()) {
                if (!sentence.empty())
                    sentence += leftOut ? u" … " : u" ";
                sentence += line;
                leftOut = false;
            }
        } else {
            break;
        }
        if (end == text.size())
            break;
        at = end + 1;
    }
    while (!sentence.empty() && (sentence.back() == u' ' || sentence.back() == u':'))
        sentence.pop_back();
    if (!sentence.empty() && sentence.back() != u'.')
        sentence += u'.';
    return sentence;
}

}  // namespace

Common::String DescribeLiveFailure(const Common::Error& error, const Common::String& userName) {
    // A connect that ran out of its deadline: whatever step it was in then failed because of it.
    // A set-up call whose reply had begun says how much of it the peer had sent by then.
    const Common::Error spent = FindLink(error, Network::ErrorConnectBudgetSpent);
    if (spent.GetCode() != 0) {
        Common::String line = Sentence(spent.GetMessage());
        const Common::Error step = FindLink(spent.GetSubError(), Binding::ErrorNoAnswerFromPeer);
        if (step.GetMessage().find(u" bytes received)") != Common::String::npos) {
            line.pop_back();
            return line + u": " + Sentence(step.GetMessage());
        }
        return line;
    }
    if (FindLink(error, ::ErrorBrowseRefused).GetCode() != 0)
        return Sentence(FindLink(error, ::ErrorBrowseRefused).GetMessage());
    if (FindLink(error, ::ErrorBrowseClosed).GetCode() != 0)
        return u"The connection was closed during the hand-shake.";
    if (FindLink(error, ::ErrorBrowseNoAnswer).GetCode() != 0)
        return Sentence(FindLink(error, ::ErrorBrowseNoAnswer).GetMessage());
    if (FindLink(error, ::ErrorBrowseNotProtocol).GetCode() != 0)
        return u"The peer does not speak this protocol.";
    const Common::Error authentication = FindLink(error, AuthenticationFailed);
    if (authentication.GetCode() != 0 &&
        (FindLink(authentication, PasswordNotRetried).GetCode() != 0 ||
         FindLink(authentication, NoPasswordPrompt).GetCode() != 0))
        return Common::FormatPlaceholders(u"Authentication failed for user '{0}'.", userName);
    // A refusal whose cause is a refusal too explains itself in its causes: what was not done
    // and why first, then what the administrator can change, when anything.
    const Common::Error refusal = FindLink(error, TlsRefused);
    if (refusal.GetCode() != 0 && refusal.GetSubError().GetCode() == TlsRefused) {
        Common::String reason;
        for (Common::Error link = refusal.GetSubError();
             link.GetCode() == TlsRefused && link.GetOrigin() == Common::ErrorOrigin::Own;
             link = link.GetSubError())
            reason += (reason.empty() ? u"" : u" ") + Sentence(link.GetMessage());
        return reason;
    }
    for (uint32_t code : {OpenSslFailure, TlsRefused}) {
        const Common::Error tls = FindDeepestLink(error, code);
        if (tls.GetCode() != 0)
            return u"TLS failure: " + Sentence(tls.GetMessage());
    }
    const Common::Error ended = FindLink(error, ConnectionEnded);
    if (ended.GetCode() != 0) {
        // A session the peer broke ended the connection: that is what happened.
        const Common::Error malformed = FindLink(ended, Network::SessionProtocolError);
        return Sentence(malformed.GetCode() != 0 ? malformed.GetMessage() : ended.GetMessage());
    }
    // A peer that hung up during a call: the first link names the call.
    if (FindLink(error, Communication::ErrorDisconnected).GetCode() != 0)
        return Sentence(FindLink(error, Communication::ErrorDisconnected).GetMessage());
    if (FindLink(error, HandshakeTimeout).GetCode() != 0)
        return Sentence(FindLink(error, HandshakeTimeout).GetMessage());
    if (FindLink(error, Binding::ErrorNoAnswerFromPeer).GetCode() != 0)
        return Sentence(FindLink(error, Binding::ErrorNoAnswerFromPeer).GetMessage());
    // The peer answered a call with an error: that it did, with the peer's words as data.
    const Common::Error answer = Common::FindPeerAnswer(error);
    if (!answer.IsSuccess())
        return Sentence(answer.GetMessage());
    // A reply the peer broke: the protocol error says what was wrong with it, not the causes
    // under it (a reader's guess at versions).
    if (FindLink(error, Communication::ErrorProtocol).GetCode() != 0)
        return Sentence(FindLink(error, Communication::ErrorProtocol).GetMessage());
    // Otherwise the most specific message of the tool's own links.
    Common::String deepest;
    Common::FindOwnRecord(error, [&](const Common::Error& link) {
        if (!link.GetMessage().empty())
            deepest = link.GetMessage();
        return false;
    });
    return deepest.empty() ? Sentence(Common::ErrorToText16(error)) : Sentence(deepest);
}

bool IsFailedCall(const Common::Error& error) {
    // A call named as failed, the peer's answer, or a connection that could not be made or went
    // down (a call whose job found no connection): each is the peer's or the network's doing.
    return !Binding::FindFailedRequest(error).Call.empty() || !Common::FindPeerAnswer(error).IsSuccess() ||
           Binding::IsConnectivityError(error);
}

Common::String DescribeFailedCall(const Common::Error& error) {
    const Binding::FailedRequest request = Binding::FindFailedRequest(error);
    const Common::String reason = DescribeLiveFailure(error, Common::String());
    const Common::String call = Common::FromUtf8(request.Call);
    // A reason that names the call already (a hang-up, the peer's answer) says it all.
    if (call.empty() || reason.find(call) != Common::String::npos)
        return reason;
    return Common::FormatPlaceholders(u"The call {0} failed: {1}", call, reason);
}

Common::String DescribeFailedWrite(const Common::Error& error) {
    const Binding::FailedRequest request = Binding::FindFailedRequest(error);
    const Common::Error answer = Common::FindPeerAnswer(error);
    // The call that failed: named by its failed request, else by the peer's answer to it.
    const std::string call =
        request.Call.empty() ? Binding::PeerAnsweredCall(answer) : request.Call;
    // A call that only reads (the lookup before an object's write, say) failed before the write
    // it served was made: its line says what the peer did at it and claims no write.
    const bool reads = !call.empty() && !ObjectManagement::IsWriteCall(call);
    if (!answer.IsSuccess() && !reads)
        return u"The server refused it: " + Sentence(answer.GetMessage());
    Common::String text = DescribeFailedCall(error);
    // An answer came, so its request had left.
    if (reads && (request.Sent || !answer.IsSuccess()))
        return text;
    if (!text.empty() && text.back() == u'.')
        text.pop_back();
    return text + u"; " + DescribeWriteFate(request.Call.empty() || request.Sent) + u".";
}

Common::String DescribeWriteFate(bool sent) {
    return sent ? u"the request was sent; the server may have applied it"
                : u"the request was not sent";
}

namespace {

std::atomic<int> LiveServerRuns{0};

}  // namespace

LiveServerRun::LiveServerRun() { LiveServerRuns.fetch_add(1); }

LiveServerRun::~LiveServerRun() { LiveServerRuns.fetch_sub(1); }

Common::String DescribeInterruption() {
    Common::String writes;
    for (const Binding::CallInFlight& call : Binding::ListCallsInFlight())
        if (ObjectManagement::IsWriteCall(call.Call))
            writes += Common::FormatPlaceholders(u" during the call {0}; {1};",
                                                 Common::FromUtf8(call.Call),
                                                 DescribeWriteFate(call.Sent));
    if (!writes.empty())
        return u"Interrupted" + writes + u" run the same command again to complete.";
    // A live server keeps each write it answered: of a group, those made before the
    // interruption stay, so only the absence of a write in doubt can be told.
    if (Dml::Client::HasRemoteObjectRegistry() || LiveServerRuns.load() != 0)
        return u"Interrupted; no write to the server was in flight; run the same command again "
               u"to complete.";
    // The reading back at the end runs after the copy's last commit: every group is kept.
    if (Dml::Relational::KeptObjects::IsReadingBack())
        return u"Interrupted while reading back what the copy wrote: every group it wrote was "
               u"committed, but the check that the target kept them was not finished; run the "
               u"same command again to complete it.";
    return u"Interrupted; nothing of the interrupted group was kept; run the same command again "
           u"to complete.";
}

Common::Error FindStall(const Common::Error& error) {
    return FindLink(error, Binding::ErrorNoAnswerFromPeer);
}

bool IsStalledCall(const Common::Error& error) { return !FindStall(error).IsSuccess(); }

bool RunLiveStep(const Common::String& what, bool writes, const std::function<void()>& step,
                 Tracer& tracer, RunOutcome& outcome) {
    if (outcome.GetStalls() >= MaxStallsInRun) {
        // Asking a peer that stalled so often again would only add its bounds.
        tracer.TraceError(Common::FormatPlaceholders(
            u"{0} was not done: the service stalled {1} calls of this run.", what,
            Common::FromUtf8(std::to_string(outcome.GetStalls()))));
        outcome.CountFailedGroup();
        return false;
    }
    try {
        step();
        return true;
    } catch (const Common::Error& error) {
        if (!TraceFailedLiveStep(what, writes, error, tracer, outcome))
            throw;
        return false;
    }
}

bool TraceFailedLiveStep(const Common::String& what, bool writes, const Common::Error& error,
                         Tracer& tracer, RunOutcome& outcome) {
    if (!IsFailedCall(error))
        return false;
    if (IsStalledCall(error))
        outcome.CountStall();
    tracer.TraceVerbose(Common::ErrorToText16(error));
    tracer.TraceError(Common::FormatPlaceholders(
        u"{0} failed. {1}", what, writes ? DescribeFailedWrite(error) : DescribeFailedCall(error)));
    outcome.CountFailedGroup();
    return true;
}

void TraceLiveFailure(Tracer& tracer, const Common::String& serviceWord,
                      const std::string& hostText, const Common::String& userName,
                      const Common::Error& error) {
    LiveHost host;
    ParseLiveHost(hostText, host);
    if (host.Name.empty())
        host.Name = hostText;
    const uint16_t defaultPort = uint16_t(Binding::GetBrowserConfig().ServerTCPPort);
    tracer.TraceVerbose(Common::ErrorToText16(error));
    tracer.TraceError(Common::FormatPlaceholders(u"Failed to connect to {0} at {1}. Reason: {2}",
                                                 serviceWord, host.Describe(defaultPort),
                                                 DescribeLiveFailure(error, userName)));
}

}  // namespace Dml::Migration
