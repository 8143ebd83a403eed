/*
 * Checks the registry that maps subject GUIDs and predicate texts to integer ids, the change
 * record that lets a transaction's edits be kept or undone, and the table behind the subject
 * lookups. RegistryChanges applies an edit to the registry at once and remembers it, so lookups
 * see it before the transaction ends; Keep or Undo must then settle the record before it is
 * destroyed. Ids from undone or removed entries are not handed out again, and registered
 * predicates survive an undo without counting as stored. The subject table is compared with
 * ordinary maps over a long random sequence.
 */
#include "dml/tuples/indexed_predicate_registry.h"

#include "common/error.h"
#include "dml/tuples/registry_changes.h"
#include "por/unit/title.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <cstring>
#include <string>
#include <utility>

namespace {

using Dml::IndexedPredicateRegistry;
using Dml::RegistryChanges;

// Loading does nothing, so a test controls exactly which entries the registry knows.
class TestRegistry final : public IndexedPredicateRegistry {
public:
    using IndexedPredicateRegistry::IndexedPredicateRegistry;
    void Load(Data::Connection&) override {}
    void LoadSubjects(Data::Connection&,
                      const std::vector<std::pair<int32_t, Common::Guid>>&) override {}
};

// Data2 and Data3 together hold the whole seed, so different seeds give different GUIDs.
Common::Guid SubjectGuid(uint32_t seed) {
    Common::Guid guid{};
    guid.Data1 = seed * 0x9E3779B9u;
    guid.Data2 = static_cast<uint16_t>(seed);
    guid.Data3 = static_cast<uint16_t>(seed >> 16);
    guid.Data4[7] = static_cast<uint8_t>(seed);
    return guid;
}

std::string RenderById(TestRegistry& registry, int32_t id) {
    const Por::Flat::CompliedPredicate* predicate = registry.FindPredicateById(id);
    // A missing id becomes a text that fails the comparison in the test, where dereferencing null
    // would end the run.
    return predicate ? registry.RenderPredicate(*predicate) : "<none>";
}

struct RegistryFixture : ::testing::Test {
    // Declared before Registry, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    Por::Flat::PredicateDictionary Dictionary;
    TestRegistry Registry{Dictionary};
};

TEST_F(RegistryFixture, IdsAndLookupsFollowTheRegistrationRules) {
    const Common::Guid a = SubjectGuid(1), b = SubjectGuid(2), c = SubjectGuid(3);
    const struct {
        const char* Name;
        std::function<void(TestRegistry&)> Check;
    } cases[] = {
        {"a new registry knows nothing",
         [&](TestRegistry& r) {
             // 0 is the answer for an unknown subject or predicate, which works because
             // registration starts at 1.
             EXPECT_EQ(r.FindSubjectId(a), 0);
             EXPECT_FALSE(r.FindSubjectById(1));
             EXPECT_EQ(r.FindPredicateIdByText(".Name"), 0);
             EXPECT_EQ(r.FindPredicateById(1), nullptr);
             EXPECT_FALSE(r.IsPredicateStored(1));
             EXPECT_EQ(r.RegisterSubject(a), 1);
             // Also 1: predicates and subjects have separate counters.
             EXPECT_EQ(r.RegisterPredicate(".Name"), 1);
         }},
        {"added ids raise the next id, lower ones do not lower it",
         [&](TestRegistry& r) {
             // The next id is one above the highest seen. Adding 40 makes it 41; adding 7 after
             // that leaves it at 42.
             r.AddSubject(40, a);
             EXPECT_EQ(r.RegisterSubject(b), 41);
             r.AddSubject(7, c);
             EXPECT_EQ(r.RegisterSubject(SubjectGuid(4)), 42);
             EXPECT_EQ(r.FindSubjectId(c), 7);
             EXPECT_EQ(r.FindSubjectById(7), c);
         }},
        {"a GUID registered twice keeps its first id; both map back",
         [&](TestRegistry& r) {
             EXPECT_EQ(r.RegisterSubject(a), 1);
             // Registering does not look for an existing entry, so a caller that wants one id per
             // GUID has to call FindSubjectId first.
             EXPECT_EQ(r.RegisterSubject(a), 2);
             EXPECT_EQ(r.FindSubjectId(a), 1);
             EXPECT_EQ(r.FindSubjectById(1), a);
             EXPECT_EQ(r.FindSubjectById(2), a);
         }},
        {"a removed subject is gone and its id is not handed out again",
         [&](TestRegistry& r) {
             r.AddSubject(5, a);
             EXPECT_EQ(r.RemoveSubject(a), 5);
             EXPECT_EQ(r.FindSubjectId(a), 0);
             EXPECT_FALSE(r.FindSubjectById(5));
             // Removing an unknown GUID is harmless and returns 0, where a successful removal
             // returns the id.
             EXPECT_EQ(r.RemoveSubject(a), 0);
             EXPECT_EQ(r.RegisterSubject(b), 6);
         }},
        {"removing one pair of a twice-registered GUID leaves the other answering",
         [&](TestRegistry& r) {
             r.RegisterSubject(a);
             r.RegisterSubject(a);
             // The id and the GUID must both match: id 2 belongs to `a`, so asking for it with `b`
             // removes nothing.
             EXPECT_FALSE(r.RemoveSubjectEntry(2, b));
             EXPECT_TRUE(r.RemoveSubjectEntry(1, a));
             // Id 1 answered for this GUID until its pair was removed; now the surviving pair
             // takes over.
             EXPECT_EQ(r.FindSubjectId(a), 2);
             EXPECT_FALSE(r.FindSubjectById(1));
             EXPECT_EQ(r.FindSubjectById(2), a);
         }},
        {"a registered predicate is found by text and renders back",
         [&](TestRegistry& r) {
             const int32_t id = r.RegisterPredicate(".Name");
             EXPECT_EQ(r.FindPredicateIdByText(".Name"), id);
             EXPECT_EQ(RenderById(r, id), ".Name");
             EXPECT_EQ(r.RegisterPredicate(".Name"), id + 1) << "no lookup first";
             EXPECT_EQ(r.FindPredicateIdByText(".Name"), id);
             // Two ids for one text share a single compiled predicate, so comparing the pointers
             // is enough.
             EXPECT_EQ(r.FindPredicateById(id + 1), r.FindPredicateById(id));
             r.AddPredicate(10, "^Is");
             EXPECT_EQ(r.RegisterPredicate(".State"), 11);
             // An entry brought in by AddPredicate counts as stored, while one from
             // RegisterPredicate does not until its row is known to be written.
             EXPECT_TRUE(r.IsPredicateStored(10));
             EXPECT_FALSE(r.IsPredicateStored(11));
         }},
        {"a text that is no predicate is refused and keeps the next id",
         [&](TestRegistry& r) {
             EXPECT_THROW(r.RegisterPredicate("."), Common::Error);
             // The refused call must not raise the counter either: the registration below gets 1,
             // not 10.
             EXPECT_THROW(r.AddPredicate(9, "Name"), Common::Error);
             EXPECT_THROW(r.FindPredicateIdByText("Name"), Common::Error);
             EXPECT_EQ(r.FindPredicateById(9), nullptr);
             EXPECT_EQ(r.RegisterPredicate(".Name"), 1);
         }},
        {"indexed and ordered names are separate sets of single entries",
         [&](TestRegistry& r) {
             EXPECT_TRUE(r.AddIndexed(".State"));
             // The result tells whether the name was new, which is what lets a change record note
             // real additions only.
             EXPECT_FALSE(r.AddIndexed(".State"));
             EXPECT_TRUE(r.IsIndexed(".State"));
             EXPECT_FALSE(r.IsOrdered(".State"));
             EXPECT_TRUE(r.AddOrdered(".Name"));
             EXPECT_TRUE(r.RemoveIndexed(".State"));
             EXPECT_FALSE(r.IsIndexed(".State"));
             EXPECT_TRUE(r.IsOrdered(".Name"));
         }},
        {"a tuple's predicate is indexed when its text is",
         [&](TestRegistry& r) {
             r.AddIndexed(".Parent^Is");
             // RenderedPredicate takes the address of its string, so both texts are named
             // variables that outlive the tuples.
             const std::string text = ".Parent^Is", other = ".Parent";
             const Por::Flat::RenderedPredicate indexed(&text), plain(&other);
             const Por::Flat::SimpleTuple yes(a, &indexed, 13, "x", 1), no(a, &plain, 13, "x", 1);
             EXPECT_TRUE(r.IsPredicateIndexed(yes));
             EXPECT_FALSE(r.IsPredicateIndexed(no));
             EXPECT_FALSE(r.IsPredicateOrdered(yes));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh dictionary and registry per case make ids start at 1 again, so the cases do not
        // depend on their order.
        Por::Flat::PredicateDictionary dictionary;
        TestRegistry registry(dictionary);
        c.Check(registry);
    }
}

// One id must be reachable from a chain of tokens built by hand, from a compiled predicate and
// from the bare head, so lookup goes by the path and not by the kind of object.
TEST_F(RegistryFixture, PredicatesOfAnyKindFindTheirId) {
    const int32_t id = Registry.RegisterPredicate(".Parent^Is");
    const Por::Flat::HeadPredicate head;
    const Por::Flat::CompositePredicate parent(&head,
                                               Dictionary.GetPropertyToken(Por::Title("Parent")));
    const Por::Flat::CompositePredicate is(&parent, Dictionary.GetTraitToken(Por::Title("Is")));
    EXPECT_EQ(Registry.FindPredicateId(is), id);
    // A prefix of a registered path is not registered itself.
    EXPECT_EQ(Registry.FindPredicateId(parent), 0);
    EXPECT_EQ(Registry.FindPredicateId(*Registry.CompilePredicate(".Parent^Is")), id);
    EXPECT_EQ(Registry.RegisterPredicate(""), id + 1) << "the root is a predicate too";
    EXPECT_EQ(Registry.FindPredicateId(head), id + 1);
}

// The record of one transaction: register S and ".P", remove R (id 7), index ".Q".
class RegistryChangesTest : public RegistryFixture {
protected:
    void SetUp() override {
        // Subject id 7 and predicate id 1 are taken before a test starts, so the first ones
        // registered through a record are 8 and 2.
        Registry.AddSubject(7, R);
        Registry.AddPredicate(1, ".Known");
    }
    // Makes one change of each kind that the record has to settle and checks the immediate
    // answers. It neither keeps nor undoes them: that is left to the calling test.
    void MakeChanges(RegistryChanges& changes) {
        SubjectId = changes.RegisterSubject(S);
        PredicateId = changes.RegisterPredicate(".P");
        EXPECT_EQ(changes.RemoveSubject(R), 7);
        EXPECT_TRUE(changes.AddIndexed(".Q"));
        EXPECT_FALSE(changes.AddIndexed(".Q")) << "only new names are recorded";
        // False for two different reasons: this record registered the first predicate itself, and
        // the second was already stored when the transaction began.
        EXPECT_FALSE(changes.NeedsPredicateRow(PredicateId)) << "registering writes the row";
        EXPECT_FALSE(changes.NeedsPredicateRow(1));
    }

    const Common::Guid S = SubjectGuid(10), R = SubjectGuid(11);
    int32_t SubjectId = 0;
    int32_t PredicateId = 0;
};

TEST_F(RegistryChangesTest, UndoLeavesNothingOfTheTransaction) {
    {
        RegistryChanges changes(Registry);
        MakeChanges(changes);
        changes.Undo();
    }
    EXPECT_EQ(Registry.FindSubjectId(S), 0);
    EXPECT_FALSE(Registry.FindSubjectById(SubjectId));
    EXPECT_EQ(Registry.FindSubjectId(R), 7);
    EXPECT_EQ(Registry.FindSubjectById(7), R);
    EXPECT_FALSE(Registry.IsIndexed(".Q"));
    // Another thread may already hold the id, so it remains valid; what the undo takes back is the
    // belief that its row exists.
    EXPECT_EQ(Registry.FindPredicateIdByText(".P"), PredicateId) << "predicate ids stay";
    EXPECT_FALSE(Registry.IsPredicateStored(PredicateId));
    // The undone transaction had used 8, so the next subject gets 9.
    EXPECT_EQ(Registry.RegisterSubject(SubjectGuid(12)), SubjectId + 1) << "ids are not reused";

    RegistryChanges next(Registry);
    EXPECT_TRUE(next.NeedsPredicateRow(PredicateId)) << "the next writer ensures the row";
    // Noted in this record first; the registry reports the predicate as stored once Keep has run.
    next.PredicateRowWritten(PredicateId);
    EXPECT_FALSE(next.NeedsPredicateRow(PredicateId)) << "once per transaction";
    next.Keep();
    EXPECT_TRUE(Registry.IsPredicateStored(PredicateId));
}

TEST_F(RegistryChangesTest, KeepLeavesEverythingAndMarksRowsStored) {
    {
        RegistryChanges changes(Registry);
        MakeChanges(changes);
        changes.Keep();
    }
    EXPECT_EQ(Registry.FindSubjectId(S), SubjectId);
    // The removal was applied when it was made, and Keep simply leaves it in place.
    EXPECT_EQ(Registry.FindSubjectId(R), 0);
    EXPECT_FALSE(Registry.FindSubjectById(7));
    EXPECT_TRUE(Registry.IsIndexed(".Q"));
    EXPECT_TRUE(Registry.IsPredicateStored(PredicateId));
}

// S is registered as 8 and removed, then R gets 9 beside its old 7. Undo has to treat the removal
// of S as a removal of something this transaction created: putting it back and stopping there
// would leave S behind.
TEST_F(RegistryChangesTest, CreatedAndRemovedEndsAbsentAfterUndo) {
    RegistryChanges changes(Registry);
    const int32_t id = changes.RegisterSubject(S);
    EXPECT_EQ(changes.RemoveSubject(S), id);
    const int32_t again = changes.RegisterSubject(R);  // R already known as 7: a second pair
    changes.Undo();
    EXPECT_EQ(Registry.FindSubjectId(S), 0);
    EXPECT_FALSE(Registry.FindSubjectById(id));
    EXPECT_FALSE(Registry.FindSubjectById(again));
    EXPECT_EQ(Registry.FindSubjectId(R), 7);
}

// The other order: R loses 7 and comes back as 8. Undo must drop the new pair and restore the old
// one, or the GUID would answer with an id that the transaction gave up.
TEST_F(RegistryChangesTest, RemovedAndRecreatedReturnsUnderTheOldId) {
    RegistryChanges changes(Registry);
    EXPECT_EQ(changes.RemoveSubject(R), 7);
    const int32_t fresh = changes.RegisterSubject(R);
    EXPECT_EQ(Registry.FindSubjectId(R), fresh);
    changes.Undo();
    EXPECT_EQ(Registry.FindSubjectId(R), 7);
    EXPECT_FALSE(Registry.FindSubjectById(fresh));
}

TEST_F(RegistryChangesTest, DroppingAnUnsettledRecordAssertsAndUndoes) {
    // Has to come before the block, because the assertion fires in the destructor at its end.
    TestSupport::ExpectAssertions();
    {
        RegistryChanges changes(Registry);
        MakeChanges(changes);
    }
    EXPECT_NE(TestSupport::AssertionLog().find("registry changes were neither kept nor undone"),
              std::string::npos);
    // The destructor also rolls the changes back, so an early exit cannot leave half a transaction
    // in the registry.
    EXPECT_EQ(Registry.FindSubjectId(S), 0);
    EXPECT_EQ(Registry.FindSubjectId(R), 7);
}

TEST_F(RegistryChangesTest, RefusedRegistrationRecordsNothing) {
    RegistryChanges changes(Registry);
    EXPECT_THROW(changes.RegisterPredicate("Name"), Common::Error);
    EXPECT_TRUE(changes.IsEmpty());
    // The refused text used up no id: with 1 taken in SetUp, the next is 2.
    EXPECT_EQ(changes.RegisterPredicate(".Name"), 2);
    // Settles the record; without this its destructor would assert.
    changes.Keep();
}

// The compact subject table against a plain model: random adds (sparse ids, repeated GUIDs,
// re-paired ids) and removals across many growths.
TEST(SubjectTable, AgreesWithAPlainModel) {
    Dml::Detail::SubjectTable table;
    std::map<int32_t, Common::Guid> pairs;                   // id -> GUID
    std::map<std::pair<uint64_t, uint64_t>, int32_t> first;  // GUID -> the id it answers
    // Guid is turned into two integers so that it can be a map key. Only equality matters here, so
    // the byte order of the words does not.
    auto key = [](const Common::Guid& g) {
        uint64_t words[2];
        std::memcpy(words, &g, sizeof words);
        return std::make_pair(words[0], words[1]);
    };
    // Gives 0 for an unknown GUID, as FindId does.
    auto answerOf = [&](const Common::Guid& g) {
        auto found = first.find(key(g));
        return found == first.end() ? 0 : found->second;
    };
    // When the answering pair goes, the lowest id left of that GUID answers.
    auto reassign = [&](const Common::Guid& g) {
        // The departing pair must already be erased from `pairs`, or the search could choose it
        // again. The map runs in ascending id order, so the first match is the lowest.
        first.erase(key(g));
        for (const auto& [id, guid] : pairs) {
            if (guid == g) {
                first[key(g)] = id;
                break;
            }
        }
    };
    // A fixed seed repeats the same sequence, so a reported step number can be reproduced.
    std::mt19937 random(20261212);
    for (int step = 0; step < 60000; ++step) {
        // Ranges from -100 to 2899, which brings in negative ids and 0. With 1500 GUIDs for these
        // ids, many GUIDs get several ids.
        const int32_t id = static_cast<int32_t>(random() % 3000) - 100;
        const Common::Guid guid = SubjectGuid(random() % 1500);
        if (random() % 3 != 0) {
            table.Add(id, guid);
            // The table is expected to ignore id 0, since 0 is its answer for an unknown GUID.
            if (id == 0)
                continue;
            auto held = pairs.find(id);
            if (held != pairs.end() && held->second == guid)
                continue;
            // The id moves to another GUID. If it was the answer for the old one, that GUID needs
            // a new answer or becomes unknown.
            if (held != pairs.end()) {
                const Common::Guid old = held->second;
                pairs.erase(held);
                if (answerOf(old) == id)
                    reassign(old);
            }
            pairs[id] = guid;
            // An existing answer stays even when the new id is lower: after adding 9 and then 4
            // for one GUID, 9 answers. Only when 9 is removed does 4 take over.
            if (answerOf(guid) == 0)
                first[key(guid)] = id;
        } else {
            auto held = pairs.find(id);
            const bool expected = held != pairs.end() && held->second == guid;
            // The removal takes effect only for the exact pair, so most random attempts should be
            // refused and leave the table unchanged.
            ASSERT_EQ(table.Remove(id, guid), expected) << "step " << step;
            if (expected) {
                pairs.erase(held);
                if (answerOf(guid) == id)
                    reassign(guid);
            }
        }
        // The full comparison walks all pairs, so it runs at intervals and once more after the
        // last step.
        if (step % 997 == 0 || step == 59999) {
            ASSERT_EQ(table.GetSize(), pairs.size()) << "step " << step;
            for (const auto& [pid, pguid] : pairs) {
                Common::Guid found;
                ASSERT_TRUE(table.FindGuid(pid, found)) << "step " << step;
                ASSERT_EQ(found, pguid);
                // Looked up for each pair, including those whose id is not the answering one, so
                // repeated GUIDs are checked too.
                ASSERT_EQ(table.FindId(pguid), answerOf(pguid)) << "step " << step;
            }
        }
    }
    // The loop draws seeds below 1500, so this GUID was never added to the filled table.
    EXPECT_EQ(table.FindId(SubjectGuid(999999)), 0);
}

}  // namespace
