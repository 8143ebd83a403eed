// The asynchronous semaphore: at most Count bound actions run at once, the others start in
// arrival order from the thread that frees a slot, in a loop rather than by recursion, inside
// the environment captured when they were performed; queued cancels complete at once.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/semaphore.h"
#include "async/test_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

// An action that appends to a shared log when it starts and, when synchronous, completes inside
// Perform; Depth counts how many such Performs are on the stack.
struct LoggingAction : Async::Action {
    LoggingAction(std::string name, std::vector<std::string>& log, int& depth, bool synchronous)
        : Name(std::move(name)), Log(log), Depth(depth), Synchronous(synchronous) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        // Depth is read before it is raised, so an action started from the top logs 0 and one
        // started inside another's synchronous completion would log 1.
        Log.push_back("start " + Name + " depth " + std::to_string(Depth));
        if (!Synchronous)
            return Later.Perform(handler);
        ++Depth;
        // The client's Completed runs within this call, so whatever the completion starts on the
        // same stack sees the raised Depth.
        auto job = Async::ReportSuccess(handler);
        --Depth;
        return job;
    }
    std::string Name;
    // Log and Depth are shared by all actions of a test, which is what makes their order and
    // nesting comparable; both must outlive the actions.
    std::vector<std::string>& Log;
    int& Depth;
    bool Synchronous;
    // Used only when Synchronous is false: the test then completes the action through it.
    LaterAction Later;
};

// A client that logs its completion.
struct LoggingClient : Async::ActionHandler {
    LoggingClient(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(log) {}
    void Completed(const Common::Error& result) override {
        // The code is written in decimal: success gives 0, and the canceled error 0xF90002 gives
        // 16318466.
        Log.push_back("done " + Name + " " + std::to_string(result.GetCode()));
    }
    std::string Name;
    std::vector<std::string>& Log;
};

// Binds a new LoggingAction and keeps a pointer to it.
std::unique_ptr<Async::Action> Bind(Async::Semaphore& semaphore, LoggingAction*& out,
                                    const std::string& name, std::vector<std::string>& log,
                                    int& depth, bool synchronous) {
    auto action = std::make_unique<LoggingAction>(name, log, depth, synchronous);
    // The plain pointer has to be taken before the move. It stays usable only while the action's
    // new owner lives, so the tests keep the bound actions to their end.
    out = action.get();
    return semaphore.BindAction(std::move(action));
}

TEST(AsyncSemaphore, CountOneRunsActionsStrictlyInSequence) {
    std::vector<std::string> log;
    int depth = 0;
    Async::Semaphore semaphore(1);
    LoggingAction *a, *b, *c;
    auto boundA = Bind(semaphore, a, "a", log, depth, false);
    auto boundB = Bind(semaphore, b, "b", log, depth, false);
    auto boundC = Bind(semaphore, c, "c", log, depth, false);
    LoggingClient clientA("a", log), clientB("b", log), clientC("c", log);
    auto jobA = boundA->Perform(clientA);
    // The only slot is taken by a, so this Perform and the next one queue their actions and return
    // without starting them.
    auto jobB = boundB->Perform(clientB);
    auto jobC = boundC->Perform(clientC);
    ASSERT_NE(jobA, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0"}));
    // Frees the slot within this call: "done a 0" and "start b depth 0" are added, which takes the
    // log from one entry to three.
    a->Later.Complete(Common::Success);
    EXPECT_EQ(log.size(), 3u);
    b->Later.Complete(Common::Success);
    c->Later.Complete(Common::Success);
    // Each client is told before the next action starts.
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0", "done a 0", "start b depth 0",
                                             "done b 0", "start c depth 0", "done c 0"}));
    EXPECT_EQ(jobA->Describe().Text, u"ASYNC: Action sequence pending action job.");
}

TEST(AsyncSemaphore, SynchronousCompletionsStartQueuedActionsFromOneLoop) {
    std::vector<std::string> log;
    int depth = 0;
    Async::Semaphore semaphore(1);
    LoggingAction *a, *b, *c;
    // Only a is asynchronous: it holds the slot while b and c queue up, although both would
    // complete at once.
    auto boundA = Bind(semaphore, a, "a", log, depth, false);
    auto boundB = Bind(semaphore, b, "b", log, depth, true);
    auto boundC = Bind(semaphore, c, "c", log, depth, true);
    LoggingClient clientA("a", log), clientB("b", log), clientC("c", log);
    auto jobA = boundA->Perform(clientA);
    auto jobB = boundB->Perform(clientB);
    auto jobC = boundC->Perform(clientC);
    // This one call drains the queue. While b completes, Depth is 1, so c would log "depth 1" if
    // b's completion started it directly, and a long queue of synchronous actions would then use
    // more stack with each one.
    a->Later.Complete(Common::Success);
    // c starts after b's Perform has returned (depth 0): the loop started it, not b's completion.
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0", "done a 0", "start b depth 0",
                                             "done b 0", "start c depth 0", "done c 0"}));
}

TEST(AsyncSemaphore, SynchronousFirstActionStartsQueuedOnesInsidePerform) {
    std::vector<std::string> log;
    int depth = 0;
    Async::Semaphore semaphore(1);
    LoggingAction *a, *b;
    auto boundA = Bind(semaphore, a, "a", log, depth, true);
    auto boundB = Bind(semaphore, b, "b", log, depth, true);
    LoggingClient clientA("a", log), clientB("b", log);
    auto jobA = boundA->Perform(clientA);
    // The slot was given back before the Perform of a returned, so b finds it free and starts at
    // once.
    auto jobB = boundB->Perform(clientB);
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0", "done a 0", "start b depth 0",
                                             "done b 0"}));
}

TEST(AsyncSemaphore, CancelledQueuedJobCompletesAtOnceAndIsSkipped) {
    std::vector<std::string> log;
    int depth = 0;
    Async::Semaphore semaphore(1);
    LoggingAction *a, *b, *c;
    auto boundA = Bind(semaphore, a, "a", log, depth, false);
    auto boundB = Bind(semaphore, b, "b", log, depth, false);
    auto boundC = Bind(semaphore, c, "c", log, depth, false);
    LoggingClient clientA("a", log), clientB("b", log), clientC("c", log);
    auto jobA = boundA->Perform(clientA);
    auto jobB = boundB->Perform(clientB);
    auto jobC = boundC->Perform(clientC);
    // b is still queued, so there is no running action to wait for: its client gets the canceled
    // error at once, while a keeps the slot.
    jobB->Cancel();
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0", "done b 16318466"}));
    // A second cancel must not reach the client again; the final log holds a single "done b"
    // entry.
    jobB->Cancel();
    // The freed slot passes over the cancelled b and goes straight to c.
    a->Later.Complete(Common::Success);
    c->Later.Complete(Common::Success);
    EXPECT_EQ(log, (std::vector<std::string>{"start a depth 0", "done b 16318466", "done a 0",
                                             "start c depth 0", "done c 0"}));
}

TEST(AsyncSemaphore, CancellingARunningJobCancelsItsAction) {
    Async::Semaphore semaphore(1);
    auto inner = std::make_unique<LaterAction>();
    LaterAction* later = inner.get();
    auto bound = semaphore.BindAction(std::move(inner));
    RecordingClient client;
    auto job = bound->Perform(client);
    // The action is already running, so the cancel has to be passed on to it, and the client hears
    // of it through the action's own completion.
    job->Cancel();
    EXPECT_EQ(later->Cancels.load(), 1);
    EXPECT_EQ(client.Calls.load(), 1);
    // Searching the chain rather than comparing the top code leaves open whether the canceled
    // error arrives wrapped.
    EXPECT_TRUE(Async::ChainHasCode(client.Result(), Async::ErrorCode::Canceled));
}

TEST(AsyncSemaphore, CountZeroStartsEveryActionAtOnce) {
    // Zero means no limit, not no slots: all five actions below are pending at the same time.
    Async::Semaphore semaphore(0);
    std::vector<std::unique_ptr<Async::Action>> bound;
    std::vector<LaterAction*> inner;
    std::vector<std::shared_ptr<Async::Job>> jobs;
    // One client serves all five jobs, so its call count is the total of their completions.
    RecordingClient client;
    for (int i = 0; i < 5; ++i) {
        auto action = std::make_unique<LaterAction>();
        inner.push_back(action.get());
        bound.push_back(semaphore.BindAction(std::move(action)));
        jobs.push_back(bound.back()->Perform(client));
    }
    for (LaterAction* action : inner)
        EXPECT_TRUE(action->IsPending());
    for (LaterAction* action : inner)
        action->Complete(Common::Success);
    EXPECT_EQ(client.Calls.load(), 5);
}

TEST(AsyncSemaphore, QueuedActionStartsInsideTheEnvironmentCapturedAtPerform) {
    AsyncTest::InstalledService installed;
    // Stands in for the thread state that an environment carries along. It has to be static
    // because the local structs below can't use automatic variables of the test.
    static thread_local int t_mark = 0;
    struct MarkEnvironment : Async::ThreadEnvironment {
        explicit MarkEnvironment(int value) : Value(value) {}
        void Enter() override { t_mark = Value; }
        // Since this does nothing, t_mark can only get back to 3 at the end through an Enter or
        // Restore of an environment that holds 3.
        void Leave() override {}
        void Restore() override { t_mark = Value; }
        std::shared_ptr<Async::ThreadEnvironment> Clone() override {
            // Copies the captured value, not whatever t_mark holds at the time of the call.
            return std::make_shared<MarkEnvironment>(Value);
        }
        int Value;
    };
    struct MarkAccessor : Async::ThreadEnvironmentAccessor {
        std::shared_ptr<Async::ThreadEnvironment> Capture() override {
            // Reads the mark of the calling thread at the moment of capture, so the time of the
            // call decides which value is carried.
            return std::make_shared<MarkEnvironment>(t_mark);
        }
    };
    installed.Service.RegisterThreadEnvironment(std::make_unique<MarkAccessor>());

    struct MarkAction : Async::Action {
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Seen = t_mark;
            return Async::ReportSuccess(handler);
        }
        // Stays -1 if the action never ran, which none of the marks used below can be mistaken
        // for.
        int Seen = -1;
    };
    Async::Semaphore semaphore(1);
    auto first = std::make_unique<LaterAction>();
    LaterAction* later = first.get();
    auto boundFirst = semaphore.BindAction(std::move(first));
    auto second = std::make_unique<MarkAction>();
    MarkAction* mark = second.get();
    auto boundSecond = semaphore.BindAction(std::move(second));
    RecordingClient client;
    // A different mark for each moment: 1 when the first action is performed, 2 when the second is
    // queued, 3 when the slot is freed. Seeing 2 shows that the environment was captured at
    // Perform; 1 or 3 would mean it came from another moment.
    t_mark = 1;
    auto job1 = boundFirst->Perform(client);
    t_mark = 2;
    auto job2 = boundSecond->Perform(client);
    t_mark = 3;
    later->Complete(Common::Success);
    EXPECT_EQ(mark->Seen, 2);
    EXPECT_EQ(t_mark, 3);
    EXPECT_EQ(client.Calls.load(), 2);
}

}  // namespace
