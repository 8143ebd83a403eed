#pragma once
// An SQLite v1 store file for one test ("sqlite-v1" or "filteredv1"), opened as a store opens it,
// with the object store of the empty prefix and helpers that run one transaction per call.
// Objects carry a GUID key ("Id") so that their identity is easy to compute. sqlite3 is the
// referee for what the file holds.
#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/store/sqlite_v1_object_store.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit_builders.h"
#include "sqlite_store_fixture.h"
#include "support/tuple_transactions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace SqliteV1 {

using PorTest::UnitPtr;

inline Por::Unit AsUnit(UnitPtr unit) { return Por::Unit(std::move(unit)); }

// An object keyed by the GUID property "Id" (n in its first field), of the type given.
inline UnitPtr Keyed(uint32_t n, const char16_t* type, UnitPtr body) {
    using namespace PorTest;
    CompositeOf(*body).Set(
        Factory().CreateProperty(Por::Title("Id"), WithTrait(Guid(n), "PrimaryKey", Nil())));
    return WithTrait(std::move(body), "Is", Str(type));
}

inline Por::ConstUnit KeyOf(const Por::Unit& object) { return Dml::FindObjectKey(object); }

inline std::string GuidText(const Por::Unit& object) {
    return Common::GuidToText(Dml::ComputeObjectKeyGuid(object));
}

inline std::string DumpObject(const Por::Unit& object) { return TestSupport::DumpUnit(object.GetUnit()); }

class V1StoreTest : public ::testing::Test {
protected:
    void SetUp() override { Open(false); }

    void Open(bool filtered, Dml::PurgeRandomSource random = {}) {
        Store.reset();
        Type.reset();
        if (filtered)
            Configuration = std::make_shared<Dml::FilteredSqliteV1Configuration>();
        else
            Configuration = std::make_shared<Dml::SqliteV1Configuration>();
        auto database = Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(File), Configuration);
        std::shared_ptr<const Dml::KnownPredicates> known;
        if (filtered)
            known = Dml::LoadIndexedPredicates(*database);
        Type = Dml::CreateSqlObjectStoreType(std::move(database), Configuration, known,
                                             std::move(random));
        Store = Type->CreateObjectStore(*Patterns, "");
    }

    // The store opened anew over a file made anew: the old one, its "-wal" and "-shm" removed.
    void OpenEmpty() {
        Store.reset();
        Type.reset();
        for (const char* end : {"", "-wal", "-shm"})
            std::remove((File + end).c_str());
        Open(false);
    }

    std::unique_ptr<Dml::ObjectStoreTransaction> Begin() {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        EXPECT_TRUE(Store->BeginTransaction(transaction).IsSuccess());
        return transaction;
    }

    Common::Error Create(const Por::Unit& object) {
        auto transaction = Begin();
        const Common::Error result = transaction->CreateObject(object, nullptr);
        if (!result.IsSuccess())
            return result;
        return transaction->Commit();
    }

    Common::Error Update(const Por::Unit& before, const Por::Unit& after) {
        auto transaction = Begin();
        Por::Unit diff(Por::MakePackedDiff(before.GetUnit(), after.GetUnit(), PorTest::Factory()));
        const Common::Error result = transaction->UpdateObject(KeyOf(before), diff, nullptr);
        if (!result.IsSuccess())
            return result;
        return transaction->Commit();
    }

    Common::Error Read(const Dml::ReportSpecification& specification,
                       std::vector<Por::Unit>& objects) {
        objects.clear();
        auto transaction = Begin();
        Dml::MultipleObjectConsumer consumer(objects);
        return Dml::ReadBySpecification(*transaction, specification, consumer);
    }

    std::string Sql(const std::string& sql) const { return SqliteStore::RefereeSql(File, sql); }
    std::string Rows() const {
        return Sql("SELECT * FROM BusinessObjects ORDER BY rowid;");
    }

    TestSupport::TempDir Dir;
    const std::string File = Dir.File("v1.db3");
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::shared_ptr<Dml::DbConfiguration> Configuration;
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
};

}  // namespace SqliteV1
