#pragma once
// Building blocks for step-chain tests: actions that complete at once or when the test says so,
// a recording client, and a job whose steps are given as functions.
#include "async/error.h"
#include "async/job.h"
#include "async/step_control.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace AsyncTest {

// Completes inside Perform with the given result.
class ImmediateAction : public Async::Action {
public:
    explicit ImmediateAction(Common::Error result = Common::Success) : Result(std::move(result)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        ++Performed;
        return Async::ReportCompletion(Result, handler);
    }
    Common::Error Result;
    int Performed = 0;
};

// Keeps the handler; Complete delivers the result from whichever thread calls it. Its job
// completes with 0xF90002 when cancelled.
class LaterAction : public Async::Action {
public:
    class PendingJob : public Async::BaseJob {
    public:
        explicit PendingJob(LaterAction& owner) : Owner(owner) {}
        void Cancel() override {
            Owner.Cancels.fetch_add(1);
            Owner.Complete(Async::CanceledError::Get());
        }

    private:
        LaterAction& Owner;
    };

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        Performed.fetch_add(1);
        Handler.store(&handler);
        return std::make_shared<PendingJob>(*this);
    }
    // False when no completion was pending.
    bool Complete(const Common::Error& result) {
        Async::ActionHandler* handler = Handler.exchange(nullptr);
        if (!handler)
            return false;
        handler->Completed(result);
        return true;
    }
    bool IsPending() const { return Handler.load() != nullptr; }

    std::atomic<Async::ActionHandler*> Handler{nullptr};
    std::atomic<int> Performed{0};
    std::atomic<int> Cancels{0};
};

struct RecordingClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Last = result;
        }
        Calls.fetch_add(1);
    }
    Common::Error Result() {
        std::lock_guard<std::mutex> guard(Lock);
        return Last;
    }
    std::mutex Lock;
    Common::Error Last;
    std::atomic<int> Calls{0};
};

// A job whose steps call the functions set on it.
class ScriptedJob : public Async::JobComposition<ScriptedJob> {
public:
    std::function<Common::Error(ScriptedJob&, const Common::Error&)> OnResult;
    std::function<Common::Error(ScriptedJob&)> OnPlain;
    std::function<void(ScriptedJob&)> OnVoid;
    std::function<Common::Error(ScriptedJob&, const Common::Error&)> OnRollback;

    Common::Error ResultStep(const Common::Error& previous) { return OnResult(*this, previous); }
    Common::Error PlainStep() { return OnPlain(*this); }
    void VoidStep() { OnVoid(*this); }
    Common::Error RollbackStep(const Common::Error& previous) {
        return OnRollback(*this, previous);
    }

    using JobComposition<ScriptedJob>::Perform;
    using JobComposition<ScriptedJob>::Finish;
    using JobComposition<ScriptedJob>::SetRollback;
    using JobComposition<ScriptedJob>::Start;
    using JobComposition<ScriptedJob>::StartUndescribed;
};

}  // namespace AsyncTest
