#include "async/synchronization_fork.h"
#include "async/trace_levels.h"

#include "async/action_adaptor.h"
#include "async/job_control.h"
#include "async/metronome.h"
#include "common/trace.h"

namespace Async {
namespace {

constexpr int32_t ForkTickPeriod = 60;

// The completion handler of forked work: owns the work while the service runs it and itself
// until it is completed. Failures have nobody to go to and are traced.
class ForkJob final : public ActionHandler {
public:
    explicit ForkJob(std::unique_ptr<Work> work) : OwnedWork(std::move(work)) {}

    static void Start(Service& service, std::unique_ptr<Work> work) {
        auto job = std::make_shared<ForkJob>(std::move(work));
        job->Self.Keep(job);
        auto perform = [&service, &job](ActionHandler& handler) {
            return service.PerformWork(*job->OwnedWork, handler);
        };
        ActionRefAdaptor<decltype(perform)> action(perform);
        // The local owner keeps the job alive until Perform has returned, also when the work
        // completes inside it.
        job->Control.Perform(action, job.get(), nullptr);
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<ForkJob> self = Self.Release();
        if (result != Common::Success)
            Common::TraceError(Detail::TraceLevelDebug, result);
    }

private:
    // Declared first, destroyed last: the control is destroyed before the work it ran.
    std::unique_ptr<Work> OwnedWork;
    SelfReference<ForkJob> Self;
    JobControl Control;
};

}  // namespace

SynchronizationFork::~SynchronizationFork() { StopTick(); }

void SynchronizationFork::ArmTick() {
    Service* service = GetService();
    if (!service)
        return;
    if (Metronome* metronome = service->GetMetronomeProvider()->GetMetronome(ForkTickPeriod))
        Start(*metronome);
}

void SynchronizationFork::OnTick() { Synchronize(nullptr); }

bool SynchronizationFork::Synchronize(void*) {
    if (!IsForkNeeded())
        return false;
    std::unique_ptr<Work> work = CreateForkWork();
    if (!work)
        return false;
    if (!Fork(work)) {
        const Common::Error result = work->Run();
        if (result != Common::Success)
            Common::TraceError(Detail::TraceLevelDebug, result);
    }
    return false;
}

bool SynchronizationFork::Fork(std::unique_ptr<Work>& work) {
    Service* service = GetService();
    if (!service)
        return false;
    ForkJob::Start(*service, std::move(work));
    return true;
}

}  // namespace Async
