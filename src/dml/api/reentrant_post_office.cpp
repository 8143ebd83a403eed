#include "dml/api/reentrant_post_office.h"

#include "async/action_adaptor.h"
#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"
#include "dml/api/async_report.h"
#include "dml/api/async_subscription.h"
#include "dml/api/errors.h"
#include "dml/api/options_accessors.h"
#include "dml/api/registry_adapters.h"
#include "por/unit/unit_copy.h"

namespace Dml {

namespace ReentrantPostOfficeImpl {

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

// The end of the delivery chain: a plain call of the caller's reader, whose Common::Error
// becomes the delivery's result. Anything else a reader throws is a fault of the reader and
// passes on.
class ReportReaderAsynchronizer final : public AsyncReportReader {
public:
    explicit ReportReaderAsynchronizer(ReportReader& reader) : Reader(reader) {}

    std::shared_ptr<Async::Job> OnSubject(const SharedUnit& object,
                                          Async::ActionHandler& handler) override {
        Common::Error failure;
        try {
            Reader.OnSubject(*object);
        } catch (const Common::Error& thrown) {
            failure = thrown;
        }
        return Async::ReportCompletion(failure, handler);
    }

private:
    ReportReader& Reader;
};

class SubscriptionReaderAsynchronizer final : public AsyncSubscriptionReader {
public:
    explicit SubscriptionReaderAsynchronizer(SubscriptionReader& reader) : Reader(reader) {}

    std::shared_ptr<Async::Job> OnSubjectCreated(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return Call([&] { Reader.OnSubjectCreated(*object); }, handler);
    }
    std::shared_ptr<Async::Job> OnSubjectChanged(const SharedUnit& before, const SharedUnit& after,
                                                 Async::ActionHandler& handler) override {
        return Call([&] { Reader.OnSubjectChanged(*before, *after); }, handler);
    }
    std::shared_ptr<Async::Job> OnSubjectDeleted(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return Call([&] { Reader.OnSubjectDeleted(*object); }, handler);
    }

private:
    template <typename Notify>
    static std::shared_ptr<Async::Job> Call(Notify notify, Async::ActionHandler& handler) {
        Common::Error failure;
        try {
            notify();
        } catch (const Common::Error& thrown) {
            failure = thrown;
        }
        return Async::ReportCompletion(failure, handler);
    }

    SubscriptionReader& Reader;
};

// Moves each call of the inner reader onto a pool thread. The scheduled action shares the
// inner reader and the units, so a pool thread still returning from a delivery after the
// caller's job has been released touches nothing freed.
template <typename Action>
std::shared_ptr<Async::Job> ScheduleCall(Async::ExecutionService& executor, Action call,
                                         Async::ActionHandler& handler) {
    auto action = std::make_unique<Async::Detail::ActionAdaptor<Action>>(std::move(call));
    return executor.Schedule(std::move(action), handler);
}

class InThreadReportReader final : public AsyncReportReader {
public:
    InThreadReportReader(std::shared_ptr<AsyncReportReader> inner,
                         Async::ExecutionService& executor)
        : Inner(std::move(inner)), Executor(executor) {}

    std::shared_ptr<Async::Job> OnSubject(const SharedUnit& object,
                                          Async::ActionHandler& handler) override {
        return ScheduleCall(
            Executor,
            [inner = Inner, object](Async::ActionHandler& delivery) {
                return inner->OnSubject(object, delivery);
            },
            handler);
    }

private:
    const std::shared_ptr<AsyncReportReader> Inner;
    Async::ExecutionService& Executor;
};

class InThreadSubscriptionReader final : public AsyncSubscriptionReader {
public:
    InThreadSubscriptionReader(std::shared_ptr<AsyncSubscriptionReader> inner,
                               Async::ExecutionService& executor)
        : Inner(std::move(inner)), Executor(executor) {}

    std::shared_ptr<Async::Job> OnSubjectCreated(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return ScheduleCall(
            Executor,
            [inner = Inner, object](Async::ActionHandler& delivery) {
                return inner->OnSubjectCreated(object, delivery);
            },
            handler);
    }
    std::shared_ptr<Async::Job> OnSubjectChanged(const SharedUnit& before, const SharedUnit& after,
                                                 Async::ActionHandler& handler) override {
        return ScheduleCall(
            Executor,
            [inner = Inner, before, after](Async::ActionHandler& delivery) {
                return inner->OnSubjectChanged(before, after, delivery);
            },
            handler);
    }
    std::shared_ptr<Async::Job> OnSubjectDeleted(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return ScheduleCall(
            Executor,
            [inner = Inner, object](Async::ActionHandler& delivery) {
                return inner->OnSubjectDeleted(object, delivery);
            },
            handler);
    }

private:
    const std::shared_ptr<AsyncSubscriptionReader> Inner;
    Async::ExecutionService& Executor;
};

// One ReadNews of a reentrant subscription. The inner subscription may still be delivering, and
// pool threads still running its notifications, when the caller lets go of the job; so the read
// keeps itself, its delivery chain and the asynchronizer's job alive from its start until the
// asynchronizer completes it. The caller's reader and handler are reached until then.
class ReentrantRead final : public Async::ActionHandler {
public:
    ReentrantRead(SubscriptionReader& reader, Async::ExecutionService& executor,
                  Async::ActionHandler& client)
        : Chain(std::make_shared<InThreadSubscriptionReader>(
              std::make_shared<SubscriptionReaderAsynchronizer>(reader), executor)),
          Client(client) {}

    static std::shared_ptr<Async::Job> Start(AsyncSubscription& news, SubscriptionReader& reader,
                                             Async::ExecutionService& executor,
                                             Async::ActionHandler& client) {
        auto read = std::make_shared<ReentrantRead>(reader, executor, client);
        read->Self.Keep(read);
        // A read that completed before returning is held only by this local from here on.
        read->Job = news.ReadNews(*read->Chain, *read);
        return read->Job;
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<ReentrantRead> self = Self.Release();
        Client.Completed(result);
    }

private:
    // Destroyed in reverse: the asynchronizer's job before the chain it delivers through.
    const std::shared_ptr<InThreadSubscriptionReader> Chain;
    Async::ActionHandler& Client;
    std::shared_ptr<Async::Job> Job;
    Async::SelfReference<ReentrantRead> Self;
};

// The subscription handed to the caller of a reentrant Subscribe: its news reach the caller's
// reader on pool threads, one notification at a time.
class SubscriptionAsynchronizer final : public Subscription {
public:
    SubscriptionAsynchronizer(std::unique_ptr<Subscription>& slot,
                              Por::Construction::UnitFactory& factory,
                              Async::ExecutionService& executor)
        : News(slot, factory), Executor(executor) {}

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        return ReentrantRead::Start(News, reader, Executor, handler);
    }

private:
    AsyncSubscription News;
    Async::ExecutionService& Executor;
};

// Replaces what the inner office left in the slot (possibly nothing) by an asynchronizer that
// owns it.
void WrapSubscription(std::unique_ptr<Subscription>& slot, Por::Construction::UnitFactory& factory,
                      Async::ExecutionService& executor) {
    auto wrapped = std::make_unique<SubscriptionAsynchronizer>(slot, factory, executor);
    slot = std::move(wrapped);
}

// The reading step of a reentrant Subscribe: runs the inner office's Subscribe and copies every
// object it delivers into one action of the asynchronizer that owns this object. After the
// consumer has refused an action, later objects are dropped uncopied and the reading completes
// with 0x00FC0001 caused by the refusal.
class SubscriptionActionReader final : public Async::ActionReader,
                                       public ReportReader,
                                       public Async::ActionHandler {
public:
    SubscriptionActionReader(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                             AsyncReportReader& delivery, std::unique_ptr<Subscription>& slot,
                             PostOffice& office, Por::Construction::UnitFactory& factory,
                             Async::ExecutionService& executor)
        : EntryPoint(entryPoint),
          Spec(viewSpec),
          Delivery(delivery),
          Slot(slot),
          Office(office),
          Factory(factory),
          Executor(executor) {}

    std::shared_ptr<Async::Job> Read(Async::ActionConsumer& consumer,
                                     Async::ActionHandler& handler) override {
        Consumer = &consumer;
        ReadHandler = &handler;
        auto delegate = std::make_shared<ReportReaderDelegate>(static_cast<ReportReader&>(*this));
        const std::shared_ptr<ReportReader> reader = delegate;
        std::shared_ptr<Async::Job> job;
        try {
            job = Office.Subscribe(EntryPoint, Spec, reader, Slot, *this);
        } catch (const Common::Error&) {
            // The failure becomes the reading step's result; the slot still gets its wrapper.
            WrapSubscription(Slot, Factory, Executor);
            throw;
        }
        return Async::Detail::BindLifeCycle(job, delegate);
    }

    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        if (!ConsumerFailure.IsSuccess())
            return;
        SharedUnit copy;
        try {
            copy = SharedUnit(Por::Util::CopyUnit(object, Factory));
        } catch (const Common::Error& failure) {
            // An object that cannot be copied cannot be handed on; the subscription must not
            // start as a success without it.
            ConsumerFailure = failure;
            return;
        }
        AsyncReportReader* const delivery = &Delivery;
        auto deliver = [delivery, copy](Async::ActionHandler& handler) {
            return Async::Detail::BindLifeCycle(delivery->OnSubject(copy, handler), copy);
        };
        std::unique_ptr<Async::Action> action =
            std::make_unique<Async::Detail::ActionAdaptor<decltype(deliver)>>(std::move(deliver));
        if (!COMMON_ASSERT(Consumer))
            return;
        ConsumerFailure = Consumer->Consume(action);
    }

    void Completed(const Common::Error& result) override {
        if (!COMMON_ASSERT(ReadHandler))
            return;
        Common::Error outcome = result;
        if (!ConsumerFailure.IsSuccess()) {
            outcome = Common::MakeTraceLevelError(
                ErrorCode::Callback,
                Common::LocalizeMessage(u"Async action consumer failed to handle action."), 1,
                COMMON_LINE_TAG);
            outcome.SetSubError(ConsumerFailure);
        }
        WrapSubscription(Slot, Factory, Executor);
        // The read handler may end the asynchronizer's job and with it this reader: nothing of
        // it is touched afterwards.
        Async::ActionHandler* const handler = ReadHandler;
        handler->Completed(outcome);
    }

private:
    const Core::EntryPoint EntryPoint;
    const ViewSpec Spec;
    AsyncReportReader& Delivery;
    std::unique_ptr<Subscription>& Slot;
    PostOffice& Office;
    Por::Construction::UnitFactory& Factory;
    Async::ExecutionService& Executor;
    Async::ActionConsumer* Consumer = nullptr;
    Async::ActionHandler* ReadHandler = nullptr;
    // Success until the first refusal; never cleared afterwards.
    Common::Error ConsumerFailure;
};

// The reader side of a reentrant request: the caller's reader called on pool threads. The
// caller's reader is borrowed; the chain itself lives as long as the job handed to the caller.
std::shared_ptr<AsyncReportReader> MakeDeliveryChain(ReportReader& reader,
                                                     Async::ExecutionService& executor) {
    return std::make_shared<InThreadReportReader>(
        std::make_shared<ReportReaderAsynchronizer>(reader), executor);
}

// Throws the type mismatch when the option is present but no Boolean.
bool IsReentrant(const ViewSpec& viewSpec) {
    return viewSpec.Options && Query::GetReentrantNotifications(*viewSpec.Options);
}

}  // namespace ReentrantPostOfficeImpl

ReentrantPostOffice::ReentrantPostOffice(std::unique_ptr<PostOffice> inner,
                                         Por::Construction::UnitFactory& factory,
                                         Async::ExecutionService& executor)
    : Inner(std::move(inner)), Factory(factory), Executor(executor) {}

std::shared_ptr<Async::Job> ReentrantPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    using namespace ReentrantPostOfficeImpl;
    if (!IsReentrant(viewSpec))
        return Inner->Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    if (!reader)
        return Async::ReportCompletion(MakeNullPointerError(COMMON_LINE_TAG), handler);
    const std::shared_ptr<AsyncReportReader> chain = MakeDeliveryChain(*reader, Executor);
    const std::shared_ptr<Async::Job> job = Async::StartSequenceAsynchronizer(
        std::make_unique<SubscriptionActionReader>(entryPoint, viewSpec, *chain, subscription,
                                                   *Inner, Factory, Executor),
        handler);
    return Async::Detail::BindLifeCycle(job, chain);
}

std::shared_ptr<Async::Job> ReentrantPostOffice::Report(const Core::EntryPoint& entryPoint,
                                                        const ViewSpec& viewSpec,
                                                        const std::shared_ptr<ReportReader>& reader,
                                                        Async::ActionHandler& handler) {
    using namespace ReentrantPostOfficeImpl;
    if (!IsReentrant(viewSpec))
        return Inner->Report(entryPoint, viewSpec, reader, handler);
    if (!reader)
        return Async::ReportCompletion(MakeNullPointerError(COMMON_LINE_TAG), handler);
    const std::shared_ptr<AsyncReportReader> chain = MakeDeliveryChain(*reader, Executor);
    const std::shared_ptr<Async::Job> job = Async::StartSequenceAsynchronizer(
        std::make_unique<AsyncReport>(entryPoint, viewSpec, *chain, *Inner, Factory), handler);
    return Async::Detail::BindLifeCycle(job, chain);
}

}  // namespace Dml
