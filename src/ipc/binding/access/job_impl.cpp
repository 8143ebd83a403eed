#include "ipc/binding/access/job_impl.h"

#include "common/peer_text.h"
#include "common/assertion.h"
#include "common/error_params.h"
#include "common/trace.h"
#include "ipc/binding/access/answer_watch.h"
#include "ipc/binding/access/dispatcher.h"
#include "network/socket/connect_wait.h"
#include "serialize/xml_packet_deserializer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace Binding {

namespace {

Common::Error Caused(Common::Error error, const Common::Error& cause) {
    error.SetSubError(cause);
    return error;
}

// The failure of a call, the cause under it: named with the call and whether its request had
// left, which tells whether the peer may have acted on it.
Common::Error RequestFailed(const std::string& call, bool sent, const Common::Error& cause) {
    const std::string text = "The call " + call +
                             (sent ? " failed after its request was sent."
                                   : " failed before its request was sent.");
    return Caused(Common::MakeParameterError(sent ? ErrorRequestFailed : ErrorRequestNotSent,
                                             Common::FromUtf8(text), COMMON_LINE_TAG,
                                             {Common::TextParameter("call", call.c_str())}),
                  cause);
}

Common::Error CanceledError() {
    return Common::Error(ErrorCanceled, u"The request processing operation has been canceled.",
                         COMMON_LINE_TAG);
}

Common::Error AlreadyStoppedError() {
    return Common::Error(ErrorAlreadyStopped,
                         u"Cannot cancel processing requests that have already been stopped.",
                         COMMON_LINE_TAG);
}

Common::Error ConnectivityError() {
    return Common::Error(ErrorConnectivity,
                         u"Failed to process the request due to a connectivity error.",
                         COMMON_LINE_TAG);
}

}  // namespace

// The handlers hold the job by a plain pointer and weakly; a job that has gone makes them do
// nothing but trace.
class JobImpl::JobRequestHandlerImpl : public Communication::RequestHandler {
public:
    JobRequestHandlerImpl(JobImpl& job) : Job(&job), Weak(job.weak_from_this()) {}
    void OnReplyReceived(Communication::Conversation&, const uint64_t&,
                         Communication::ReplyMessage& reply) override {
        if (auto held = Hold())
            Job->OnReplyReceived(reply);
    }
    void OnError(const Common::Error& error) override {
        if (auto held = Hold())
            Job->OnError(error);
    }

protected:
    std::shared_ptr<JobImpl> Hold() {
        auto held = Weak.lock();
        if (!held)
            Common::TraceError(1, Common::Error(ErrorJobGone, COMMON_LINE_TAG));
        return held;
    }
    JobImpl* Job;
    std::weak_ptr<JobImpl> Weak;
};

class JobImpl::CancelRequestHandler final : public JobImpl::JobRequestHandlerImpl {
public:
    using JobRequestHandlerImpl::JobRequestHandlerImpl;
    void OnReplyReceived(Communication::Conversation&, const uint64_t&,
                         Communication::ReplyMessage& reply) override {
        if (auto held = Hold())
            Job->OnCancelReply(reply.GetError());
    }
    // A cancel whose reply cannot be used failed; the call it cancels goes on.
    void OnError(const Common::Error& error) override {
        if (auto held = Hold())
            Job->OnCancelReply(error);
    }
};

// Passes the service's requests to the client request dispatcher and tells the job of errors.
class JobImpl::ConversationHandlerImpl final : public Communication::ConversationHandler {
public:
    ConversationHandlerImpl(JobImpl& job, Communication::ConversationHandler& dispatcher)
        : Job(&job), Weak(job.weak_from_this()), Dispatcher(dispatcher) {}
    void OnRequest(Communication::Conversation& conversation, const uint64_t& requestID,
                   Communication::RequestMessage& request, const uint64_t& parent) override {
        Dispatcher.OnRequest(conversation, requestID, request, parent);
    }
    void OnClose(const Common::Guid& id) override { Dispatcher.OnClose(id); }
    void OnCancel(const Common::Guid& id, const uint64_t& cancelID,
                  const uint64_t& canceledID) override {
        Dispatcher.OnCancel(id, cancelID, canceledID);
    }
    void OnNotification() override { Dispatcher.OnNotification(); }
    void OnError(const Common::Error& error) override {
        Dispatcher.OnError(error);
        auto held = Weak.lock();
        if (!held) {
            Common::TraceError(1, Common::Error(ErrorJobGone, COMMON_LINE_TAG));
            return;
        }
        Job->OnError(error);
    }

private:
    JobImpl* Job;
    std::weak_ptr<JobImpl> Weak;
    Communication::ConversationHandler& Dispatcher;
};

namespace {

// The jobs that ran in this process and have not gone, for ListCallsInFlight. Made once and never
// destroyed: a job may go after the process's static objects.
struct FlightList {
    std::mutex Lock;
    std::vector<const JobImpl*> Jobs;
};

FlightList& GetFlightList() {
    static FlightList* const list = new FlightList;
    return *list;
}

}  // namespace

std::vector<CallInFlight> ListCallsInFlight() {
    std::vector<CallInFlight> calls;
    FlightList& list = GetFlightList();
    const std::lock_guard<std::mutex> held(list.Lock);
    for (const JobImpl* job : list.Jobs) {
        // A job is listed until it goes, and goes only after it is taken off under the lock.
        switch (job->StateWord.load()) {
            case JobImpl::Starting:
                calls.push_back({job->FlightCall, job->SendBegun.load()});
                break;
            case JobImpl::Sent:
            case JobImpl::Replying:
            case JobImpl::CancelWaiting:
            case JobImpl::ReplyDoneAfterCancel:
            case JobImpl::Cancelling:
                calls.push_back({job->FlightCall, true});
                break;
            default:
                break;
        }
    }
    return calls;
}

void JobImpl::ListInFlight() {
    // Only a run lists the job, and one run at a time holds the state Starting.
    if (Listed)
        return;
    std::string call = Wrapped.GetCallName();
    FlightList& list = GetFlightList();
    const std::lock_guard<std::mutex> held(list.Lock);
    FlightCall = std::move(call);
    list.Jobs.push_back(this);
    Listed = true;
}

JobImpl::JobImpl(std::unique_ptr<Binding::Request> request,
                 std::shared_ptr<Connector::Base> connector,
                 std::shared_ptr<Communication::ConversationFactory> factory,
                 std::shared_ptr<const InterfaceList> interfaces)
    : Control(GetJobControlAccessor().GetJobControl()), Wrapped(std::move(request)),
      Connects(std::move(connector)), Factory(std::move(factory)),
      Interfaces(interfaces ? std::move(interfaces) : std::make_shared<const InterfaceList>()) {
    CancelSupported = SupportsFeature(Wrapped.GetComponentId(), 0x1);
    Common::GenerateGuid(JobID, 0);
}

JobImpl::~JobImpl() {
    {
        FlightList& list = GetFlightList();
        const std::lock_guard<std::mutex> held(list.Lock);
        if (Listed)
            list.Jobs.erase(std::find(list.Jobs.begin(), list.Jobs.end(), this));
    }
    Move(Sent, Finishing);
    DetachHandler();
    std::shared_ptr<Communication::Conversation> conversation;
    {
        ::MutexLock held(ConversationLock);
        conversation = Talk;
    }
    if (conversation)
        conversation->SetHandler(nullptr);
}

bool JobImpl::Move(uint64_t from, uint64_t to) {
    return StateWord.compare_exchange_strong(from, to);
}

bool JobImpl::HoldMe(std::shared_ptr<JobImpl>& self) {
    self = weak_from_this().lock();
    if (self)
        return true;
    Common::TraceError(1, Common::Error(ErrorJobGone, COMMON_LINE_TAG));
    return false;
}

Common::Error JobImpl::GetInterfaceInfo(uint32_t componentId,
                                        ServiceManagement::InterfaceInfo& info) {
    for (const auto& entry : *Interfaces)
        if (entry.ID == componentId) {
            info = entry;
            return Common::Success;
        }
    const std::string digits = std::to_string(componentId);
    const std::u16string id(digits.begin(), digits.end());
    return Common::MakeParameterError(
        ErrorComponentNotFound, u"Cannot find a component with ID '" + id + u"'.",
        COMMON_LINE_TAG, {Common::NumberParameter("ComponentID", componentId)});
}

bool JobImpl::SupportsFeature(uint32_t componentId, uint32_t mask) {
    for (const auto& entry : *Interfaces)
        if (entry.ID == componentId)
            return (entry.Features & mask) != 0;
    return false;
}

Common::Error JobImpl::UpdateRequestVersion() {
    if (Wrapped.GetVersion() != ~uint64_t(0))
        return Common::Success;
    ServiceManagement::InterfaceInfo info;
    Common::Error error = GetInterfaceInfo(Wrapped.GetComponentId(), info);
    if (!error.IsSuccess())
        return error;
    const uint64_t version = std::min<uint64_t>(Wrapped.GetClientVersion(), info.Version);
    const uint64_t floor = std::max<uint64_t>(Wrapped.GetSinceVersion(), info.MinVersion);
    if (version < floor)
        return Common::Error(ErrorVersionNotSupported,
                             u"The component version is not supported. The server or client is "
                             u"out of date.",
                             COMMON_LINE_TAG);
    try {
        Wrapped.SetVersion(version);
    } catch (const Common::Error& thrown) {
        return thrown;
    }
    return Common::Success;
}

Common::Error JobImpl::DoRun(JobManagement::JobHandler* handler, bool callerReads) {
    if (!Move(Idle, Starting)) {
        if (GetState() == Cancelled)
            return CanceledError();
        return Common::Error(ErrorAlreadyProcessing,
                             u"Cannot start processing requests that are already being "
                             u"processed.",
                             COMMON_LINE_TAG);
    }
    SendBegun.store(false);
    ListInFlight();
    std::unique_ptr<Connectivity::Connection> connection;
    Common::Error error;
    {
        // Every connect and hand-shake the connector makes for this call shares one deadline
        // and a bounded number of connections; a call made while its thread connects (the
        // calls that set an access point up) ends by that connect's deadline.
        Network::ConnectBudget budget(Network::ConnectBudget::Call);
        error = Connects->Connect(connection, nullptr, nullptr);
    }
    if (!error.IsSuccess()) {
        // No connection for the call (lost for good, or one made anew failed): named with the
        // call, whose request did not leave.
        Move(Starting, Idle);
        return RequestFailed(Wrapped.GetCallName(), false, error);
    }
    {
        // Only a bounded wait needs the activity (it holds a duplicate of the descriptor).
        std::shared_ptr<Connectivity::PeerActivity> activity =
            GetAnswerWaitBound().count() > 0 ? connection->GetPeerActivity() : nullptr;
        std::lock_guard<std::mutex> held(WaitLock);
        Activity = std::move(activity);
    }
    if (callerReads) {
        std::shared_ptr<Connectivity::CallerReading> reading = connection->DeferReceiving();
        ::MutexLock held(ConversationLock);
        Reading = std::move(reading);
    }
    // The conversation of an earlier run lets go of its handler before that handler goes.
    if (auto earlier = TakeConversation())
        earlier->SetHandler(nullptr);
    TalkHandler = std::make_unique<ConversationHandlerImpl>(*this, Core::GetClientDispatcher());
    std::shared_ptr<Communication::Conversation> conversation;
    try {
        conversation = Factory->CreateConversation(std::move(connection), TalkHandler.get());
    } catch (const Common::Error& thrown) {
        Move(Starting, Idle);
        return Caused(ConnectivityError(), thrown);
    }
    if (!conversation) {
        Move(Starting, Idle);
        return ConnectivityError();
    }
    {
        ::MutexLock held(ConversationLock);
        Talk = conversation;
    }
    {
        ::MutexLock held(HandlerLock);
        Handler = handler;
        Result = Common::Success;
        if (Control && Handler)
            Control->AddJobHandler(JobID, Handler);
    }
    Replies = std::make_shared<JobRequestHandlerImpl>(*this);
    char text[37];
    Common::GuidToChars(text, JobID);
    Wrapped.SetParameter(JobIdParameter, std::u16string(text, text + 36));
    SentEvent.Reset();
    error = UpdateRequestVersion();
    if (!error.IsSuccess()) {
        // The handler registered for this run is let go as well.
        DetachHandler();
        Move(Starting, Idle);
        return error;
    }
    // The wait for the peer is bounded from the send on: a peer that stops reading blocks the
    // send itself.
    StartAnswerWait();
    SendBegun.store(true);
    try {
        RequestID = conversation->SendRequest(Wrapped, Replies, 0);
    } catch (const Common::Error& thrown) {
        // A send that throws leaves nothing to wait for: the reply handler of this send goes,
        // so nothing answers it, and the job is free to run again.
        EndAnswerWait();
        Replies.reset();
        DetachHandler();
        SentEvent.Set();
        Move(Starting, Idle);
        return thrown;
    }
    if (Move(Starting, Sent)) {
        {
            ::MutexLock held(HandlerLock);
            if (Handler)
                Handler->OnStarted();
        }
        SentEvent.Set();
        return Common::Success;
    }
    if (Move(StartFailed, Finishing)) {
        EndAnswerWait();
        Move(Finishing, Idle);
        SentEvent.Set();
        DetachHandler();
        // OnError writes the result under the lock it moved the state under.
        ::MutexLock held(HandlerLock);
        return Result;
    }
    Common::ReportAssertion("!\"State logic broken.\"", __FILE__, __LINE__);
    SentEvent.Set();
    return Common::Success;
}

Common::Error JobImpl::Run(JobManagement::JobHandler* handler) {
    std::shared_ptr<JobImpl> self;
    if (!HoldMe(self))
        return Common::Error(ErrorJobGone, u"Failed to process the request.", COMMON_LINE_TAG);
    Common::Error error = DoRun(handler, true);
    // This thread reads the run's packets while it waits for the reply, instead of being woken
    // by a receive thread that read them; after the completion (or a failed start, which reads
    // nothing) the receive thread takes over.
    std::shared_ptr<Connectivity::CallerReading> reading;
    {
        ::MutexLock held(ConversationLock);
        reading = Reading;
    }
    bool completed = false;
    if (reading) {
        if (error.IsSuccess())
            reading->Receive([&] { return completed = Completed.TimedWait(0); });
        {
            ::MutexLock held(ConversationLock);
            Reading.reset();
        }
        reading.reset();
    }
    if (!error.IsSuccess())
        return error;
    if (!completed)
        Completed.Wait();
    ::MutexLock held(HandlerLock);
    return Result;
}

Common::Error JobImpl::RunAsync(JobManagement::JobHandler* handler) {
    std::shared_ptr<JobImpl> self;
    if (!HoldMe(self))
        return Common::Error(ErrorJobGone, COMMON_LINE_TAG);
    return DoRun(handler, false);
}

void JobImpl::SignalCompleted() {
    Completed.Set();
    std::shared_ptr<Connectivity::CallerReading> reading;
    {
        ::MutexLock held(ConversationLock);
        reading = Reading;
    }
    if (reading)
        reading->Wake();
}

void JobImpl::StartAnswerWait() {
    std::lock_guard<std::mutex> held(WaitLock);
    Waiting.reset();
    if (Activity)
        Waiting = std::make_unique<AnswerWait>(Activity);
}

void JobImpl::EndAnswerWait() {
    std::unique_ptr<AnswerWait> ended;
    std::lock_guard<std::mutex> held(WaitLock);
    ended = std::move(Waiting);
}

Common::Error JobImpl::NameSilence(const Common::Error& cause) {
    std::shared_ptr<Connectivity::PeerActivity> activity;
    {
        std::lock_guard<std::mutex> held(WaitLock);
        activity = Activity;
    }
    // The connection failed because the watch gave its silent peer up: that is the reason.
    if (activity && activity->IsAbandoned())
        return NoAnswerError(*activity);
    return cause;
}

Common::Error JobImpl::NameHangUp(const Common::Error& cause) {
    if (cause.GetCode() != Communication::ErrorDisconnected)
        return cause;
    const std::string text =
        "The peer closed the connection during " + Wrapped.GetCallName() + ".";
    return Caused(Common::Error(Communication::ErrorDisconnected, text.c_str(), COMMON_LINE_TAG),
                  cause);
}

FailedRequest FindFailedRequest(const Common::Error& chain) {
    // Only the tool's own records name its calls: a peer's chain may hold records of the same
    // codes and parameters.
    const Common::Error named = Common::FindOwnRecord(chain, [](const Common::Error& link) {
        if (link.GetCode() != ErrorRequestFailed && link.GetCode() != ErrorRequestNotSent)
            return false;
        const Common::ErrorInfo* record = link.GetInfo();
        return record->Ops->GetTextParameter(record, "call") != nullptr;
    });
    if (named.IsSuccess())
        return {};
    const Common::ErrorInfo* record = named.GetInfo();
    return {record->Ops->GetTextParameter(record, "call"), named.GetCode() == ErrorRequestFailed};
}

Common::Error NameUnsentCall(Request& request, const Common::Error& cause) {
    std::string call;
    try {
        call = JobRequestImpl(request).GetCallName();
    } catch (const Common::Error&) {
        // A request that is neither typed nor a script has no name to give; nothing was sent.
        call = "call " + std::to_string(request.GetMethodId()) + " of component " +
               std::to_string(request.GetComponentId());
    }
    return RequestFailed(call, false, cause);
}

Common::Error NameRefusedReply(const std::string& call, const Common::Error& cause) {
    return RequestFailed(call, true, cause);
}

Common::Error JobImpl::NamePeerAnswer(const Common::Error& answered) {
    // The error is the peer's word on the call, not something that happened here: the line says
    // so, with the peer's message as data (read as the peer's words, escaped and cut, already),
    // over the peer's whole chain as a chain sent as the result is.
    return Detail::NamePeerResult(Wrapped.GetCallName(), answered, true);
}

Common::Error JobImpl::NameWrongStructure(const Common::Error& read) {
    // The reader's own words blame the versions of components; what happened is that the peer's
    // reply is not what the call reads.
    if (read.GetCode() != Serialization::XmlErrorInconsistentMeta &&
        read.GetCode() != Serialization::XmlErrorNoMeta)
        return read;
    const std::string text = "Protocol error: the peer sent a reply of the wrong structure to " +
                             Wrapped.GetCallName() + ".";
    return Caused(Common::Error(Communication::ErrorProtocol, text.c_str(), COMMON_LINE_TAG), read);
}

void JobImpl::Complete(const Common::Error& error) {
    EndAnswerWait();
    ::MutexLock held(HandlerLock);
    Result = error;
    if (Handler) {
        if (error.IsSuccess())
            Handler->OnSucceeded();
        else
            Handler->OnFailed(error);
    }
    if (Handler)
        Handler->OnFinished();
    DetachHandler();
}

void JobImpl::DetachHandler() {
    ::MutexLock held(HandlerLock);
    if (Control)
        Control->RemoveJobHandler(JobID, Handler);
    Handler = nullptr;
}

void JobImpl::OnReplyReceived(Communication::ReplyMessage& reply) {
    SentEvent.Wait();
    if (!Move(Sent, Replying)) {
        Common::TraceError(1, Common::Error(ErrorAlreadyStopped, COMMON_LINE_TAG));
        return;
    }
    const Common::Error failure = reply.GetError();
    // A reply that could not be read came after the request left: the call failed then.
    Common::Error result = failure.IsSuccess() ? Wrapped.HandleReply(reply) : NamePeerAnswer(failure);
    if (!result.IsSuccess() && !IsPeerAnswer(result))
        result = RequestFailed(Wrapped.GetCallName(), true, NameWrongStructure(result));
    Complete(result);
    SignalCompleted();
    if (!Move(Replying, Finishing)) {
        if (Move(CancelWaiting, ReplyDoneAfterCancel))
            ReplyFinished.Set();
        else
            Common::ReportAssertion("!\"State logic broken\"", __FILE__, __LINE__);
    }
    if (!Move(Finishing, Idle) && !Move(ReplyDoneAfterCancel, Idle))
        Common::ReportAssertion("!\"State logic broken\"", __FILE__, __LINE__);
}

std::shared_ptr<Communication::Conversation> JobImpl::TakeConversation() {
    ::MutexLock held(ConversationLock);
    return std::move(Talk);
}

void JobImpl::OnError(const Common::Error& error) {
    const Common::Error cause = NameHangUp(NameSilence(error));
    {
        // The state moves under the lock, so DoRun, which reads the result under it after
        // seeing the state, never reads it half written.
        ::MutexLock held(HandlerLock);
        if (Move(Starting, StartFailed)) {
            Result = RequestFailed(Wrapped.GetCallName(), false, cause);
            return;
        }
    }
    SentEvent.Wait();
    if (auto conversation = TakeConversation())
        conversation->SetHandler(nullptr);
    if (GetState() == Sent) {
        Complete(RequestFailed(Wrapped.GetCallName(), true, cause));
        SignalCompleted();
        if (Move(Sent, Finishing))
            Move(Finishing, Idle);
        return;
    }
    Common::TraceError(1, Caused(Common::Error(ErrorAlreadyStopped, COMMON_LINE_TAG), cause));
}

Common::Error JobImpl::Cancel() {
    std::shared_ptr<JobImpl> self;
    if (!HoldMe(self))
        return Common::Error(ErrorJobGone, u"Failed to process the request.", COMMON_LINE_TAG);
    if (Move(Sent, Cancelling)) {
        std::shared_ptr<Communication::Conversation> conversation;
        {
            ::MutexLock held(ConversationLock);
            conversation = Talk;
        }
        if (conversation)
            conversation->Close();
        Complete(CanceledError());
        Move(Cancelling, Cancelled);
        SignalCompleted();
        return Common::Success;
    }
    if (Move(Replying, CancelWaiting))
        ReplyFinished.Wait();
    return AlreadyStoppedError();
}

Common::Error JobImpl::CancelAsync() {
    if (!CancelSupported)
        return Common::Error(ErrorCancelNotSupported, COMMON_LINE_TAG);
    std::shared_ptr<CancelRequestHandler> handler;
    {
        ::MutexLock held(CancelLock);
        if (CancelHandler)
            return Common::Error(ErrorCancelPending, COMMON_LINE_TAG);
        CancelHandler = std::make_shared<CancelRequestHandler>(*this);
        handler = CancelHandler;
    }
    std::shared_ptr<Communication::Conversation> conversation;
    {
        ::MutexLock held(ConversationLock);
        conversation = Talk;
    }
    if (conversation && conversation->SendCancel(RequestID, handler))
        return Common::Success;
    return Common::Error(ErrorCancelNotSent, COMMON_LINE_TAG);
}

void JobImpl::OnCancelReply(const Common::Error& error) {
    std::shared_ptr<CancelRequestHandler> handler;
    {
        ::MutexLock held(CancelLock);
        handler = std::move(CancelHandler);
    }
    ::MutexLock held(HandlerLock);
    if (Handler) {
        if (error.IsSuccess())
            Handler->OnCanceled();
        else
            Handler->OnCancelFailed(error);
    }
}

std::unique_ptr<JobManagement::Job> CreateJob(
    std::unique_ptr<Request> request, std::shared_ptr<Connector::Base> connector,
    std::shared_ptr<Communication::ConversationFactory> factory,
    std::shared_ptr<const InterfaceList> interfaces) {
    auto job = std::make_shared<JobImpl>(std::move(request), std::move(connector),
                                         std::move(factory), std::move(interfaces));
    return std::make_unique<JobProxyImpl>(std::move(job));
}

}  // namespace Binding
