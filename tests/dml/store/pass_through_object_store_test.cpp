/*
 * Takes one pass-through transaction through creations, updates, deletes, reads, a commit and a
 * rollback, and expects code 0 from each. Only creations leave a trace, in the image log; the name
 * collector stays empty throughout.
 */
#include "dml/store/pass_through_object_store.h"

#include "dml/api/object_key.h"
#include "store_test_support.h"

namespace PassThroughStoreTest {

using namespace StoreTest;

TEST(PassThroughObjectStore, ReportsCreationsAndKeepsNothing) {
    const std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
    const std::unique_ptr<Dml::ObjectStore> store =
        Dml::CreatePassThroughObjectStoreType()->CreateObjectStore(*patterns, "");
    std::unique_ptr<Dml::ObjectStoreTransaction> tx;
    ASSERT_EQ(store->BeginTransaction(tx).GetCode(), 0u);

    const auto images = std::make_shared<ImageLog>();
    const Por::Unit event = Object(1, u"event");
    // The same object twice: two creations, no "already exists".
    EXPECT_EQ(tx->CreateObject(event, images).GetCode(), 0u);
    EXPECT_EQ(tx->CreateObject(event, images).GetCode(), 0u);
    // Both creations report an absent old image, so the second one does not see the first.
    EXPECT_EQ(images->Text, "old -, new event, old -, new event");
    // Images are optional: a null log gives the same result code.
    EXPECT_EQ(tx->CreateObject(event, nullptr).GetCode(), 0u);

    // Updates and deletes succeed and report nothing, even for what was just created.
    images->Text.clear();
    EXPECT_EQ(tx->UpdateObject(KeyOf(1), Por::Unit(Comp("Name", Str(u"x"))), images).GetCode(), 0u);
    EXPECT_EQ(tx->DeleteObject(KeyOf(1), images).GetCode(), 0u);
    // Key 2 was never created, yet its deletion answers just like that of key 1.
    EXPECT_EQ(tx->DeleteObject(KeyOf(2), images).GetCode(), 0u);
    EXPECT_EQ(images->Text, "");

    // Reads deliver nothing, not even a counter object.
    NameCollector read;
    const auto counter = [] {
        return Comp("Counter", Comp("CounterObjectTemplate", Comp("Name", Str(u"counter"))));
    };
    EXPECT_EQ(tx->ReadObject(KeyOf(1), read).GetCode(), 0u);
    EXPECT_EQ(tx->ReadObjects(Specification(Comp()), read).GetCode(), 0u);
    EXPECT_EQ(tx->CountObjects(Specification(Comp(), counter()), read).GetCode(), 0u);
    EXPECT_EQ(Dml::ReadBySpecification(*tx, Specification(Comp(), counter()), read).GetCode(), 0u);
    std::unique_ptr<Dml::ObjectIterator> iterator;
    EXPECT_EQ(tx->Iterate(Specification(Comp()), iterator).GetCode(), 0u);
    // An empty result is still an iterator object, invalid from the start and not null; the
    // assertion guards the dereference that follows.
    ASSERT_TRUE(iterator);
    EXPECT_FALSE(iterator->IsValid());
    EXPECT_EQ(read.Names, "");

    EXPECT_EQ(tx->Commit().GetCode(), 0u);
    // The transaction has already been committed here, and a rollback still returns code 0.
    EXPECT_EQ(tx->Rollback().GetCode(), 0u);
}

}  // namespace PassThroughStoreTest
