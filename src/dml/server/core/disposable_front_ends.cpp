#include "dml/server/core/disposable_front_ends.h"

#include "async/delegating_handler.h"
#include "async/full_barrier.h"
#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "async/waiting_handler.h"
#include "dml/api/registry_adapters.h"
#include "dml/server/core/premature_destruction_check.h"
#include "dml/server/gateway/server_view.h"
#include "dml/store/commit_handlers.h"
#include "por/const_unit.h"
#include "por/mutable_unit.h"
#include "por/unit_copy.h"

#include <atomic>
#include <deque>
#include <utility>

namespace Dml {

namespace {

// Each null object raises its error at a site of its own, named "Create".
Common::Error DisposedError(Common::LineTag tag) {
    return Common::MakeTraceLevelError(DisposedObjectAccess,
                                       u"DML: Cannot access a disposed object.", 1, tag);
}

class NullPostOffice : public PostOffice {
public:
    static std::shared_ptr<PostOffice> Create() {
        return std::make_shared<NullPostOffice>(DisposedError(COMMON_LINE_TAG));
    }
    explicit NullPostOffice(Common::Error error) : Error(std::move(error)) {}
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const ViewSpec&,
                                          const std::shared_ptr<ReportReader>&,
                                          std::unique_ptr<Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const ViewSpec&,
                                       const std::shared_ptr<ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }

private:
    const Common::Error Error;
};

class NullObjectEditor : public ObjectRegistry {
public:
    static std::shared_ptr<ObjectRegistry> Create() {
        return std::make_shared<NullObjectEditor>(DisposedError(COMMON_LINE_TAG));
    }
    explicit NullObjectEditor(Common::Error error) : Error(std::move(error)) {}
    std::shared_ptr<Async::Job> Register(const Por::View::Unit&,
                                         Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit&,
                                             Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> Update(const Por::View::Unit&, const Por::View::Unit&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit&,
                                               Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Error, handler);
    }

private:
    const Common::Error Error;
};

// Process-wide, made on first use and kept until exit.
const std::shared_ptr<PostOffice>& TheNullPostOffice() {
    static const std::shared_ptr<PostOffice> office = NullPostOffice::Create();
    return office;
}

const std::shared_ptr<ObjectRegistry>& TheNullObjectEditor() {
    static const std::shared_ptr<ObjectRegistry> editor = NullObjectEditor::Create();
    return editor;
}

// The request's data, its check and the environment handler over the check, all riding on the
// returned job. Members are destroyed in reverse: the handler first, the check, then the units
// the check prints.
struct RequestState {
    std::shared_ptr<const Por::View::Unit> First;
    std::shared_ptr<const Por::View::Unit> Second;
    std::unique_ptr<AsyncPrematureDestructionCheck> Check;
    std::unique_ptr<Async::EnvironmentPreservingHandler> Handler;
};

std::shared_ptr<const Por::View::Unit> Copy(const Por::View::Unit& unit) {
    return Por::Util::CopyUnit(unit, *Por::GetDefaultUnitFactory());
}

// The link to the dispose manager shared by every front end; disposal replaces the inner
// reference with the null object.
template <typename Inner>
class DisposableLink : public Disposable {
public:
    DisposableLink(DisposeManager& manager, std::shared_ptr<Inner> inner,
                   const std::shared_ptr<Inner>& null)
        : Manager(&manager), InnerObject(std::move(inner)), NullObject(null) {
        manager.Register(*this);
    }
    ~DisposableLink() override {
        DisposeManager* manager = nullptr;
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            released = std::move(InnerObject);
            std::swap(manager, Manager);
        }
        released.reset();  // outside the lock: the inner object's destruction may take a while
        if (manager)
            manager->Unregister(*this);
    }
    // The dispose-all that calls this has already taken the front end out of the registry.
    std::shared_ptr<Async::Job> Dispose(Async::ActionHandler& handler) override {
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Manager = nullptr;
            released = std::exchange(InnerObject, NullObject);
        }
        released.reset();  // outside the lock, as in the destructor
        return Async::ReportCompletion(Common::Success, handler);
    }

protected:
    // A copy taken under the lock, so a request keeps the inner object it started with while a
    // dispose swaps in the null one.
    std::shared_ptr<Inner> Inner_() const {
        std::lock_guard<std::mutex> lock(Mutex);
        return InnerObject;
    }

private:
    mutable std::mutex Mutex;
    DisposeManager* Manager;
    std::shared_ptr<Inner> InnerObject;
    std::shared_ptr<Inner> NullObject;
};

std::shared_ptr<Async::Job> Bind(const std::shared_ptr<Async::Job>& job,
                                 const std::shared_ptr<RequestState>& state) {
    return Async::Detail::BindLifeCycle(job, state);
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
        : Kept(std::move(kept)), Reader(&reader), RegistryState(std::make_unique<RequestState>()) {
        RegistryState->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(handler);
        RegistryState->Check =
            std::make_unique<AsyncPrematureDestructionCheck>(PrematureReadNews, *RegistryState->Handler);
    }

    static std::shared_ptr<Async::Job> Start(Subscription& inner, std::shared_ptr<KeptNews> kept,
                                             SubscriptionReader& reader,
                                             Async::ActionHandler& handler,
                                             std::weak_ptr<FrontEndRead>& last) {
        auto read = std::make_shared<FrontEndRead>(std::move(kept), reader, handler);
        read->Self.Keep(read);
        last = read;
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
        std::unique_ptr<RequestState> state = std::move(RegistryState);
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
            state = std::move(RegistryState);
        }
        return state != nullptr;
    }

    const std::shared_ptr<KeptNews> Kept;
    std::recursive_mutex Mutex;
    SubscriptionReader* Reader;
    std::unique_ptr<RequestState> RegistryState;
    Async::SelfReference<FrontEndRead> Self;
};

class UserContextSubscription : public Subscription {
public:
    explicit UserContextSubscription(std::unique_ptr<Subscription> inner)
        : InnerObject(std::move(inner)), Kept(std::make_shared<KeptNews>()) {}
    ~UserContextSubscription() override {
        InnerObject.reset();
        if (const std::shared_ptr<FrontEndRead> last = Last.lock())
            last->Abandon();
    }
    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        // News kept from a read let go of is this read's news: it completes at once.
        if (Kept->Deliver(reader))
            return Async::ReportCompletion(Common::Success, handler);
        return FrontEndRead::Start(*InnerObject, Kept, reader, handler, Last);
    }

private:
    std::unique_ptr<Subscription> InnerObject;
    const std::shared_ptr<KeptNews> Kept;
    std::weak_ptr<FrontEndRead> Last;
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
        : DisposableLink<PostOffice>(manager, std::move(inner), TheNullPostOffice()) {}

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

class DisposableObjectEditor : public CopyingPorUnitObjectRegistry,
                               public DisposableLink<ObjectRegistry> {
public:
    DisposableObjectEditor(DisposeManager& manager, std::shared_ptr<ObjectRegistry> inner)
        : DisposableLink<ObjectRegistry>(manager, std::move(inner), TheNullObjectEditor()) {}

    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        auto state = std::make_shared<RequestState>();
        state->First = Copy(object.GetUnit());
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureRegister, state->First.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->RegisterUnit(object, *state->Handler), state);
    }

    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        if (!patch || IsTimeStampOnlyDiff(patch))
            return Async::ReportCompletion(Common::Success, handler);
        auto state = std::make_shared<RequestState>();
        state->First = key.ShareUnit();
        state->Second = Copy(patch.GetUnit());
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureUpdate, state->First.get(), state->Second.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->UpdateUnit(key, patch, *state->Handler), state);
    }

    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        auto state = std::make_shared<RequestState>();
        state->First = key.ShareUnit();
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureUnregister, state->First.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->UnregisterUnit(key, *state->Handler), state);
    }
};

// Calls one disposable's Dispose for the barrier.
class DisposeAction : public Async::Action {
public:
    explicit DisposeAction(Disposable& disposable) : Target(&disposable) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Target->Dispose(handler);
    }

private:
    Disposable* Target;
};

}  // namespace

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
    return std::make_unique<DisposableServerPostOffice>(manager, std::move(inner));
}

std::unique_ptr<ObjectRegistry> CreateDisposableObjectEditor(
    DisposeManager& manager, std::shared_ptr<ObjectRegistry> inner) {
    return std::make_unique<DisposableObjectEditor>(manager, std::move(inner));
}

struct DisposeRegistry::State {
    mutable std::recursive_mutex Mutex;
    std::set<Disposable*> Items;
    Async::BarrierErrorTracer Tracer;
    Async::FullBarrier Barrier{Tracer};
};

DisposeRegistry::DisposeRegistry() : RegistryState(std::make_unique<State>()) {}
DisposeRegistry::~DisposeRegistry() = default;

void DisposeRegistry::Register(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    RegistryState->Items.insert(&disposable);
}

void DisposeRegistry::Unregister(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    RegistryState->Items.erase(&disposable);
}

size_t DisposeRegistry::GetCount() const {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    return RegistryState->Items.size();
}

std::shared_ptr<Async::Job> DisposeRegistry::DisposeAll(Async::ActionHandler& handler) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    std::set<Disposable*> items;
    items.swap(RegistryState->Items);
    for (Disposable* disposable : items) {
        DisposeAction action(*disposable);
        RegistryState->Barrier.Perform(action);
    }
    return RegistryState->Barrier.Wait(handler);
}

Common::Error DisposeRegistry::DisposeAllAndWait() {
    Async::WaitingHandler waiting(0);
    auto job = DisposeAll(waiting);
    return waiting.Wait(nullptr);
}

}  // namespace Dml
