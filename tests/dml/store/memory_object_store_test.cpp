/*
 * Checks the in-memory object store through its transaction interface: windowed and sorted reads,
 * counts, writes with their reported images, key changes, and errors. The fixture builds a store
 * and opens one transaction on it, and the tests write through that transaction and read back into
 * consumers that gather object names. Expected results are therefore mostly short strings of
 * names, where the order of the names matters as much as their presence. Failures reach the tests
 * in two ways, as returned error codes for duplicate or absent keys and as thrown errors for
 * keyless objects or malformed options.
 */
#include "dml/store/memory_object_store.h"

#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/api/options_accessors.h"
#include "store_test_support.h"

#include <functional>

namespace MemoryStoreTest {

using namespace StoreTest;

// Marks a sort criterion as descending by a trait on its value; the same criterion without the
// trait sorts ascending.
UnitPtr Descending(UnitPtr unit) { return WithTrait(std::move(unit), "Descending", Nil()); }

// The members are destroyed in reverse order, transaction first, then store, then pattern factory.
// Keep the declaration order, because the store is built from a reference to the factory.
class MemoryObjectStoreTest : public ::testing::Test {
protected:
    // EXPECT is used because the ASSERT macros return from the enclosing function and cannot be
    // used in a constructor.
    MemoryObjectStoreTest() {
        EXPECT_EQ(Store->BeginTransaction(Transaction).GetCode(), 0u);
    }

    // Leaves the returned code to the caller, since several tests expect the creation to fail.
    Common::Error Create(const Por::Unit& object,
                         const std::shared_ptr<Dml::StoreModificationResult>& result = nullptr) {
        return Transaction->CreateObject(object, result);
    }

    std::string Read(const Dml::ReportSpecification& specification) {
        NameCollector names;
        EXPECT_EQ(Transaction->ReadObjects(specification, names).GetCode(), 0u);
        return names.Names;
    }

    // Expects code 0 even when the key is absent: a missed read is a success that delivers no
    // object, so the result is an empty string. Updates and deletes of an absent key return
    // ObjectNotFound instead.
    std::string ReadByKey(uint32_t rank) {
        NameCollector names;
        EXPECT_EQ(Transaction->ReadObject(KeyOf(rank), names).GetCode(), 0u);
        return names.Names;
    }

    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStore> Store =
        Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*Patterns, "ignored_");
    std::unique_ptr<Dml::ObjectStoreTransaction> Transaction;
};

TEST_F(MemoryObjectStoreTest, ReadsInKeyIdentityOrderWithSortingOffsetAndLimit) {
    // Created out of identity order; "e" and "c" have no Rank, "b" and "d" tie.
    ASSERT_EQ(Create(Object(4, u"d", "Rank", U32(2), "Group", Str(u"g1"))).GetCode(), 0u);
    // The Rank values by name are a=3, b=2, d=2 and none for c and e; Group g1 holds a, c and d.
    // The expected strings below all follow from this.
    ASSERT_EQ(Create(Object(1, u"a", "Rank", U32(3), "Group", Str(u"g1"))).GetCode(), 0u);
    ASSERT_EQ(Create(Object(5, u"e", "Group", Str(u"g2"))).GetCode(), 0u);
    ASSERT_EQ(Create(Object(2, u"b", "Rank", U32(2), "Group", Str(u"g2"))).GetCode(), 0u);
    ASSERT_EQ(Create(Object(3, u"c", "Group", Str(u"g1"))).GetCode(), 0u);

    // The 0 is not a value to match: no object has Rank 0, yet sorting by this criterion still
    // returns all five.
    const auto ascending = [] { return Comp("Rank", U32(0)); };
    // Descending is not the ascending result reversed. Ties keep identity order both ways, giving
    // "a b d c e", where a plain reversal of "c e b d a" would give "a d b e c".
    const auto descending = [] { return Comp("Rank", Descending(U32(0))); };
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Pattern;
        std::function<UnitPtr()> Options;  // null: no options
        const char* Expected;
    };
    // In the offset and limit case the pattern leaves a, c, d; offset 1 skips a and limit 1 keeps
    // c. Had the offset counted unmatched objects too, the window would have moved.
    const std::vector<Case> cases = {
        {"all, in identity order", [] { return Comp(); }, nullptr, "a b c d e"},
        {"a pattern", [] { return Comp("Group", Str(u"g1")); }, nullptr, "a c d"},
        {"offset and limit count matches only",
         [] { return Comp("Group", Str(u"g1")); },
         [] { return Comp("OffsetOptions", U32(1), "LimitOptions", U32(1)); }, "c"},
        {"limit 0", [] { return Comp(); }, [] { return Comp("LimitOptions", U32(0)); }, ""},
        {"offset past the matches", [] { return Comp(); },
         [] { return Comp("OffsetOptions", U32(5)); }, ""},
        {"ascending: missing first, ties in identity order", [] { return Comp(); },
         [&] { return Comp("SortingOptions", ascending()); }, "c e b d a"},
        {"descending: missing last, ties in identity order", [] { return Comp(); },
         [&] { return Comp("SortingOptions", descending()); }, "a b d c e"},
        {"sorted window", [] { return Comp(); },
         [&] {
             // The window is cut after sorting: from "c e b d a", offset 1 drops c and limit 3
             // keeps "e b d".
             return Comp("SortingOptions", ascending(), "OffsetOptions", U32(1), "LimitOptions",
                         U32(3));
         },
         "e b d"},
        {"sorted with a pattern", [] { return Comp("Group", Str(u"g1")); },
         [&] { return Comp("SortingOptions", descending()); }, "a d c"},
        {"sorted, limit 0", [] { return Comp(); },
         [&] { return Comp("SortingOptions", ascending(), "LimitOptions", U32(0)); }, ""},
        {"sorted, offset past the matches", [] { return Comp(); },
         [&] { return Comp("SortingOptions", ascending(), "OffsetOptions", U32(5)); }, ""},
        {"two criteria", [] { return Comp(); },
         [&] {
             // The second criterion decides only among equals of the first. The objects without
             // Rank become e, c, the pair with Rank 2 becomes d, b, and a with Rank 3 stays last.
             return Comp("SortingOptions",
                         Arr(Comp("Rank", U32(0)), Comp("Name", Descending(Str(u"")))));
         },
         "e c d b a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A case without options passes a null unit, which the read must take as no sorting and no
        // window.
        EXPECT_EQ(Read(Specification(c.Pattern(), c.Options ? c.Options() : nullptr)), c.Expected);
    }

    // A count ignores the window and hands one counter object.
    const auto counter = [] {
        // The limit of 1 is there to be ignored: with it applied, the g1 count would be 1 and not
        // 3. The template's Name must reappear on the object handed out.
        return Comp("Counter", Comp("CounterObjectTemplate", Comp("Name", Str(u"counter"))),
                    "LimitOptions", U32(1));
    };
    for (const auto& [pattern, count] : std::vector<std::pair<const char16_t*, uint32_t>>{
             {u"g1", 3}, {u"none", 0}}) {
        NameCollector counted;
        UnitPtr options = counter();
        ASSERT_EQ(Transaction
                      ->CountObjects(Specification(Comp("Group", Str(pattern)), std::move(options)),
                                     counted)
                      .GetCode(),
                  0u);
        // Holds for the pattern that matches nothing as well: a count of zero is still delivered
        // as an object and not as an empty result.
        ASSERT_EQ(counted.Objects.size(), 1u);
        EXPECT_EQ(Dml::Query::GetCounterValue(counted.Objects[0].GetUnit()), count);
        EXPECT_EQ(NameOf(counted.Objects[0]), "counter");
    }
}

TEST_F(MemoryObjectStoreTest, WritesReportImagesAndFailWithoutChange) {
    const auto images = std::make_shared<ImageLog>();
    // The steps run in order on one store, so each Stored value builds on the step before it.
    // Inserting or moving a step changes what the later ones must expect.
    struct Step {
        const char* Name;
        std::function<Common::Error(const std::shared_ptr<Dml::StoreModificationResult>&)> Write;
        uint32_t Code;
        const char* Images;  // what the write reported
        const char* Stored;  // every stored object afterwards
    };
    const std::vector<Step> steps = {
        {"create", [&](auto& r) { return Create(Object(1, u"a"), r); }, 0, "old -, new a", "a"},
        {"create another", [&](auto& r) { return Create(Object(2, u"b"), r); }, 0,
         "old -, new b", "a b"},
        {"create a duplicate key", [&](auto& r) { return Create(Object(1, u"a2"), r); },
         Dml::ErrorCode::AlreadyExists, "", "a b"},
        {"update", [&](auto& r) {
             return Transaction->UpdateObject(KeyOf(1), Por::Unit(Comp("Name", Str(u"a1"))), r);
         },
         0, "old a, new a1", "a1 b"},
        {"update an absent key", [&](auto& r) {
             return Transaction->UpdateObject(KeyOf(7), Por::Unit(Comp("Name", Str(u"x"))), r);
         },
         Dml::ErrorCode::ObjectNotFound, "", "a1 b"},
        {"delete", [&](auto& r) { return Transaction->DeleteObject(KeyOf(2), r); }, 0,
         "old b, new -", "a1"},
        {"delete an absent key", [&](auto& r) { return Transaction->DeleteObject(KeyOf(2), r); },
         Dml::ErrorCode::ObjectNotFound, "", "a1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        // Cleared before each write, so that an empty text proves that this very step reported no
        // image.
        images->Text.clear();
        EXPECT_EQ(step.Write(images).GetCode(), step.Code);
        EXPECT_EQ(images->Text, step.Images);
        // Read back after failed steps too, which shows that a refused write left the stored
        // objects as they were.
        EXPECT_EQ(Read(Specification(Comp())), step.Stored);
    }
    EXPECT_EQ(ReadByKey(1), "a1");
    EXPECT_EQ(ReadByKey(2), "");

    // Without an observer the writes do the same.
    EXPECT_EQ(Create(Object(3, u"c")).GetCode(), 0u);
    // At this point a1 and c are stored; the update turns c into c1 and the delete removes a1,
    // leaving "c1".
    EXPECT_EQ(Transaction->UpdateObject(KeyOf(3), Por::Unit(Comp("Name", Str(u"c1"))), nullptr)
                  .GetCode(),
              0u);
    EXPECT_EQ(Transaction->DeleteObject(KeyOf(1), nullptr).GetCode(), 0u);
    EXPECT_EQ(Read(Specification(Comp())), "c1");

    // The messages name the object and the key.
    const Common::Error exists = Create(Object(3, u"c"));
    EXPECT_NE(Common::ToUtf8(exists.GetMessage()).find("DML: Object '"), std::string::npos);
    EXPECT_NE(Common::ToUtf8(exists.GetMessage()).find("' already exists."), std::string::npos);
    const Common::Error missing = Transaction->DeleteObject(KeyOf(9), nullptr);
    EXPECT_EQ(Common::ToUtf8(missing.GetMessage()),
              "DML: An object with ID '" + KeyOf(9).ToUtf8Text() + "' cannot be found.");
}

TEST_F(MemoryObjectStoreTest, AnUpdateOntoAnotherObjectsKeyIsRefused) {
    // Builds objects whose key is the ID property marked PrimaryKey, so that a patch carrying such
    // an ID can change the key of a stored object.
    const auto idKeyed = [](uint32_t rank, const char16_t* name) {
        return Por::Unit(Comp("ID", WithTrait(Factory().CreateGuid(RankedGuid(rank)), "PrimaryKey",
                                              Nil()),
                              "Name", Str(name)));
    };
    const Por::Unit a = idKeyed(1, u"a"), b = idKeyed(2, u"b");
    ASSERT_EQ(Create(a).GetCode(), 0u);
    ASSERT_EQ(Create(b).GetCode(), 0u);
    // The patch holds b's ID and nothing else. Applied to a, it would put two objects under one
    // key.
    const Por::Unit moveOntoB(
        Comp("ID", WithTrait(Factory().CreateGuid(RankedGuid(2)), "PrimaryKey", Nil())));
    const auto images = std::make_shared<ImageLog>();
    const Common::Error error =
        Transaction->UpdateObject(Dml::FindObjectKey(a), moveOntoB, images);
    EXPECT_EQ(error.GetCode(), Dml::ErrorCode::AlreadyExists);
    // The refusal comes without an image, and the log is thus still empty when the next update
    // reports into it.
    EXPECT_EQ(images->Text, "");
    const std::string stored = Read(Specification(Comp()));  // MD5 identities: either order
    EXPECT_TRUE(stored == "a b" || stored == "b a") << stored;

    // Moving onto a free key re-files the object under it.
    const Por::Unit moveToFree(
        Comp("ID", WithTrait(Factory().CreateGuid(RankedGuid(3)), "PrimaryKey", Nil())));
    ASSERT_EQ(Transaction->UpdateObject(Dml::FindObjectKey(a), moveToFree, images).GetCode(), 0u);
    // Both images read "a" because the patch moves the ID and leaves the Name alone.
    EXPECT_EQ(images->Text, "old a, new a");
    Dml::SingleObjectConsumer atOld, atNew;
    ASSERT_EQ(Transaction->ReadObject(Dml::FindObjectKey(a), atOld).GetCode(), 0u);
    ASSERT_EQ(Transaction->ReadObject(Dml::FindObjectKey(idKeyed(3, u"")), atNew).GetCode(), 0u);
    // The old key must stop finding the object; otherwise it would be filed twice.
    EXPECT_FALSE(atOld.GetObject().IsValid());
    EXPECT_EQ(NameOf(atNew.GetObject()), "a");
}

TEST_F(MemoryObjectStoreTest, ChangesStayAfterRollbackAndAreSharedByTransactions) {
    const Por::Unit a = Object(1, u"a");
    ASSERT_EQ(Create(a).GetCode(), 0u);
    // The rollback reports success but undoes nothing, so the second transaction below still finds
    // the object.
    EXPECT_EQ(Transaction->Rollback().GetCode(), 0u);
    std::unique_ptr<Dml::ObjectStoreTransaction> second;
    ASSERT_EQ(Store->BeginTransaction(second).GetCode(), 0u);
    NameCollector read;
    ASSERT_EQ(second->ReadObject(KeyOf(1), read).GetCode(), 0u);
    ASSERT_EQ(read.Objects.size(), 1u);
    // The store keeps and hands out the caller's object, not a copy.
    EXPECT_EQ(read.Objects[0].ShareUnit().get(), a.ShareUnit().get());
    EXPECT_EQ(second->DeleteObject(KeyOf(1), nullptr).GetCode(), 0u);
    EXPECT_EQ(second->Commit().GetCode(), 0u);
    // Reads through the first transaction, already rolled back, and sees the delete made by the
    // second: both work on the same stored objects.
    EXPECT_EQ(ReadByKey(1), "");
}

TEST_F(MemoryObjectStoreTest, KeyAndOptionErrorsAreThrown) {
    // The returned code is discarded, so that only a thrown error can satisfy the check.
    EXPECT_EQ(CatchError([&] { (void)Create(Por::Unit(Comp("Name", Str(u"keyless")))); }).GetCode(),
              Dml::ErrorCode::Identification);
    ASSERT_EQ(Create(Object(1, u"a")).GetCode(), 0u);
    // The criterion is a bare number where the other tests give a unit naming a property. The
    // error has to leave Read as an exception; a returned code would fail the expectation inside
    // Read.
    EXPECT_NE(CatchError([&] {
                  (void)Read(Specification(Comp(), Comp("SortingOptions", Arr(U32(1)))));
              }).GetCode(),
              0u);
    EXPECT_NE(CatchError([&] {
                  (void)Read(Specification(Comp(), Comp("LimitOptions", Str(u"ten"))));
              }).GetCode(),
              0u);
}

}  // namespace MemoryStoreTest
