#pragma once
// Remote-call jobs. Binding::JobImpl runs one request over a conversation: a connection from
// its connector, a conversation from its factory (requests the service sends back go to the
// client request dispatcher), the job-id parameter, the request version from the service's
// interface list, then the send; the reply, an error or a cancel completes it exactly once. The
// caller holds it through Binding::JobProxyImpl, the one lasting owner.
//
// States (one word, changed only by compare-and-swap): 0 Idle, 1 Starting, 2 StartFailed,
// 3 Sent, 4 Replying, 5 CancelWaiting, 6 ReplyDoneAfterCancel, 7 Cancelling, 8 Cancelled (final),
// 9 Finishing. The handler hears OnStarted when the request went out, then OnSucceeded or
// OnFailed, then OnFinished; its progress reports and callbacks come through the job control.
// A Common::Error thrown while the request is handed to the conversation is returned by the run
// and leaves the job Idle. With an answer-wait bound set (answer_watch.h), a reply that does not
// begin within the bound after the send, or then comes too slowly, fails the job with
// NoAnswerError as the cause. The connector's connects for one run share one
// Network::ConnectBudget, which ends by the deadline of the connect that runs on the caller's
// thread when there is one (an access point's set-up calls).
#include "common/error.h"
#include "common/event.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "connectivity/connection.h"
#include "ipc/binding/access/answer_watch.h"
#include "ipc/binding/access/connector.h"
#include "ipc/conversation/conversation.h"
#include "ipc/binding/calls/job.h"
#include "ipc/binding/calls/job_control.h"
#include "ipc/binding/calls/job_request.h"
#include "ipc/binding/calls/service_management_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Binding {

// The job-id parameter every request carries.
inline constexpr const char* JobIdParameter = "{A39E6CDD-F057-4473-A1D2-CEADE12352B9}";

inline constexpr uint32_t ErrorRequestFailed = 0x00AD0001;
inline constexpr uint32_t ErrorAlreadyProcessing = 0x00AD0005;
inline constexpr uint32_t ErrorConnectivity = 0x00AD0006;
inline constexpr uint32_t ErrorCanceled = 0x00AD0007;
inline constexpr uint32_t ErrorAlreadyStopped = 0x00AD0008;
inline constexpr uint32_t ErrorJobGone = 0x00AD000D;
inline constexpr uint32_t ErrorComponentNotFound = 0x00AD0013;
inline constexpr uint32_t ErrorCancelNotSupported = 0x00AD001A;
inline constexpr uint32_t ErrorCancelPending = 0x00AD001B;
inline constexpr uint32_t ErrorCancelNotSent = 0x00AD001C;
// A call that failed before its request left (ErrorRequestFailed: after it left, when the peer
// may have acted on it). Both records name the call in the text parameter "call".
inline constexpr uint32_t ErrorRequestNotSent = 0x00AD002A;

// The call the first failed-request record of the chain names, and whether its request had been
// sent; an empty Call when the chain holds none.
struct FailedRequest {
    std::string Call;
    bool Sent = false;
};
FailedRequest FindFailedRequest(const Common::Error& chain);

// A call whose job runs now: its name ("Component.Method"), and whether its request has begun
// to leave, so that the peer may hold it whole and have acted on it.
struct CallInFlight {
    std::string Call;
    bool Sent = false;
};
// The calls of this process's jobs that run now (connecting, sending, or waiting for their
// answer), in the order their jobs first ran. Callable from any thread, the thread that takes
// the process's signals included: it takes one lock, which nothing holds longer than a change
// of the list.
std::vector<CallInFlight> ListCallsInFlight();

// The failure of a call whose job could not be made (the access point had no connection to give
// it): the cause under a record that names the call and says its request was not sent, as the
// failures of a job's own run are named.
Common::Error NameUnsentCall(Request& request, const Common::Error& cause);

// The failure of a call whose reply came whole but does not answer what was asked (its caller
// found so): the cause under a record that names the call, its request sent.
Common::Error NameRefusedReply(const std::string& call, const Common::Error& cause);

// A call whose reply carried an error part fails with the peer's code and chain, its message
// "The peer answered <call> with error 0x<code>: <the peer's message, escaped and cut>." in
// place of the peer's own; IsPeerAnswer (ipc/binding/calls/request.h) tells such a record.

using InterfaceList = std::vector<ServiceManagement::InterfaceInfo>;

class JobImpl final : public JobManagement::Job, public std::enable_shared_from_this<JobImpl> {
public:
    enum State : uint64_t {
        Idle = 0,
        Starting = 1,
        StartFailed = 2,
        Sent = 3,
        Replying = 4,
        CancelWaiting = 5,
        ReplyDoneAfterCancel = 6,
        Cancelling = 7,
        Cancelled = 8,
        Finishing = 9,
    };

    JobImpl(std::unique_ptr<Request> request, std::shared_ptr<Connector::Base> connector,
            std::shared_ptr<Communication::ConversationFactory> factory,
            std::shared_ptr<const InterfaceList> interfaces);
    ~JobImpl() override;

    Common::Error Run(JobManagement::JobHandler* handler) override;
    Common::Error RunAsync(JobManagement::JobHandler* handler) override;
    Common::Error Cancel() override;
    // Without a conversation (never run, or dropped after an error) ErrorCancelNotSent.
    Common::Error CancelAsync() override;
    Common::Guid GetID() override { return JobID; }
    void DetachHandler() override;

    uint64_t GetState() const { return StateWord.load(); }
    Common::Error GetInterfaceInfo(uint32_t componentId, ServiceManagement::InterfaceInfo& info);
    bool SupportsFeature(uint32_t componentId, uint32_t mask);

    class JobRequestHandlerImpl;
    class CancelRequestHandler;
    class ConversationHandlerImpl;

private:
    // With callerReads the run's connection is read by the caller of Run (Reading) while it
    // waits, when the connection can be read so.
    Common::Error DoRun(JobManagement::JobHandler* handler, bool callerReads);
    // Sets Completed and wakes the caller of Run when it reads the conversation.
    void SignalCompleted();
    bool HoldMe(std::shared_ptr<JobImpl>& self);
    bool Move(uint64_t from, uint64_t to);
    void Complete(const Common::Error& error);
    Common::Error UpdateRequestVersion();
    void OnReplyReceived(Communication::ReplyMessage& reply);
    void OnError(const Common::Error& cause);
    void OnCancelReply(const Common::Error& error);
    std::shared_ptr<Communication::Conversation> TakeConversation();
    // The bound on the wait for the peer (AnswerWait) runs from the send until the completion.
    void StartAnswerWait();
    void EndAnswerWait();
    // The cause of a connection failure, or the peer's silence when the watch ended it for that.
    Common::Error NameSilence(const Common::Error& cause);
    // The connection's end as what happened to this call: "The peer closed the connection
    // during <call>." (same code, the connection's own error as its cause); others unchanged.
    Common::Error NameHangUp(const Common::Error& cause);
    // A reply the call could not read because its elements are not the call's: "Protocol
    // error: the peer sent a reply of the wrong structure to <call>." (Communication::
    // ErrorProtocol, the reader's error as its cause); others unchanged.
    Common::Error NameWrongStructure(const Common::Error& read);
    Common::Error NamePeerAnswer(const Common::Error& answered);
    // Lists the job among the calls in flight (once; it stays listed until it goes), its call
    // named while its state tells whether it is in flight.
    void ListInFlight();
    friend std::vector<CallInFlight> ListCallsInFlight();

    std::shared_ptr<JobControl> Control;
    JobRequestImpl Wrapped;
    std::shared_ptr<Connector::Base> Connects;
    std::shared_ptr<Communication::ConversationFactory> Factory;
    ::Mutex ConversationLock;
    std::shared_ptr<Communication::Conversation> Talk;
    // The claim of the caller of Run to read the run's connection while it waits.
    std::shared_ptr<Connectivity::CallerReading> Reading;
    std::unique_ptr<ConversationHandlerImpl> TalkHandler;
    std::shared_ptr<const InterfaceList> Interfaces;
    uint64_t RequestID = 0;
    Common::Guid JobID{};
    ::Mutex HandlerLock;
    JobManagement::JobHandler* Handler = nullptr;
    ::Event Completed{false, false};
    ::Event SentEvent{true, false};
    Common::Error Result;
    std::shared_ptr<JobRequestHandlerImpl> Replies;
    std::atomic<uint64_t> StateWord{Idle};
    // Set from the moment the request is handed to the conversation on (in Starting, the
    // request may have left before the state says Sent); cleared as a run starts.
    std::atomic<bool> SendBegun{false};
    // The call's name in the list of calls in flight, and whether the job is listed: written
    // by the job's first run only (FlightCall under the list's lock, before the job is listed).
    std::string FlightCall;
    bool Listed = false;
    ::Event ReplyFinished{false, false};
    ::Mutex CancelLock;
    std::shared_ptr<CancelRequestHandler> CancelHandler;
    bool CancelSupported = false;
    std::mutex WaitLock;  // Activity and Waiting
    std::shared_ptr<Connectivity::PeerActivity> Activity;
    std::unique_ptr<AnswerWait> Waiting;
};

class JobProxyImpl final : public JobManagement::Job {
public:
    explicit JobProxyImpl(std::shared_ptr<JobImpl> job) : Job(std::move(job)) {}
    ~JobProxyImpl() override { Job->DetachHandler(); }
    Common::Error Run(JobManagement::JobHandler* handler) override { return Job->Run(handler); }
    Common::Error RunAsync(JobManagement::JobHandler* handler) override {
        return Job->RunAsync(handler);
    }
    Common::Error Cancel() override { return Job->Cancel(); }
    Common::Error CancelAsync() override { return Job->CancelAsync(); }
    Common::Guid GetID() override { return Job->GetID(); }
    void DetachHandler() override { Job->DetachHandler(); }
    JobImpl& GetJob() { return *Job; }

private:
    std::shared_ptr<JobImpl> Job;
};

// A job behind its proxy, as an access point's CreateJob makes it.
std::unique_ptr<JobManagement::Job> CreateJob(
    std::unique_ptr<Request> request, std::shared_ptr<Connector::Base> connector,
    std::shared_ptr<Communication::ConversationFactory> factory,
    std::shared_ptr<const InterfaceList> interfaces);

}  // namespace Binding
