#include "async/or_job.h"

#include "async/job_control.h"
#include "common/critical_section.h"

namespace Async::Detail {

// Shared by all or-jobs; zero-initialised, so usable before and during static construction.
Common::CriticalSection OrJobLock;

namespace {

class OrJob : public BaseJob, public ActionHandler, public std::enable_shared_from_this<OrJob> {
public:
    explicit OrJob(ActionHandler& client) : Client(client) {}

    void Start(Action& first, Action& second) {
        FirstControl.Perform(first, this, nullptr);
        SecondControl.Perform(second, this, nullptr);
    }

    void Cancel() override {
        SecondControl.Cancel();
        FirstControl.Cancel();
    }

    void Completed(const Common::Error& error) override {
        OrJobLock.Enter();
        if (!Done) {
            Result = error;
            Done = true;
            // Keeps the job alive while both actions are cancelled, even if the second
            // completion arrives meanwhile and its client lets go.
            const std::shared_ptr<OrJob> self = shared_from_this();
            OrJobLock.Leave();
            Cancel();
            return;
        }
        OrJobLock.Leave();
        // A copy: the client may release the or-job while it handles the result.
        const Common::Error first = Result;
        Client.Completed(first);
    }

private:
    ActionHandler& Client;
    JobControl FirstControl;
    JobControl SecondControl;
    bool Done = false;
    Common::Error Result;
};

}  // namespace

std::shared_ptr<Job> StartOrJob(Action& first, Action& second, ActionHandler& client) {
    auto job = std::make_shared<OrJob>(client);
    job->Start(first, second);
    return job;
}

}  // namespace Async::Detail
