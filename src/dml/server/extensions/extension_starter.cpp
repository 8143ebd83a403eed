#include "dml/server/extensions/extension_starter.h"

#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "por/unit_copy.h"

#include <mutex>
#include <utility>

namespace Dml {

namespace {

// Passes on the parents that the configuration accepts for every clause.
class ParentValidator final : public ReportReader {
public:
    using ReportReader::OnSubject;
    ParentValidator(ExtensionRequest request, ReportReader& target)
        : m_request(std::move(request)), m_target(target) {}
    void OnSubject(const Por::View::Unit& parent) override {
        if (m_request.AcceptsParent(parent))
            m_target.OnSubject(parent);
    }

private:
    const ExtensionRequest m_request;
    ReportReader& m_target;
};

// The run of one extended read: the parent request, then every branch of every holder one
// after another, then the delivery. A step that completes inside its Perform is followed in a
// loop, not by recursion, so many parents do not deepen the stack. The job keeps itself alive
// until its client has been completed.
class ExtensionStartJob final : public Async::BaseJob, public ReportReader {
public:
    using ReportReader::OnSubject;

    ExtensionStartJob(std::shared_ptr<ExtensionStarter> starter, Async::ActionHandler& client)
        : m_starter(std::move(starter)), m_client(client), m_stepHandler(*this) {}

    static std::shared_ptr<Async::Job> Begin(const std::shared_ptr<ExtensionStartJob>& job) {
        {
            std::lock_guard<std::mutex> lock(job->m_mutex);
            job->m_self = job;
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
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
            running = m_running;
        }
        if (running)
            running->Cancel();
    }

    // A parent accepted by the filter: its holder's branches join the run.
    void OnSubject(const Por::View::Unit& parent) override {
        std::shared_ptr<ChildHolder> holder = m_starter->AddParent(parent);
        for (const auto& branch : holder->GetBranches())
            m_branches.push_back(branch);
    }

private:
    class StepHandler final : public Async::ActionHandler {
    public:
        explicit StepHandler(ExtensionStartJob& job) : m_job(job) {}
        void Completed(const Common::Error& result) override { m_job.StepCompleted(result); }

    private:
        ExtensionStartJob& m_job;
    };

    void Advance() {
        for (;;) {
            const size_t step = m_cursor++;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_cancelled) {
                    Finish(Async::CanceledError::Make(COMMON_LINE_TAG));
                    return;
                }
                m_performing = true;
                m_completedInside = false;
            }
            std::shared_ptr<Async::Job> job;
            bool last = false;
            Common::Error raised;
            try {
                if (step == 0)
                    job = m_starter->RequestParents(*this, m_stepHandler);
                else if (step - 1 < m_branches.size())
                    job = m_branches[step - 1]->Perform(m_stepHandler);
                else
                    last = true;
            } catch (const Common::Error& error) {
                raised = error;
            }
            if (last || !raised.IsSuccess()) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_performing = false;
                }
                if (last)
                    Deliver();
                else
                    Finish(raised);
                return;
            }
            Common::Error result;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_performing = false;
                if (!m_completedInside) {
                    m_running = std::move(job);
                    return;  // the step's completion goes on
                }
                result = m_insideResult;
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
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_performing) {
                m_completedInside = true;
                m_insideResult = result;
                return;
            }
            finished = std::move(m_running);
        }
        if (!result.IsSuccess()) {
            Finish(result);
            return;
        }
        Advance();
    }

    void Deliver() {
        try {
            ReportReader& reader = m_starter->GetReader();
            for (const auto& holder : m_starter->GetHolders())
                if (std::shared_ptr<Por::Construction::Unit> composed = holder->Refresh())
                    reader.OnSubject(*composed);
            if (m_starter->GetSubscription())
                m_starter->GetSubscription()->Start(m_starter->GetHolders());
        } catch (const Common::Error& error) {
            Finish(error);
            return;
        }
        Finish(Common::Success);
    }

    void Finish(const Common::Error& result) {
        std::shared_ptr<ExtensionStartJob> self;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            self = std::move(m_self);
        }
        m_client.Completed(result);
    }

    const std::shared_ptr<ExtensionStarter> m_starter;
    Async::ActionHandler& m_client;
    StepHandler m_stepHandler;
    std::vector<std::shared_ptr<ExtensionBranchHolder>> m_branches;
    size_t m_cursor = 0;
    std::mutex m_mutex;
    bool m_cancelled = false;
    bool m_performing = false;
    bool m_completedInside = false;
    Common::Error m_insideResult;
    std::shared_ptr<Async::Job> m_running;
    std::shared_ptr<ExtensionStartJob> m_self;
};

}  // namespace

ExtensionStarter::ExtensionStarter(Por::Construction::UnitFactory& factory, PostOffice& office,
                                   ExtensionRequest request, ViewSpec parentSpec,
                                   std::shared_ptr<ReportReader> reader,
                                   std::shared_ptr<ExtensionSubscription> subscription)
    : m_factory(factory), m_office(office), m_request(std::move(request)),
      m_parentSpec(std::move(parentSpec)), m_reader(std::move(reader)),
      m_subscription(std::move(subscription)) {}

std::shared_ptr<Async::Job> ExtensionStarter::Start(
    const std::shared_ptr<ExtensionStarter>& starter, Async::ActionHandler& handler) {
    return ExtensionStartJob::Begin(std::make_shared<ExtensionStartJob>(starter, handler));
}

std::shared_ptr<Async::Job> ExtensionStarter::RequestParents(ReportReader& reader,
                                                             Async::ActionHandler& handler) {
    auto validator = std::make_shared<ParentValidator>(m_request, reader);
    std::shared_ptr<Async::Job> job;
    if (m_subscription)
        job = m_office.Subscribe(Core::EntryPoint(COMMON_LINE_TAG), m_parentSpec, validator,
                                 m_subscription->GetParentSubscriptionSlot(), handler);
    else
        job = m_office.Report(Core::EntryPoint(COMMON_LINE_TAG), m_parentSpec, validator, handler);
    return Async::Detail::BindLifeCycle(job, validator);
}

std::shared_ptr<ChildHolder> ExtensionStarter::AddParent(const Por::View::Unit& parent) {
    std::shared_ptr<ChildHolder> holder =
        m_request.CreateChildHolder(Por::Util::CopyUnit(parent, m_factory));
    m_holders.push_back(holder);
    return holder;
}

}  // namespace Dml
