#pragma once
// The loopback peer's DML layer: the view manager (271) and the object manager (274) answered
// from a real object server, one Dml::CreateScopedCoreDispatcher over a connection string.
// OpenStaticView is a report of the dispatcher's post office with the pattern and options
// received; the snapshots of OpenDynamicView and AddInterest come from the same post office, the
// rest of the subscription side is the view layer's (which the DML layer owns); RegisterObject,
// UpdateObject and UnregisterObject go to the dispatcher's object registry. Each call runs to
// its completion before the reply is built.
//
// The call log: one line per call served by the peer, written when its reply is about to go:
//   "<n> <Interface>.<Method>[ <parameter>=<value>]... -> ok|failed"
// n counts every call from 1; the parameters are those the client sends (units and views as
// one-line unit texts, "Pattern=" and "Options=" for a view's pattern and options;
// numbers in decimal); "failed" when the reply carries an error part or a failure in "result".
// With a log file each line is appended with one write, so a reader (another process) sees whole
// lines as they are served.
//
// Stalls that repeat: every such reply from a given number on, or every one whose message is
// longer than a given number of bytes (a batch of several objects, where one object passes).
// Faults, by the number of the reply among the view- and object-manager calls (the calls whose
// log line names "ViewManager" or "ObjectManager"), each once: the reply's stream ends halfway
// through its packet, or stalls there (the stream stays open and nothing more is sent on it), its
// body is cut short, or it fails only in "result" (a failing result
// with no error part), or it is an error part without a body; the process ends (status 0) once that reply has been sent. Always: every
// object whose one-line text contains a chosen text is sent with its first property's value
// damaged (the client cannot read the reply), or as an empty ("is_empty") item; every report
// may end with a number of empty items more, and every report that is no count may keep fewer
// objects than it found. Once, a reply may be made longer by tiny elements than its reader's
// budget allows. A reply from the
// fake access point takes the same faults through FakeReplyHook, except the stream's end and
// the exit.
#include "common/error.h"
#include "support/loopback_peer/conversation_layer.h"
#include "support/loopback_peer/service_layer.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LoopbackPeer {

class ViewLayer;

struct DmlLayerOptions {
    std::string ConnectionString;  // the object server's database
    std::string LogFile;           // empty: the log is kept in memory only
    size_t EndStreamAtReply = 0;   // 0: never
    size_t EndStreamBeforeReply = 0;  // 0: never; else the call is served, its reply not sent
    size_t StallAtReply = 0;       // half the reply goes out, then the peer is silent
    size_t StallFromReply = 0;     // 0: never; else that reply and every one after it stall
    size_t StallRepliesOver = 0;   // 0: never; else every reply message of more bytes stalls
    size_t CutReply = 0;
    size_t FailInResultAtReply = 0;
    size_t ErrorPartAtReply = 0;  // the reply is an error part (the failure of FailInResultText)
    // Empty: that failure is the peer's usual one; else its message, its parameter "detail"
    // and the message of its cause are this text, and the function of its raise site is the
    // text's first 100 bytes.
    std::string FailInResultText;
    // Empty: as above; else that failure is a chain of records with these codes, the first on
    // top, each record's message written in the words the tool uses for its own peer answers
    // ("The peer answered Imitated.Call with error 0x<code>: record <n> of the peer.").
    std::vector<uint32_t> FailInResultCodes;
    size_t ExitAfterReply = 0;
    std::string UnreadableObject;  // empty: none
    std::string EmptyObject;
    size_t PaddedReport = 0;  // every report's reply ends with this many more empty items
    // 0: never; else every report that is no count keeps only its first ShortReport - 1 objects
    // (its count stays true).
    size_t ShortReport = 0;
    // 0: never; else that reply gets elements of four bytes each before its body's end, more than
    // the budget its size gives (twice it plus OverBudgetAllowance) lets its reader build.
    size_t OverBudgetAtReply = 0;
    size_t OverBudgetAllowance = size_t(1) << 20;
};

class DmlLayer {
public:
    // Opens the dispatcher (its error is thrown, nothing served) and serves the service layer's
    // view- and object-manager methods from it. Make and destroy the layer on one thread, never
    // on a thread-pool worker; declare it after the peer it serves.
    DmlLayer(ServiceLayer& service, DmlLayerOptions options);
    ~DmlLayer();
    DmlLayer(const DmlLayer&) = delete;
    DmlLayer& operator=(const DmlLayer&) = delete;

    // Logs the call, applies the faults to the reply message and answers its fate. Called on the
    // thread that served the call, right after serving it.
    ReplyFate OnReply(const ReceivedRequest& request, std::string& message);
    // OnReply for the fake access point's reply hook.
    std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> FakeReplyHook();
    // For the conversation layer's reply hook.
    std::function<ReplyFate(const ReceivedRequest&, std::string&)> ConversationReplyHook();

    // The lines of the call log so far.
    std::vector<std::string> LogLines() const;
    // From now on no reply takes a fault of the options (the calls are still logged and
    // counted). Any thread.
    void ClearFaults();
    // From now on the replies take the faults of these options (their database and call log
    // aside), counted from the next view- or object-manager reply as reply 1. Between calls.
    void SetFaults(const DmlLayerOptions& faults);
    // Closes the database (calls fail with the closed database's error meanwhile), so that its
    // files may be replaced, or opens it again; false when it cannot be opened. Between calls.
    void CloseDatabase();
    bool OpenDatabase();

    class State;

private:
    std::shared_ptr<State> Shared;
    std::unique_ptr<ViewLayer> Views;
};

}  // namespace LoopbackPeer
