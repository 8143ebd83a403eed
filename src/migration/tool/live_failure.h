#pragma once
// The reason line of a live connection that failed: which of the known ends it met (refused,
// closed during the hand-shake, no answer in time, not this protocol, authentication failed,
// TLS failure), named with the service word and host:port, in one line on the console; the
// error's whole chain of causes goes to the verbose log only. Used on the main thread.
#include "common/error.h"
#include "common/string.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/tracer.h"

#include <functional>
#include <string>

namespace Dml::Migration {

// The reason, one sentence, that the error's chain of causes gives for a failed connection of
// the user; the deepest message of the chain when no known cause is in it. The known causes are
// the tool's own records (above a peer's answer, Common::FindOwnRecord); a peer's answer is
// told as the answer to the call it answered, whatever codes or words its records hold.
Common::String DescribeLiveFailure(const Common::Error& error, const Common::String& userName);

// What a peer or the network did to a remote call, one or two sentences for a line: the call
// named (from the chain's failed request) with what happened to it, the peer's own words where
// it answered with an error.
Common::String DescribeFailedCall(const Common::Error& error);

// The same for a call that writes, and what became of the write: "The server refused it: …"
// where the peer answered the call with an error; "…; the request was sent; the server may
// have applied it." where the reply was lost, stalled or garbled after the request left;
// "…; the request was not sent." where the call failed before that. A call that only reads
// (ObjectManagement::IsWriteCall tells) is told as DescribeFailedCall tells it, with "…; the
// request was not sent." where it failed before its request left: it claims no write.
Common::String DescribeFailedWrite(const Common::Error& error);

// What became of a write whose answer did not come, as every line says it: "the request was
// sent; the server may have applied it" or "the request was not sent".
Common::String DescribeWriteFate(bool sent);

// The line of a run that a signal ends (EndingSignals). While a call that writes to the live
// server is in flight (Binding::ListCallsInFlight): "Interrupted during the call <call>; <what
// became of the write, as DescribeWriteFate tells it>; run the same command again to complete."
// While
// the run may write to a live server (a Dml::Client::RemoteObjectRegistry lives, or a
// LiveServerRun is held) but no such call is in flight (before the connection, between writes,
// or at a read): "Interrupted; no write to the server was in flight; run the same command again
// to complete." Otherwise (a local store's transaction,
// which the end of the process rolls back): "Interrupted; nothing of the interrupted group was
// kept; run the same command again to complete." Callable from the thread that takes the
// signals while the run's threads go on.
Common::String DescribeInterruption();

// Held by a run that writes to a live server (an import to one) from its start, before it
// connects: until the connection's registry lives, DescribeInterruption tells the run's
// interruption as a live server's too. Any thread.
class LiveServerRun {
public:
    LiveServerRun();
    ~LiveServerRun();
    LiveServerRun(const LiveServerRun&) = delete;
    LiveServerRun& operator=(const LiveServerRun&) = delete;
};

// Whether the error came from a remote call or from the connection calls go over (a peer or
// the network can cause it: a call named as failed, the peer's answer, a connection that could
// not be made or went down), not from the tool itself. The one test of the live roads for "the
// peer's doing, not the tool's".
bool IsFailedCall(const Common::Error& error);

// The record saying that the peer stalled the call: the tool's answer bound gave the call up
// (a timer of the tool's that fired, never a code a peer answered with); success when none.
Common::Error FindStall(const Common::Error& error);
// Whether the peer stalled the call (FindStall finds the record).
bool IsStalledCall(const Common::Error& error);

// Runs a step of an action that calls the live server (one that reads, or one that writes). A
// failure of one of its calls, which a peer or the network can cause, fails the step as a group
// of the run: its chain goes to the verbose log, one ERROR line says "<what> failed. <what the
// peer did>" (with what became of the write), the outcome counts a failed group, and false is
// answered. An error of the tool itself is thrown on. A stalled call counts in the outcome's
// stalls; once the run has MaxStallsInRun, a step is not run: one ERROR line says so, and its
// group is counted failed.
bool RunLiveStep(const Common::String& what, bool writes, const std::function<void()>& step,
                 Tracer& tracer, RunOutcome& outcome);
// The failure of such a step named and counted as RunLiveStep does; false, with nothing traced
// or counted, when the error is not a failed call.
bool TraceFailedLiveStep(const Common::String& what, bool writes, const Common::Error& error,
                         Tracer& tracer, RunOutcome& outcome);

// Traces the whole error for the verbose log, then "Failed to connect to <word> at
// <host>:<port>. Reason: <reason>" as an error line (the port being the service's default when
// hostText names none).
void TraceLiveFailure(Tracer& tracer, const Common::String& serviceWord,
                      const std::string& hostText, const Common::String& userName,
                      const Common::Error& error);

}  // namespace Dml::Migration
