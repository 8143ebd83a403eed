// The sequence asynchronizer: actions consumed while the reader reads run one at a time in
// consumption order; the job ends with the first failure once nothing runs any more.
#include "async/asynchronizer.h"
#include "async/chain_support.h"
#include "async/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

Common::Error FailureWith(uint32_t code) {
    return Common::Error(code, u"failed", COMMON_LINE_TAG);
}

// A reader the test drives: it keeps the consumer and the handler of its Read.
struct ScriptedReader : Async::ActionReader {
    // Cancel answers inside the call by finishing the read with the shared canceled error. The job
    // refers to the reader, which must outlive it.
    struct ReadJob : Async::BaseJob {
        explicit ReadJob(ScriptedReader& reader) : Reader(reader) {}
        void Cancel() override { Reader.Finish(Async::CanceledError::Get()); }
        ScriptedReader& Reader;
    };
    std::shared_ptr<Async::Job> Read(Async::ActionConsumer& consumer,
                                     Async::ActionHandler& handler) override {
        Consumer = &consumer;
        Handler = &handler;
        return std::make_shared<ReadJob>(*this);
    }
    void Finish(const Common::Error& result) {
        // The handler is cleared before it is called, so a repeated Cancel, or one made from
        // within Completed, finds null and one Read completes at most once.
        if (Async::ActionHandler* handler = std::exchange(Handler, nullptr))
            handler->Completed(result);
    }
    Common::Error Offer(std::unique_ptr<Async::Action> action) { return Consumer->Consume(action); }
    // Finish leaves this set, so a test can still offer an action after reading has ended.
    Async::ActionConsumer* Consumer = nullptr;
    Async::ActionHandler* Handler = nullptr;
};

// A consumed action observed by the test through a shared LaterAction.
struct Forward : Async::Action {
    explicit Forward(std::shared_ptr<LaterAction> inner) : Inner(std::move(inner)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Inner->Perform(handler);
    }
    // Shared with the test, so its counters stay readable after the Forward itself has been
    // destroyed.
    std::shared_ptr<LaterAction> Inner;
};

struct Fixture {
    Fixture() {
        auto owned = std::make_unique<ScriptedReader>();
        // The plain pointer is taken before ownership moves to the asynchronizer. Tests offer
        // actions right after construction, so Read must have been called by then.
        Reader = owned.get();
        Job = Async::StartSequenceAsynchronizer(std::move(owned), Client);
    }
    std::shared_ptr<LaterAction> Consume() {
        auto action = std::make_shared<LaterAction>();
        EXPECT_EQ(Reader->Offer(std::make_unique<Forward>(action)).GetCode(), 0u);
        return action;
    }
    // Declared before Job and so destroyed after it, which keeps the reference given to the
    // asynchronizer valid while the fixture holds the job.
    RecordingClient Client;
    ScriptedReader* Reader;
    std::shared_ptr<Async::Job> Job;
};

TEST(Asynchronizer, ReaderWithoutActionsSucceeds) {
    Fixture f;
    EXPECT_EQ(f.Job->Describe().Text, u"ASYNC: Consume and perform action dispatching job.");
    f.Reader->Finish(Common::Success);
    EXPECT_EQ(f.Client.Calls.load(), 1);
    EXPECT_EQ(f.Client.Result().GetCode(), 0u);
}

TEST(Asynchronizer, ConsumedActionsRunOneAtATimeInOrder) {
    Fixture f;
    auto a = f.Consume();
    auto b = f.Consume();
    auto c = f.Consume();
    // The first action starts as soon as it is consumed, with reading still going on.
    EXPECT_TRUE(a->IsPending());
    EXPECT_EQ(b->Performed.load(), 0);
    f.Reader->Finish(Common::Success);
    a->Complete(Common::Success);
    EXPECT_TRUE(b->IsPending());
    EXPECT_EQ(c->Performed.load(), 0);
    b->Complete(Common::Success);
    // Reading is over and two of three actions have succeeded, but c is still pending, so no
    // result is due yet.
    EXPECT_EQ(f.Client.Calls.load(), 0);
    c->Complete(Common::Success);
    EXPECT_EQ(f.Client.Calls.load(), 1);
    EXPECT_EQ(f.Client.Result().GetCode(), 0u);
    // Offered after reading has ended: refused.
    std::unique_ptr<Async::Action> late = std::make_unique<LaterAction>();
    // Called directly and not through Offer, to show below that even a refused action is taken
    // from the caller.
    const Common::Error refused = f.Reader->Consumer->Consume(late);
    EXPECT_EQ(refused.GetCode(), Async::ErrorCode::AsynchronizerClosed);
    EXPECT_EQ(refused.GetMessage(),
              u"ASYNC: Asynchronizer cannot accept more actions because step \"Read\" has "
              u"completed.");
    EXPECT_EQ(late, nullptr);
}

TEST(Asynchronizer, FailedActionCancelsTheWaitingOneAndIsTheResult) {
    Fixture f;
    auto a = f.Consume();
    auto b = f.Consume();
    auto c = f.Consume();
    f.Reader->Finish(Common::Success);
    a->Complete(Common::Success);
    b->Complete(FailureWith(0x00AB0001));
    // c was waiting behind b, so it is dropped without Perform. Nothing else runs, so the failure
    // reaches the client inside b's Complete.
    EXPECT_EQ(c->Performed.load(), 0);
    EXPECT_EQ(f.Client.Calls.load(), 1);
    EXPECT_EQ(f.Client.Result().GetCode(), 0x00AB0001u);
}

TEST(Asynchronizer, ReaderFailureCancelsConsumedActionsAndIsTheResult) {
    Fixture f;
    // The running action answers its cancel only later.
    struct DeferredCancel : Async::Action {
        struct Job : Async::BaseJob {
            explicit Job(int& cancels) : Cancels(cancels) {}
            // Only counts the request; the handler stays pending until the test completes it.
            void Cancel() override { ++Cancels; }
            int& Cancels;
        };
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Handler = &handler;
            return std::make_shared<Job>(Cancels);
        }
        Async::ActionHandler* Handler = nullptr;
        int Cancels = 0;
    };
    auto running = std::make_unique<DeferredCancel>();
    DeferredCancel* a = running.get();
    EXPECT_EQ(f.Reader->Offer(std::move(running)).GetCode(), 0u);
    auto b = f.Consume();
    f.Reader->Finish(FailureWith(0x00AB0002));
    EXPECT_EQ(a->Cancels, 1);
    // The reader has failed and a was asked to cancel, but the client must hear nothing until a
    // has answered.
    EXPECT_EQ(f.Client.Calls.load(), 0);
    a->Handler->Completed(Async::CanceledError::Get());
    EXPECT_EQ(b->Performed.load(), 0);
    EXPECT_EQ(f.Client.Calls.load(), 1);
    // The canceled error from a came last, yet the reader's earlier failure 0x00AB0002 stays the
    // result.
    EXPECT_EQ(f.Client.Result().GetCode(), 0x00AB0002u);
}

TEST(Asynchronizer, CancelWhileReadingEndsWithTheReadersCancellation) {
    Fixture f;
    auto a = f.Consume();
    f.Job->Cancel();
    // The reader's job and the LaterAction both answer inside Cancel, so the single result is
    // there when it returns.
    EXPECT_EQ(a->Cancels.load(), 1);
    EXPECT_EQ(f.Client.Calls.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(f.Client.Result(), Async::ErrorCode::Canceled));
}

}  // namespace
