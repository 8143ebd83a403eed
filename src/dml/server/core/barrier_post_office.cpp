/*
 * Limits how many objects a subscriber receives in one go when the view options ask for it.
 * Subscribe then places a barrier between client and inner office: it acts as report reader and
 * completion handler towards the inner office and as the subscription towards the client. Objects
 * beyond the limit are copied into a queue, and later ReadNews calls empty that queue before they
 * ask the inner subscription again. A single pending handler marks a running report or read, so
 * the client has to wait for completion before it starts the next read.
 */
#include "dml/server/core/barrier_post_office.h"

#include "async/error.h"
#include "dml/api/registry_adapters.h"
#include "por/unit/const_unit.h"
#include "por/unit/module_error.h"
#include "por/unit/unit_copy.h"
#include "por/unit/value_kind.h"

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

    // Pending starts out with the subscriber's handler, so a ReadNews made before the initial
    // report has completed is refused. The factory is held by reference and has to outlive the
    // barrier.
    StreamBarrier(std::shared_ptr<ReportReader> reader, Por::Construction::UnitFactory& factory,
                  Async::ActionHandler& handler, uint32_t limit)
        : ClientReader(std::move(reader)), Factory(factory), Pending(&handler),
          Limit(limit) {}

    // The inner office stores its subscription here, while the client holds only the barrier.
    std::unique_ptr<Subscription>& InnerSlot() { return Inner; }

    // With a limit of 2 and a report of five objects, two reach the client and three are queued.
    // Queued with an empty first half, they arrive later as created objects: two in the first
    // ReadNews, one in the second; the third asks the inner subscription.
    void OnSubject(const Por::View::Unit& object) override {
        if (Admit())
            ClientReader->OnSubject(object);
        else
            Held.emplace_back(nullptr, Copy(object));
    }
    void OnSubjectCreated(const Por::View::Unit& object) override {
        if (Admit())
            NewsReader->OnSubjectCreated(object);
        else
            Held.emplace_back(nullptr, Copy(object));
    }
    // Both halves filled marks a change, an empty first half a creation and an empty second half a
    // deletion; ReadNews tells them apart by this alone.
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        if (Admit())
            NewsReader->OnSubjectChanged(before, after);
        else
            Held.emplace_back(Copy(before), Copy(after));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        if (Admit())
            NewsReader->OnSubjectDeleted(object);
        else
            Held.emplace_back(Copy(object), nullptr);
    }

    // Readers and counter are reset before Pending is cleared, because from then on a new ReadNews
    // may set them, even from within the handler. The exchange also ensures that a handler is
    // notified only once.
    void Completed(const Common::Error& result) override {
        ClientReader.reset();
        NewsReader = nullptr;
        Delivered = 0;
        if (Async::ActionHandler* handler = Pending.exchange(nullptr))
            handler->Completed(result);
    }

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        Async::ActionHandler* idle = nullptr;
        // Succeeds only if no report or read is running. Otherwise the new handler gets an error
        // and the running operation keeps its own.
        if (!Pending.compare_exchange_strong(idle, &handler)) {
            Common::LineTag tag = COMMON_LINE_TAG;
            tag.Function = "ReadNews";
            return Async::ReportCompletion(Async::InvalidResultError::Make(tag), handler);
        }
        NewsReader = &reader;
        if (Held.empty()) {
            // Swapping with a fresh deque gives back the storage a long backlog may have left
            // behind.
            std::deque<std::pair<HeldUnit, HeldUnit>>().swap(Held);
            return Inner->ReadNews(*this, *this);
        }
        // A read served from the queue stops when the queue is empty, even below the limit; newer
        // objects wait for the next read, so arrival order is kept.
        while (Delivered != Limit && !Held.empty()) {
            auto [first, second] = std::move(Held.front());
            Held.pop_front();
            ++Delivered;
            if (!first)
                NewsReader->OnSubjectCreated(*second);
            else if (!second)
                NewsReader->OnSubjectDeleted(*first);
            else
                NewsReader->OnSubjectChanged(*first, *second);
        }
        // The handler has already been notified when this returns, so there is no job to hand out.
        Completed(Common::Success);
        return nullptr;
    }

private:
    // Once the limit is reached, everything up to the next completion is refused, so no later
    // object can overtake a queued one.
    bool Admit() {
        if (Delivered == Limit)
            return false;
        ++Delivered;
        return true;
    }
    HeldUnit Copy(const Por::View::Unit& unit) { return Por::Util::CopyUnit(unit, Factory); }

    std::shared_ptr<ReportReader> ClientReader;
    SubscriptionReader* NewsReader = nullptr;
    Por::Construction::UnitFactory& Factory;
    // Non-null while a report or read runs. NewsReader, Delivered and Held are not atomic and rely
    // on this gate admitting one operation at a time.
    std::atomic<Async::ActionHandler*> Pending;
    const uint32_t Limit;
    uint32_t Delivered = 0;
    std::unique_ptr<Subscription> Inner;
    std::deque<std::pair<HeldUnit, HeldUnit>> Held;
};

}  // namespace

// Reads the member and not the parameter, which has been moved from by then; Inner therefore has
// to be declared before TargetOffice.
DelegatingPostOffice::DelegatingPostOffice(std::shared_ptr<PostOffice> inner)
    : Inner(std::move(inner)), TargetOffice(Inner.get()) {}

std::shared_ptr<Async::Job> DelegatingPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    return TargetOffice->Subscribe(entryPoint, viewSpec, reader, subscription, handler);
}

std::shared_ptr<Async::Job> DelegatingPostOffice::Report(const Core::EntryPoint& entryPoint,
                                                         const ViewSpec& viewSpec,
                                                         const std::shared_ptr<ReportReader>& reader,
                                                         Async::ActionHandler& handler) {
    return TargetOffice->Report(entryPoint, viewSpec, reader, handler);
}

// Returns false and leaves limit untouched when there are no options or the property is missing.
bool GetDataStreamLimit(const ViewSpec& viewSpec, uint32_t& limit) {
    if (!viewSpec.Options)
        return false;
    const Por::ConstUnit value = Por::ConstUnit(*viewSpec.Options).GetProperty(
        Por::Title(u"Dml::DataStreamLimit"));
    if (!value)
        return false;
    const uint32_t kind = value.GetValueType();
    // No conversion takes place: a limit stored as any other type, even a 64-bit 100, throws.
    if (kind != Por::KindOfType<uint32_t>)
        Common::ThrowError(Por::Util::Detail::MakeTypeMismatchError(Por::KindOfType<uint32_t>, kind));
    limit = Por::Util::GetValue<uint32_t>(value);
    return true;
}

BarrierPostOffice::BarrierPostOffice(std::shared_ptr<PostOffice> inner,
                                     Por::Construction::UnitFactory& factory)
    : DelegatingPostOffice(std::move(inner)), Factory(factory) {}

std::shared_ptr<Async::Job> BarrierPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    uint32_t limit = 0;
    if (!GetDataStreamLimit(viewSpec, limit))
        return Target().Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    auto barrier = std::make_unique<StreamBarrier>(reader, Factory, handler, limit);
    // Taken before the move below empties the pointer; the barrier itself stays at its address.
    StreamBarrier& self = *barrier;
    auto delegate = std::make_shared<ReportReaderDelegate>(self);
    // The client's slot is filled before the inner call, since reports and completion may arrive
    // while that call is still running.
    subscription = std::move(barrier);
    return Target().Subscribe(entryPoint, viewSpec, delegate, self.InnerSlot(), self);
}

}  // namespace Dml::Server
