/*
 * Checks what the decorated chain asks of the store beneath it and what it then passes up. A spy
 * store sits between the chain and the seeded base store and logs, for counts, reads and
 * iterations, which relaxable traits are still in the pattern. The tests set that log against the
 * delivered objects: reads go down without those traits and are filtered on the way back, counts
 * go down equally wide but come back unfiltered, and iterations keep their pattern and are only
 * masked.
 */
#include "dml/store/relaxing_masking_stores.h"

#include "chain_test_support.h"
#include "dml/api/options_accessors.h"

#include <algorithm>
#include <functional>

namespace RelaxMaskTest {

using namespace StoreTest;

// What the reads of the store below the chain were asked: "read: <pattern traits>".
struct SpyLog {
    // One entry per logged call, in call order, so its size also tells how many calls came
    // through.
    std::vector<std::string> Patterns;
    // Overwritten by each logged call, so it describes the latest one only.
    size_t Excluded = 0;
    // Success by default, which lets iterations through; a test sets a failure to make the next
    // Iterate fail.
    Common::Error IterateFailure;
};

// The names of the traits anywhere in the pattern dump, among those a relaxation removes.
std::string RelaxableTraits(const Por::ConstUnit& pattern) {
    const std::string dump = pattern.ToUtf8Text();
    std::string found;
    for (const char* name : {"Or", "IncludedInArray"}) {
        // A trait counts as present when the dump has its name after a caret or before a space.
        // The fixed order of this list sets the order in the result, and a fully relaxed pattern
        // gives an empty string.
        if (dump.find(std::string("^") + name) != std::string::npos ||
            dump.find(std::string(name) + " ") != std::string::npos)
            found += (found.empty() ? "" : " ") + std::string(name);
    }
    return found;
}

// Logs the three calls that take a specification before handing them on unchanged; ReadObject is
// not overridden, so reads by key leave no entry.
class SpyTransaction final : public Dml::DelegatingObjectStoreTransaction {
public:
    SpyTransaction(std::unique_ptr<Dml::ObjectStoreTransaction> inner, SpyLog& log)
        : DelegatingObjectStoreTransaction(std::move(inner)), Log(log) {}
    Common::Error CountObjects(const Dml::ReportSpecification& specification,
                               Dml::ObjectConsumer& consumer) const override {
        Record("count", specification);
        return GetDelegate().CountObjects(specification, consumer);
    }
    Common::Error ReadObjects(const Dml::ReportSpecification& specification,
                              Dml::ObjectConsumer& consumer) const override {
        Record("read", specification);
        return GetDelegate().ReadObjects(specification, consumer);
    }
    Common::Error Iterate(const Dml::ReportSpecification& specification,
                          std::unique_ptr<Dml::ObjectIterator>& iterator) const override {
        Record("iterate", specification);
        // Returns before the store is asked, so the caller's iterator is left untouched.
        if (!Log.IterateFailure.IsSuccess())
            return Log.IterateFailure;
        return GetDelegate().Iterate(specification, iterator);
    }

private:
    void Record(const char* what, const Dml::ReportSpecification& specification) const {
        // With no trait found the entry ends after the space, hence expectations such as "read: ".
        Log.Patterns.push_back(std::string(what) + ": " +
                               RelaxableTraits(specification.GetPattern()));
        Log.Excluded = specification.GetExcludedObjects()->size();
    }
    SpyLog& Log;
};

class SpyStore final : public Dml::BaseDecoratingObjectStore {
public:
    SpyStore(std::unique_ptr<Dml::ObjectStore> inner, SpyLog& log)
        : BaseDecoratingObjectStore(std::move(inner)), Log(log) {}

protected:
    std::unique_ptr<Dml::ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction) override {
        return std::make_unique<SpyTransaction>(std::move(transaction), Log);
    }

private:
    SpyLog& Log;
};

Por::Unit Stored(uint32_t rank, const char16_t* name, const char16_t* group) {
    Por::Unit object = Object(rank, name, "Group", Str(group), "Tags", Arr());
    // The rank doubles as the time stamp, so the seeded objects carry stamps 1 to 7 in the order
    // the fixture lists them.
    object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(rank));
    return object;
}

// An object whose key is its "ID" property, so that a mask has more to keep than the key.
Por::Unit IdKeyed(uint32_t rank, const char16_t* name) {
    Por::Unit object(Comp("ID", WithTrait(Factory().CreateGuid(RankedGuid(rank)), "PrimaryKey", Nil()),
                          "Name", Str(name), "Group", Str(u"gM")));
    object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(rank));
    return object;
}

// Makes expectations independent of delivery order: objects "c" and "a" give "a c", and no objects
// give an empty string.
std::string Sorted(std::vector<Por::Unit> objects) {
    std::vector<std::string> names;
    for (const Por::Unit& object : objects)
        names.push_back(NameOf(object));
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

class RelaxingMaskingTest : public ::testing::Test {
protected:
    RelaxingMaskingTest() {
        // The spy takes ownership of the fixture's base store, and the chain takes ownership of
        // the spy.
        Store = Dml::CreateDecoratedObjectStore(
            std::make_unique<SpyStore>(std::move(Fixture.Base), Log));
        EXPECT_TRUE(Store->BeginTransaction(Transaction).IsSuccess());
        // Tests compare the whole log, so entries made while setting up would break their
        // expectations.
        Log.Patterns.clear();  // the seeding read
    }

    // The fixture keeps the pattern factory the store below uses.
    ChainFixture Fixture{{Stored(1, u"a", u"gA"), Stored(2, u"b", u"gC"), Stored(3, u"c", u"gB"),
                          Stored(4, u"d", u"gC"), Stored(5, u"e", u"gA"), IdKeyed(6, u"f"),
                          IdKeyed(7, u"g")}};
    // Declared before the store and transaction, which hold references to it through the spies;
    // members are destroyed in reverse order, so the log outlives both.
    SpyLog Log;
    std::unique_ptr<Dml::ObjectStore> Store;
    std::unique_ptr<Dml::ObjectStoreTransaction> Transaction;
};

// Matches a and e through gA and c through gB; b and d are in gC, f and g in gM.
UnitPtr GroupAOrB() {
    return WithTrait(Comp(), "Or", Arr(Comp("Group", Str(u"gA")), Comp("Group", Str(u"gB"))));
}

TEST_F(RelaxingMaskingTest, ReadsBelowTheRelaxedPatternAndPassOnFullMatchesOnly) {
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Pattern;
        std::function<UnitPtr()> Options;  // null: none
        const char* Delivered;
        const char* SeenBelow;
    };
    // In the limit case the limit of 2 is spent below, on the wider result. Only a survives the
    // filter; a limit applied after filtering would have let two of a, c and e through. The
    // IncludedInArray case delivers nothing because the stored Tags arrays are empty, although the
    // relaxed pattern no longer says so.
    const std::vector<Case> cases = {
        {"nothing to relax", [] { return Comp("Group", Str(u"gA")); }, nullptr, "a e", "read: "},
        {"Or", GroupAOrB, nullptr, "a c e", "read: "},
        {"Or with a limit below the filter", GroupAOrB,
         [] { return Comp("LimitOptions", U32(2)); }, "a", "read: "},
        {"IncludedInArray",
         [] { return Comp("Tags", WithTrait(Arr(), "IncludedInArray", Str(u"x"))); }, nullptr,
         "", "read: "},
        {"a mask", [] { return Comp("Group", Str(u"gM")); },
         [] { return Comp("Mask", Comp("Name", Nil())); }, "f g", "read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Log.Patterns.clear();
        NameCollector names;
        ASSERT_TRUE(Transaction
                        ->ReadObjects(Specification(c.Pattern(), c.Options ? c.Options() : nullptr),
                                      names)
                        .IsSuccess());
        EXPECT_EQ(Sorted(names.Objects), c.Delivered);
        // A single read must serve the request: filtering works on what that read delivers,
        // without asking the store again.
        ASSERT_EQ(Log.Patterns.size(), 1u);
        EXPECT_EQ(Log.Patterns[0], c.SeenBelow);
        // Having options is not enough, since the limit case has them too and must deliver whole
        // objects.
        const bool masked = c.Options && std::string(c.Name) == "a mask";
        for (const Por::Unit& object : names.Objects) {
            EXPECT_EQ(object.HasChild("Group"), !masked);
            EXPECT_TRUE(object.HasChild("Name"));
            // The key stays, so a masked object can still be addressed.
            EXPECT_TRUE(Dml::FindObjectKey(object).IsValid());
        }
    }
}

TEST_F(RelaxingMaskingTest, ACountIsThatOfTheWiderResult) {
    const auto counter = [] {
        return Comp("Counter", Comp("CounterObjectTemplate",
                                    WithTrait(Comp("ID", U32(1)), "PrimaryKey", Nil())));
    };
    NameCollector counted;
    ASSERT_TRUE(Transaction->CountObjects(Specification(GroupAOrB(), counter()), counted)
                    .IsSuccess());
    ASSERT_EQ(counted.Objects.size(), 1u);
    // All seven seeded objects are counted, although only a, c and e match the Or. The store below
    // counts under the relaxed pattern and delivers just a number, which leaves no objects to
    // filter.
    EXPECT_EQ(Dml::Query::GetCounterValue(counted.Objects[0].GetUnit()), 7u);
    EXPECT_EQ(Log.Patterns, (std::vector<std::string>{"count: "}));
}

TEST_F(RelaxingMaskingTest, ExcludedObjectsStayExcludedBelowARelaxedRead) {
    Dml::ReportSpecification specification = Specification(GroupAOrB());
    specification.GetExcludedObjects()->insert(RankedGuid(1));
    specification.GetExcludedObjects()->insert(RankedGuid(3));
    NameCollector names;
    ASSERT_TRUE(Transaction->ReadObjects(specification, names).IsSuccess());
    // Both exclusions must reach the store along with the rewritten pattern; the spy sees the
    // set's size, not its members.
    EXPECT_EQ(Log.Excluded, 2u);
}

TEST_F(RelaxingMaskingTest, IterateIsMaskedNotRelaxedAndReadObjectIsNeither) {
    std::unique_ptr<Dml::ObjectIterator> iterator;
    ASSERT_TRUE(Transaction
                    ->Iterate(Specification(WithTrait(Comp(), "Or", Arr(Comp("Group", Str(u"gM")))),
                                            Comp("Mask", Comp("Name", Nil()))),
                              iterator)
                    .IsSuccess());
    // The Or is still there, so the store below does the full matching itself.
    EXPECT_EQ(Log.Patterns, (std::vector<std::string>{"iterate: Or"}));
    std::vector<Por::Unit> objects;
    while (iterator->IsValid()) {
        objects.push_back(iterator->GetCurrent());
        EXPECT_FALSE(objects.back().HasChild("Group"));
        // ID is not named in the mask; it stays because it carries the primary key.
        EXPECT_TRUE(objects.back().HasChild("ID"));
        // An assertion, because a failed step that left the iterator valid would keep the loop
        // running.
        ASSERT_TRUE(iterator->MoveNext().IsSuccess());
    }
    EXPECT_EQ(Sorted(objects), "f g");

    // Object 2 is b, read by key with no options, so its Group must still be there.
    const Por::Unit whole = ReadByKey(*Transaction, 2);
    EXPECT_TRUE(whole.HasChild("Group"));

    // A failing iteration below: the error comes back and nothing is wrapped.
    Log.IterateFailure = Dml::MakeNullPointerError(COMMON_LINE_TAG);
    std::unique_ptr<Dml::ObjectIterator> failed;
    EXPECT_EQ(Transaction->Iterate(Specification(Comp(), Comp("Mask", Comp("Name", Nil()))), failed)
                  .GetInfo(),
              Log.IterateFailure.GetInfo());
    // A masking iterator around a missing inner one would show up here as non-null.
    EXPECT_EQ(failed, nullptr);
}

}  // namespace RelaxMaskTest
