#pragma once
// A post office and a subscription that follow a script, for the tests of the asynchronous
// adapters: they deliver their objects and notifications either inside the call or from a thread
// of their own, can stop before an object until the test lets them go on or cancels their job,
// and remember what they were called with. One request at a time per object; the test waits for
// completion before it inspects or destroys them.
#include "store_test_util.h"

#include "async/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DmlTest {

enum class Delivery { InCall, OwnThread };

inline std::string DeliveryName(const ::testing::TestParamInfo<Delivery>& info) {
    return info.param == Delivery::InCall ? "InCall" : "OwnThread";
}

inline constexpr auto LongWait = std::chrono::seconds(60);

// A job that remembers being cancelled and wakes whoever waits for it.
class ScriptJob final : public Async::BaseJob {
public:
    explicit ScriptJob(std::function<void()> onCancel) : OnCancel(std::move(onCancel)) {}
    void Cancel() override {
        {
            std::lock_guard<std::mutex> lock(Guard);
            Cancelled = true;
            Changed.notify_all();
        }
        if (OnCancel)
            OnCancel();
    }
    bool WaitCancelled() {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, LongWait, [&] { return Cancelled; });
    }
    bool WasCancelled() {
        std::lock_guard<std::mutex> lock(Guard);
        return Cancelled;
    }

private:
    const std::function<void()> OnCancel;
    std::mutex Guard;
    std::condition_variable Changed;
    bool Cancelled = false;
};

// Runs a script inside the call or on a thread of its own; the thread is joined before the next
// script and at destruction.
class ScriptRunner {
public:
    explicit ScriptRunner(Delivery mode) : Mode(mode) {}
    ~ScriptRunner() { Join(); }

    // Answers the job to hand back: empty when the script ran inside the call.
    std::shared_ptr<Async::Job> Run(std::function<void(ScriptJob&)> script,
                                    std::function<void()> onCancel = {}) {
        Join();
        auto job = std::make_shared<ScriptJob>(std::move(onCancel));
        if (Mode == Delivery::InCall) {
            script(*job);
            return nullptr;
        }
        Worker = std::thread([script = std::move(script), job] { script(*job); });
        return job;
    }
    void Join() {
        if (Worker.joinable())
            Worker.join();
    }

private:
    const Delivery Mode;
    std::thread Worker;
};

// A subscription whose news are a fixed list of notifications.
class ScriptedSubscription final : public Dml::Subscription {
public:
    struct Notice {
        char Kind;  // 'c' created, 'u' changed, 'd' deleted
        std::shared_ptr<const Por::View::Unit> First;
        std::shared_ptr<const Por::View::Unit> Second;
    };

    ScriptedSubscription(Delivery mode, std::vector<Notice> news, std::atomic<int>* destroyed)
        : Runner(mode), News(std::move(news)), Destroyed(destroyed) {}
    ~ScriptedSubscription() override {
        Runner.Join();
        if (Destroyed)
            ++*Destroyed;
    }

    Common::Error Result;

    std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        return Runner.Run([this, &reader, &handler](ScriptJob&) {
            for (const Notice& notice : News) {
                if (notice.Kind == 'c')
                    reader.OnSubjectCreated(*notice.First);
                else if (notice.Kind == 'u')
                    reader.OnSubjectChanged(*notice.First, *notice.Second);
                else
                    reader.OnSubjectDeleted(*notice.First);
            }
            handler.Completed(Result);
        });
    }

private:
    ScriptRunner Runner;
    const std::vector<Notice> News;
    std::atomic<int>* const Destroyed;
};

// A post office that delivers its objects to every Report and Subscribe, then completes with
// Result. Before object number Hold (counting from 1) it waits until Resume is called or its job
// is cancelled; a cancelled script stops and completes with the cancellation error. Subscribe
// places what MakeSubscription answers (nothing when unset) in the slot before completing.
class ScriptedOffice final : public Dml::PostOffice {
public:
    explicit ScriptedOffice(Delivery mode) : Runner(mode) {}
    // The script's thread uses the members below; it goes first.
    ~ScriptedOffice() override { Runner.Join(); }

    std::vector<std::shared_ptr<const Por::View::Unit>> Objects;
    Common::Error Result;
    size_t Hold = 0;
    std::function<std::unique_ptr<Dml::Subscription>()> MakeSubscription;
    // Called after each object has been delivered, with its number, on the delivering thread.
    std::function<void(size_t)> AfterObject;

    // What the last request came with.
    const Dml::ReportReader* SeenReader = nullptr;
    const std::unique_ptr<Dml::Subscription>* SeenSlot = nullptr;
    const Async::ActionHandler* SeenHandler = nullptr;
    std::shared_ptr<Async::Job> ReturnedJob;
    std::atomic<int> Requests{0};

    void Resume() {
        std::lock_guard<std::mutex> lock(Guard);
        Resumed = true;
        Changed.notify_all();
    }
    // Waits until the script stops before the held object.
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, LongWait, [&] { return Holding; });
    }
    // Waits until the script has completed its handler.
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, LongWait, [&] { return Done; });
    }
    size_t Delivered() {
        std::lock_guard<std::mutex> lock(Guard);
        return DeliveredCount;
    }
    void Join() { Runner.Join(); }

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        SeenSlot = &subscription;
        return Start(reader, handler, &subscription);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        return Start(reader, handler, nullptr);
    }

private:
    std::shared_ptr<Async::Job> Start(const std::shared_ptr<Dml::ReportReader>& reader,
                                      Async::ActionHandler& handler,
                                      std::unique_ptr<Dml::Subscription>* slot) {
        ++Requests;
        SeenReader = reader.get();
        SeenHandler = &handler;
        {
            std::lock_guard<std::mutex> lock(Guard);
            Holding = Resumed = Done = false;
            DeliveredCount = 0;
        }
        // The script keeps the reader as an office that delivers later must.
        ReturnedJob = Runner.Run([this, reader, &handler, slot](ScriptJob& job) {
            Common::Error result = Result;
            for (size_t i = 0; i < Objects.size(); ++i) {
                if (i + 1 == Hold && !WaitResumeOrCancel(job)) {
                    result = Async::CanceledError::Make(COMMON_LINE_TAG);
                    break;
                }
                reader->OnSubject(*Objects[i]);
                {
                    std::lock_guard<std::mutex> lock(Guard);
                    ++DeliveredCount;
                }
                if (AfterObject)
                    AfterObject(i + 1);
            }
            if (slot && MakeSubscription)
                *slot = MakeSubscription();
            handler.Completed(result);
            std::lock_guard<std::mutex> lock(Guard);
            Done = true;
            Changed.notify_all();
        }, [this] {
            std::lock_guard<std::mutex> lock(Guard);
            Changed.notify_all();
        });
        return ReturnedJob;
    }

    // False when the job was cancelled.
    bool WaitResumeOrCancel(ScriptJob& job) {
        std::unique_lock<std::mutex> lock(Guard);
        Holding = true;
        Changed.notify_all();
        const bool woken =
            Changed.wait_for(lock, LongWait, [&] { return Resumed || job.WasCancelled(); });
        EXPECT_TRUE(woken) << "the held script was neither resumed nor cancelled";
        return Resumed || !woken;
    }

    ScriptRunner Runner;
    std::mutex Guard;
    std::condition_variable Changed;
    bool Holding = false;
    bool Resumed = false;
    bool Done = false;
    size_t DeliveredCount = 0;
};

}  // namespace DmlTest
