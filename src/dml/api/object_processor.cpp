/*
 * Runs one report and passes what it finds to a processor. A key enters at ProcessObject, becomes
 * a marked pattern inside a view spec, and goes with that spec to MakeObjectProcessingJob, which
 * builds the job and starts it. The job is also the report's reader, so found objects come back to
 * it through OnSubject and go straight on to the processor. The NotFound flag is the only state
 * the two steps share: the first may clear it, the second reads it.
 */
#include "dml/api/object_processor.h"

#include "async/action_adaptor.h"
#include "async/step_control.h"
#include "dml/api/async_report.h"
#include "dml/api/object_key.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

namespace Dml {

namespace ObjectProcessingImpl {

// Step 1 reports the objects through an asynchronous report whose reader is the job itself;
// step 2, only when nothing was found, performs the processor's ProcessMissingObject.
class ObjectProcessingJob final : public Async::JobComposition<ObjectProcessingJob>,
                                  public AsyncReportReader {
public:
    ObjectProcessingJob(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                        PostOffice& office, ObjectProcessor& processor,
                        Por::Construction::UnitFactory& factory)
        : EntryPoint(entryPoint),
          Spec(viewSpec),
          Processor(processor),
          Office(office),
          Factory(factory) {}

    Async::WorkDescription Describe() const override {
        return Async::WorkDescription(COMMON_LINE_TAG,
                                      Common::LocalizeMessage(u"DML process object by ID job."));
    }

    // Called once by the creating function while it holds the job.
    void Begin(Async::ActionHandler& client) {
        auto report = [this](Async::ActionHandler& handler) {
            return Async::StartSequenceAsynchronizer(
                std::make_unique<AsyncReport>(EntryPoint, Spec, *this, Office, Factory), handler);
        };
        // The lambda and its adaptor are locals, gone when Begin returns; what the report needs is
        // reached through the captured job and its fields.
        Async::ActionRefAdaptor<decltype(report)> adaptor(report);
        Start(client, adaptor, &ObjectProcessingJob::ReportCompleted);
    }

    // The asynchronizer calls this one object at a time, each after the previous object's job
    // has completed, and completes step 1 only after the last: the flag needs no lock.
    std::shared_ptr<Async::Job> OnSubject(const std::shared_ptr<const Por::View::Unit>& object,
                                          Async::ActionHandler& handler) override {
        // Cleared before the processor is called, so an object whose processing fails still counts
        // as found.
        NotFound = false;
        return Processor.ProcessObject(*object, handler);
    }

private:
    // Runs only when step 1 succeeded (a failure ends the job with it).
    void ReportCompleted() {
        // With no object reported the flag is still true and the missing call follows; with three,
        // the first cleared it and the job finishes here.
        if (!NotFound) {
            Finish();
            return;
        }
        ObjectProcessor* const processor = &Processor;
        auto missing = [processor](Async::ActionHandler& handler) {
            return processor->ProcessMissingObject(handler);
        };
        Async::ActionRefAdaptor<decltype(missing)> adaptor(missing);
        Perform(adaptor);
    }

    // Entry point and spec are held by value because ProcessObject passes a spec that is local to
    // it and gone once it returns, while the job may still be running.
    const Core::EntryPoint EntryPoint;
    const ViewSpec Spec;
    ObjectProcessor& Processor;
    PostOffice& Office;
    Por::Construction::UnitFactory& Factory;
    // Nothing sets this back to true, so a job object serves a single run.
    bool NotFound = true;
};

}  // namespace ObjectProcessingImpl

std::shared_ptr<Async::Job> MakeObjectProcessingJob(const Core::EntryPoint& entryPoint,
                                                    const ViewSpec& viewSpec, PostOffice& office,
                                                    ObjectProcessor& processor,
                                                    Por::Construction::UnitFactory& factory,
                                                    Async::ActionHandler& handler) {
    auto job = std::make_shared<ObjectProcessingImpl::ObjectProcessingJob>(entryPoint, viewSpec,
                                                                           office, processor,
                                                                           factory);
    // Starting is kept out of the constructor, so the job is complete and has an owner before a
    // report can call OnSubject on it.
    job->Begin(handler);
    return job;
}

Por::Construction::UnitPtr MakeObjectIdPattern(const Por::View::Unit& key,
                                               Por::Construction::UnitFactory& factory) {
    // The mark goes on a copy, which leaves the caller's key unchanged.
    Por::Construction::UnitPtr pattern = Por::Util::CopyUnit(key, factory);
    Por::Util::AddNilTrait(*pattern, KeyNames::ObjectID, factory);
    return pattern;
}

std::shared_ptr<Async::Job> ProcessObject(const Core::EntryPoint& entryPoint,
                                          const Por::View::Unit& key, PostOffice& office,
                                          ObjectProcessor& processor,
                                          Por::Construction::UnitFactory& factory,
                                          Async::ActionHandler& handler) {
    ViewSpec viewSpec;
    // The spec shares ownership of the pattern, so the job's copy of the spec keeps it alive after
    // this function returns.
    viewSpec.Pattern = std::shared_ptr<const Por::View::Unit>(MakeObjectIdPattern(key, factory));
    return MakeObjectProcessingJob(entryPoint, viewSpec, office, processor, factory, handler);
}

}  // namespace Dml
