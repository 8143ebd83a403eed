/*
 * Runs one create and forty updates, each in its own transaction, on two SQLite stores at once;
 * the threads share only the pattern factory and report through separate errors.
 */
#include "db_object_store_fixture.h"

#include <thread>

namespace DbStoreTest {
namespace {

// Two stores of their own files, each updated on a thread of its own at the same time.
class ConcurrentStores : public TestSupport::TempDirTest {};

TEST_F(ConcurrentStores, TwoStoresUpdatingAtOnce) {
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    // The first error ends the work and stays in failure, as each later step runs only after
    // success.
    auto work = [&](const std::string& file, Common::Error& failure) {
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        auto type = Dml::CreateSqliteV2ObjectStoreType(
            Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(file), configuration),
            configuration);
        auto store = type->CreateObjectStore(*patterns, "");
        Por::Unit current = Object(1, u"v0", "Size", I32(0));
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        failure = store->BeginTransaction(transaction);
        if (failure.IsSuccess())
            failure = transaction->CreateObject(current, nullptr);
        if (failure.IsSuccess())
            failure = transaction->Commit();
        for (int i = 1; i <= 40 && failure.IsSuccess(); ++i) {
            // The first update turns v0 into v and adds Extra; later ones change just Size and
            // Extra, so i = 2 gives 2 and "even".
            Por::Unit next =
                Object(1, u"v", "Size", I32(i), "Extra", Str(i % 2 ? u"odd" : u"even"));
            failure = store->BeginTransaction(transaction);
            if (failure.IsSuccess())
                failure = transaction->UpdateObject(
                    Por::ConstUnit(KeyOf(1)),
                    Por::Unit(Por::MakePackedDiff(current.GetUnit(), next.GetUnit(), Factory())),
                    nullptr);
            if (failure.IsSuccess())
                failure = transaction->Commit();
            // The next diff starts from current, so it has to match what was just committed.
            current = next;
        }
    };
    Common::Error first, second;
    // std::thread copies its arguments; std::ref lets work write into this function's own error.
    std::thread a(work, Dir.File("a.db3"), std::ref(first));
    std::thread b(work, Dir.File("b.db3"), std::ref(second));
    // Both joins must precede the checks, which read what the threads write.
    a.join();
    b.join();
    EXPECT_TRUE(first.IsSuccess()) << Common::ToUtf8(first.GetMessage());
    EXPECT_TRUE(second.IsSuccess()) << Common::ToUtf8(second.GetMessage());
}

}  // namespace
}  // namespace DbStoreTest
