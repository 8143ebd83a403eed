// Remote DML calls as jobs and subscriptions on a live service: the request runners' one
// completion (refused jobs, cancellation, callbacks that throw, a runner released inside its own
// completion), standalone subscriptions and channels giving the service's objects back, the
// update cache, the production cycle and the dispatcher's routing and shutdown.
#include "remote_subscription_test_util.h"

#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "common/trace.h"
#include "dml/api/errors.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/calls/service_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {
namespace RemoteSubscriptionTest {

using namespace ::RemoteSubscriptionTest;
using Dml::Client::InMemoryUpdateCache;
using Dml::Client::RemoteSubscriptionDispatcher;
using Dml::ViewManagement::TopicID;
using Dml::ViewManagement::ViewUpdate;
using LoopbackPeer::ChannelUpdate;
using LoopbackPeer::ControlUpdate;

// The tables and logs further down print codes with %X, which drops leading zeros, so this one
// shows up there as F90002 and PeerFailure as ABCD01.
constexpr uint32_t Canceled = 0x00F90002;
constexpr uint32_t PeerFailure = 0x00ABCD01;

Common::Error Failure(uint32_t code = PeerFailure) {
    return Common::Error(code, u"peer failure", COMMON_LINE_TAG);
}

// ---- request runners --------------------------------------------------------------------------

// Asks the service for its id; records OnSuccess before the handler and may throw from it.
class IdRunner final : public Dml::SmartRequestRunner {
public:
    // The log is kept by reference, so it must outlive the runner; the tests declare it first.
    IdRunner(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
             Async::ActionHandler& handler, std::vector<std::string>& log)
        : SmartRequestRunner(accessPoint, handler), Log(log) {}
    bool Throw = false;

private:
    // The reply is stored in Id, which OnSuccess then reads, so the number in the log shows that
    // the answer was in place before the callback ran.
    std::unique_ptr<Binding::Request> CreateRequest() override {
        return ServiceManagement::CreateGetServiceIDRequest(Id);
    }
    // The entry is written before the throw, so the log proves the callback ran even when it
    // fails.
    Common::Error OnSuccess() override {
        Log.push_back("success " + std::to_string(Id));
        if (Throw)
            Common::ThrowError(Failure());
        return Common::Success;
    }
    unsigned int Id = 0;
    std::vector<std::string>& Log;
};

// Nothing waits between Run and the checks, so the completion has to happen inside Run. The empty
// log shows that OnSuccess is skipped for a refused job.
TEST(RequestRunnerTest, RefusedJobCompletesOnceInsideRunWithTheAccessPointsError) {
    FakeStand stand;
    stand.Fake->FailCreateJob(Failure(0x00AD0006));
    CountingHandler handler;
    std::vector<std::string> log;
    auto runner = std::make_shared<IdRunner>(stand.AccessPoint, handler, log);
    runner->Run();
    EXPECT_EQ(handler.GetCalls(), 1);
    EXPECT_TRUE(handler.HasCode(0x00AD0006u)) << std::hex << handler.GetCode();
    EXPECT_TRUE(log.empty());
}

// An exception from OnSuccess is traced under the Callback code but does not change the result:
// the handler still gets 0, once.
TEST(RequestRunnerTest, SuccessReachesTheHandlerAfterOnSuccessEvenWhenItThrows) {
    FakeStand stand;
    for (bool throwing : {false, true}) {
        // A new capture for each pass keeps the throwing pass's trace out of the other one.
        Common::TraceCapture traces;
        std::vector<std::string> log;
        CountingHandler handler;
        // The handler writes to the same log as the runner, which makes the order of the two
        // visible.
        handler.OnCompleted = [&](const Common::Error&) { log.push_back("handler"); };
        auto runner = std::make_shared<IdRunner>(stand.AccessPoint, handler, log);
        runner->Throw = throwing;
        runner->Run();
        EXPECT_EQ(handler.GetCalls(), 1);
        EXPECT_EQ(handler.GetCode(), 0u);
        EXPECT_EQ(log, (std::vector<std::string>{"success 33", "handler"}));
        bool logged = false;
        for (const Common::CapturedTrace& trace : traces.GetTraces())
            logged |= trace.Code == Dml::ErrorCode::Callback;
        EXPECT_EQ(logged, throwing);
    }
}

TEST(RequestRunnerTest, CancelBeforeTheReplyCompletesOnceAndTheLateReplyCallsNothing) {
    NetworkStand stand;
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = LoopbackPeer::Misbehaviour::Hold;
    stand.Peer.Conversations.SetKnobs(knobs);
    std::vector<std::string> log;
    CountingHandler handler;
    auto runner = std::make_shared<IdRunner>(stand.AccessPoint, handler, log);
    // Counted relative to the present value, so requests made earlier on this stand do not satisfy
    // the wait below.
    const size_t before = stand.Peer.Conversations.RequestsSeen();
    runner->Run();
    // Cancelling only once the peer has the request puts the cancellation between request and
    // reply; sooner, there might be no late reply to test.
    ASSERT_TRUE(stand.Peer.Conversations.WaitForRequests(before + 1));
    runner->Cancel();
    EXPECT_EQ(handler.GetCalls(), 1);
    EXPECT_EQ(handler.GetCode(), Canceled);
    // The held reply goes out only now, after the handler has been called. The checks at the end
    // show that it reached neither the handler nor OnSuccess.
    stand.Peer.Conversations.Release();
    runner->Cancel();  // after completion: nothing more
    runner.reset();
    EXPECT_EQ(handler.GetCalls(), 1);
    EXPECT_TRUE(log.empty());
}

TEST(RequestRunnerTest, RunnerReleasedInsideItsOwnCompletion) {
    // Refused (completing inside Run), answered on the fake job's own thread (which the release
    // then destroys), and answered over the network (on the receive thread).
    enum class Way { Refused, FakeThread, Network };
    for (Way way : {Way::Refused, Way::FakeThread, Way::Network}) {
        const bool network = way == Way::Network;
        // Both stands are declared ahead of the handler and the runner, so whichever is made
        // outlives them.
        std::unique_ptr<FakeStand> fake;
        std::unique_ptr<NetworkStand> remote;
        std::shared_ptr<Binding::AccessPoint> accessPoint;
        if (network) {
            remote = std::make_unique<NetworkStand>();
            accessPoint = remote->AccessPoint;
        } else {
            fake = std::make_unique<FakeStand>();
            if (way == Way::Refused)
                fake->Fake->FailCreateJob(Failure());
            else
                fake->Fake->SetDelivery(LoopbackPeer::Delivery::OtherThread);
            accessPoint = fake->AccessPoint;
        }
        std::vector<std::string> log;
        CountingHandler handler;
        auto runner = std::make_shared<IdRunner>(accessPoint, handler, log);
        std::shared_ptr<IdRunner> holder = runner;
        // When the answer comes after runner.reset() below, holder is the test's last reference,
        // and dropping it here releases the runner from within its own call to the handler.
        handler.OnCompleted = [&](const Common::Error&) { holder.reset(); };
        runner->Run();
        runner.reset();
        // Needed for the two ways that answer on another thread; for the refused job the handler
        // has already been called.
        ASSERT_TRUE(handler.Wait());
        if (way == Way::Refused) {
            EXPECT_TRUE(handler.HasCode(PeerFailure)) << std::hex << handler.GetCode();
        } else {
            EXPECT_EQ(handler.GetCode(), 0u);
        }
    }
}

// ---- standalone subscriptions and channels ----------------------------------------------------

uint32_t OpenView(const std::shared_ptr<Binding::AccessPoint>& accessPoint) {
    // EXPECT is used because ASSERT cannot return from a function with a result. If opening fails,
    // the test is marked failed and goes on with whatever viewID holds, 0 to begin with.
    unsigned int viewID = 0;
    std::vector<Dml::ViewManagement::UnitPtr> snapshot;
    EXPECT_TRUE(Dml::ViewManagement::ViewManager_Proxy(accessPoint)
                    .OpenDynamicView(AnyObject(), viewID, snapshot)
                    .IsSuccess());
    return viewID;
}

// The fake stand answers inside ReadNews, so each result is checked straight after the call with
// no waiting.
TEST(StandaloneRemoteSubscriptionTest, ReadsReplayUpdatesAndFailuresCloseTheViewFirst) {
    FakeStand stand;
    const uint32_t viewID = OpenView(stand.AccessPoint);
    auto subscription =
        std::make_unique<Dml::Client::StandaloneRemoteSubscription>(stand.AccessPoint, viewID);
    // The last argument is the kind of update, which the reader shows as a prefix: 0 gives +a, 1
    // gives ~b and 2 gives -c.
    stand.Views.QueueViewBatches(
        {{ChannelUpdate(1, u"a", 0), ChannelUpdate(1, u"b", 1), ChannelUpdate(1, u"c", 2)}});
    TextReader reader;
    CountingHandler read;
    std::shared_ptr<Async::Job> job = subscription->ReadNews(reader, read);
    EXPECT_EQ(read.GetCalls(), 1);
    EXPECT_EQ(read.GetCode(), 0u);
    EXPECT_EQ(reader.Get(), "+a ~b -c");
    EXPECT_TRUE(stand.Views.ClosedViews().empty());

    stand.Views.FailNextAcquireUpdates(Failure());
    CountingHandler failed;
    // Records how many views were closed at the moment the handler ran. A count taken after
    // ReadNews could not tell a close before the handler from one after it.
    size_t closedBeforeHandler = 0;
    failed.OnCompleted = [&](const Common::Error&) {
        closedBeforeHandler = stand.Views.ClosedViews().size();
    };
    // A separate reader, so that its empty text shows a failed read delivers no news.
    TextReader untouched;
    job = subscription->ReadNews(untouched, failed);
    EXPECT_EQ(failed.GetCalls(), 1);
    EXPECT_EQ(failed.GetCode(), PeerFailure);
    EXPECT_EQ(closedBeforeHandler, 1u);
    EXPECT_EQ(stand.Views.ClosedViews(), std::vector<uint32_t>{viewID});
    EXPECT_EQ(untouched.Get(), "");

    // Releasing the subscription sends a close of its own even though the failure already closed
    // the view, so the service sees the same id twice.
    subscription.reset();
    EXPECT_EQ(stand.Views.ClosedViews(), (std::vector<uint32_t>{viewID, viewID}));
}

// The request itself must keep alive what it needs once the caller has let go of the handle,
// including what it takes to close the view after the failure.
TEST(StandaloneRemoteSubscriptionTest, HandleReleasedBeforeTheAnswerStillCompletesSafely) {
    NetworkStand stand;
    const uint32_t viewID = OpenView(stand.AccessPoint);
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = LoopbackPeer::Misbehaviour::Hold;
    stand.Peer.Conversations.SetKnobs(knobs);
    stand.Views.FailNextAcquireUpdates(Failure());
    Dml::Client::StandaloneRemoteSubscription subscription(stand.AccessPoint, viewID);
    TextReader reader;
    CountingHandler handler;
    const size_t before = stand.Peer.Conversations.RequestsSeen();
    // The returned handle is dropped at once, while the peer still holds back the answer.
    subscription.ReadNews(reader, handler).reset();
    ASSERT_TRUE(stand.Peer.Conversations.WaitForRequests(before + 1));
    // The knobs go back to their defaults before the release, so that requests sent afterwards,
    // such as the one closing the view, are not held as well.
    stand.Peer.Conversations.SetKnobs({});
    stand.Peer.Conversations.Release();
    ASSERT_TRUE(handler.Wait());
    EXPECT_EQ(handler.GetCode(), PeerFailure);
    // The subscription is still alive here, so this single close comes from the failed read and
    // not from the destructor.
    EXPECT_EQ(stand.Views.ClosedViews(), std::vector<uint32_t>{viewID});
}

// Puts a channel directly on a cache the test can fill, with no dispatcher between them. Channel
// is built from Cache and Topic and so has to be declared after both.
struct ChannelStand : FakeStand {
    std::shared_ptr<InMemoryUpdateCache> Cache = std::make_shared<InMemoryUpdateCache>();
    const TopicID Topic{200, 301};
    std::unique_ptr<Dml::Client::RemoteChannel> Channel =
        std::make_unique<Dml::Client::RemoteChannel>(AccessPoint, Topic, Cache);
    size_t Removed() { return Views.RemovedInterests().size(); }
};

// Visible to direct comparisons in this file only. EXPECT_EQ would compare inside gtest's own
// templates, where this operator is not found, so the test below uses EXPECT_TRUE with ==.
bool operator==(const TopicID& a, const TopicID& b) {
    return a.Subscriber == b.Subscriber && a.Interest == b.Interest;
}

// The count of interests given back runs through the whole test: 1 after the refused second read,
// 2 after the cancellation, still 2 after the cached read, 3 after the read whose handle could not
// be made, and 4 when the channel goes.
TEST(RemoteChannelTest, PendingReadsSecondReadsCancelAndRelease) {
    ChannelStand stand;
    TextReader reader;
    CountingHandler first;
    std::shared_ptr<Async::Job> pending = stand.Channel->ReadNews(reader, first);
    ASSERT_TRUE(pending);
    EXPECT_EQ(first.GetCalls(), 0);

    // A second read fails at once and gives the interest back; the first stays pending.
    CountingHandler second;
    EXPECT_FALSE(stand.Channel->ReadNews(reader, second));
    EXPECT_EQ(second.GetCode(), Dml::Client::ErrorCode::AlreadyRunning);
    EXPECT_EQ(stand.Removed(), 1u);
    EXPECT_EQ(first.GetCalls(), 0);

    pending->Cancel();
    EXPECT_EQ(first.GetCalls(), 1);
    EXPECT_EQ(first.GetCode(), Canceled);
    ASSERT_EQ(stand.Removed(), 2u);
    EXPECT_TRUE(stand.Views.RemovedInterests()[1] == stand.Topic);
    // Cancelling again neither calls the handler nor gives the interest back a second time; the
    // later count of 3 relies on that.
    pending->Cancel();
    EXPECT_EQ(first.GetCalls(), 1);

    // Cached updates: the handle holds no job and everything has happened already.
    stand.Cache->OnUpdates({ChannelUpdate(1, u"x")});
    // The batch was stored while no live read was waiting, so this read finds it in the cache and
    // completes before ReadNews returns.
    CountingHandler cached;
    std::shared_ptr<Async::Job> none = stand.Channel->ReadNews(reader, cached);
    EXPECT_FALSE(none);
    EXPECT_EQ(cached.GetCalls(), 1);
    EXPECT_EQ(cached.GetCode(), 0u);
    EXPECT_EQ(reader.Get(), "+x");

    // A handle that cannot be made: the read is cancelled and its bare job returned.
    Async::Detail::FailLifeCycleAllocations(8);
    CountingHandler untied;
    EXPECT_TRUE(stand.Channel->ReadNews(reader, untied));
    EXPECT_EQ(untied.GetCalls(), 1);
    EXPECT_EQ(untied.GetCode(), Canceled);
    // Only the cancelled read added to the count. The successful cached read before it gave
    // nothing back.
    EXPECT_EQ(stand.Removed(), 3u);

    stand.Channel.reset();
    EXPECT_EQ(stand.Removed(), 4u);
}

// A job can outlive both its channel and the access point. Cancelling it then must still complete
// the handler, but has no connection left over which to give the interest back.
TEST(RemoteChannelTest, CancelAfterTheAccessPointHasGoneSendsNothing) {
    ChannelStand stand;
    TextReader reader;
    CountingHandler handler;
    std::shared_ptr<Async::Job> pending = stand.Channel->ReadNews(reader, handler);
    // The channel goes first, while the access point still exists, so its own removal is sent and
    // counted. Only then are the stand's references dropped.
    stand.Channel.reset();
    EXPECT_EQ(stand.Removed(), 1u);
    stand.AccessPoint.reset();
    stand.Fake.reset();
    pending->Cancel();
    EXPECT_EQ(handler.GetCode(), Canceled);
    EXPECT_EQ(stand.Removed(), 1u);
}

// ---- update cache -----------------------------------------------------------------------------

// Steps: "S x y" stores a batch, "F" stores a failure, "R" reads, "C" cancels the pending read.
// Each read's outcome: the news, then "ok", an error code in hex, or "pending".
struct CacheCase {
    // Printed when a case fails, since the step lists alone are hard to tell apart.
    const char* Name;
    std::vector<std::string> Steps;
    std::vector<std::string> Reads;
};

// Plays the steps in order on one cache and describes the reads only after the last step. An
// outcome is therefore the final state: in "R", "S a" the read was pending at first but is
// reported as "+a|ok".
class CacheRun {
public:
    std::vector<std::string> Play(const std::vector<std::string>& steps) {
        for (const std::string& step : steps) {
            if (step[0] == 'S') {
                std::vector<ViewUpdate> batch;
                // Names are single characters separated by single blanks, so they sit at every
                // second position from 2 on: "S a b" gives a at 2 and b at 4.
                for (size_t at = 2; at < step.size(); at += 2)
                    batch.push_back(ChannelUpdate(1, Common::String(1, step[at])));
                Cache.OnUpdates(batch);
            } else if (step == "F") {
                Cache.OnFailure(Failure());
            } else if (step == "R") {
                // Allocated one by one, because the cache may hold on to a pending read's reader
                // and handler while this vector grows.
                Reads.push_back(std::make_unique<Read>());
                // The job is stored even when null, which is why the cancelling step tests each
                // one.
                Jobs.push_back(Cache.CheckOut(Reads.back()->Reader, Reads.back()->Handler));
            } else if (step == "C") {
                // Cancels every job so far, not just the latest. That equals cancelling the
                // pending read as long as completed jobs ignore it, and the check for at most one
                // call below would catch one that did not.
                for (auto& job : Jobs)
                    if (job)
                        job->Cancel();
            }
        }
        std::vector<std::string> outcomes;
        for (auto& read : Reads) {
            EXPECT_LE(read->Handler.GetCalls(), 1);
            std::string outcome = read->Reader.Get();
            // The number of calls is looked at before the code, because a handler that was never
            // called has no result to report.
            if (read->Handler.GetCalls() == 0)
                outcome += "|pending";
            else if (read->Handler.GetCode() == 0)
                outcome += "|ok";
            else {
                char code[16];
                std::snprintf(code, sizeof code, "|%X", read->Handler.GetCode());
                outcome += code;
            }
            outcomes.push_back(outcome);
        }
        return outcomes;
    }

private:
    struct Read {
        TextReader Reader;
        CountingHandler Handler;
    };
    InMemoryUpdateCache Cache;
    std::vector<std::unique_ptr<Read>> Reads;
    std::vector<std::shared_ptr<Async::Job>> Jobs;
};

TEST(InMemoryUpdateCacheTest, Table) {
    // Two rules are easy to miss. A failure is repeated to every later read until a batch replaces
    // it. A cancelled read keeps its waiting place until the next batch: in "R", "C", "R", "S a",
    // "R" the second read is refused, the batch then passes over the cancelled read into the
    // cache, and the third read takes +a.
    const CacheCase cases[] = {
        {"two batches reach the next read together", {"S a b", "S c", "R"}, {"+a +b +c|ok"}},
        {"a pending read takes the next batch", {"R", "S a"}, {"+a|ok"}},
        {"a failure behind held updates comes after them", {"S a", "F", "R", "R", "R"},
         {"+a|ok", "|ABCD01", "|ABCD01"}},
        {"a failure followed by a batch is never reported", {"F", "S b", "R", "R"},
         {"+b|ok", "|pending"}},
        {"a second read fails while the first waits", {"R", "R", "S a"},
         {"+a|ok", "|FC000C"}},
        {"a cancelled read keeps later batches cached", {"R", "C", "R", "S a", "R"},
         {"|F90002", "|FC000C", "+a|ok"}},
        {"a pending read takes a failure", {"R", "F"}, {"|ABCD01"}},
    };
    for (const CacheCase& c : cases) {
        CacheRun run;
        EXPECT_EQ(run.Play(c.Steps), c.Reads) << c.Name;
    }
}

// ---- production cycle -------------------------------------------------------------------------

class RecordingConsumer final : public Dml::Client::Consumer {
public:
    // Calls can come from another thread than the test's, so the log is changed under the lock and
    // waiters are woken after each entry. An empty list is recorded too, as "updates 0".
    void OnUpdates(const std::vector<ViewUpdate>& updates) override {
        std::lock_guard<std::mutex> held(Lock);
        Log.push_back("updates " + std::to_string(updates.size()));
        Changed.notify_all();
    }
    void OnFailure(const Common::Error& error) override {
        std::lock_guard<std::mutex> held(Lock);
        char code[16];
        std::snprintf(code, sizeof code, "failure %X", error.GetCode());
        Log.push_back(code);
        Changed.notify_all();
    }
    // Returns a copy, so the caller can compare it without holding the lock while further entries
    // arrive.
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> held(Lock);
        return Log;
    }
    // Checks the whole log length, so entries made before the call count as well. After ten
    // seconds it returns false, which turns a stuck cycle into a failed test and not a hang.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10), [&] { return Log.size() >= count; });
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Log;
};

TEST(ProductionCycleTest, AFailingPullEndsTheCycleWithNoFurtherRequest) {
    NetworkStand stand;
    RecordingConsumer consumer;
    // One batch with an update and one without: the empty one must reach the consumer and must not
    // end the cycle.
    stand.Views.QueueSubscriptionBatches({{ChannelUpdate(1, u"a")}, {}});
    // Declared after the consumer and the stand, so the cycle is destroyed before the objects it
    // calls.
    Dml::Client::ProductionCycle cycle(
        Dml::Client::CreatePullTransmissionUpdates(stand.AccessPoint, consumer, 200));
    cycle.Start();
    // Two pulls take the queued batches and the third finds nothing. Waiting until that one is
    // parked at the service makes sure the failure below strikes the third pull and not an earlier
    // one.
    ASSERT_TRUE(stand.Views.WaitForCount("ReadSubscription", 3));
    ASSERT_TRUE(stand.Views.WaitForWaiting(1));
    stand.Views.FailNextReadSubscription(Failure());
    ASSERT_TRUE(consumer.WaitFor(3));
    EXPECT_EQ(consumer.Get(),
              (std::vector<std::string>{"updates 1", "updates 0", "failure ABCD01"}));
    // Still three: the failed pull was not followed by a fourth.
    EXPECT_EQ(stand.Views.Count("ReadSubscription"), 3u);
}

TEST(ProductionCycleTest, DestructionReturnsAfterTheOutstandingPullCompleted) {
    NetworkStand stand;
    RecordingConsumer consumer;
    {
        Dml::Client::ProductionCycle cycle(
            Dml::Client::CreatePullTransmissionUpdates(stand.AccessPoint, consumer, 200));
        cycle.Start();
        // The scope must end with a pull parked at the service; otherwise the destructor would
        // have nothing outstanding to wait for.
        ASSERT_TRUE(stand.Views.WaitForWaiting(1));
    }
    // Read without waiting, so the cancelled pull's failure must have reached the consumer before
    // the destructor returned. After that the consumer could be gone.
    EXPECT_EQ(consumer.Get(), std::vector<std::string>{"failure F90002"});
    EXPECT_EQ(stand.Views.Count("ReadSubscription"), 1u);
}

// ---- dispatcher -------------------------------------------------------------------------------

struct DispatcherStand : NetworkStand {
    // Runs after the Dispatcher member below has been initialized, so the dispatcher already
    // exists here. Tests using this stand start with one Subscribe counted.
    DispatcherStand() { EXPECT_TRUE(Dispatcher->EnsureSubscription().IsSuccess()); }
    // Belongs to the derived part, so it is destroyed before the network stand whose access point
    // it uses.
    std::unique_ptr<RemoteSubscriptionDispatcher> Dispatcher =
        std::make_unique<RemoteSubscriptionDispatcher>(AccessPoint);
};

// A channel with a pending read; its outcomes go to a shared log.
struct LoggedChannel {
    // The log and its lock belong to the test and must outlive this object. The handler's callback
    // captures this, so the object must not be moved or copied.
    LoggedChannel(RemoteSubscriptionDispatcher& dispatcher, uint32_t number,
                  std::vector<std::string>& log, std::mutex& lock)
        : Number(number), Log(log), LogLock(lock), Channel(dispatcher.CreateChannel(number)) {
        // Entries look like 5{+A1 +A2} on success and 5{}ABCD01 on failure: channel number, news
        // in braces, then the code if there is one. The callback looks at the newest reader, which
        // is the right one only while a single read is under way.
        Handler.OnCompleted = [this](const Common::Error& result) {
            std::lock_guard<std::mutex> held(LogLock);
            char code[16];
            std::snprintf(code, sizeof code, "%X", result.GetCode());
            Log.push_back(std::to_string(Number) + "{" + Readers.back()->Get() + "}" +
                          (result.IsSuccess() ? "" : code));
        };
    }
    // Called only while no read of the channel is pending.
    void Read() {
        // A fresh reader for each read keeps one delivery's text out of the next entry. The
        // handler is shared by all reads of the channel, so its count of calls adds up.
        Readers.push_back(std::make_unique<TextReader>());
        Job = Channel->ReadNews(*Readers.back(), Handler);
    }
    uint32_t Number;
    std::vector<std::string>& Log;
    std::mutex& LogLock;
    std::vector<std::unique_ptr<TextReader>> Readers;
    CountingHandler Handler;
    std::unique_ptr<Dml::Client::RemoteChannel> Channel;
    // Declared last and so released first, while the channel, handler and readers it may refer to
    // still exist.
    std::shared_ptr<Async::Job> Job;
};

// Neighbouring updates for one channel form a single delivery, and a change of channel ends it. A1
// A2, B1 and A3 therefore arrive as three deliveries; collecting by channel over the whole batch
// would put A3 into the first entry.
TEST(RemoteSubscriptionDispatcherTest, RoutesRunsOfUpdatesByChannelInOrder) {
    DispatcherStand stand;
    std::vector<std::string> log;
    std::mutex lock;
    LoggedChannel a(*stand.Dispatcher, 5, log, lock), b(*stand.Dispatcher, 6, log, lock);
    EXPECT_EQ(stand.Dispatcher->GetSubscriberID(), 200u);
    // Each channel has one pending read, so the first delivery for 5 uses up its read and A3 finds
    // none waiting.
    a.Read();
    b.Read();
    Feed(stand, {{ChannelUpdate(5, u"A1"), ChannelUpdate(5, u"A2"), ChannelUpdate(6, u"B1"),
                  ChannelUpdate(5, u"A3")}});
    a.Read();  // takes the third delivery, held in the cache
    EXPECT_EQ(log, (std::vector<std::string>{"5{+A1 +A2}", "6{+B1}", "5{+A3}"}));
}

TEST(RemoteSubscriptionDispatcherTest, ControlUpdatesAndUnknownChannels) {
    struct Case {
        const char* Name;
        std::vector<ViewUpdate> Batch;
        std::vector<std::string> Log;  // outcomes of the pending reads of channels 5 and 6
    };
    // A channel missing from the expected log still has its read pending. In the error case A1 is
    // neither delivered nor kept for that read: channel 5 gets only the failure, and channel 6
    // gets nothing.
    const Case cases[] = {
        {"a creation delivers an empty list",
         {ControlUpdate(5, "ChannelCreation"), ChannelUpdate(6, u"B1")},
         {"5{}", "6{+B1}"}},
        {"an error update drops the run before it",
         {ChannelUpdate(5, u"A1"), ControlUpdate(5, "ChannelError", Failure())},
         {"5{}ABCD01"}},
        {"an error update without an error value delivers success",
         {ControlUpdate(5, "ChannelError")},
         {"5{}"}},
        {"a null key is dropped", {ViewUpdate{}, ChannelUpdate(6, u"B1")}, {"6{+B1}"}},
    };
    for (const Case& c : cases) {
        // Each case needs its own dispatcher, since an earlier case's channel error or leftover
        // reads could affect the next one.
        DispatcherStand stand;
        std::vector<std::string> log;
        std::mutex lock;
        LoggedChannel a(*stand.Dispatcher, 5, log, lock), b(*stand.Dispatcher, 6, log, lock);
        a.Read();
        b.Read();
        Common::TraceCapture traces;
        Feed(stand, {c.Batch});
        {
            // Callbacks append to the log under this lock, possibly from another thread, so it is
            // taken for the comparison too.
            std::lock_guard<std::mutex> held(lock);
            EXPECT_EQ(log, c.Log) << c.Name;
        }
        // Only the last case begins with an empty update. It must leave a trace as well as let the
        // update behind it through.
        if (c.Batch.front().Key == nullptr) {
            bool traced = false;
            for (const Common::CapturedTrace& trace : traces.GetTraces())
                traced |= trace.Level == 3;
            EXPECT_TRUE(traced);
        }
        a.Job.reset();
        b.Job.reset();
        // The stand was declared first and would otherwise outlive the channels and the log.
        // Releasing the dispatcher here lets a read still pending complete while its handler, the
        // log and the lock exist.
        stand.Dispatcher.reset();
    }
}

// Updates are kept by channel number, whether or not a channel object exists yet. The first read
// finds them already there, finishes inside ReadNews and returns no job.
TEST(RemoteSubscriptionDispatcherTest, UpdatesForAChannelNotYetMadeWaitForItsFirstRead) {
    DispatcherStand stand;
    Feed(stand, {{ChannelUpdate(9, u"C1"), ChannelUpdate(9, u"C2")}});
    auto channel = stand.Dispatcher->CreateChannel(9);
    TextReader reader;
    CountingHandler handler;
    EXPECT_FALSE(channel->ReadNews(reader, handler));
    EXPECT_EQ(handler.GetCode(), 0u);
    EXPECT_EQ(reader.Get(), "+C1 +C2");
}

TEST(RemoteSubscriptionDispatcherTest, AFailedStreamIsAnsweredWithoutRequests) {
    DispatcherStand stand;
    std::vector<std::string> log;
    std::mutex lock;
    LoggedChannel a(*stand.Dispatcher, 5, log, lock);
    a.Read();
    // Ensures that a pull is parked at the service, so that the failure ends the running stream.
    ASSERT_TRUE(stand.Views.WaitForWaiting(1));
    stand.Views.FailNextReadSubscription(Failure());
    ASSERT_TRUE(a.Handler.Wait());
    EXPECT_EQ(log, std::vector<std::string>{"5{}ABCD01"});
    // The dispatcher remembers how its stream ended and answers with that error. The counts below
    // show that it neither subscribes again nor sends another pull.
    EXPECT_EQ(stand.Dispatcher->EnsureSubscription().GetCode(), PeerFailure);
    EXPECT_EQ(stand.Views.Count("Subscribe"), 1u);
    EXPECT_EQ(stand.Views.Count("ReadSubscription"), 1u);
}

TEST(RemoteSubscriptionDispatcherTest, ReleaseUnsubscribesOnceAndClosesPendingReads) {
    // The stand has subscribed already, so the one Subscribe counted below is its own and the
    // short-lived dispatcher added none.
    DispatcherStand stand;
    // One that never subscribed sends nothing.
    { RemoteSubscriptionDispatcher never(stand.AccessPoint); }
    EXPECT_EQ(stand.Views.Count("Unsubscribe"), 0u);
    EXPECT_EQ(stand.Views.Count("Subscribe"), 1u);

    std::vector<std::string> log;
    std::mutex lock;
    LoggedChannel a(*stand.Dispatcher, 5, log, lock);
    a.Read();
    // Releasing the dispatcher with a pull outstanding is the harder shutdown: the pull has to end
    // as well as the channel's read.
    ASSERT_TRUE(stand.Views.WaitForWaiting(1));
    stand.Dispatcher.reset();
    EXPECT_EQ(stand.Views.Unsubscribed(), std::vector<uint32_t>{200});
    EXPECT_EQ(stand.Views.Count("Unsubscribe"), 1u);
    // Checked straight after the release, so the pending read must have completed before the
    // dispatcher's destructor returned.
    ASSERT_EQ(log.size(), 1u);
    // Either code is accepted. F90002 is what a cancelled pull reports, as in the production cycle
    // test above, and the read may end with the other one instead.
    EXPECT_TRUE(log[0] == "5{}F90002" || log[0] == "5{}FC000B") << log[0];
}

// Zero is a valid subscriber number and must not be taken for "not subscribed". That would show up
// here as a second Subscribe or a missing Unsubscribe.
TEST(RemoteSubscriptionDispatcherTest, ASubscriptionNumberedZeroIsServedAndStopped) {
    NetworkStand stand;
    stand.Views.NumberSubscribersFrom(0);
    auto dispatcher = std::make_unique<RemoteSubscriptionDispatcher>(stand.AccessPoint);
    ASSERT_TRUE(dispatcher->EnsureSubscription().IsSuccess());
    // The second call must recognise the existing subscription although its number is 0.
    EXPECT_TRUE(dispatcher->EnsureSubscription().IsSuccess());
    EXPECT_EQ(stand.Views.Count("Subscribe"), 1u);
    std::vector<std::string> log;
    std::mutex lock;
    LoggedChannel a(*dispatcher, 5, log, lock);
    a.Read();
    Feed(stand, {{ChannelUpdate(5, u"A1")}});
    // The read has completed by now, so the release must not add a second entry to the log.
    dispatcher.reset();
    EXPECT_EQ(log, std::vector<std::string>{"5{+A1}"});
    EXPECT_EQ(stand.Views.Unsubscribed(), std::vector<uint32_t>{0});
}

}  // namespace RemoteSubscriptionTest
}  // namespace
