#include "dml/server/core/counting_post_office.h"

#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/diff_builder.h"
#include "por/unit_copy.h"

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
        : m_inner(std::move(inner)), m_template(std::move(counterTemplate)),
          m_key(&GetObjectKey(*m_template)), m_factory(factory), m_lastReported(count),
          m_counter(Query::CreateCounterObject(count, *m_template, factory)), m_current(count),
          m_full(full) {}
    ~CountingSubscription() override;

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override;

private:
    class Reader;

    void Created() {
        if (m_current == NoCounter) {
            Common::ReportAssertion("Counter < DWORD_LIMIT", __FILE__, __LINE__);
            return;  // held at its maximum rather than wrapping to 0
        }
        ++m_current;
    }
    void Deleted() {
        if (m_current == 0) {
            Common::ReportAssertion("Counter > 0", __FILE__, __LINE__);
            return;  // held at 0 rather than wrapping to the no-counter value
        }
        --m_current;
    }
    void Publish(SubscriptionReader& client) {
        if (m_current == m_lastReported)
            return;
        Por::Construction::UnitPtr next =
            Query::CreateCounterObject(m_current, *m_template, m_factory);
        if (m_full) {
            client.OnSubjectChanged(*m_counter, *next);
        } else {
            const Por::Construction::UnitPtr diff = Por::MakePackedDiff(*m_counter, *next, m_factory);
            client.OnSubjectChanged(*m_key, *diff);
        }
        m_lastReported = m_current;
        m_counter = std::move(next);
    }

    std::unique_ptr<Subscription> m_inner;
    Por::Construction::UnitPtr m_template;
    const Por::View::Unit* m_key;
    Por::Construction::UnitFactory& m_factory;
    uint32_t m_lastReported;
    Por::Construction::UnitPtr m_counter;
    uint32_t m_current;
    bool m_full;
    // The latest read: a read still running when the subscription goes is cut off from it.
    std::weak_ptr<Reader> m_last;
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
        : m_owner(&owner), m_client(&client), m_handler(&handler) {}

    static std::shared_ptr<Async::Job> Start(CountingSubscription& owner,
                                             SubscriptionReader& client,
                                             Async::ActionHandler& handler) {
        auto counting = std::make_shared<Reader>(owner, client, handler);
        counting->m_self.Keep(counting);
        owner.m_last = counting;
        auto guard = std::make_shared<ReleaseGuard>(counting);
        // The inner read may complete before it returns; the guard learns its job afterwards.
        guard->Inner = owner.m_inner->ReadNews(*counting, *counting);
        return Async::Detail::BindLifeCycle(guard->Inner, guard);
    }

    void OnSubjectCreated(const Por::View::Unit&) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_owner)
            m_owner->Created();
    }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnSubjectDeleted(const Por::View::Unit&) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_owner)
            m_owner->Deleted();
    }
    void Completed(const Common::Error& result) override {
        std::shared_ptr<Reader> self;
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        self = m_self.Release();
        Async::ActionHandler* handler = std::exchange(m_handler, nullptr);
        if (!handler)
            return;
        if (m_owner)
            m_owner->Publish(*m_client);
        handler->Completed(result);
    }

    // The subscription goes: waits for a delivery or completion in progress, and nothing of the
    // subscription is touched afterwards.
    void Orphan() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_owner = nullptr;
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
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return std::exchange(m_handler, nullptr) != nullptr;
    }

    CountingSubscription* m_owner;
    std::recursive_mutex m_mutex;
    SubscriptionReader* m_client;
    Async::ActionHandler* m_handler;
    Async::SelfReference<Reader> m_self;
};

CountingSubscription::~CountingSubscription() {
    if (const std::shared_ptr<Reader> last = m_last.lock())
        last->Orphan();
    m_counter.reset();
    m_template.reset();
    m_inner.reset();
}

std::shared_ptr<Async::Job> CountingSubscription::ReadNews(SubscriptionReader& reader,
                                                           Async::ActionHandler& handler) {
    // A count that moved during a read let go of is this read's news: it completes at once.
    if (m_current != m_lastReported) {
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
        : m_client(client), m_template(std::move(counterTemplate)), m_slot(slot),
          m_factory(factory), m_handler(handler), m_full(full) {}

    void OnSubject(const Por::View::Unit& object) override {
        m_count = Query::GetCounterValue(object);
        m_client.OnSubject(object);
    }

    void Completed(const Common::Error& result) override {
        Common::Error outcome = result;
        if (m_count == NoCounter || !m_slot) {
            Common::LineTag tag = COMMON_LINE_TAG;
            tag.Function = "Completed";
            outcome = Common::MakeTraceLevelError(ErrorCode::Callback, u"Counter was not obtained",
                                                  1, tag);
            if (!result.IsSuccess())
                outcome.SetSubError(result);
        } else {
            try {
                m_slot = std::make_unique<CountingSubscription>(
                    std::move(m_slot), std::move(m_template), m_factory, m_count, m_full);
            } catch (const Common::Error& error) {
                outcome = error;
            }
        }
        m_handler.Completed(outcome);
    }

private:
    uint32_t m_count = NoCounter;
    ReportReader& m_client;
    Por::Construction::UnitPtr m_template;
    std::unique_ptr<Subscription>& m_slot;
    Por::Construction::UnitFactory& m_factory;
    Async::ActionHandler& m_handler;
    bool m_full;
};

struct CountRequest {
    std::shared_ptr<ReportReader> Client;
    std::shared_ptr<CountingReportReader> Counting;
};

}  // namespace

CountingPostOffice::CountingPostOffice(std::unique_ptr<PostOffice> inner,
                                       Por::Construction::UnitFactory& factory)
    : DelegatingPostOffice(std::shared_ptr<PostOffice>(std::move(inner))), m_factory(factory) {}

std::shared_ptr<Async::Job> CountingPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    if (!viewSpec.Options || !Query::HasCounter(*viewSpec.Options))
        return Target().Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    const bool full = Query::GetFullObjectNotifications(*viewSpec.Options);
    Por::Construction::UnitPtr counterTemplate =
        Por::Util::CopyUnit(Query::GetCounterObjectTemplate(*viewSpec.Options), m_factory);
    auto request = std::make_shared<CountRequest>();
    request->Client = reader;
    request->Counting = std::make_shared<CountingReportReader>(
        *reader, std::move(counterTemplate), subscription, m_factory, handler, full);
    auto job = Target().Subscribe(entryPoint, viewSpec, request->Counting, subscription,
                                  *request->Counting);
    return Async::Detail::BindLifeCycle(job, request);
}

}  // namespace Dml::Server
