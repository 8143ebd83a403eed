/*
 * Runs an extended read as a chain of steps and completes the client's handler at its end. Start
 * creates a job whose first step requests the parents; each accepted parent comes back through
 * OnSubject, gets a holder and adds its branches to the job's list. The branches are then
 * performed one at a time, and the composed results go to the reader once the last has completed.
 * An error in a step ends the run before that delivery. Step completions may arrive during the
 * call or later, on another thread, so the mutex guards the flags that decide who continues.
 */
#include "dml/server/extensions/extension_starter.h"

#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "por/unit/unit_copy.h"

#include <mutex>
#include <utility>

namespace Dml {

namespace {

// Passes on the parents that the configuration accepts for every clause.
class ParentValidator final : public ReportReader {
public:
    using ReportReader::OnSubject;
    // The target is held by reference and must live as long as parents can arrive. The using
    // declaration above keeps the base class's other OnSubject overloads visible, which the
    // override would otherwise hide.
    ParentValidator(ExtensionRequest request, ReportReader& target)
        : Request(std::move(request)), Target(target) {}
    void OnSubject(const Por::View::Unit& parent) override {
        if (Request.AcceptsParent(parent))
            Target.OnSubject(parent);
    }

private:
    const ExtensionRequest Request;
    ReportReader& Target;
};

// The run of one extended read: the parent request, then every branch of every holder one
// after another, then the delivery. A step that completes inside its Perform is followed in a
// loop, not by recursion, so many parents do not deepen the stack. The job keeps itself alive
// until its client has been completed.
class ExtensionStartJob final : public Async::BaseJob, public ReportReader {
public:
    using ReportReader::OnSubject;

    ExtensionStartJob(std::shared_ptr<ExtensionStarter> starter, Async::ActionHandler& client)
        : Starter(std::move(starter)), Client(client), StepHandler(*this) {}

    static std::shared_ptr<Async::Job> Begin(const std::shared_ptr<ExtensionStartJob>& job) {
        {
            std::lock_guard<std::mutex> lock(job->Mutex);
            // Self must be set before Advance, because the whole run may finish inside that call
            // and Finish is what clears it. Set afterwards, it would leave the job owning itself
            // for good.
            job->Self = job;
        }
        job->Advance();
        return job;
    }

    Async::WorkDescription Describe() const override {
        return Async::WorkDescription(COMMON_LINE_TAG, u"DML reference resolver job.");
    }

    void Cancel() override {
        std::shared_ptr<Async::Job> running;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Cancelled = true;
            // The step's job is copied under the lock but cancelled outside it: cancelling may
            // complete the step at once, and StepCompleted takes the same mutex.
            running = Running;
        }
        if (running)
            running->Cancel();
    }

    // A parent accepted by the filter: its holder's branches join the run.
    void OnSubject(const Por::View::Unit& parent) override {
        std::shared_ptr<ChildHolder> holder = Starter->AddParent(parent);
        for (const auto& branch : holder->GetBranches())
            Branches.push_back(branch);
    }

private:
    class StepHandler final : public Async::ActionHandler {
    public:
        explicit StepHandler(ExtensionStartJob& job) : Job(job) {}
        void Completed(const Common::Error& result) override { Job.StepCompleted(result); }

    private:
        ExtensionStartJob& Job;
    };

    // Performs steps until one is left pending, fails, or the delivery is reached. After a pending
    // step, StepCompleted calls this again and Cursor resumes at the next step.
    void Advance() {
        for (;;) {
            const size_t step = Cursor++;
            {
                std::lock_guard<std::mutex> lock(Mutex);
                if (Cancelled) {
                    Finish(Async::CanceledError::Make(COMMON_LINE_TAG));
                    return;
                }
                // While Performing is set, a completion is only recorded, whichever thread it
                // comes from, and this loop picks it up.
                Performing = true;
                CompletedInside = false;
            }
            std::shared_ptr<Async::Job> job;
            bool last = false;
            Common::Error raised;
            try {
                // Step 0 fills Branches, so its size is first read at step 1. With three parents
                // of two branches each, steps 1 to 6 perform Branches[0] to Branches[5] and step 7
                // delivers; with no parents, step 1 delivers.
                if (step == 0)
                    job = Starter->RequestParents(*this, StepHandler);
                else if (step - 1 < Branches.size())
                    job = Branches[step - 1]->Perform(StepHandler);
                else
                    last = true;
            } catch (const Common::Error& error) {
                // The error is kept and handled after the try block. A step that raises is taken
                // to have no completion to come, so the run ends here.
                raised = error;
            }
            if (last || !raised.IsSuccess()) {
                {
                    std::lock_guard<std::mutex> lock(Mutex);
                    Performing = false;
                }
                if (last)
                    Deliver();
                else
                    Finish(raised);
                return;
            }
            Common::Error result;
            {
                std::lock_guard<std::mutex> lock(Mutex);
                Performing = false;
                // Clearing Performing and testing CompletedInside under one lock leaves exactly
                // one side to go on: this loop if the completion has come, StepCompleted if it has
                // not.
                if (!CompletedInside) {
                    Running = std::move(job);
                    return;  // the step's completion goes on
                }
                result = InsideResult;
            }
            job.reset();
            if (!result.IsSuccess()) {
                Finish(result);
                return;
            }
        }
    }

    void StepCompleted(const Common::Error& result) {
        std::shared_ptr<Async::Job> finished;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (Performing) {
                CompletedInside = true;
                InsideResult = result;
                return;
            }
            // Moving the job into a local keeps it alive until this call returns, since the
            // completion may be coming from inside that job. It also keeps its destructor from
            // running under the mutex.
            finished = std::move(Running);
        }
        if (!result.IsSuccess()) {
            Finish(result);
            return;
        }
        Advance();
    }

    // Holders whose result is empty are skipped. The subscription starts after this loop, so every
    // holder already has the baseline from Refresh that later news is compared with. If the reader
    // raises an error partway, the subjects already passed on stay delivered and the run ends with
    // that error.
    void Deliver() {
        try {
            ReportReader& reader = Starter->GetReader();
            for (const auto& holder : Starter->GetHolders())
                if (std::shared_ptr<Por::Construction::Unit> composed = holder->Refresh())
                    reader.OnSubject(*composed);
            if (Starter->GetSubscription())
                Starter->GetSubscription()->Start(Starter->GetHolders());
        } catch (const Common::Error& error) {
            Finish(error);
            return;
        }
        // This stands outside the try block so that an error raised by the client's handler is not
        // caught above and answered with a second completion.
        Finish(Common::Success);
    }

    void Finish(const Common::Error& result) {
        std::shared_ptr<ExtensionStartJob> self;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            // The local pointer takes over the job's hold on itself, so the job lives through the
            // client's call and may be destroyed on return. Callers must not touch members after
            // Finish.
            self = std::move(Self);
        }
        Client.Completed(result);
    }

    const std::shared_ptr<ExtensionStarter> Starter;
    Async::ActionHandler& Client;
    StepHandler StepHandler;
    // The branches of all holders in one flat list, in the order the parents arrived.
    std::vector<std::shared_ptr<ExtensionBranchHolder>> Branches;
    size_t Cursor = 0;
    std::mutex Mutex;
    bool Cancelled = false;
    bool Performing = false;
    bool CompletedInside = false;
    Common::Error InsideResult;
    std::shared_ptr<Async::Job> Running;
    // A deliberate ownership cycle from Begin to Finish: the run continues even if the caller
    // drops the returned job.
    std::shared_ptr<ExtensionStartJob> Self;
};

}  // namespace

ExtensionStarter::ExtensionStarter(Por::Construction::UnitFactory& factory, PostOffice& office,
                                   ExtensionRequest request, ViewSpec parentSpec,
                                   std::shared_ptr<ReportReader> reader,
                                   std::shared_ptr<ExtensionSubscription> subscription)
    : Factory(factory), Office(office), Request(std::move(request)),
      ParentSpec(std::move(parentSpec)), Reader(std::move(reader)),
      Extended(std::move(subscription)) {}

std::shared_ptr<Async::Job> ExtensionStarter::Start(
    const std::shared_ptr<ExtensionStarter>& starter, Async::ActionHandler& handler) {
    return ExtensionStartJob::Begin(std::make_shared<ExtensionStartJob>(starter, handler));
}

// With a subscription the parents are subscribed to and the inner subscription goes into the
// extension's own slot; otherwise they are read once. Either way they pass the validator first, so
// a refused parent never gets a holder.
std::shared_ptr<Async::Job> ExtensionStarter::RequestParents(ReportReader& reader,
                                                             Async::ActionHandler& handler) {
    auto validator = std::make_shared<ParentValidator>(Request, reader);
    std::shared_ptr<Async::Job> job;
    if (Extended)
        job = Office.Subscribe(Core::EntryPoint(COMMON_LINE_TAG), ParentSpec, validator,
                               Extended->GetParentSubscriptionSlot(), handler);
    else
        job = Office.Report(Core::EntryPoint(COMMON_LINE_TAG), ParentSpec, validator, handler);
    return Async::Detail::BindLifeCycle(job, validator);
}

std::shared_ptr<ChildHolder> ExtensionStarter::AddParent(const Por::View::Unit& parent) {
    // The unit is copied so that the holder can keep the parent after the reader's callback has
    // returned.
    std::shared_ptr<ChildHolder> holder =
        Request.CreateChildHolder(Por::Util::CopyUnit(parent, Factory));
    Holders.push_back(holder);
    return holder;
}

}  // namespace Dml
