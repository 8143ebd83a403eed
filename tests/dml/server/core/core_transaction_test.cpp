/*
 * Checks the order and the outcome of a commit that runs a handler before and after the store's
 * own commit. Each test puts a decorating store, whose factory is given a recording handler, over
 * a real store, writes through it and commits. The recorder shows which stages ran and how many
 * messages each saw, and a fresh transaction on the underlying store shows what was kept. An error
 * before the store's commit ends the sequence, while an error after it is returned although the
 * data stays.
 */
#include "dml/server/core/core_transaction.h"

#include "dml/server/gateway/data_gateway_fixture.h"
#include "dml/api/delegating_store.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;

// Records the stages in order and the messages each saw; a stage can be made to fail.
struct StageRecorder final : Dml::CommitHandler {
    std::vector<std::string> Stages;
    size_t PreMessages = 0, PostMessages = 0;
    uint32_t FailPre = 0, FailPost = 0;
    // The messages are copied into a local retranslator first, and the copy is then read by a
    // consumer that adds one for each message.
    static size_t Count(Async::SyncObjectReader<Dml::Message>& messages) {
        Dml::MessageRetranslator copy;
        Dml::ConsumeMessage(copy, messages);
        struct Counter : Async::ObjectConsumer<Dml::Message> {
            size_t N = 0;
            bool Consume(const Dml::Message&) override { ++N; return false; }
        } counter;
        copy.Read(counter);
        return counter.N;
    }
    // Zero stands for success, so the fail codes can be left at their defaults.
    static Common::Error Result(uint32_t code) {
        return code ? Common::MakeTraceLevelError(code, u"stage", 1, COMMON_LINE_TAG)
                    : Common::Success;
    }
    std::shared_ptr<Async::Job> PreCommit(Async::SyncObjectReader<Dml::Message>& messages,
                                          Dml::ObjectStoreTransaction&,
                                          Async::ActionHandler& handler) override {
        Stages.push_back("pre");
        // Counted before the result is reported, so that a stage made to fail still shows what it
        // was given.
        PreMessages = Count(messages);
        return Async::ReportCompletion(Result(FailPre), handler);
    }
    std::shared_ptr<Async::Job> PostCommit(Async::SyncObjectReader<Dml::Message>& messages,
                                           Async::ActionHandler& handler) override {
        Stages.push_back("post");
        PostMessages = Count(messages);
        return Async::ReportCompletion(Result(FailPost), handler);
    }
};

// Counts the objects a read delivers: with a single key, 1 means the object is there and 0 that it
// is not.
struct Found final : Dml::ObjectConsumer {
    int N = 0;
    void OnObject(Por::Unit&) override { ++N; }
};

TEST(CoreTransactionTest, StagesAndTheirOutcomes) {
    // One created object gives one message. When the first stage fails, the second does not run,
    // so its list is {"pre"} and its message count stays 0. When the second fails, its code is
    // returned, but the object is stored and the message was seen.
    const struct {
        uint32_t FailPre, FailPost, Code;
        std::vector<std::string> Stages;
        int Stored;
        size_t Published;
    } cases[] = {
        {0, 0, 0, {"pre", "post"}, 1, 1},
        {0x00FC7101, 0, 0x00FC7101, {"pre"}, 0, 0},
        {0, 0x00FC7102, 0x00FC7102, {"pre", "post"}, 1, 1},  // committed all the same
    };
    for (StoreKind kind : {StoreKind::InMemory, StoreKind::SqliteV2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.Code) + (kind == StoreKind::InMemory ? " memory" : " sqlite"));
            GatewayFixture fixture(kind);
            StageRecorder recorder;
            recorder.FailPre = c.FailPre;
            recorder.FailPost = c.FailPost;
            Dml::CoreTransactionFactory factory(PorTest::Factory(), recorder);
            Dml::DecoratingDataStore store(*fixture.Store, factory);
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            ASSERT_EQ(store.BeginTransaction(transaction).GetCode(), 0u);
            ASSERT_EQ(transaction->CreateObject(ObjectUnit(1, 2), nullptr).GetCode(), 0u);
            EXPECT_EQ(transaction->Commit().GetCode(), c.Code);
            // After a failed first stage the store has not committed, so the write has to be taken
            // back. After a failed second stage there is nothing left to roll back.
            if (c.FailPre)
                transaction->Rollback();
            // The writing transaction is destroyed before the reading one begins on the same
            // store.
            transaction.reset();
            EXPECT_EQ(recorder.Stages, c.Stages);
            EXPECT_EQ(recorder.PreMessages, 1u);
            EXPECT_EQ(recorder.PostMessages, c.Published);
            std::unique_ptr<Dml::ObjectStoreTransaction> reading;
            // Reads from the underlying store, past the decorator, so the recorder's stages are
            // not touched.
            ASSERT_EQ(fixture.Store->BeginTransaction(reading).GetCode(), 0u);
            Found found;
            ASSERT_EQ(reading->ReadObject(Por::ConstUnit(Por::Unit(KeyOf(1))), found).GetCode(), 0u);
            // The memory store writes through: only SQLite shows the rollback.
            EXPECT_EQ(found.N, kind == StoreKind::InMemory ? 1 : c.Stored);
            reading->Rollback();
        }
    }
}

// A store whose commits fail after the writes went through to the SQLite transaction.
struct FailingCommitStore final : Dml::ObjectStore {
    struct Transaction final : Dml::DelegatingObjectStoreTransaction {
        using DelegatingObjectStoreTransaction::DelegatingObjectStoreTransaction;
        // Returns the error without calling the inner transaction, which therefore stays open
        // until it is rolled back.
        Common::Error Commit() override {
            return Common::MakeTraceLevelError(0x00FC7103, u"commit", 1, COMMON_LINE_TAG);
        }
    };
    Dml::ObjectStore& Inner;
    explicit FailingCommitStore(Dml::ObjectStore& inner) : Inner(inner) {}
    Common::Error BeginTransaction(std::unique_ptr<Dml::ObjectStoreTransaction>& holder) override {
        std::unique_ptr<Dml::ObjectStoreTransaction> inner;
        const Common::Error begun = Inner.BeginTransaction(inner);
        // The holder is filled only on success; on failure the caller gets the inner store's error
        // and an unchanged holder.
        if (begun.IsSuccess())
            holder = std::make_unique<Transaction>(std::move(inner));
        return begun;
    }
};

// Three layers are at work: the decorating store on top, the store with the failing commit below
// it, and SQLite at the bottom. The store's own error has to come back unchanged.
TEST(CoreTransactionTest, FailingStoreCommitPublishesNothing) {
    GatewayFixture fixture(StoreKind::SqliteV2);
    FailingCommitStore failing(*fixture.Store);
    StageRecorder recorder;
    Dml::CoreTransactionFactory factory(PorTest::Factory(), recorder);
    Dml::DecoratingDataStore store(failing, factory);
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_EQ(store.BeginTransaction(transaction).GetCode(), 0u);
    ASSERT_EQ(transaction->CreateObject(ObjectUnit(1, 2), nullptr).GetCode(), 0u);
    EXPECT_EQ(transaction->Commit().GetCode(), 0x00FC7103u);
    // The first stage runs before the store's commit and the second after it, so a commit that
    // fails between them leaves just "pre".
    EXPECT_EQ(recorder.Stages, std::vector<std::string>{"pre"});
    transaction->Rollback();
    transaction.reset();
    std::unique_ptr<Dml::ObjectStoreTransaction> reading;
    ASSERT_EQ(fixture.Store->BeginTransaction(reading).GetCode(), 0u);
    Found found;
    ASSERT_EQ(reading->ReadObject(Por::ConstUnit(Por::Unit(KeyOf(1))), found).GetCode(), 0u);
    // The write had reached the SQLite transaction, and the rollback removed it again.
    EXPECT_EQ(found.N, 0);
    reading->Rollback();
}

TEST(CoreTransactionTest, EmptyTransactionRunsEveryStage) {
    GatewayFixture fixture(StoreKind::InMemory);
    StageRecorder recorder;
    Dml::CoreTransactionFactory factory(PorTest::Factory(), recorder);
    Dml::DecoratingDataStore store(*fixture.Store, factory);
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_EQ(store.BeginTransaction(transaction).GetCode(), 0u);
    EXPECT_EQ(transaction->Commit().GetCode(), 0u);
    // The stage list is what proves that the second stage ran, as a message count of 0 is also the
    // recorder's initial value.
    EXPECT_EQ(recorder.Stages, (std::vector<std::string>{"pre", "post"}));
    EXPECT_EQ(recorder.PostMessages, 0u);
}

}  // namespace
