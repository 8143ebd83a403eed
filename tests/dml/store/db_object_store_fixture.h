#pragma once
// The tuple-backed store over a real SQLite v2 file, with a connection layer the tests steer:
// it counts the rows the connection changed (SQLite's total_changes, read with a raw-SQL read)
// and fails the next commit or begin on demand. Helpers to write and read objects through a
// transaction. One test, one thread.
#include "db/delegating.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "dml/store/db_object_store.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "por/diff/diff_builder.h"
#include "por/unit/unit_builders.h"
#include "support/temp_dir.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace DbStoreTest {

using namespace StoreTest;

struct Switches {
    std::atomic<bool> FailCommit{false};
};

class SteeredConnection final : public Data::DelegatingConnection {
public:
    SteeredConnection(std::unique_ptr<Data::Connection> inner, Switches& switches)
        : Data::DelegatingConnection(std::move(inner)), Flags(switches) {}
    Common::Error Commit() override {
        if (Flags.FailCommit.exchange(false))
            return Common::Error(0x00FC0099, u"commit refused by the test", COMMON_LINE_TAG);
        return Data::DelegatingConnection::Commit();
    }

private:
    Switches& Flags;
};

class SteeringDecorator final : public Data::ConnectionDecorator {
public:
    explicit SteeringDecorator(Switches& switches) : Flags(switches) {}
    std::unique_ptr<Data::Connection> Decorate(
        std::unique_ptr<Data::Connection> connection) override {
        return std::make_unique<SteeredConnection>(std::move(connection), Flags);
    }

private:
    Switches& Flags;
};

// Collects what a read hands over.
class Units final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit& object) override { Objects.push_back(object); }
    std::vector<Por::Unit> Objects;
};

inline Por::Unit RawSql(const char16_t* sql) {
    return Por::Unit(Comp("__SQL_GENERAL_QUERY__", Str(sql)));
}

class SqliteStore : public TestSupport::TempDirTest {
protected:
    void SetUp() override { Open(); }

    // A new store type over the file: what a new process would see.
    void Open() {
        Store.reset();
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        auto database =
            Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(Dir.File("s.db3")), configuration);
        auto steered = std::make_unique<Data::DecoratingDatabase>(
            std::move(database), std::make_unique<SteeringDecorator>(Flags));
        Type = Dml::CreateSqliteV2ObjectStoreType(std::move(steered), configuration);
        Store = Type->CreateObjectStore(*Patterns, "");
    }

    std::unique_ptr<Dml::ObjectStoreTransaction> Begin() {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        const Common::Error begun = Store->BeginTransaction(transaction);
        EXPECT_TRUE(begun.IsSuccess()) << Common::ToUtf8(begun.GetMessage());
        return transaction;
    }

    Common::Error CreateOne(const Por::Unit& object) {
        auto transaction = Begin();
        Common::Error created = transaction->CreateObject(object, nullptr);
        if (!created.IsSuccess())
            return created;
        return transaction->Commit();
    }

    // The stored object of the key, or an empty unit.
    Por::Unit Read(Dml::ObjectStoreTransaction& transaction, const Por::Unit& key) {
        Units units;
        const Common::Error read = transaction.ReadObject(Por::ConstUnit(key), units);
        EXPECT_TRUE(read.IsSuccess()) << Common::ToUtf8(read.GetMessage());
        EXPECT_LE(units.Objects.size(), 1u);
        return units.Objects.empty() ? Por::Unit() : units.Objects.front();
    }
    Por::Unit Read(const Por::Unit& key) {
        auto transaction = Begin();
        return Read(*transaction, key);
    }

    // Rows this transaction's connection changed so far.
    int64_t Changes(Dml::ObjectStoreTransaction& transaction) {
        Units units;
        const Common::Error read = transaction.ReadObjects(
            Dml::ReportSpecification(Por::ConstUnit(RawSql(u"SELECT total_changes() AS n")),
                                     Por::ConstUnit()),
            units);
        EXPECT_TRUE(read.IsSuccess()) << Common::ToUtf8(read.GetMessage());
        if (units.Objects.size() != 1)
            return -1;
        return Por::Util::GetValue<int64_t>(
            Por::ConstUnit(units.Objects.front()).GetProperty(Por::Title("n")));
    }

    static Por::Unit PatchOf(const Por::Unit& before, const Por::Unit& after) {
        return Por::Unit(Por::MakePackedDiff(before.GetUnit(), after.GetUnit(), Factory()));
    }

    Switches Flags;
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
};

}  // namespace DbStoreTest
