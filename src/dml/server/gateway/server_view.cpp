#include "dml/server/gateway/server_view.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "async/method_composition.h"
#include "async/wait_completion.h"
#include "common/mutex.h"

#include <atomic>

namespace Dml {
namespace Detail {

namespace {

Async::WorkDescription DisposeJobDescription() {
    return Async::WorkDescription(COMMON_LINE_TAG, u"DML view shutdown job.");
}

// One ReadNews: owns the endpoint the news are delivered through. The queue's read refers to the
// endpoint until it completes, and a delivery may be running on the dispatcher's thread when the
// caller lets go of the job; so the job keeps itself (and the endpoint) alive from its start until
// its read has completed, which happens only after a delivery in progress has ended.
class PendingReadJob final : public Async::WaitCompletionJob {
public:
    explicit PendingReadJob(std::unique_ptr<Async::ObjectConsumer<Message>> endpoint)
        : Endpoint(std::move(endpoint)) {}

    Async::WorkDescription Describe() const override {
        return Async::WorkDescription(COMMON_LINE_TAG,
                                      u"DML server view subscription pending read job.");
    }

    void Start(Async::ObjectReader<Message>& reader, Async::ActionHandler& client) {
        Self.Keep(std::static_pointer_cast<PendingReadJob>(shared_from_this()));
        auto read = [&](Async::ActionHandler& handler) { return reader.Read(*Endpoint, handler); };
        Async::ActionRefAdaptor<decltype(read)> action(read);
        Perform(action, client);
    }

    // The read's completion: the job lives until its client has been told.
    void Completed(const Common::Error& result) override {
        const std::shared_ptr<PendingReadJob> self = Self.Release();
        Async::WaitCompletionJob::Completed(result);
    }

protected:
    // The client hears the read's own error (the queue's 0xF90002 or 0xF90001), not the job
    // framework's wrapping of a result that arrived while the job was starting or cancelling.
    Common::Error CombineResult(const Common::Error& result) override {
        Common::Error own = Async::WaitCompletionJob::CombineResult(result);
        if (own.GetCode() == Async::ErrorCode::JobFailed) {
            Common::Error cause = own.GetSubError();
            if (cause != Common::Success)
                return cause;
        }
        return own;
    }

private:
    std::unique_ptr<Async::ObjectConsumer<Message>> Endpoint;
    Async::SelfReference<PendingReadJob> Self;
};

class ServerView final : public Subscription, public Disposable {
public:
    ServerView(std::unique_ptr<Async::ObjectReader<Message>> reader, DisposeManager& manager,
               const EndpointContext& context)
        : Reader(std::move(reader)), Context(context), Manager(&manager) {}

    ~ServerView() override {
        // Unregistering before taking the view's lock: the manager's dispose-all holds its own
        // lock while it disposes views, and a dispose takes this view's lock.
        if (DisposeManager* manager = Manager.exchange(nullptr))
            manager->Unregister(*this);
        // A read still waiting ends now, while its queue exists: it would otherwise wait in a
        // queue that goes with this view.
        std::shared_ptr<PendingReadJob> last;
        {
            MutexLock guard(Lock);
            last = LastRead.lock();
        }
        if (last)
            last->Cancel();
    }

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        std::shared_ptr<Async::ObjectReader<Message>> source;
        {
            MutexLock guard(Lock);
            if (!Disposed)
                source = Reader;
        }
        if (!source)
            return Async::ReportCompletion(
                Common::MakeTraceLevelError(DisposedObjectAccess,
                                            u"DML: Cannot access a disposed object.", 1,
                                            COMMON_LINE_TAG),
                handler);
        auto job = std::make_shared<PendingReadJob>(MakePresentationEndpoint(Context, reader));
        job->Start(*source, handler);
        bool disposedMeanwhile = false;
        {
            MutexLock guard(Lock);
            LastRead = job;
            disposedMeanwhile = Disposed;
        }
        // A dispose that ran while this read started did not see it: it ends here instead of
        // waiting in a queue nobody reads any more.
        if (disposedMeanwhile)
            job->Cancel();
        return job;
    }

    std::shared_ptr<Async::Job> Dispose(Async::ActionHandler& handler) override {
        using Composition = Async::Detail::ObjectMethodComposition<ServerView>;
        auto job = std::make_shared<Composition>(
            this, &DisposeJobDescription,
            Async::Detail::MethodStep<ServerView>(&ServerView::DisposeStep, nullptr));
        job->Start(handler);
        return job;
    }

private:
    std::shared_ptr<Async::Job> DisposeStep(Async::ActionHandler& handler) {
        std::shared_ptr<Async::ObjectReader<Message>> detached;
        std::shared_ptr<PendingReadJob> last;
        {
            MutexLock guard(Lock);
            detached.swap(Reader);
            Disposed = true;
            // The manager takes a view out of its set before it disposes it.
            Manager.store(nullptr);
            last = LastRead.lock();
            LastRead.reset();
        }
        if (!last)
            return Async::ReportSuccess(handler);
        last->Cancel();
        std::shared_ptr<Async::Job> wait = last->WaitCompletion(handler);
        if (!detached)
            return wait;
        // The reader and its queue outlive the read that was waiting on them.
        return Async::Detail::BindLifeCycle(wait, detached);
    }

    std::shared_ptr<Async::ObjectReader<Message>> Reader;  // guarded by Lock
    const EndpointContext Context;
    ::Mutex Lock;
    std::weak_ptr<PendingReadJob> LastRead;  // guarded by Lock
    bool Disposed = false;                   // guarded by Lock
    std::atomic<DisposeManager*> Manager;
};

}  // namespace

std::unique_ptr<Subscription> CreateServerView(std::unique_ptr<Async::ObjectReader<Message>> reader,
                                               DisposeManager& manager,
                                               const EndpointContext& context) {
    auto view = std::make_unique<ServerView>(std::move(reader), manager, context);
    manager.Register(*view);
    return view;
}

}  // namespace Detail
}  // namespace Dml
