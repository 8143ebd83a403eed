#pragma once
// Dml::AsyncReport runs one report of a post office for an asynchronous reader: each delivered
// object is copied into one action of the sequence asynchronizer that owns the adapter (handed to
// Async::StartSequenceAsynchronizer, which calls Read once), so the Dml::AsyncReportReader handles
// the objects one at a time, in delivery order, each as a job of its own; no flow control. The
// reader, office and unit factory are borrowed and outlive the asynchronizer's job. No locks: the
// office calls OnSubject and Completed one at a time, Completed last.
#include "async/asynchronizer.h"
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class AsyncReportReader : public Common::NonCopyable {
public:
    virtual ~AsyncReportReader() = default;
    // Handles one object and completes the handler once; answers the job doing the work, or an
    // empty pointer when the handler has already been completed. The object is shared, so it
    // may be kept after returning.
    virtual std::shared_ptr<Async::Job> OnSubject(
        const std::shared_ptr<const Por::View::Unit>& object, Async::ActionHandler& handler) = 0;
};

class AsyncReport : public Async::ActionReader,
                    public ReportReader,
                    public Async::ActionHandler {
public:
    AsyncReport(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                AsyncReportReader& reader, PostOffice& office,
                Por::Construction::UnitFactory& factory);

    // Runs the office's Report with this adapter as reader (through a delegate the returned job
    // keeps alive) and as the report's handler.
    std::shared_ptr<Async::Job> Read(Async::ActionConsumer& consumer,
                                     Async::ActionHandler& handler) override;

    // The office's side. After the consumer has refused an action, later objects are dropped
    // uncopied, and the report's completion becomes 0x00FC0001 "Async action consumer failed to
    // handle action." with the refusal as its cause, whatever the office answered.
    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override;
    void Completed(const Common::Error& result) override;

private:
    const Core::EntryPoint EntryPoint;
    const ViewSpec Spec;
    AsyncReportReader& Reader;
    PostOffice& Office;
    Por::Construction::UnitFactory& Factory;
    Async::ActionConsumer* Consumer = nullptr;
    Async::ActionHandler* ReadHandler = nullptr;
    // Success until the first refusal; never cleared afterwards.
    Common::Error ConsumerFailure;
};

}  // namespace Dml
