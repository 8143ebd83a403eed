#include "dml/server/core/counting_post_office.h"

#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/diff/diff_builder.h"
#include "por/unit/unit_copy.h"

#include <limits>
#include <mutex>
#include <utility>

namespace Dml::Server {

namespace {

constexpr uint32_t NoCounter = std::numeric_limits<uint32_t>::max();

class CountingSubscription final : public Subscription {
public:
    CountingSubscription(std::unique_ptr<Subscription> inner,
                         Por::Construction::UnitPtr counterTemplate,
                         Por::Construction::UnitFactory& factory, uint32_t count, bool full)
        : Inner(std::move(inner)), Template(std::move(counterTemplate)),
          Key(&GetObjectKey(*Template)), Factory(factory), LastReported(count),
          Counter(Query::CreateCounterObject(count, *Template, factory)), Current(count),
          Full(full) {}
    ~CountingSubscription() override;

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override;

private:
    class Reader;

    void Created() {
        if (Current == NoCounter) {
            Common::ReportAssertion("Counter < DWORD_LIMIT", __FILE__, __LINE__);
            return;  // held at its maximum rather than wrapping to 0
        }
        ++Current;
    }
    void Deleted() {
        if (Current == 0) {
            Common::ReportAssertion("Counter > 0", __FILE__, __LINE__);
            return;  // held at 0 rather than wrapping to the no-counter value
        }
        --Current;
    }
    void Publish(SubscriptionReader& client) {
        if (Current == LastReported)
            return;
        Por::Construction::UnitPtr next =
            Query::CreateCounterObject(Current, *Template, Factory);
        if (Full) {
            client.OnSubjectChanged(*Counter, *next);
        } else {
            const Por::Construction::UnitPtr diff = Por::MakePackedDiff(*Counter, *next, Factory);
            client.OnSubjectChanged(*Key, *diff);
        }
        LastReported = Current;
        Counter = std::move(next);
    }

    std::unique_ptr<Subscription> Inner;
    Por::Construction::UnitPtr Template;
    const Por::View::Unit* Key;
    Por::Construction::UnitFactory& Factory;
    uint32_t LastReported;
    Por::Construction::UnitPtr Counter;
    uint32_t Current;
    bool Full;
    // The latest read: a read still running when the subscription goes is cut off from it.
    std::weak_ptr<Reader> Last;
};

// One read of the counting subscription. The inner subscription completes it, so it keeps itself
// alive until then. The caller's reader and handler are reached only while the caller holds the
// job: a caller that lets go of it early drops the read and its inner read is cancelled. What the
// inner read still counts stays with the subscription, and the next read reports it at once. A
// subscription destroyed while a delivery may still reach the read cuts the read off from it
// first; the read then only completes its caller.
class CountingSubscription::Reader final : public NullSubscriptionReader,
                                           public Async::ActionHandler {
public:
    using NullSubscriptionReader::OnSubjectChanged;
    using NullSubscriptionReader::OnSubjectCreated;
    using NullSubscriptionReader::OnSubjectDeleted;
    Reader(CountingSubscription& owner, SubscriptionReader& client, Async::ActionHandler& handler)
        : Owner(&owner), Client(&client), Handler(&handler) {}

    static std::shared_ptr<Async::Job> Start(CountingSubscription& owner,
                                             SubscriptionReader& client,
                                             Async::ActionHandler& handler) {
        auto counting = std::make_shared<Reader>(owner, client, handler);
        counting->Self.Keep(counting);
        owner.Last = counting;
        auto guard = std::make_shared<ReleaseGuard>(counting);
        // The inner read may complete before it returns; the guard learns its job afterwards.
        guard->Inner = owner.Inner->ReadNews(*counting, *counting);
        return Async::Detail::BindLifeCycle(guard->Inner, guard);
    }

    void OnSubjectCreated(const Por::View::Unit&) override {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        if (Owner)
            Owner->Created();
    }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnSubjectDeleted(const Por::View::Unit&) override {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        if (Owner)
            Owner->Deleted();
    }
    void Completed(const Common::Error& result) override {
        std::shared_ptr<Reader> self;
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        self = Self.Release();
        Async::ActionHandler* handler = std::exchange(Handler, nullptr);
        if (!handler)
            return;
        if (Owner)
            Owner->Publish(*Client);
        handler->Completed(result);
    }

    // The subscription goes: waits for a delivery or completion in progress, and nothing of the
    // subscription is touched afterwards.
    void Orphan() {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        Owner = nullptr;
    }

private:
    // Rides on the returned job: when the caller lets go of it, a read not yet completed is
    // dropped and its inner read cancelled.
    struct ReleaseGuard {
        explicit ReleaseGuard(std::shared_ptr<Reader> reader) : Read(std::move(reader)) {}
        ~ReleaseGuard() {
            if (Read->Drop() && Inner)
                Inner->Cancel();
        }
        const std::shared_ptr<Reader> Read;
        std::shared_ptr<Async::Job> Inner;
    };

    // True when the read had not been completed yet.
    bool Drop() {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        return std::exchange(Handler, nullptr) != nullptr;
    }

    CountingSubscription* Owner;
    std::recursive_mutex Mutex;
    SubscriptionReader* Client;
    Async::ActionHandler* Handler;
    Async::SelfReference<Reader> Self;
};

CountingSubscription::~CountingSubscription() {
    if (const std::shared_ptr<Reader> last = Last.lock())
        last->Orphan();
    Counter.reset();
    Template.reset();
    Inner.reset();
}

std::shared_ptr<Async::Job> CountingSubscription::ReadNews(SubscriptionReader& reader,
                                                           Async::ActionHandler& handler) {
    // A count that moved during a read let go of is this read's news: it completes at once.
    if (Current != LastReported) {
        Publish(reader);
        return Async::ReportCompletion(Common::Success, handler);
    }
    return Reader::Start(*this, reader, handler);
}

// Takes the counter object of the initial report and, at its completion, replaces the inner
// subscription in the caller's slot with the counting one.
class CountingReportReader final : public ReportReader, public Async::ActionHandler {
public:
    using ReportReader::OnSubject;
    CountingReportReader(ReportReader& client, Por::Construction::UnitPtr counterTemplate,
                         std::unique_ptr<Subscription>& slot,
                         Por::Construction::UnitFactory& factory, Async::ActionHandler& handler,
                         bool full)
        : Client(client), Template(std::move(counterTemplate)), Slot(slot),
          Factory(factory), Handler(handler), Full(full) {}

    void OnSubject(const Por::View::Unit& object) override {
        Count = Query::GetCounterValue(object);
        Client.OnSubject(object);
    }

    void Completed(const Common::Error& result) override {
        Common::Error outcome = result;
        if (Count == NoCounter || !Slot) {
            Common::LineTag tag = COMMON_LINE_TAG;
            tag.Function = "Completed";
            outcome = Common::MakeTraceLevelError(ErrorCode::Callback, u"Counter was not obtained",
                                                  1, tag);
            if (!result.IsSuccess())
                outcome.SetSubError(result);
        } else {
            try {
                Slot = std::make_unique<CountingSubscription>(
                    std::move(Slot), std::move(Template), Factory, Count, Full);
            } catch (const Common::Error& error) {
                outcome = error;
            }
        }
        Handler.Completed(outcome);
    }

private:
    uint32_t Count = NoCounter;
    ReportReader& Client;
    Por::Construction::UnitPtr Template;
    std::unique_ptr<Subscription>& Slot;
    Por::Construction::UnitFactory& Factory;
    Async::ActionHandler& Handler;
    bool Full;
};

struct CountRequest {
    std::shared_ptr<ReportReader> Client;
    std::shared_ptr<CountingReportReader> Counting;
};

}  // namespace

CountingPostOffice::CountingPostOffice(std::unique_ptr<PostOffice> inner,
                                       Por::Construction::UnitFactory& factory)
    : DelegatingPostOffice(std::shared_ptr<PostOffice>(std::move(inner))), Factory(factory) {}

std::shared_ptr<Async::Job> CountingPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    if (!viewSpec.Options || !Query::HasCounter(*viewSpec.Options))
        return Target().Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    const bool full = Query::GetFullObjectNotifications(*viewSpec.Options);
    Por::Construction::UnitPtr counterTemplate =
        Por::Util::CopyUnit(Query::GetCounterObjectTemplate(*viewSpec.Options), Factory);
    auto request = std::make_shared<CountRequest>();
    request->Client = reader;
    request->Counting = std::make_shared<CountingReportReader>(
        *reader, std::move(counterTemplate), subscription, Factory, handler, full);
    auto job = Target().Subscribe(entryPoint, viewSpec, request->Counting, subscription,
                                  *request->Counting);
    return Async::Detail::BindLifeCycle(job, request);
}

}  // namespace Dml::Server
