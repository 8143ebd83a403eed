#include "dml/api/async_report.h"

#include "async/action_adaptor.h"
#include "async/life_cycle_completion.h"
#include "dml/api/errors.h"
#include "dml/api/registry_adapters.h"
#include "por/unit/unit_copy.h"

namespace Dml {

AsyncReport::AsyncReport(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                         AsyncReportReader& reader, PostOffice& office,
                         Por::Construction::UnitFactory& factory)
    : EntryPoint(entryPoint), Spec(viewSpec), Reader(reader), Office(office), Factory(factory) {}

std::shared_ptr<Async::Job> AsyncReport::Read(Async::ActionConsumer& consumer,
                                              Async::ActionHandler& handler) {
    Consumer = &consumer;
    ReadHandler = &handler;
    auto delegate = std::make_shared<ReportReaderDelegate>(static_cast<ReportReader&>(*this));
    const std::shared_ptr<ReportReader> reader = delegate;
    return Async::Detail::BindLifeCycle(Office.Report(EntryPoint, Spec, reader, *this), delegate);
}

void AsyncReport::OnSubject(const Por::View::Unit& object) {
    if (!ConsumerFailure.IsSuccess())
        return;
    std::shared_ptr<const Por::View::Unit> copy;
    try {
        copy = std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(object, Factory));
    } catch (const Common::Error& failure) {
        // An object that cannot be copied cannot be handed on; the report must not end as a
        // success without it, so the copy's failure stands where a refusal would.
        ConsumerFailure = failure;
        return;
    }
    // The action owns the copy only while it lives; the job the reader answers is bound to the
    // copy as well, so the copy lasts as long as the reader's work for it.
    AsyncReportReader* const reader = &Reader;
    auto deliver = [reader, copy](Async::ActionHandler& handler) {
        return Async::Detail::BindLifeCycle(reader->OnSubject(copy, handler), copy);
    };
    std::unique_ptr<Async::Action> action =
        std::make_unique<Async::Detail::ActionAdaptor<decltype(deliver)>>(std::move(deliver));
    ConsumerFailure = Consumer->Consume(action);
}

void AsyncReport::Completed(const Common::Error& result) {
    // The read handler may end the asynchronizer's job and with it this adapter: nothing of the
    // adapter is touched after it has been called.
    Async::ActionHandler* const handler = ReadHandler;
    if (ConsumerFailure.IsSuccess()) {
        handler->Completed(result);
        return;
    }
    Common::Error failure = Common::MakeTraceLevelError(
        ErrorCode::Callback, Common::LocalizeMessage(u"Async action consumer failed to handle action."),
        1, COMMON_LINE_TAG);
    failure.SetSubError(ConsumerFailure);
    handler->Completed(failure);
}

}  // namespace Dml
