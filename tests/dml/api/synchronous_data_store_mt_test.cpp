/*
 * Runs the blocking calls of a data store against an in-memory office and checks both what the
 * caller gets and which requests the office recorded. The parameterized tests run twice, with
 * completions inside the call and on pool threads, and the results must be the same. A test
 * typically seeds the office with Put, calls the store, and then compares the returned unit or
 * thrown error, the recorded calls and the number of objects left. One small office of its own
 * delivers two objects for a single key, and the last test lets several threads share one store.
 */
#include "dml/api/synchronous_data_store.h"

#include "store_test_util.h"

#include "dml/api/actions.h"
#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "dml/api/options_accessors.h"
#include "por/diff/diff_builder.h"
#include "por/diff/merge.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/unit_holder.h"

#include <functional>
#include <thread>
#include <map>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

class DataStoreTest : public ModeTest {
protected:
    // The first pointer serves as post office for reads, the second as object registry for writes;
    // here one object plays both parts. Office belongs to the base class, so it is built before
    // the store and destroyed after it.
    Dml::SynchronousDataStore Store{&Office, &Office};
};

// ---- StoreOrUpdate ----------------------------------------------------------------------------

struct StoreOrUpdateCase {
    const char* Name;
    const char16_t* Stored;  // null: nothing stored
    const char16_t* Given;
    const char* Operation;
    // Looked at just for cases whose Operation is "Update".
    bool EmptyPatch;
};

TEST_P(DataStoreTest, StoreOrUpdateRegistersOrSendsTheDifference) {
    const StoreOrUpdateCase cases[] = {
        {"new object", nullptr, u"first", "Register", false},
        {"equal object", u"same", u"same", "Update", true},
        {"changed object", u"before", u"after", "Update", false},
    };
    for (const StoreOrUpdateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new office and store per case keep the call counts at zero and the contents empty;
        // with the fixture's office, the object registered by the first case would still be there
        // in the second.
        ObjectStoreStandIn office(GetParam());
        Dml::SynchronousDataStore store(&office, &office);
        UnitPtr stored = c.Stored ? Thing(1, c.Stored) : nullptr;
        if (stored)
            office.Put(*stored);
        const UnitPtr given = Thing(1, c.Given);

        store.StoreOrUpdate(Entry, *given);

        // Exactly one write is made, and the next check tells which. An equal object is still sent
        // as an Update, with an empty patch.
        EXPECT_EQ(office.CountCalls("Register") + office.CountCalls("Update"), 1u);
        ASSERT_EQ(office.CountCalls(c.Operation), 1u);
        EXPECT_TRUE(Same(office.GetLike(*given).get(), *given));
        if (std::string(c.Operation) == "Update") {
            // The patch is the second unit of the update, which has to be the last call recorded.
            const ObjectStoreStandIn::Call update = office.Calls().back();
            const Por::View::Unit& patch = *update.Second;
            EXPECT_TRUE(Por::Util::HasTrait(patch, Por::Title("PackedDiff")));
            EXPECT_EQ(Por::Util::IsEmptyDiff(patch), c.EmptyPatch) << Dump(patch);
            // Applying the patch to the stored object must give the new one: for "before" and
            // "after", the merge ends in the name "after".
            EXPECT_TRUE(Same(Por::Merge(*stored, patch, Factory()).get(), *given))
                << Dump(patch);
        }
    }
}

// The missing key is noticed while the action is performed, so the error has OperationException
// outside and Identification further down its chain. The empty call list shows that not even a
// read was sent.
TEST_P(DataStoreTest, StoreOrUpdateOfAnObjectWithoutKeyWritesNothing) {
    const UnitPtr keyless = Comp("Name", Str(u"no key"));
    const Common::Error error = CatchError([&] { Store.StoreOrUpdate(Entry, *keyless); });

    EXPECT_EQ(error.GetCode(), Async::ErrorCode::OperationException);
    EXPECT_EQ(error.GetMessage(), u"ASYNC: Exception has occurred during operation 'Perform'.");
    EXPECT_TRUE(HasCode(error, Dml::ErrorCode::Identification));
    EXPECT_TRUE(Office.Calls().empty());
    EXPECT_EQ(Office.Size(), 0u);
}

// An object identified by the value of its root's "PrimaryKey" is found again by that value.
TEST_P(DataStoreTest, ObjectKeyedByTraitValueIsFoundAndUpdated) {
    // These objects have no "ID" property. The first call registers; the second finds the object
    // by its trait and sends an update, so one object remains.
    Store.StoreOrUpdate(Entry, *TraitKeyed(7, u"first"));
    const UnitPtr changed = TraitKeyed(7, u"second");
    Store.StoreOrUpdate(Entry, *changed);

    EXPECT_EQ(Office.CountCalls("Register"), 1u);
    EXPECT_EQ(Office.CountCalls("Update"), 1u);
    EXPECT_EQ(Office.Size(), 1u);
    // The lookup takes the bare trait value, not a key built by ThingKey.
    const UnitPtr found = Store.Find(Entry, *GuidUnit(MakeGuid(7)));
    EXPECT_TRUE(Same(found.get(), *changed));
}

// ---- tolerant writes --------------------------------------------------------------------------

TEST_P(DataStoreTest, CreateIfNotExistToleratesOnlyAnExistingObject) {
    const UnitPtr thing = Thing(1, u"one");
    Store.Create(*thing);
    Store.CreateIfNotExist(*thing);  // the stand-in's own failure over 0x00FC0020
    EXPECT_TRUE(HasCode(CatchError([&] { Store.Create(*thing); }), Dml::ErrorCode::AlreadyExists));

    // 0x00FC0020 third in the chain: the stand-in's error, another one, then the code.
    Common::Error deep(0x00FC7701, u"store layer", COMMON_LINE_TAG);
    // The code is looked for along the whole chain: this error sits below 0x00FC7701, which the
    // office in turn wraps in its own failure.
    deep.SetSubError(Dml::MakeObjectAlreadyExistsError(COMMON_LINE_TAG, Por::ConstUnit(*thing)));
    Office.FailNext("Register", deep);
    // Returns normally although nothing was stored; the size check at the end counts thing 1
    // alone.
    Store.CreateIfNotExist(*Thing(2, u"two"));

    const Common::Error other(0x00FC7702, u"disk full", COMMON_LINE_TAG);
    Office.FailNext("Register", other);
    const Common::Error thrown = CatchError([&] { Store.CreateIfNotExist(*Thing(3, u"three")); });
    EXPECT_EQ(thrown.GetCode(), TestSupport::StandInFailureCode);
    // Compares the addresses of the error details, so the cause must be the very error that was
    // injected and not one rebuilt from it.
    EXPECT_EQ(thrown.GetSubError().GetInfo(), other.GetInfo());
    EXPECT_EQ(Office.Size(), 1u);
}

// The same missing key goes through both paths: Delete returns quietly, while the plain Unregister
// action reports ObjectNotFound. The tolerance is therefore the store's, not the office's. The
// last step makes sure that Delete does remove an object that exists.
TEST_P(DataStoreTest, DeleteOfMissingKeyReturnsWhileUnregisterFails) {
    const UnitPtr key = ThingKey(9);
    Store.Delete(*key);

    Dml::Actions::Unregister plain(Por::View::SafeUnitHolder(Por::Util::CopyUnit(*key, Factory())), Office);
    const Common::Error error = RunAction(plain);
    EXPECT_TRUE(HasCode(error, Dml::ErrorCode::ObjectNotFound)) << Common::ToUtf8(error.GetMessage());

    Office.Put(*Thing(9, u"nine"));
    Store.Delete(*key);
    EXPECT_EQ(Office.Size(), 0u);
}

// ---- reads ------------------------------------------------------------------------------------

TEST_P(DataStoreTest, FindAnswersACopyOrNothing) {
    const UnitPtr thing = Thing(4, u"four");
    // A missing object is a null result, not an exception.
    EXPECT_EQ(Store.Find(Entry, *ThingKey(4)), nullptr);
    Office.Put(*thing);
    const UnitPtr found = Store.Find(Entry, *ThingKey(4));
    EXPECT_TRUE(Same(found.get(), *thing));
    EXPECT_NE(found.get(), Office.GetLike(*thing).get());
}

TEST_P(DataStoreTest, CountSendsACountRequestAndLeavesTheOptionsAlone) {
    for (uint32_t seed = 1; seed <= 3; ++seed)
        Office.Put(*Thing(seed, u"x"));
    // A fourth object without the type must stay out of the count of 3.
    Office.Put(*Comp("ID", ThingKey(10), "Name", Str(u"untyped")));
    const Dml::ViewSpec typed = Dml::MakeTypeViewSpec(ThingType, Factory());

    EXPECT_EQ(Store.Count(Entry, typed), 3u);
    // The overload that takes a bare pattern must give the same count as the one that takes a view
    // spec.
    EXPECT_EQ(Store.Count(Entry, typed.Pattern), 3u);

    // The request needs a counter in its options, but the caller's options must not gain one; the
    // dumps before and after prove it. The limit of 2 travels with the request, and the answer is
    // still 3.
    Dml::ViewSpec limited = typed;
    limited.Options = Share(Comp("LimitOptions", U32(2)));
    const std::string before = Dump(*limited.Options);
    EXPECT_EQ(Store.Count(Entry, limited), 3u);
    EXPECT_EQ(Dump(*limited.Options), before);

    const std::vector<ObjectStoreStandIn::Call> calls = Office.Calls();
    // One request per Count so far; the objects seeded with Put are not recorded as calls.
    ASSERT_EQ(calls.size(), 3u);
    for (const ObjectStoreStandIn::Call& call : calls) {
        ASSERT_TRUE(call.Spec.Options);
        EXPECT_TRUE(Dml::Query::HasCounter(*call.Spec.Options));
        EXPECT_EQ(call.Spec.Pattern, typed.Pattern);
    }
    EXPECT_EQ(Dml::Query::GetLimitOptions(*calls.back().Spec.Options), 2u);

    // When the office gives no count, the result is 0 instead of an error.
    Office.AnswerCounts(false);
    EXPECT_EQ(Store.Count(Entry, typed), 0u);
}

// No match gives null, one match gives the object, and two matches throw.
TEST_P(DataStoreTest, ReadSingleOrNoneByNumberOfMatches) {
    const Dml::ViewSpec typed = Dml::MakeTypeViewSpec(ThingType, Factory());
    EXPECT_EQ(Store.ReadSingleOrNone(Entry, typed), nullptr);

    const UnitPtr first = Thing(1, u"first");
    Office.Put(*first);
    EXPECT_TRUE(Same(Store.ReadSingleOrNone(Entry, typed).get(), *first));

    Office.Put(*Thing(2, u"second"));
    const Common::Error error = CatchError([&] { Store.ReadSingleOrNone(Entry, typed); });
    // The text ends right after "Options: " because nothing is printed for the options of this
    // spec.
    const std::u16string expected = u"DML: Logic Error: More than one match found.\nPattern: " +
                                    Por::Util::UnitToString(*typed.Pattern) + u"\nOptions: ";
    EXPECT_EQ(error.GetCode(), Dml::ErrorCode::MoreThanOneMatch);
    EXPECT_EQ(error.GetMessage(), expected);
    const Common::ErrorInfo* outer = error.GetInfo();
    EXPECT_EQ(outer->Tag, Entry.ID);
    EXPECT_EQ(outer->File, nullptr);
    EXPECT_EQ(outer->Function, nullptr);
    EXPECT_EQ(outer->Line, 0u);
    const Common::Error cause = error.GetSubError();
    EXPECT_EQ(cause.GetCode(), Dml::ErrorCode::MoreThanOneMatch);
    EXPECT_EQ(cause.GetMessage(), expected);
    EXPECT_STREQ(cause.GetInfo()->Function, "ReadSingleOrNone");
}

// ---- missing members --------------------------------------------------------------------------

struct MissingMemberCase {
    const char* Store;  // "read-only", "no office" or "no factory"
    const char* Operation;
    const char16_t* Member;
    // The function named in the error, which can differ from Operation. Count without an office
    // fails inside Report, but without a factory it fails in Count itself.
    const char* Site;
};

TEST_P(DataStoreTest, MissingMembersAreReportedBeforeAnyAction) {
    const MissingMemberCase cases[] = {
        {"read-only", "Create", u"ObjectRegistry", "Create"},
        {"read-only", "CreateIfNotExist", u"ObjectRegistry", "CreateIfNotExist"},
        {"read-only", "Delete", u"ObjectRegistry", "Delete"},
        {"read-only", "StoreOrUpdate", u"ObjectRegistry", "StoreOrUpdate"},
        {"no office", "Report", u"PostOffice", "Report"},
        {"no office", "Count", u"PostOffice", "Report"},
        {"no office", "ReadSingleOrNone", u"PostOffice", "Report"},
        {"no office", "Find", u"PostOffice", "Find"},
        {"no office", "StoreOrUpdate", u"PostOffice", "StoreOrUpdate"},
        {"no factory", "Count", u"UnitFactory", "Count"},
        {"no factory", "ReadSingleOrNone", u"UnitFactory", "GetObjectsFactory"},
        {"no factory", "Find", u"UnitFactory", "Find"},
        {"no factory", "StoreOrUpdate", u"UnitFactory", "StoreOrUpdate"},
    };
    const UnitPtr thing = Thing(1, u"one");
    const Dml::ViewSpec typed = Dml::MakeTypeViewSpec(ThingType, Factory());
    struct NullReader : Dml::ReportReader {
        using Dml::ReportReader::OnSubject;
        // The using declaration above keeps the base class's other OnSubject overloads visible,
        // which this override would otherwise hide.
        void OnSubject(const Por::View::Unit&) override {}
    } reader;
    // Maps the operation names of the table to calls. They take the store by const reference, as
    // the three stores below are const.
    const std::map<std::string, std::function<void(const Dml::SynchronousDataStore&)>> calls = {
        {"Create", [&](const auto& s) { s.Create(*thing); }},
        {"CreateIfNotExist", [&](const auto& s) { s.CreateIfNotExist(*thing); }},
        {"Delete", [&](const auto& s) { s.Delete(*ThingKey(1)); }},
        {"StoreOrUpdate", [&](const auto& s) { s.StoreOrUpdate(Entry, *thing); }},
        {"Report", [&](const auto& s) { s.Report(Entry, typed, reader); }},
        {"Count", [&](const auto& s) { s.Count(Entry, typed); }},
        {"ReadSingleOrNone", [&](const auto& s) { s.ReadSingleOrNone(Entry, typed); }},
        {"Find", [&](const auto& s) { s.Find(Entry, *ThingKey(1)); }},
    };
    // Each store lacks one member: the first is given a unit factory in place of a registry, the
    // second a null office, the third a null factory.
    const Dml::SynchronousDataStore readOnly(&Office, &Factory());
    const Dml::SynchronousDataStore noOffice(nullptr, &Office);
    const Dml::SynchronousDataStore noFactory(&Office, &Office, nullptr);
    for (const MissingMemberCase& c : cases) {
        SCOPED_TRACE(std::string(c.Store) + " " + c.Operation);
        const std::string store = c.Store;
        // Any name other than the first two selects the store without a factory.
        const Dml::SynchronousDataStore& s =
            store == "read-only" ? readOnly : store == "no office" ? noOffice : noFactory;
        const Common::Error error = CatchError([&] { calls.at(c.Operation)(s); });
        EXPECT_EQ(error.GetCode(), Dml::ErrorCode::UnproperUse);
        EXPECT_EQ(error.GetMessage(), u"DML: Unproper use. Missing " + std::u16string(c.Member) + u".");
        ASSERT_NE(error.GetInfo(), nullptr);
        EXPECT_STREQ(error.GetInfo()->Function, c.Site);
        EXPECT_EQ(NumberParameter(error, "TraceLevel"), 1u);
    }
    // All three stores use this office in some role, so an empty list means that the checks came
    // before any request.
    EXPECT_TRUE(Office.Calls().empty());

    // What each store has still works.
    Office.Put(*thing);
    EXPECT_EQ(readOnly.Count(Entry, typed), 1u);
    // The delete has to come before the create, which would otherwise fail because the object put
    // above already exists.
    noOffice.Delete(*ThingKey(1));
    noOffice.Create(*thing);
    EXPECT_EQ(Office.Size(), 1u);
}

// ---- Find through an office that delivers more than one object --------------------------------

class TwoObjectOffice final : public Dml::PostOffice {
public:
    // Completes at once without objects and leaves the subscription slot as it is.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        // Both objects have key 1 and differ in name, so the name tells which delivery was kept.
        // They are temporaries that end with their statements, so a reader that wants to keep one
        // has to copy it. Both arrive before success is reported.
        reader->OnSubject(*Thing(1, u"first"));
        reader->OnSubject(*Thing(1, u"last"));
        return Async::ReportSuccess(handler);
    }
};

TEST(DataStoreFindTest, FindWithTwoMatchesKeepsTheLast) {
    TwoObjectOffice office;
    const Dml::SynchronousDataStore store(&office, &Factory());
    const UnitPtr found = store.Find(Core::EntryPoint(COMMON_LINE_TAG), *ThingKey(1));
    EXPECT_TRUE(Same(found.get(), *Thing(1, u"last")));
}

// Several callers share one store; each works on objects of its own while another counts.
TEST_P(DataStoreTest, CallersShareOneStore) {
    constexpr uint32_t Callers = 4;
    constexpr uint32_t Objects = 20;
    std::vector<std::thread> threads;
    for (uint32_t caller = 0; caller < Callers; ++caller) {
        // The caller number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and stays valid because the threads are joined before the test
        // ends.
        threads.emplace_back([&, caller] {
            for (uint32_t i = 0; i < Objects; ++i) {
                // Gives every caller its own range of keys, as Objects is below 1000: caller 2 at
                // step 5 uses seed 2005.
                const uint32_t seed = caller * 1000 + i;
                Store.StoreOrUpdate(Entry, *Thing(seed, u"first"));
                const UnitPtr second = Thing(seed, u"second");
                Store.StoreOrUpdate(Entry, *second);
                // The object exists, so this attempt is refused and tolerated, and the following
                // Find must still see "second". The refused attempt counts as a Register call.
                Store.CreateIfNotExist(*Thing(seed, u"third"));
                EXPECT_TRUE(Same(Store.Find(Entry, *ThingKey(seed)).get(), *second));
                Store.Delete(*ThingKey(seed));
                EXPECT_EQ(Store.Find(Entry, *ThingKey(seed)), nullptr);
            }
        });
    }
    const Dml::ViewSpec typed = Dml::MakeTypeViewSpec(ThingType, Factory());
    // A caller deletes its object before it starts the next, so at most 4 objects exist at any
    // moment, however the threads interleave.
    for (int i = 0; i < 20; ++i)
        EXPECT_LE(Store.Count(Entry, typed), Callers);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Office.Size(), 0u);
    // Two Register calls per object, the first store and the refused create, make 4 * 20 * 2 =
    // 160; the second store adds one Update per object, 80 in all.
    EXPECT_EQ(Office.CountCalls("Register"), Callers * Objects * 2);
    EXPECT_EQ(Office.CountCalls("Update"), Callers * Objects);
}

// Gives the TEST_P tests above their two completion modes; without it they would have no
// parameters to run with.
DML_INSTANTIATE_MODES(DataStoreTest);

}  // namespace
