#pragma once
// A small service for tests, installed through the service seam while a test runs: work runs on
// a thread of its own per item, metronomes are real two-phase ones, the synchronization-callback
// storage and the thread-environment registry are the framework's own. The other facilities are
// not provided. Uninstalling joins every work thread first.
#include "async/metronome.h"
#include "async/service.h"
#include "async/synchronization_callback.h"
#include "async/thread_environment.h"
#include "async/thread_environment_scope.h"
#include "common/concurrency_helpers.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace AsyncTest {

class TestService final : public Async::Service {
public:
    TestService() : Metronomes(Async::Detail::CreateTwoPhaseMetronomeProvider()) {}
    ~TestService() override { JoinWorkers(); }

    std::shared_ptr<Async::Job> PerformWork(Async::Work& work,
                                            Async::ActionHandler& handler) override {
        Spawn([&work, &handler] { handler.Completed(work.Run()); });
        return {};
    }
    std::shared_ptr<Async::Job> PerformWork(const std::shared_ptr<Async::Work>& work,
                                            Async::ActionHandler& handler) override {
        Spawn([work, &handler] { handler.Completed(work->Run()); });
        return {};
    }
    void RegisterThreadEnvironment(
        std::unique_ptr<Async::ThreadEnvironmentAccessor> accessor) override {
        Registry.Register(std::move(accessor));
    }
    std::shared_ptr<Async::ThreadEnvironment> CaptureThreadEnvironment() override {
        return Registry.Capture();
    }
    Async::ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() override { return Registry; }
    void DeliverCompletion(Async::ActionHandler& handler, const Common::Error& result,
                           const std::shared_ptr<Async::ThreadEnvironment>& environment) override {
        Spawn([this, &handler, result, environment] {
            const Async::ThreadEnvironmentScope scope(Registry, environment);
            handler.Completed(result);
        });
    }
    Async::TimeoutService* GetTimeoutService() override { return nullptr; }
    Async::ExecutionService* GetExecutionService() override { return nullptr; }
    Async::StackService* GetStackService() override { return nullptr; }
    Async::ObserverRegistry* GetObserverRegistry() override { return nullptr; }
    Async::SynchronizationCallbackStorage* GetSynchronizationCallbackStorage() override {
        return &Storage;
    }
    Async::MetronomeProvider* GetMetronomeProvider() override { return Metronomes.get(); }

    // Work items started so far.
    int WorkCount() const { return Started.load(); }

    // Joins work threads until none is left (work may start further work).
    void JoinWorkers() {
        TestSupport::JoinUntilEmpty(Lock, Threads);
    }

private:
    template <typename F>
    void Spawn(F body) {
        Started.fetch_add(1);
        std::lock_guard<std::mutex> guard(Lock);
        Threads.emplace_back(std::move(body));
    }

    Async::Detail::CompositeThreadEnvironmentRegistry Registry;
    Async::TlsSynchronizationCallbackStorage Storage;
    std::unique_ptr<Async::MetronomeProvider> Metronomes;
    std::mutex Lock;
    std::vector<std::thread> Threads;
    std::atomic<int> Started{0};
};

// Installs a TestService for its lifetime.
class InstalledService {
public:
    InstalledService() { Async::Detail::SetServiceForTesting(&Service); }
    ~InstalledService() {
        Service.JoinWorkers();
        Async::Detail::SetServiceForTesting(nullptr);
    }
    TestService Service;
};

}  // namespace AsyncTest
