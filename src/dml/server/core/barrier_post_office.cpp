#include "dml/server/core/barrier_post_office.h"

#include "async/error.h"
#include "dml/api/registry_adapters.h"
#include "por/const_unit.h"
#include "por/module_error.h"
#include "por/unit_copy.h"
#include "por/value_kind.h"

#include <atomic>
#include <deque>
#include <utility>

namespace Dml::Server {

namespace {

using HeldUnit = std::shared_ptr<const Por::View::Unit>;

// Caps the objects of one report or read at the limit; the rest waits in arrival order.
class StreamBarrier final : public ReportReader,
                            public Subscription,
                            public SubscriptionReader,
                            public Async::ActionHandler {
public:
    using ReportReader::OnSubject;
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;

    StreamBarrier(std::shared_ptr<ReportReader> reader, Por::Construction::UnitFactory& factory,
                  Async::ActionHandler& handler, uint32_t limit)
        : m_reportReader(std::move(reader)), m_factory(factory), m_pending(&handler),
          m_limit(limit) {}

    std::unique_ptr<Subscription>& InnerSlot() { return m_inner; }

    void OnSubject(const Por::View::Unit& object) override {
        if (Admit())
            m_reportReader->OnSubject(object);
        else
            m_held.emplace_back(nullptr, Copy(object));
    }
    void OnSubjectCreated(const Por::View::Unit& object) override {
        if (Admit())
            m_newsReader->OnSubjectCreated(object);
        else
            m_held.emplace_back(nullptr, Copy(object));
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        if (Admit())
            m_newsReader->OnSubjectChanged(before, after);
        else
            m_held.emplace_back(Copy(before), Copy(after));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        if (Admit())
            m_newsReader->OnSubjectDeleted(object);
        else
            m_held.emplace_back(Copy(object), nullptr);
    }

    void Completed(const Common::Error& result) override {
        m_reportReader.reset();
        m_newsReader = nullptr;
        m_delivered = 0;
        if (Async::ActionHandler* handler = m_pending.exchange(nullptr))
            handler->Completed(result);
    }

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        Async::ActionHandler* idle = nullptr;
        if (!m_pending.compare_exchange_strong(idle, &handler)) {
            Common::LineTag tag = COMMON_LINE_TAG;
            tag.Function = "ReadNews";
            return Async::ReportCompletion(Async::InvalidResultError::Make(tag), handler);
        }
        m_newsReader = &reader;
        if (m_held.empty()) {
            std::deque<std::pair<HeldUnit, HeldUnit>>().swap(m_held);
            return m_inner->ReadNews(*this, *this);
        }
        while (m_delivered != m_limit && !m_held.empty()) {
            auto [first, second] = std::move(m_held.front());
            m_held.pop_front();
            ++m_delivered;
            if (!first)
                m_newsReader->OnSubjectCreated(*second);
            else if (!second)
                m_newsReader->OnSubjectDeleted(*first);
            else
                m_newsReader->OnSubjectChanged(*first, *second);
        }
        Completed(Common::Success);
        return nullptr;
    }

private:
    bool Admit() {
        if (m_delivered == m_limit)
            return false;
        ++m_delivered;
        return true;
    }
    HeldUnit Copy(const Por::View::Unit& unit) { return Por::Util::CopyUnit(unit, m_factory); }

    std::shared_ptr<ReportReader> m_reportReader;
    SubscriptionReader* m_newsReader = nullptr;
    Por::Construction::UnitFactory& m_factory;
    std::atomic<Async::ActionHandler*> m_pending;
    const uint32_t m_limit;
    uint32_t m_delivered = 0;
    std::unique_ptr<Subscription> m_inner;
    std::deque<std::pair<HeldUnit, HeldUnit>> m_held;
};

}  // namespace

DelegatingPostOffice::DelegatingPostOffice(std::shared_ptr<PostOffice> inner)
    : m_inner(std::move(inner)), m_target(m_inner.get()) {}

std::shared_ptr<Async::Job> DelegatingPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    return m_target->Subscribe(entryPoint, viewSpec, reader, subscription, handler);
}

std::shared_ptr<Async::Job> DelegatingPostOffice::Report(const Core::EntryPoint& entryPoint,
                                                         const ViewSpec& viewSpec,
                                                         const std::shared_ptr<ReportReader>& reader,
                                                         Async::ActionHandler& handler) {
    return m_target->Report(entryPoint, viewSpec, reader, handler);
}

bool GetDataStreamLimit(const ViewSpec& viewSpec, uint32_t& limit) {
    if (!viewSpec.Options)
        return false;
    const Por::ConstUnit value = Por::ConstUnit(*viewSpec.Options).GetProperty(
        Por::Title(u"Dml::DataStreamLimit"));
    if (!value)
        return false;
    const uint32_t kind = value.GetValueType();
    if (kind != Por::KindOfType<uint32_t>)
        Common::ThrowError(Por::Util::Detail::MakeTypeMismatchError(Por::KindOfType<uint32_t>, kind));
    limit = Por::Util::GetValue<uint32_t>(value);
    return true;
}

BarrierPostOffice::BarrierPostOffice(std::shared_ptr<PostOffice> inner,
                                     Por::Construction::UnitFactory& factory)
    : DelegatingPostOffice(std::move(inner)), m_factory(factory) {}

std::shared_ptr<Async::Job> BarrierPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    uint32_t limit = 0;
    if (!GetDataStreamLimit(viewSpec, limit))
        return Target().Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    auto barrier = std::make_unique<StreamBarrier>(reader, m_factory, handler, limit);
    StreamBarrier& self = *barrier;
    auto delegate = std::make_shared<ReportReaderDelegate>(self);
    subscription = std::move(barrier);
    return Target().Subscribe(entryPoint, viewSpec, delegate, self.InnerSlot(), self);
}

}  // namespace Dml::Server
