/*
 * Checks how a list of store operations runs as one batch: begin, the operations in order, then
 * commit, or rollback at the first failure. A scripted store and transaction wrap the in-memory
 * store, log each call and fail or throw at chosen log entries, while calls that are not failed go
 * on to the real store. Each case compares the resulting code, the call log, the stored objects
 * and the traced rollback errors. Commit and rollback are logged without being forwarded, so
 * changes made before a failure stay visible in the expected state.
 */
#include "dml/store/object_store_batch.h"

#include "dml/api/delegating_store.h"
#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/store/memory_object_store.h"
#include "store_test_support.h"

#include <functional>
#include <map>
#include <set>

namespace BatchTest {

using namespace StoreTest;

Common::Error Failure(uint32_t code) {
    return Common::MakeTraceLevelError(code, u"scripted failure", 1, COMMON_LINE_TAG);
}

// The rank a test key or object stands for, as its log text.
std::string RankOf(const Por::ConstUnit& key) {
    // Takes the rank from one byte of the key's GUID: a byte of 0x80 gives 0x80 - 0x7D = 3, logged
    // as "3".
    return std::to_string(Dml::ComputeKeyGuid(key).Data4[0] - 0x7D);
}

// The script of one run: the calls that fail (by log entry) and those that throw.
struct Script {
    std::vector<std::string> Log;
    std::map<std::string, uint32_t> Failures;
    std::set<std::string> Throws;

    Common::Error Note(const std::string& entry) {
        // Logged before the outcome is decided, so failing and throwing calls appear in the log as
        // well. An entry listed in both Throws and Failures throws.
        Log.push_back(entry);
        if (Throws.count(entry))
            throw Failure(0x00FC00EE);
        const auto failure = Failures.find(entry);
        return failure == Failures.end() ? Common::Error() : Failure(failure->second);
    }
};

// Records every call of the batch and fails on demand; what it does not fail goes on to a
// transaction of the in-memory store.
class ScriptedTransaction final : public Dml::DelegatingObjectStoreTransaction {
public:
    // Run is a reference, so the script must outlive the transaction. It also lets the const read
    // methods write to the log.
    ScriptedTransaction(std::unique_ptr<Dml::ObjectStoreTransaction> inner, Script& script)
        : DelegatingObjectStoreTransaction(std::move(inner)), Run(script) {}

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        // Note runs first, as an argument of Then. The lambda names the base class explicitly,
        // because an unqualified call would come back to this override and recurse.
        return Then(Run.Note("create " + NameOf(object)),
                    [&] { return DelegatingObjectStoreTransaction::CreateObject(object, r); });
    }
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        return Then(Run.Note("update " + RankOf(key)), [&] {
            return DelegatingObjectStoreTransaction::UpdateObject(key, patch, r);
        });
    }
    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        return Then(Run.Note("delete " + RankOf(key)),
                    [&] { return DelegatingObjectStoreTransaction::DeleteObject(key, r); });
    }
    Common::Error ReadObjects(const Dml::ReportSpecification& specification,
                              Dml::ObjectConsumer& consumer) const override {
        // A read by specification is logged without a rank and a read by key with one, which lets
        // the cases tell which way an operation looked up its objects.
        return Then(Run.Note("read"), [&] {
            return DelegatingObjectStoreTransaction::ReadObjects(specification, consumer);
        });
    }
    Common::Error ReadObject(const Por::ConstUnit& key,
                             Dml::ObjectConsumer& consumer) const override {
        return Then(Run.Note("read " + RankOf(key)),
                    [&] { return DelegatingObjectStoreTransaction::ReadObject(key, consumer); });
    }
    Common::Error Commit() override { return Run.Note("commit"); }
    // Not passed on to the wrapped transaction. That is why the case where "create d" fails still
    // expects c in the store after the rollback.
    Common::Error Rollback() override { return Run.Note("rollback"); }

private:
    // A scripted failure is returned without running the call, so the wrapped store stays
    // untouched by it; code 0 lets the call decide the result.
    static Common::Error Then(const Common::Error& scripted,
                              const std::function<Common::Error()>& call) {
        return scripted.GetCode() != 0 ? scripted : call();
    }

    Script& Run;
};

class ScriptedStore final : public Dml::ObjectStore {
public:
    ScriptedStore(Dml::ObjectStore& inner, Script& script) : Inner(inner), Run(script) {}
    Common::Error BeginTransaction(std::unique_ptr<Dml::ObjectStoreTransaction>& tx) override {
        // On a scripted failure tx is left as it was, so the batch has no transaction to roll
        // back.
        const Common::Error scripted = Run.Note("begin");
        if (scripted.GetCode() != 0)
            return scripted;
        std::unique_ptr<Dml::ObjectStoreTransaction> inner;
        EXPECT_EQ(Inner.BeginTransaction(inner).GetCode(), 0u);
        tx = std::make_unique<ScriptedTransaction>(std::move(inner), Run);
        return {};
    }

private:
    Dml::ObjectStore& Inner;
    Script& Run;
};

// Global because the tracer is installed as a plain function, which has nowhere to carry the state
// of a test.
std::vector<Common::Error> g_traced;
void CaptureTrace(int32_t level, const Common::Error& error) {
    EXPECT_EQ(level, 4);
    g_traced.push_back(error);
}

// Every stored object as "<name>" or "<name>/<Colour>", in identity order.
std::string StateOf(Dml::ObjectStoreTransaction& tx) {
    NameCollector all;
    EXPECT_EQ(tx.ReadObjects(Specification(Comp()), all).GetCode(), 0u);
    std::string state;
    for (const Por::Unit& object : all.Objects) {
        state += (state.empty() ? "" : " ") + NameOf(object);
        const Por::ConstUnit colour = object.GetProperty(Por::Title("Colour"));
        // The colour is wrapped as the Name of a temporary unit so that NameOf can turn it into
        // text. An object without the property adds no slash, as in "a/red b/blue c".
        if (colour.IsValid())
            state += "/" + NameOf(Por::Unit(Comp("Name", colour.CopyUnit())));
    }
    return state;
}

UnitPtr Colour(const char16_t* colour) { return Str(colour); }

TEST(ExecuteObjectStoreBatch, RunsInOneTransactionAndRollsBackAtTheFirstFailure) {
    using Ops = Dml::ObjectStoreOperations;
    // The pattern is a bare GUID marked ObjectID, with no options. The select case expects "read
    // 1" and not "read", so such a pattern is resolved as a lookup by key.
    const Dml::ReportSpecification byObjectId(
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(WithTrait(
            Factory().CreateGuid(RankedGuid(1)), "ObjectID", Nil()))),
        Por::ConstUnit());
    std::vector<Por::Unit> selected;
    struct Case {
        const char* Name;
        // A function and not a ready list, because running a batch empties the list it is given.
        std::function<Ops()> Operations;
        std::map<std::string, uint32_t> Failures;
        std::set<std::string> Throws;
        uint32_t Code;         // returned; 0x00FC00EE: the scripted exception
        const char* Log;       // the calls, joined by ", "
        const char* State;     // the store afterwards (stored a/red and b/blue before)
        const char* Traced;    // the rollback failure traced: "code cause"
    };
    const std::vector<Case> cases = {
        {"an empty list begins and commits", [] { return Ops{}; }, {}, {}, 0, "begin, commit",
         "a/red b/blue", ""},
        {"three creates", [] {
             return Ops{Dml::MakeCreateObjectOperation(Object(3, u"c")),
                        Dml::MakeCreateObjectOperation(Object(4, u"d")),
                        Dml::MakeCreateObjectOperation(Object(5, u"e"))};
         },
         {}, {}, 0, "begin, create c, create d, create e, commit", "a/red b/blue c d e", ""},
        {"the second of three fails", [] {
             // The call for d is logged but stopped before the store, and e is not attempted. Only
             // c joins the stored objects.
             return Ops{Dml::MakeCreateObjectOperation(Object(3, u"c")),
                        Dml::MakeCreateObjectOperation(Object(4, u"d")),
                        Dml::MakeCreateObjectOperation(Object(5, u"e"))};
         },
         {{"create d", 0x00FC0099}}, {}, 0x00FC0099, "begin, create c, create d, rollback",
         "a/red b/blue c", ""},
        {"a failing rollback is traced, not returned", [] {
             // Key 7 is absent, so the failure comes from the in-memory store itself and stays the
             // returned code. The rollback's own code 00FC0098 shows up only as the cause inside
             // the traced error 00FC0001.
             return Ops{Dml::MakeDeleteObjectOperation(KeyOf(7))};
         },
         {{"rollback", 0x00FC0098}}, {}, Dml::ErrorCode::ObjectNotFound,
         "begin, delete 7, rollback", "a/red b/blue", "00FC0001 00FC0098"},
        {"begin fails: nothing runs", [] {
             // No rollback is expected in the log, since no transaction was opened.
             return Ops{Dml::MakeCreateObjectOperation(Object(3, u"c"))};
         },
         {{"begin", 0x00FC0097}}, {}, 0x00FC0097, "begin", "a/red b/blue", ""},
        {"commit fails: rolled back", [] {
             // The delete has already reached the store when the commit fails, hence "a/red"
             // alone, and the failed commit is still followed by a rollback.
             return Ops{Dml::MakeDeleteObjectOperation(KeyOf(2))};
         },
         {{"commit", 0x00FC0096}}, {}, 0x00FC0096, "begin, delete 2, commit, rollback", "a/red",
         ""},
        {"a throwing operation rolls back and rethrows", [] {
             // The exception comes from the second operation: a is already deleted, c is logged
             // but not stored, and d is not reached.
             return Ops{Dml::MakeDeleteObjectOperation(KeyOf(1)),
                        Dml::MakeCreateObjectOperation(Object(3, u"c")),
                        Dml::MakeCreateObjectOperation(Object(4, u"d"))};
         },
         {}, {"create c"}, 0x00FC00EE, "begin, delete 1, create c, rollback", "b/blue", ""},
        {"a throwing commit rolls back and rethrows", [] { return Ops{}; }, {}, {"commit"},
         0x00FC00EE, "begin, commit, rollback", "a/red b/blue", ""},
        {"an object without a key throws from Perform", [] {
             // The log holds no read, so the missing key is found out before the store is asked.
             // The transaction is open by then and has to be rolled back.
             return Ops{Dml::MakeStoreOrUpdateOperation(Por::Unit(Comp("Name", Str(u"x"))))};
         },
         {}, {}, Dml::ErrorCode::Identification, "begin, rollback", "a/red b/blue", ""},
        {"store-or-update creates an absent object", [] {
             return Ops{Dml::MakeStoreOrUpdateOperation(Object(3, u"c", "Colour", Colour(u"x")))};
         },
         {}, {}, 0, "begin, read 3, create c, commit", "a/red b/blue c/x", ""},
        {"store-or-update makes a present object equal the unit", [] {
             // The unit has no Colour, so a/red becomes plain a2: what the unit lacks is removed
             // from the stored object.
             return Ops{Dml::MakeStoreOrUpdateOperation(Object(1, u"a2"))};
         },
         {}, {}, 0, "begin, read 1, update 1, commit", "a2 b/blue", ""},
        {"store-or-consolidate keeps what the unit lacks", [] {
             // The same unit as in the case before, but here the stored red survives and the
             // result is "a2/red".
             return Ops{Dml::MakeStoreOrConsolidateOperation(Object(1, u"a2"))};
         },
         {}, {}, 0, "begin, read 1, update 1, commit", "a2/red b/blue", ""},
        {"store-or-consolidate creates an absent object", [] {
             return Ops{Dml::MakeStoreOrConsolidateOperation(Object(3, u"c"))};
         },
         {}, {}, 0, "begin, read 3, create c, commit", "a/red b/blue c", ""},
        {"create-if-absent on a present object writes nothing", [] {
             // Finding the object ends the operation with success, and the new name a2 is dropped.
             return Ops{Dml::MakeCreateIfNotExistOperation(Object(1, u"a2"))};
         },
         {}, {}, 0, "begin, read 1, commit", "a/red b/blue", ""},
        {"create-if-absent on an absent object creates it", [] {
             return Ops{Dml::MakeCreateIfNotExistOperation(Object(3, u"c"))};
         },
         {}, {}, 0, "begin, read 3, create c, commit", "a/red b/blue c", ""},
        {"consolidate-if-present on an absent object writes nothing", [] {
             return Ops{Dml::MakeConsolidateIfExistsOperation(Object(3, u"c"))};
         },
         {}, {}, 0, "begin, read 3, commit", "a/red b/blue", ""},
        {"consolidate-if-present on a present object consolidates", [] {
             return Ops{Dml::MakeConsolidateIfExistsOperation(Object(2, u"b2"))};
         },
         {}, {}, 0, "begin, read 2, update 2, commit", "a/red b2/blue", ""},
        {"a failing read writes nothing", [] {
             // A failed read must not be taken for an absent object, or a create would follow it
             // in the log.
             return Ops{Dml::MakeStoreOrUpdateOperation(Object(1, u"a2"))};
         },
         {{"read 1", 0x00FC0095}}, {}, 0x00FC0095, "begin, read 1, rollback", "a/red b/blue", ""},
        {"delete by a pattern selecting nothing", [] {
             // An empty selection counts as success: the batch commits after the read without a
             // single delete.
             return Ops{Dml::MakeDeleteByPatternOperation(
                 Specification(Comp("Colour", Str(u"green"))))};
         },
         {}, {}, 0, "begin, read, commit", "a/red b/blue", ""},
        {"delete by pattern", [] {
             // The empty pattern selects both objects with one read, and each is then deleted by
             // its own key in identity order.
             return Ops{Dml::MakeDeleteByPatternOperation(Specification(Comp()))};
         },
         {}, {}, 0, "begin, read, delete 1, delete 2, commit", "", ""},
        {"delete by pattern stops at a failing delete", [] {
             return Ops{Dml::MakeDeleteByPatternOperation(Specification(Comp()))};
         },
         {{"delete 1", 0x00FC0094}}, {}, 0x00FC0094, "begin, read, delete 1, rollback",
         "a/red b/blue", ""},
        {"update by pattern", [] {
             // After the selecting read, the object is read again by key before its update;
             // compare the packed diff in the next case.
             return Ops{Dml::MakeUpdateByPatternOperation(
                 Specification(Comp("Colour", Str(u"red"))),
                 Por::Unit(Comp("Colour", Str(u"pink"))))};
         },
         {}, {}, 0, "begin, read, read 1, update 1, commit", "a/pink b/blue", ""},
        {"update by pattern, packed diff", [] {
             // With the PackedDiff trait the patch goes straight to the update, and "read 1"
             // disappears from the log. The stored result is the same.
             return Ops{Dml::MakeUpdateByPatternOperation(
                 Specification(Comp("Colour", Str(u"red"))),
                 Por::Unit(WithTrait(Comp("Colour", Str(u"pink")), "PackedDiff", Nil())))};
         },
         {}, {}, 0, "begin, read, update 1, commit", "a/pink b/blue", ""},
        {"update and delete by key", [] {
             return Ops{Dml::MakeUpdateObjectOperation(KeyOf(2),
                                                      Por::Unit(Comp("Name", Str(u"b2")))),
                        Dml::MakeDeleteObjectOperation(KeyOf(1))};
         },
         {}, {}, 0, "begin, update 2, delete 1, commit", "b2/blue", ""},
        {"select by object id", [&] {
             return Ops{Dml::MakeSelectObjectImageOperation(
                 byObjectId, std::make_unique<Dml::MultipleObjectConsumer>(selected))};
         },
         {}, {}, 0, "begin, read 1, commit", "a/red b/blue", ""},
    };

    // The tracer is shared beyond this test, so the previous one is kept here and put back after
    // the loop.
    const Dml::Detail::BatchErrorTracer previous =
        Dml::Detail::SetBatchErrorTracerForTesting(&CaptureTrace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets its own store, so what one case writes cannot reach the next. The factory
        // is declared first because it must outlive the store built on it.
        const std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
        const std::unique_ptr<Dml::ObjectStore> memory =
            Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*patterns, "");
        // This transaction goes around the script: seeding the store and reading its final state
        // leave no entries in the log. It sees the batch's changes because transactions of the
        // in-memory store share their objects.
        std::unique_ptr<Dml::ObjectStoreTransaction> direct;
        ASSERT_EQ(memory->BeginTransaction(direct).GetCode(), 0u);
        for (const Por::Unit& stored : {Object(1, u"a", "Colour", Colour(u"red")),
                                        Object(2, u"b", "Colour", Colour(u"blue"))})
            ASSERT_EQ(direct->CreateObject(stored, nullptr).GetCode(), 0u);

        Script script{{}, c.Failures, c.Throws};
        ScriptedStore store(*memory, script);
        g_traced.clear();
        // Cleared for every case, so a case added after the select case would wipe the object that
        // the last checks look for.
        selected.clear();
        Dml::ObjectStoreOperations operations = c.Operations();
        uint32_t code = 0;
        try {
            code = Dml::ExecuteObjectStoreBatch(operations, store).GetCode();
        } catch (const Common::Error& thrown) {
            // Returned and thrown errors end in the same variable, so the Code column covers both,
            // including the Identification error that is thrown.
            code = thrown.GetCode();
        }
        EXPECT_EQ(code, c.Code);
        // The list must come back empty on every outcome, even when begin fails and no operation
        // has run.
        EXPECT_TRUE(operations.empty());
        std::string log;
        for (const std::string& entry : script.Log)
            log += (log.empty() ? "" : ", ") + entry;
        EXPECT_EQ(log, c.Log);
        EXPECT_EQ(StateOf(*direct), c.State);
        std::string traced;
        for (const Common::Error& error : g_traced) {
            char text[32];
            // Two codes of eight hex digits and a space make 17 characters, well within the
            // buffer. Entries are joined without a separator, so a second traced error would break
            // the comparison below.
            std::snprintf(text, sizeof text, "%08X %08X", error.GetCode(),
                          error.GetSubError().GetCode());
            traced += text;
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Transaction rollback has failed");
        }
        EXPECT_EQ(traced, c.Traced);
    }
    Dml::Detail::SetBatchErrorTracerForTesting(previous);
    // The select case, which runs last, handed the one object to its consumer.
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(NameOf(selected[0]), "a");
}

}  // namespace BatchTest
