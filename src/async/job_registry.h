#pragma once
// Job registries run actions on behalf of an owner and list every run until its completion has
// been delivered, so the owner can shut down cleanly: refuse new runs, cancel what is running and
// learn when the last one has ended. A run is an execution record (a job with its own job
// control); records are held by std::shared_ptr, by the registry while listed and by whoever
// holds the run's job. A job pool is a registry with a describable owner and one completion path
// for all its runs. All operations may be called from any thread; the registry's mutex is never
// held while an action is performed, a record cancelled or a handler called.
#include "async/job.h"
#include "async/job_control.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Async {

namespace Detail {

class JobRegistryBase : public Common::NonCopyable {
public:
    class ExecutionRecord;
    struct Node {
        ExecutionRecord* Record;
        std::shared_ptr<ExecutionRecord> Owner;
    };
    using RecordList = std::list<Node>;

    // One run: the record is the run's job and its own completion handler.
    class ExecutionRecord : public ActionHandler, public BaseJob {
    public:
        explicit ExecutionRecord(JobRegistryBase& registry) : Registry(&registry) {}
        // The run has ended: tells the client, then leaves the registry.
        void Completed(const Common::Error& result) override;
        void Cancel() override { Control.Cancel(); }

    protected:
        virtual void ReportToClient(const Common::Error& result) = 0;

    private:
        friend class JobRegistryBase;
        JobRegistryBase* Registry;
        RecordList::iterator Position;
        bool Registered = false;
        JobControl Control;
        bool Refused = false;
    };

    // Counts the runs taken over at shutdown down to zero, then tells its handler.
    class ShutdownJob : public BaseJob {
    public:
        ShutdownJob(RecordList records, ActionHandler& handler, bool hard);
        WorkDescription Describe() const override;
        void Cancel() override {}

    private:
        friend class JobRegistryBase;
        RecordList Records;
        ActionHandler* Handler;
        std::atomic<uint64_t> Pending;
        const bool Hard;
    };

    // The owner names the registry in its refusals and describes every run.
    explicit JobRegistryBase(DescriptiveEntity& owner) : Owner(&owner) {}
    // Must follow a shutdown whose job has completed; otherwise reports an assertion.
    virtual ~JobRegistryBase();

    // Starts the action as the record's run, or refuses it (0xF90004 with the owner's
    // description, caused by 0xF90017) while stopping. Answers the record's job.
    std::shared_ptr<Job> Perform(Action& action, const std::shared_ptr<ExecutionRecord>& record);
    // Refuses every later run; a hard shutdown cancels the listed runs. The handler is completed
    // once all listed runs have been delivered (at once when none is). A second call is answered
    // with 0xF90001 and the empty job.
    std::shared_ptr<Job> Shutdown(ActionHandler& handler, bool hard);

private:
    void Unregister(RecordList::iterator position);

    DescriptiveEntity* Owner;
    Mutex Lock;
    RecordList Records;
    std::shared_ptr<ShutdownJob> ShutdownOwner;
};

}  // namespace Detail

// A registry whose records carry a client value of type T and report through one handler.
template <typename T>
class JobRegistry : public Detail::JobRegistryBase {
public:
    class CompletionHandler : public Common::NonCopyable {
    public:
        virtual ~CompletionHandler() = default;
        virtual void OnCompleted(const Common::Error& result, T& client) = 0;
    };

    class ClientExecutionRecord : public ExecutionRecord {
    public:
        ClientExecutionRecord(JobRegistry& registry, T client, CompletionHandler& handler)
            : ExecutionRecord(registry), Client(std::move(client)), Handler(&handler) {}

    protected:
        void ReportToClient(const Common::Error& result) override {
            Handler->OnCompleted(result, Client);
        }

    private:
        T Client;
        CompletionHandler* Handler;
    };

    using JobRegistryBase::JobRegistryBase;

    // Runs the action as a new record holding the client.
    std::shared_ptr<Job> Perform(Action& action, T client, CompletionHandler& handler) {
        auto record = std::make_shared<ClientExecutionRecord>(*this, std::move(client), handler);
        return JobRegistryBase::Perform(action, record);
    }
};

// A registry with a name and one completion path: a run's client handler when it has one, else
// the pool's default handler, else a warning trace of real failures ("ASYNC: Unhandled error.").
class JobPool : public JobRegistry<std::shared_ptr<ActionHandler>>::CompletionHandler {
public:
    JobPool(Common::LineTag location, std::string name, ActionHandler* defaultHandler);
    ~JobPool() override = default;

    std::shared_ptr<Job> Execute(Action& action, std::shared_ptr<ActionHandler> client);
    void OnCompleted(const Common::Error& result, std::shared_ptr<ActionHandler>& client) override;
    // Shuts the registry down hard and waits in the calling thread for every run, at most
    // millisec; false when the limit passed first (the pool must then not be destroyed).
    bool HardShutdown(uint32_t millisec = 0xFFFFFFFFu);

private:
    const std::string Name;
    CommonDescriptiveEntity Description;
    JobRegistry<std::shared_ptr<ActionHandler>> Registry;
    ActionHandler* DefaultHandler;
};

namespace Detail {
// Performs the action through a job control and waits for its completion at most millisec
// (0xFFFFFFFF: without limit). True with the result when it arrived in time. When the limit
// passes first, the waiting state is left allocated for the late completion and false returned.
bool PerformAndWait(Action& action, uint32_t millisec, Common::Error& result);
}  // namespace Detail

}  // namespace Async
