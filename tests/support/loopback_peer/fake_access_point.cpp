/*
 * Serves requests inside the process: a request becomes a job, whose call is turned into message
 * bytes, handed to the peer's service layer, and answered by parsing the reply bytes back into the
 * request. CreateJob fixes the delivery mode and the failure; starting the job runs the call on
 * the caller's thread or on one of its own and then tells the handler the outcome. Guard covers
 * the settings and the jobs' states, and Signal wakes those waiting for a change in them.
 * PeerGuard lets one call at a time into the peer. Handlers are notified with neither lock held.
 */
#include "support/loopback_peer/fake_access_point.h"

#include "connectivity/message.h"
#include "ipc/binding/calls/job_request.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace LoopbackPeer {
namespace {

std::atomic<uint64_t> LastAccessPointId{0};

Common::Error CanceledError() {
    return Common::Error(ErrorCanceled, u"The request processing operation has been canceled.",
                         COMMON_LINE_TAG);
}

// Refers to the reply bytes without copying them, so the vector must outlive the packet and stay
// unchanged while the packet is read.
class BytesPacket final : public Connectivity::Packet {
public:
    explicit BytesPacket(const std::vector<uint8_t>& bytes) : Bytes(bytes) {}
    size_t GetSize() const override { return Bytes.size(); }
    const void* GetData() const override { return Bytes.data(); }

private:
    const std::vector<uint8_t>& Bytes;
};

}  // namespace

// A job runs at most once, as Started is never reset. Started, Decided and CancelRequested settle
// what Cancel answers and does; Done, in the shared Outcome, comes last and lets Run return.
class FakeAccessPoint::Job final : public JobManagement::Job {
public:
    // Members are initialised in the order of their declaration, so ComponentId is read before the
    // request moves into Wrapper. Declaring Wrapper above ComponentId would make this read go
    // through a null pointer.
    Job(FakeAccessPoint& owner, std::unique_ptr<Binding::Request> request, Delivery mode,
        const Common::Error& failure)
        : Owner(owner), ComponentId(request->GetComponentId()),
          Wrapper(std::move(request)), Mode(mode), Failure(failure) {
        Common::GenerateGuid(Id);
    }

    // A job released inside its own handler's notification (a caller that lets its request go
    // in the completion) is destroyed on its worker thread, which then ends by itself.
    ~Job() override {
        // Wakes a Delayed worker that still waits for Release; without this the join below could
        // block forever. The error for a job not started or already decided is ignored.
        Cancel();
        if (!Worker.joinable())
            return;
        if (Worker.get_id() == std::this_thread::get_id())
            Worker.detach();
        else
            Worker.join();
    }

    // Execute sets Done after the last notification, so none is still to come when Run returns.
    // With Delayed delivery, Release or Cancel has to come from another thread, unless Release was
    // called before.
    Common::Error Run(JobManagement::JobHandler* handler) override {
        if (Common::Error started = Start(handler); !started.IsSuccess())
            return started;
        std::unique_lock<std::mutex> lock(Owner.Guard);
        Owner.Signal.wait(lock, [&] { return Final->Done; });
        return Final->Result;
    }

    Common::Error RunAsync(JobManagement::JobHandler* handler) override { return Start(handler); }

    // Records the request and wakes the waiters. A Delayed job still waiting ends as canceled,
    // while a call past that wait runs on to its own result, so success here does not mean that
    // the job will fail.
    Common::Error Cancel() override {
        std::lock_guard<std::mutex> lock(Owner.Guard);
        if (!Started || Decided)
            return Common::Error(ErrorAlreadyStopped,
                                 u"Cannot cancel processing requests that have already been "
                                 u"stopped.",
                                 COMMON_LINE_TAG);
        CancelRequested = true;
        Owner.Signal.notify_all();
        return Common::Success;
    }

    Common::Error CancelAsync() override { return Cancel(); }
    Common::Guid GetID() override { return Id; }

    void DetachHandler() override {
        std::lock_guard<std::mutex> lock(Owner.Guard);
        Handler = nullptr;
    }

private:
    Common::Error Start(JobManagement::JobHandler* handler) {
        {
            std::lock_guard<std::mutex> lock(Owner.Guard);
            if (Started)
                return Common::Error(0x00AD0005,
                                     u"Cannot start processing requests that are already being "
                                     u"processed.",
                                     COMMON_LINE_TAG);
            Started = true;
            Handler = handler;
        }
        // InCall and Failing give their notifications on the caller's thread before RunAsync
        // returns. Guard is released by now because Execute locks it again, and a std::mutex
        // cannot be locked twice by one thread.
        if (Mode == Delivery::InCall || Mode == Delivery::Failing)
            Execute();
        else
            Worker = std::thread([this] { Execute(); });
        return Common::Success;
    }

    void Execute() {
        // The job may be gone once its handler has heard of the outcome: only locals and the
        // owner are used after that.
        FakeAccessPoint& owner = Owner;
        const std::shared_ptr<Outcome> outcome = Final;
        Common::Error result;
        // A failing or canceled job never reaches the peer: its handler hears OnFailed and
        // OnFinished without OnStarted, and CallsServed does not grow.
        if (Mode == Delivery::Failing) {
            result = Failure;
        } else if (Mode == Delivery::Delayed &&
                   !Owner.WaitForRelease([this] { return CancelRequested; })) {
            result = CanceledError();
        } else {
            if (JobManagement::JobHandler* handler = CurrentHandler())
                handler->OnStarted();
            result = Owner.Call(Wrapper, ComponentId, Wrapper.GetClientVersion(),
                                Wrapper.GetSinceVersion());
        }
        {
            // Once the outcome is known a cancel finds the job stopped, even while its handler
            // still hears of the outcome.
            std::lock_guard<std::mutex> lock(Owner.Guard);
            Decided = true;
        }
        // The pointer is read once for both notifications, since reading it again would touch a
        // job that the first one may have destroyed.
        if (JobManagement::JobHandler* handler = CurrentHandler()) {
            if (result.IsSuccess())
                handler->OnSucceeded();
            else
                handler->OnFailed(result);
            handler->OnFinished();
        }
        std::lock_guard<std::mutex> lock(owner.Guard);
        outcome->Result = result;
        outcome->Done = true;
        owner.Signal.notify_all();
    }

    // Gives up the lock before returning, so a handler can call Cancel or DetachHandler from its
    // notification without a deadlock.
    JobManagement::JobHandler* CurrentHandler() {
        std::lock_guard<std::mutex> lock(Owner.Guard);
        return Handler;
    }

    FakeAccessPoint& Owner;
    const uint32_t ComponentId;
    Binding::JobRequestImpl Wrapper;
    const Delivery Mode;
    const Common::Error Failure;
    Common::Guid Id{};
    std::thread Worker;
    // Guarded by the owner's lock.
    JobManagement::JobHandler* Handler = nullptr;
    bool Started = false;
    bool Decided = false;
    bool CancelRequested = false;
    // Shared with Execute, which can then store the result even when the job is already destroyed.
    struct Outcome {
        bool Done = false;
        Common::Error Result;
    };
    const std::shared_ptr<Outcome> Final = std::make_shared<Outcome>();
};

FakeAccessPoint::FakeAccessPoint(ServiceLayer& peer, uint32_t serviceId)
    : Peer(peer), Id(++LastAccessPointId), ServiceId(serviceId), Interfaces(peer.Schema),
      Failure(ErrorNoAnswer, u"Failed to process the request due to a connectivity error.",
              COMMON_LINE_TAG) {}

// Does not wait for jobs. They refer to the access point, and a detached worker still locks Guard
// after its job is gone, so the access point must outlive both.
FakeAccessPoint::~FakeAccessPoint() = default;

// The job gets copies of the mode and the failure, so SetDelivery and SetFailure affect only jobs
// created later. When a create failure is set, the request stays with the caller.
Common::Error FakeAccessPoint::CreateJob(std::unique_ptr<Binding::Request>& request,
                                         std::unique_ptr<JobManagement::Job>& job) {
    Delivery mode;
    Common::Error failure;
    {
        std::lock_guard<std::mutex> lock(Guard);
        if (!CreateFailure.IsSuccess())
            return CreateFailure;
        mode = Mode;
        failure = Failure;
    }
    if (!request)
        return Common::Error(Binding::ErrorEmptyRequest, COMMON_LINE_TAG);
    try {
        job = std::make_unique<Job>(*this, std::move(request), mode, failure);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

Binding::Connector::ConnectionInfo FakeAccessPoint::GetConnectionInfo() {
    return Binding::Connector::ConnectionInfo{true, u"localhost", u"localhost", 2};
}

Common::Error FakeAccessPoint::GetServiceSchema(
    std::vector<ServiceManagement::InterfaceInfo>& schema) {
    std::lock_guard<std::mutex> lock(Guard);
    schema = Interfaces;
    return Common::Success;
}

// For an unknown id both outputs keep their earlier values.
Common::Error FakeAccessPoint::GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                                uint32_t& minVersion) {
    std::lock_guard<std::mutex> lock(Guard);
    for (const ServiceManagement::InterfaceInfo& entry : Interfaces) {
        if (entry.ID == interfaceId) {
            version = entry.Version;
            minVersion = entry.MinVersion;
            return Common::Success;
        }
    }
    return Common::Error(Binding::ErrorNoInterface, COMMON_LINE_TAG);
}

std::unique_ptr<Binding::ServerRole> FakeAccessPoint::CreateServerRole() {
    std::lock_guard<std::mutex> lock(Guard);
    return std::make_unique<Binding::ClientAccessControl>(Acl);
}

void FakeAccessPoint::SetDelivery(Delivery delivery) {
    std::lock_guard<std::mutex> lock(Guard);
    Mode = delivery;
}

void FakeAccessPoint::SetFailure(const Common::Error& failure) {
    std::lock_guard<std::mutex> lock(Guard);
    Failure = failure;
}

// A success value turns the failure off again, as CreateJob tests only IsSuccess.
void FakeAccessPoint::FailCreateJob(const Common::Error& failure) {
    std::lock_guard<std::mutex> lock(Guard);
    CreateFailure = failure;
}

// Released stays set, so Delayed jobs started later pass without waiting.
void FakeAccessPoint::Release() {
    std::lock_guard<std::mutex> lock(Guard);
    Released = true;
    Signal.notify_all();
}

void FakeAccessPoint::SetReplyHook(
    std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> hook) {
    std::lock_guard<std::mutex> lock(Guard);
    ReplyHook = std::move(hook);
}

// Changes only this access point's list, which the version check in Call reads. A call that has
// already copied its entry goes on with the old one.
void FakeAccessPoint::SetInterfaces(const std::vector<ServiceManagement::InterfaceInfo>& interfaces) {
    std::lock_guard<std::mutex> lock(Guard);
    Interfaces = interfaces;
}

size_t FakeAccessPoint::CallsServed() const {
    std::lock_guard<std::mutex> lock(Guard);
    return Served;
}

// Cancellation wins when both conditions hold. The predicate runs with Guard held, so it may read
// CancelRequested directly but must not lock Guard.
bool FakeAccessPoint::WaitForRelease(const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> lock(Guard);
    Signal.wait(lock, [&] { return Released || cancelled(); });
    return !cancelled();
}

Common::Error FakeAccessPoint::Call(Binding::JobRequest& request, uint32_t componentId,
                                    uint64_t maxVersion, uint64_t minVersion) {
    std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> hook;
    ServiceManagement::InterfaceInfo entry{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(Guard);
        // Copied so that the hook later runs without Guard and may use the setters.
        hook = ReplyHook;
        for (const ServiceManagement::InterfaceInfo& candidate : Interfaces) {
            if (candidate.ID == componentId) {
                entry = candidate;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        const std::string id = std::to_string(componentId);
        const Common::String message =
            u"Cannot find a component with ID '" + Common::String(id.begin(), id.end()) + u"'.";
        return Common::Error(ErrorNoComponent, message, COMMON_LINE_TAG);
    }
    // Takes the highest version both sides know, then checks it against the higher of the two
    // minimums. A client with 3 to 5 and an interface with 2 to 4 give 4, which passes against 3;
    // a client with 5 to 6 also gets 4, but fails against 5.
    const uint64_t version = std::min<uint64_t>(maxVersion, entry.Version);
    if (version < std::max<uint64_t>(minVersion, entry.MinVersion))
        return Common::Error(
            Binding::ErrorVersionNotSupported,
            u"The component version is not supported. The server or client is out of date.",
            COMMON_LINE_TAG);
    std::optional<std::vector<uint8_t>> reply;
    try {
        request.SetVersion(version);
        const Connectivity::Packet& packet = request.CreateMessage().GetPacket(2);
        const auto* data = static_cast<const uint8_t*>(packet.GetData());
        const std::vector<uint8_t> bytes(data, data + packet.GetSize());
        // Comes before PeerGuard is taken, so a call held up here does not keep others out of the
        // peer.
        Peer.WaitBeforeServe(bytes, 2);
        // Held over both Serve and LastRequest, so that no other call through this access point
        // comes between them and the hook gets the request that belongs to its reply. The hook
        // must not start another call here, which would lock PeerGuard again. Guard is taken
        // inside PeerGuard, and the reverse order could deadlock.
        std::lock_guard<std::mutex> peerLock(PeerGuard);
        {
            std::lock_guard<std::mutex> lock(Guard);
            // Counted before serving, so calls that throw or get no reply count too.
            ++Served;
        }
        reply = Peer.Serve(bytes);
        if (reply && hook)
            hook(Peer.LastRequest(), *reply);
    } catch (const Common::Error& error) {
        return error;
    }
    if (!reply)
        return Common::Error(ErrorNoAnswer,
                             u"Failed to process the request due to a connectivity error.",
                             COMMON_LINE_TAG);
    auto message = Communication::CreateMessageFactory()->CreateReplyMessage();
    if (Common::Error restored = message->RestoreMessage(BytesPacket(*reply));
        !restored.IsSuccess())
        return restored;
    // An error carried by the reply ends the call here, so HandleReply sees only replies that were
    // restored and carry no error.
    if (Common::Error carried = message->GetError(); !carried.IsSuccess())
        return carried;
    return request.HandleReply(*message);
}

}  // namespace LoopbackPeer
