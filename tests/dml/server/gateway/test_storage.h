/*
 * Gives a gateway a storage whose writes and reads finish within the call, on the caller's thread.
 * Writes go through CommittingStore, which wraps each transaction so that the commit handler takes
 * part in its commit; reads go straight to the plain store and never involve the handler. A test
 * steers the reads through a ReadControl that it shares with the storage. The provider, storages
 * and transactions hold the store, the handler and the control by reference, so these must outlive
 * them.
 */
#pragma once
// A core storage for the gateway tests over a real store: each write is one store batch in a
// tracing transaction whose commit runs the commit handler's pre-commit, the store's commit and
// the post-commit with the recorded changes; each read is one batch selecting what the report asks.
// Reads can be held at a gate (the first one only) or made to fail, to show the passages.
#include "dml/server/gateway/storage.h"
#include "dml/store/object_store_batch.h"
#include "dml/store/tracing_transaction.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>

namespace ServerTest {

// Completes at once in the tests' storage; keeps the result.
class SyncResult final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override { Result = result; }
    // Starts as an error, so a handler that was never completed counts as a failure and not as
    // success.
    Common::Error Result = Common::Error(0x00FC7799, u"not completed", Common::LineTag());
};

class CommittingTransaction final : public Dml::TracingTransaction {
public:
    CommittingTransaction(std::unique_ptr<Dml::ObjectStoreTransaction> inner,
                          Dml::CommitHandler& handler)
        : TracingTransaction(std::move(inner)), Handler(handler) {}

    // Each step runs only if the one before succeeded: a pre-commit error returns before the store
    // commits, and a failed store commit skips the post-commit. Both results are read right after
    // the call, so the commit handler must complete them synchronously. A post-commit error is
    // returned when the store has already committed.
    Common::Error Commit() override {
        SyncResult pre;
        Handler.PreCommit(*this, *this, pre);
        if (pre.Result != Common::Success)
            return pre.Result;
        // The qualified name calls the base class; a plain Commit() would call this override again
        // without end.
        const Common::Error committed = TracingTransaction::Commit();
        if (committed != Common::Success)
            return committed;
        SyncResult post;
        Handler.PostCommit(*this, post);
        return post.Result;
    }

private:
    Dml::CommitHandler& Handler;
};

class CommittingStore final : public Dml::ObjectStore {
public:
    CommittingStore(Dml::ObjectStore& inner, Dml::CommitHandler& handler)
        : Inner(inner), Handler(handler) {}
    Common::Error BeginTransaction(std::unique_ptr<Dml::ObjectStoreTransaction>& holder) override {
        std::unique_ptr<Dml::ObjectStoreTransaction> inner;
        const Common::Error begun = Inner.BeginTransaction(inner);
        if (begun != Common::Success)
            return begun;
        // Reached only after a successful begin, so on failure the caller's holder is left as it
        // was.
        holder = std::make_unique<CommittingTransaction>(std::move(inner), Handler);
        return Common::Success;
    }

private:
    Dml::ObjectStore& Inner;
    Dml::CommitHandler& Handler;
};

// Controls shared by the storage and the test.
struct ReadControl {
    std::atomic<bool> FailReads{false};
    // Looked at only by the read that finds ReadsStarted at 0, so it must be set before the first
    // read starts.
    std::atomic<bool> HoldFirstRead{false};
    std::atomic<int> ReadsStarted{0};

    // Guards the two flags below. Neither is ever set back to false, so the gate serves once per
    // ReadControl.
    std::mutex Guard;
    std::condition_variable Changed;
    bool FirstEntered = false;
    bool Open = false;

    // The wait gives up Guard while it sleeps, which lets Release get in. If Release came first,
    // the condition already holds and the read passes at once. After 30 seconds the read goes on
    // regardless, so a test that forgets Release is slow but does not hang.
    void Enter() {
        std::unique_lock<std::mutex> lock(Guard);
        FirstEntered = true;
        Changed.notify_all();
        Changed.wait_for(lock, std::chrono::seconds(30), [&] { return Open; });
    }
    // Returns true at once if the first read is already at the gate, and false if none arrives
    // within 30 seconds.
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, std::chrono::seconds(30), [&] { return FirstEntered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(Guard);
        Open = true;
        Changed.notify_all();
    }
};

class TestStorage final : public Dml::Storage {
public:
    TestStorage(Dml::ObjectStore& store, Dml::CommitHandler& handler, ReadControl& control)
        : Plain(store), Committing(store, handler), Control(control) {}

    // The reader keeps references to this storage and to the specification, so both must live
    // until its last Read.
    std::unique_ptr<Async::ObjectReader<Dml::Message>> CreateReader(
        const Dml::ReportSpecification& specification) override {
        return std::make_unique<SpecificationReader>(*this, specification);
    }

    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        return Write(Dml::MakeCreateObjectOperation(object), handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        return Write(Dml::MakeUpdateObjectOperation(key, patch), handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        return Write(Dml::MakeDeleteObjectOperation(key), handler);
    }

private:
    // The batch is an argument of ReportCompletion, so it has run and committed, or failed, before
    // the handler hears of it.
    std::shared_ptr<Async::Job> Write(std::shared_ptr<Dml::ObjectStoreOperation> operation,
                                      Async::ActionHandler& handler) {
        Dml::ObjectStoreOperations operations{std::move(operation)};
        return Async::ReportCompletion(Dml::ExecuteObjectStoreBatch(operations, Committing),
                                       handler);
    }

    class Forwarder final : public Dml::ObjectConsumer {
    public:
        explicit Forwarder(Async::ObjectConsumer<Dml::Message>& target) : Target(target) {}
        // The message shares ownership of a copy, so a consumer may keep it after the select has
        // moved on.
        void OnObject(Por::Unit& object) override {
            Target.Consume(
                Dml::Message{nullptr, std::shared_ptr<const Por::View::Unit>(object.CopyUnit())});
        }

    private:
        Async::ObjectConsumer<Dml::Message>& Target;
    };

    class SpecificationReader final : public Async::ObjectReader<Dml::Message> {
    public:
        SpecificationReader(TestStorage& owner, const Dml::ReportSpecification& specification)
            : Owner(owner), Specification(specification) {}
        std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Dml::Message>& consumer,
                                         Async::ActionHandler& handler) override {
            // The increment comes first in the condition, so every read is counted whether or not
            // a hold is asked for. It yields the old value atomically: of several concurrent reads
            // just one sees 0 and can be held.
            if (Owner.Control.ReadsStarted++ == 0 && Owner.Control.HoldFirstRead)
                Owner.Control.Enter();
            // Checked after the gate, so a test can hold the first read, set FailReads, release it
            // and have that same read fail.
            if (Owner.Control.FailReads)
                return Async::ReportCompletion(
                    Common::Error(0x00FC7798, u"read fails", Common::LineTag()), handler);
            Dml::ObjectStoreOperations operations{Dml::MakeSelectObjectImageOperation(
                Specification, std::make_unique<Forwarder>(consumer))};
            return Async::ReportCompletion(Dml::ExecuteObjectStoreBatch(operations, Owner.Plain),
                                           handler);
        }

    private:
        TestStorage& Owner;
        const Dml::ReportSpecification& Specification;
    };

    Dml::ObjectStore& Plain;
    CommittingStore Committing;
    ReadControl& Control;
};

class TestStorageProvider final : public Dml::StorageProvider {
public:
    TestStorageProvider(Dml::ObjectStore& store, ReadControl& control)
        : Store(store), Control(control) {}
    std::unique_ptr<Dml::Storage> CreateStorage(Dml::CommitHandler& handler) override {
        // Each storage gets its own commit handler but shares the store and the control, so "the
        // first read" means the first over all storages of this provider.
        return std::make_unique<TestStorage>(Store, handler, Control);
    }

private:
    Dml::ObjectStore& Store;
    ReadControl& Control;
};

}  // namespace ServerTest
