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
    explicit NullPostOffice(Common::Error error) : m_error(std::move(error)) {}
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const ViewSpec&,
                                          const std::shared_ptr<ReportReader>&,
                                          std::unique_ptr<Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const ViewSpec&,
                                       const std::shared_ptr<ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }

private:
    const Common::Error m_error;
};

class NullObjectEditor : public ObjectRegistry {
public:
    static std::shared_ptr<ObjectRegistry> Create() {
        return std::make_shared<NullObjectEditor>(DisposedError(COMMON_LINE_TAG));
    }
    explicit NullObjectEditor(Common::Error error) : m_error(std::move(error)) {}
    std::shared_ptr<Async::Job> Register(const Por::View::Unit&,
                                         Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit&,
                                             Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> Update(const Por::View::Unit&, const Por::View::Unit&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit&,
                                               Async::ActionHandler& handler) override {
        return Async::ReportCompletion(m_error, handler);
    }

private:
    const Common::Error m_error;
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
        : m_manager(&manager), m_inner(std::move(inner)), m_null(null) {
        manager.Register(*this);
    }
    ~DisposableLink() override {
        DisposeManager* manager = nullptr;
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            released = std::move(m_inner);
            std::swap(manager, m_manager);
        }
        released.reset();  // outside the lock: the inner object's destruction may take a while
        if (manager)
            manager->Unregister(*this);
    }
    // The dispose-all that calls this has already taken the front end out of the registry.
    std::shared_ptr<Async::Job> Dispose(Async::ActionHandler& handler) override {
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_manager = nullptr;
            released = std::exchange(m_inner, m_null);
        }
        released.reset();  // outside the lock, as in the destructor
        return Async::ReportCompletion(Common::Success, handler);
    }

protected:
    // A copy taken under the lock, so a request keeps the inner object it started with while a
    // dispose swaps in the null one.
    std::shared_ptr<Inner> Inner_() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inner;
    }

private:
    mutable std::mutex m_mutex;
    DisposeManager* m_manager;
    std::shared_ptr<Inner> m_inner;
    std::shared_ptr<Inner> m_null;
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
            std::lock_guard<std::mutex> lock(m_mutex);
            taken.swap(m_news);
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_news.emplace_back(std::move(first), std::move(second));
    }

    std::mutex m_mutex;
    std::deque<std::pair<Held, Held>> m_news;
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
        : m_kept(std::move(kept)), m_reader(&reader), m_state(std::make_unique<RequestState>()) {
        m_state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(handler);
        m_state->Check =
            std::make_unique<AsyncPrematureDestructionCheck>(PrematureReadNews, *m_state->Handler);
    }

    static std::shared_ptr<Async::Job> Start(Subscription& inner, std::shared_ptr<KeptNews> kept,
                                             SubscriptionReader& reader,
                                             Async::ActionHandler& handler,
                                             std::weak_ptr<FrontEndRead>& last) {
        auto read = std::make_shared<FrontEndRead>(std::move(kept), reader, handler);
        read->m_self.Keep(read);
        last = read;
        auto guard = std::make_shared<ReleaseGuard>(read);
        // The inner read may complete before it returns; the guard learns its job afterwards.
        guard->Inner = inner.ReadNews(*read, *read);
        return Async::Detail::BindLifeCycle(guard->Inner, guard);
    }

    void OnSubjectCreated(const Por::View::Unit& object) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_reader)
            m_reader->OnSubjectCreated(object);
        else
            m_kept->Created(object);
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_reader)
            m_reader->OnSubjectChanged(before, after);
        else
            m_kept->Changed(before, after);
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_reader)
            m_reader->OnSubjectDeleted(object);
        else
            m_kept->Deleted(object);
    }

    void Completed(const Common::Error& result) override {
        std::shared_ptr<FrontEndRead> self;
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        self = m_self.Release();
        std::unique_ptr<RequestState> state = std::move(m_state);
        m_reader = nullptr;
        if (state)
            state->Check->Completed(result);
    }

    // The inner subscription is gone without having completed the read: nothing will, so the
    // read lives on only as long as its job does.
    void Abandon() {
        std::shared_ptr<FrontEndRead> self;
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        self = m_self.Release();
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
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_reader = nullptr;
            state = std::move(m_state);
        }
        return state != nullptr;
    }

    const std::shared_ptr<KeptNews> m_kept;
    std::recursive_mutex m_mutex;
    SubscriptionReader* m_reader;
    std::unique_ptr<RequestState> m_state;
    Async::SelfReference<FrontEndRead> m_self;
};

class UserContextSubscription : public Subscription {
public:
    explicit UserContextSubscription(std::unique_ptr<Subscription> inner)
        : m_inner(std::move(inner)), m_kept(std::make_shared<KeptNews>()) {}
    ~UserContextSubscription() override {
        m_inner.reset();
        if (const std::shared_ptr<FrontEndRead> last = m_last.lock())
            last->Abandon();
    }
    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        // News kept from a read let go of is this read's news: it completes at once.
        if (m_kept->Deliver(reader))
            return Async::ReportCompletion(Common::Success, handler);
        return FrontEndRead::Start(*m_inner, m_kept, reader, handler, m_last);
    }

private:
    std::unique_ptr<Subscription> m_inner;
    const std::shared_ptr<KeptNews> m_kept;
    std::weak_ptr<FrontEndRead> m_last;
};

// Receives the inner subscription and hands the caller a wrapped one before its handler runs.
class SubscribeRequest : public Async::ActionHandler {
public:
    SubscribeRequest(std::unique_ptr<Subscription>& out, Async::ActionHandler& handler)
        : m_out(&out), m_handler(&handler) {}
    void Completed(const Common::Error& result) override {
        if (result.IsSuccess() && m_inner)
            *m_out = std::make_unique<UserContextSubscription>(std::move(m_inner));
        m_handler->Completed(result);
    }
    std::unique_ptr<Subscription>& InnerRef() { return m_inner; }

private:
    std::unique_ptr<Subscription>* m_out;
    Async::ActionHandler* m_handler;
    std::unique_ptr<Subscription> m_inner;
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
    explicit DisposeAction(Disposable& disposable) : m_disposable(&disposable) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return m_disposable->Dispose(handler);
    }

private:
    Disposable* m_disposable;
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

DisposeRegistry::DisposeRegistry() : m_state(std::make_unique<State>()) {}
DisposeRegistry::~DisposeRegistry() = default;

void DisposeRegistry::Register(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(m_state->Mutex);
    m_state->Items.insert(&disposable);
}

void DisposeRegistry::Unregister(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(m_state->Mutex);
    m_state->Items.erase(&disposable);
}

size_t DisposeRegistry::GetCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->Mutex);
    return m_state->Items.size();
}

std::shared_ptr<Async::Job> DisposeRegistry::DisposeAll(Async::ActionHandler& handler) {
    std::lock_guard<std::recursive_mutex> lock(m_state->Mutex);
    std::set<Disposable*> items;
    items.swap(m_state->Items);
    for (Disposable* disposable : items) {
        DisposeAction action(*disposable);
        m_state->Barrier.Perform(action);
    }
    return m_state->Barrier.Wait(handler);
}

Common::Error DisposeRegistry::DisposeAllAndWait() {
    Async::WaitingHandler waiting(0);
    auto job = DisposeAll(waiting);
    return waiting.Wait(nullptr);
}

}  // namespace Dml
