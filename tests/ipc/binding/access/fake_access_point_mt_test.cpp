// The loopback peer's fake access point on its other deliveries: a job served on a thread of its
// own, a job held until the test releases it or cancels it, and a failing job.
#include "ipc/binding/calls/service_calls_manager.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using LoopbackPeer::Delivery;

// Runs jobs from the fake access point under three delivery modes and checks which handler events
// arrive, on which thread, and how many calls the peer served. Fixture ties a peer, its access
// point and the user object a reply fills, and makes the jobs. RecordingHandler logs each recorded
// event under one mutex and flags the finish, so a test calls Wait before it reads what another
// thread wrote.
class RecordingHandler final : public JobManagement::JobHandler {
public:
    void OnSucceeded() override { Record("succeeded"); }
    void OnFailed(const Common::Error& error) override {
        // Record takes and releases Guard itself. Calling it with the lock below already held
        // would lock a non-recursive mutex twice.
        Record("failed");
        std::lock_guard<std::mutex> lock(Guard);
        Failure = error;
    }
    void OnProgress(const Core::Progress&) override {}
    void OnStarted() override { Record("started"); }
    void OnFinished() override {
        // Logged before Finished is set, so a test that wakes from Wait already finds "finished"
        // in the list.
        Record("finished");
        std::lock_guard<std::mutex> lock(Guard);
        Thread = std::this_thread::get_id();
        Finished = true;
        // Notifying under the lock keeps the waiter inside Wait until this call is done with Done.
        Done.notify_all();
    }
    void OnCallback(const std::map<std::string, Common::String>&) override {}
    void OnCanceled() override {}

    void Wait() {
        std::unique_lock<std::mutex> lock(Guard);
        // The predicate also covers a finish that came before the wait. There is no timeout, so a
        // job that never finishes hangs the test.
        Done.wait(lock, [&] { return Finished; });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(Guard);
        return Seen;
    }

    std::mutex Guard;
    std::condition_variable Done;
    std::vector<std::string> Seen;
    Common::Error Failure;
    std::thread::id Thread;
    bool Finished = false;

private:
    void Record(const char* event) {
        std::lock_guard<std::mutex> lock(Guard);
        Seen.push_back(event);
    }
};

struct Fixture {
    LoopbackPeer::ServiceLayer Peer;
    LoopbackPeer::FakeAccessPoint AccessPoint{Peer};
    Core::User User;

    std::unique_ptr<JobManagement::Job> MakeJob() {
        std::unique_ptr<Binding::Request> request = Core::CreateGetConnectedUserInfoRequest(User);
        std::unique_ptr<JobManagement::Job> job;
        // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function
        // that returns a value.
        EXPECT_TRUE(AccessPoint.CreateJob(request, job).IsSuccess());
        return job;
    }
};

TEST(FakeAccessPointTest, AJobOnAThreadOfItsOwnReportsThere) {
    Fixture f;
    f.Peer.User.Name = u"remote";
    f.AccessPoint.SetDelivery(Delivery::OtherThread);
    auto job = f.MakeJob();
    RecordingHandler handler;
    EXPECT_TRUE(job->Run(&handler).IsSuccess());
    // Thread is read below without the lock, so OnFinished must have written it first.
    handler.Wait();
    EXPECT_EQ(handler.Events(), (std::vector<std::string>{"started", "succeeded", "finished"}));
    EXPECT_NE(handler.Thread, std::this_thread::get_id());
    EXPECT_EQ(f.User.Name, u"remote");
}

TEST(FakeAccessPointTest, ADelayedJobWaitsForTheReleaseOrItsCancellation) {
    Fixture f;
    f.AccessPoint.SetDelivery(Delivery::Delayed);
    auto released = f.MakeJob();
    auto cancelled = f.MakeJob();
    RecordingHandler releasedHandler, cancelledHandler;
    ASSERT_TRUE(released->RunAsync(&releasedHandler).IsSuccess());
    ASSERT_TRUE(cancelled->RunAsync(&cancelledHandler).IsSuccess());

    EXPECT_TRUE(cancelled->Cancel().IsSuccess());
    cancelledHandler.Wait();
    // No "started" here: the job was cancelled while still held.
    EXPECT_EQ(cancelledHandler.Events(), (std::vector<std::string>{"failed", "finished"}));
    EXPECT_EQ(cancelledHandler.Failure.GetCode(), LoopbackPeer::ErrorCanceled);
    EXPECT_EQ(cancelled->Cancel().GetCode(), LoopbackPeer::ErrorAlreadyStopped);
    EXPECT_TRUE(releasedHandler.Events().empty());
    EXPECT_EQ(f.AccessPoint.CallsServed(), 0u);

    f.AccessPoint.Release();
    releasedHandler.Wait();
    EXPECT_EQ(releasedHandler.Events(),
              (std::vector<std::string>{"started", "succeeded", "finished"}));
    // Two jobs were made but one was cancelled unserved, so the count goes from 0 to 1.
    EXPECT_EQ(f.AccessPoint.CallsServed(), 1u);
}

TEST(FakeAccessPointTest, AFailingJobSendsNothing) {
    Fixture f;
    f.AccessPoint.SetDelivery(Delivery::Failing);
    f.AccessPoint.SetFailure(Common::Error(0x00AD0012, u"lost", COMMON_LINE_TAG));
    auto job = f.MakeJob();
    RecordingHandler handler;
    // Run returns the same failure that was set on the access point, and the handler hears it
    // without a "started".
    EXPECT_EQ(job->Run(&handler).GetCode(), 0x00AD0012u);
    EXPECT_EQ(handler.Events(), (std::vector<std::string>{"failed", "finished"}));
    EXPECT_EQ(f.AccessPoint.CallsServed(), 0u);
}

}  // namespace
