// The post-office front end: report and subscribe requests checked, wrapped and passed to the
// core's post-office chain until the core disposes it.
#include "async/job_control.h"
#include "dml/server/core/disposable_front_ends.h"
#include "dml/server/core/front_end_link.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace Dml {

namespace FrontEnd {
namespace {

class DisposedPostOffice : public PostOffice {
public:
    static std::shared_ptr<PostOffice> Create() {
        return std::make_shared<DisposedPostOffice>(DisposedError(COMMON_LINE_TAG));
    }
    explicit DisposedPostOffice(Common::Error error) : Failure(std::move(error)) {}
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const ViewSpec&,
                                          const std::shared_ptr<ReportReader>&,
                                          std::unique_ptr<Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const ViewSpec&,
                                       const std::shared_ptr<ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }

private:
    const Common::Error Failure;
};

// Process-wide, made on first use and kept until exit.
const std::shared_ptr<PostOffice>& TheDisposedPostOffice() {
    static const std::shared_ptr<PostOffice> office = DisposedPostOffice::Create();
    return office;
}

// News that reached a read after its caller had let go of it, copied and kept for the next
// read of the same subscription.
class KeptNews {
public:
    void Created(const Por::View::Unit& object) { Keep(nullptr, Copy(object)); }
    void Changed(const Por::View::Unit& before, const Por::View::Unit& after) {
        Keep(Copy(before), Copy(after));
    }
    void Deleted(const Por::View::Unit& object) { Keep(Copy(object), nullptr); }

    // Hands every kept notice to the reader, oldest first; false when none was kept.
    bool Deliver(SubscriptionReader& reader) {
        std::deque<std::pair<Held, Held>> taken;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            taken.swap(News);
        }
        for (const auto& [first, second] : taken) {
            if (!first)
                reader.OnSubjectCreated(*second);
            else if (!second)
                reader.OnSubjectDeleted(*first);
            else
                reader.OnSubjectChanged(*first, *second);
        }
        return !taken.empty();
    }

private:
    using Held = std::shared_ptr<const Por::View::Unit>;
    void Keep(Held first, Held second) {
        std::lock_guard<std::mutex> lock(Mutex);
        News.emplace_back(std::move(first), std::move(second));
    }

    std::mutex Mutex;
    std::deque<std::pair<Held, Held>> News;
};

// One ReadNews through the front end. The inner subscription completes it, so it keeps itself
// alive until then. The caller's reader and handler are reached only while the caller holds the
// job: a caller that lets go of it early drops the read, which leaves the crash note, cancels the
// inner read so the next one can wait, and keeps whatever news still reaches it for that next
// read. Completion passes: inner subscription, check, environment handler, caller.
class FrontEndRead final : public SubscriptionReader, public Async::ActionHandler {
public:
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;

    FrontEndRead(std::shared_ptr<KeptNews> kept, SubscriptionReader& reader,
                 Async::ActionHandler& handler)
        : Kept(std::move(kept)), Reader(&reader), State(std::make_unique<RequestState>()) {
        State->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(handler);
        State->Check =
            std::make_unique<AsyncPrematureDestructionCheck>(PrematureReadNews, *State->Handler);
    }

    // Started lists the subscription's reads that may still wait for their inner read; this one
    // joins it, and those already gone leave it.
    static std::shared_ptr<Async::Job> Start(Subscription& inner, std::shared_ptr<KeptNews> kept,
                                             SubscriptionReader& reader,
                                             Async::ActionHandler& handler,
                                             std::vector<std::weak_ptr<FrontEndRead>>& started) {
        auto read = std::make_shared<FrontEndRead>(std::move(kept), reader, handler);
        read->Self.Keep(read);
        started.erase(std::remove_if(started.begin(), started.end(),
                                     [](const std::weak_ptr<FrontEndRead>& one) {
                                         return one.expired();
                                     }),
                      started.end());
        started.push_back(read);
        auto guard = std::make_shared<ReleaseGuard>(read);
        // The inner read may complete before it returns; the guard learns its job afterwards.
        guard->Inner = inner.ReadNews(*read, *read);
        return Async::Detail::BindLifeCycle(guard->Inner, guard);
    }

    void OnSubjectCreated(const Por::View::Unit& object) override {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        if (Reader)
            Reader->OnSubjectCreated(object);
        else
            Kept->Created(object);
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        if (Reader)
            Reader->OnSubjectChanged(before, after);
        else
            Kept->Changed(before, after);
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        if (Reader)
            Reader->OnSubjectDeleted(object);
        else
            Kept->Deleted(object);
    }

    void Completed(const Common::Error& result) override {
        std::shared_ptr<FrontEndRead> self;
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        self = Self.Release();
        std::unique_ptr<RequestState> state = std::move(State);
        Reader = nullptr;
        if (state)
            state->Check->Completed(result);
    }

    // The inner subscription is gone without having completed the read: nothing will, so the
    // read lives on only as long as its job does.
    void Abandon() {
        std::shared_ptr<FrontEndRead> self;
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        self = Self.Release();
    }

private:
    // Rides on the returned job: when the caller lets go of it, a read not yet completed is
    // dropped and its inner read cancelled.
    struct ReleaseGuard {
        explicit ReleaseGuard(std::shared_ptr<FrontEndRead> read) : Read(std::move(read)) {}
        ~ReleaseGuard() {
            if (Read->Drop() && Inner)
                Inner->Cancel();
        }
        const std::shared_ptr<FrontEndRead> Read;
        std::shared_ptr<Async::Job> Inner;
    };

    // True when the read had not been completed yet; its check then leaves the crash note.
    bool Drop() {
        std::unique_ptr<RequestState> state;
        {
            std::lock_guard<std::recursive_mutex> lock(Mutex);
            Reader = nullptr;
            state = std::move(State);
        }
        return state != nullptr;
    }

    const std::shared_ptr<KeptNews> Kept;
    std::recursive_mutex Mutex;
    SubscriptionReader* Reader;
    std::unique_ptr<RequestState> State;
    Async::SelfReference<FrontEndRead> Self;
};

class UserContextSubscription : public Subscription {
public:
    explicit UserContextSubscription(std::unique_ptr<Subscription> inner)
        : InnerObject(std::move(inner)), Kept(std::make_shared<KeptNews>()) {}
    // Every read still waiting for its inner read is abandoned: a read let go of whose inner
    // read was cancelled and never completed waits for nothing once the inner subscription is
    // gone, whichever read came after it.
    ~UserContextSubscription() override {
        InnerObject.reset();
        for (const std::weak_ptr<FrontEndRead>& one : Started)
            if (const std::shared_ptr<FrontEndRead> read = one.lock())
                read->Abandon();
    }
    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        // News kept from a read let go of is this read's news: it completes at once.
        if (Kept->Deliver(reader))
            return Async::ReportCompletion(Common::Success, handler);
        return FrontEndRead::Start(*InnerObject, Kept, reader, handler, Started);
    }

private:
    std::unique_ptr<Subscription> InnerObject;
    const std::shared_ptr<KeptNews> Kept;
    std::vector<std::weak_ptr<FrontEndRead>> Started;
};

// Receives the inner subscription and hands the caller a wrapped one before its handler runs.
class SubscribeRequest : public Async::ActionHandler {
public:
    SubscribeRequest(std::unique_ptr<Subscription>& out, Async::ActionHandler& handler)
        : Out(&out), Handler(&handler) {}
    void Completed(const Common::Error& result) override {
        if (result.IsSuccess() && InnerObject)
            *Out = std::make_unique<UserContextSubscription>(std::move(InnerObject));
        Handler->Completed(result);
    }
    std::unique_ptr<Subscription>& InnerRef() { return InnerObject; }

private:
    std::unique_ptr<Subscription>* Out;
    Async::ActionHandler* Handler;
    std::unique_ptr<Subscription> InnerObject;
};

struct SubscribeState : RequestState {
    std::unique_ptr<SubscribeRequest> Request;
};

class DisposableServerPostOffice : public PostOffice, public DisposableLink<PostOffice> {
public:
    DisposableServerPostOffice(DisposeManager& manager, std::shared_ptr<PostOffice> inner)
        : DisposableLink<PostOffice>(manager, std::move(inner), TheDisposedPostOffice()) {}

    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        const Common::Error invalid = ValidateViewSpec(viewSpec);
        if (!invalid.IsSuccess())
            return Async::ReportCompletion(invalid, handler);
        auto state = std::make_shared<RequestState>();
        state->First = viewSpec.Pattern;
        state->Second = viewSpec.Options;
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureReport, state->First.get(), state->Second.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<PostOffice> inner = Inner_();
        return Bind(inner->Report(entryPoint, viewSpec, reader, *state->Handler), state);
    }

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        const Common::Error invalid = ValidateViewSpec(viewSpec);
        if (!invalid.IsSuccess())
            return Async::ReportCompletion(invalid, handler);
        auto state = std::make_shared<SubscribeState>();
        state->First = viewSpec.Pattern;
        state->Second = viewSpec.Options;
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureSubscribe, state->First.get(), state->Second.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        state->Request = std::make_unique<SubscribeRequest>(subscription, *state->Handler);
        const std::shared_ptr<PostOffice> inner = Inner_();
        auto job = inner->Subscribe(entryPoint, viewSpec, reader, state->Request->InnerRef(),
                                    *state->Request);
        return Async::Detail::BindLifeCycle(job, std::shared_ptr<RequestState>(state));
    }
};

}  // namespace
}  // namespace FrontEnd

Common::Error ValidateViewSpec(const ViewSpec& viewSpec) {
    if (viewSpec.Pattern || viewSpec.Options)
        return Common::Success;
    Common::LineTag tag = COMMON_LINE_TAG;
    tag.Function = "ValidateViewSpec";
    return Common::MakeTraceLevelError(EmptyRequestSpecification,
                                       u"DML: The request specification is empty.", 1, tag);
}

std::unique_ptr<PostOffice> CreateDisposablePostOffice(DisposeManager& manager,
                                                       std::shared_ptr<PostOffice> inner) {
    return std::make_unique<FrontEnd::DisposableServerPostOffice>(manager, std::move(inner));
}

}  // namespace Dml
