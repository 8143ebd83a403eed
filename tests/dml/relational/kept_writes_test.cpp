// What a user's table does to the rows written into it, in both relational kinds: a default,
// a trigger that rewrites or drops a row or sets the store's stamp, a conflict clause, a CHECK
// and a key column of another type. Each object written comes back equal, or its write fails naming what came back (the
// store reads every object back inside its transaction); with the reading back switched off
// the same tables keep changed rows. And the traits a row does not keep are named, the reading
// back at the end reads the file an SQLite store's path names then, and its lines are bounded
// per table.
#include "db/sqlite/sqlite_database.h"
#include "dml/api/object_consumers.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/relational_store.h"
#include "dml/relational/sqlite_configuration.h"
#include "por/unit/key_marks.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/postgres.h"
#include "support/sqlite_file_swap.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace KeptWritesTest {

using RelationalTest::Describe;

// One table shape: its table's script in each kind (the table "t" of the text is renamed), the
// object written (a name, or none, and a size), and what comes back: empty for the object as
// written, else a text the failed write's error holds.
struct Shape {
    const char* Name;
    const char* Sqlite;
    const char* Postgres;
    const char16_t* ObjectName;  // null: the object has no ".Name"
    double Size;
    const char* Named;
};

// The columns every shape's table starts with; "@" stands for the key column's type.
const char* const SqliteColumns =
    "_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, _index_ INTEGER";
const char* const PostgresColumns =
    "_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, _index_ bigint";

const Shape Shapes[] = {
    {"plain", "CREATE TABLE t(%, id TEXT, name TEXT, size REAL);",
     "CREATE TABLE t(%, id uuid, name text, size double precision);", u"box", 2.5, ""},
    {"default", "CREATE TABLE t(%, id TEXT, name TEXT DEFAULT 'dflt', size REAL);",
     "CREATE TABLE t(%, id uuid, name text DEFAULT 'dflt', size double precision);", nullptr, 1,
     "property '.Name' of the object of key guid 10000002-0000-0000-0000-000000000000: it came "
     "back as string 'dflt', written as nothing"},
    {"trigger rewrites",
     "CREATE TABLE t(%, id TEXT, name TEXT, size REAL); CREATE TRIGGER t_up AFTER INSERT ON t "
     "BEGIN UPDATE t SET name = upper(name) WHERE rowid = new.rowid; END;",
     "CREATE TABLE t(%, id uuid, name text, size double precision); CREATE FUNCTION t_up() "
     "RETURNS trigger AS $$ BEGIN NEW.name := upper(NEW.name); RETURN NEW; END $$ LANGUAGE "
     "plpgsql; CREATE TRIGGER t_up BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION t_up();",
     u"box", 1, "came back as string 'BOX', written as string 'box'"},
    {"row dropped",
     "CREATE TABLE t(%, id TEXT, name TEXT UNIQUE ON CONFLICT IGNORE, size REAL); INSERT INTO "
     "t(name) VALUES ('taken');",
     "CREATE TABLE t(%, id uuid, name text, size double precision); CREATE FUNCTION t_drop() "
     "RETURNS trigger AS $$ BEGIN RETURN NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER t_drop "
     "BEFORE INSERT ON t FOR EACH ROW WHEN (NEW.name = 'taken') EXECUTE FUNCTION t_drop();",
     u"taken", 1, "it did not come back"},
    {"check", "CREATE TABLE t(%, id TEXT, name TEXT, size REAL CHECK (size >= 0));",
     "CREATE TABLE t(%, id uuid, name text, size double precision CHECK (size >= 0));", u"box",
     -1, "constraint"},
    // A key column is read as its mapping's kind whatever its declared type: char(36) holds a
    // GUID's text exactly (the configuration check refuses it before a copy all the same).
    {"char(36) key", "CREATE TABLE t(%, id CHAR(36), name TEXT, size REAL);",
     "CREATE TABLE t(%, id char(36), name text, size double precision);", u"box", 3, ""},
    // The object named "whole" matches its table's blob pattern: it is kept in "_raw_data_".
    {"raw data cut",
     "CREATE TABLE t(%, id TEXT, name TEXT, size REAL); CREATE TRIGGER t_cut AFTER INSERT ON t "
     "BEGIN UPDATE t SET _raw_data_ = substr(_raw_data_, 1, length(_raw_data_) - 3) WHERE "
     "rowid = new.rowid; END;",
     "CREATE TABLE t(%, id uuid, name text, size double precision); CREATE FUNCTION t_cut() "
     "RETURNS trigger AS $$ BEGIN NEW._raw_data_ := substring(NEW._raw_data_ from 1 for "
     "length(NEW._raw_data_) - 3); RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER t_cut "
     "BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION t_cut();",
     u"whole", 1, "whole in '_raw_data_'"},
    {"raw data kept", "CREATE TABLE t(%, id TEXT, name TEXT, size REAL);",
     "CREATE TABLE t(%, id uuid, name text, size double precision);", u"whole", 4, ""},
    // The store's own stamp column, which the object's ".DmlTimeStamp" comes back from.
    {"stamp set",
     "CREATE TABLE t(%, id TEXT, name TEXT, size REAL); CREATE TRIGGER t_stamp AFTER INSERT ON t "
     "BEGIN UPDATE t SET _stamp_ = 42 WHERE rowid = new.rowid; END;",
     "CREATE TABLE t(%, id uuid, name text, size double precision); CREATE FUNCTION t_stamp() "
     "RETURNS trigger AS $$ BEGIN NEW._stamp_ := 42; RETURN NEW; END $$ LANGUAGE plpgsql; CREATE "
     "TRIGGER t_stamp BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION t_stamp();",
     u"box", 5, "property '.DmlTimeStamp' of the object of key guid 10000009-0000-0000-0000-"
     "000000000000: it came back as sqword 42, written as nothing"},
};

std::string TableOf(size_t shape) {
    return "shape" + std::to_string(shape);
}

// The shape's script for its own table.
std::string ScriptOf(size_t shape, bool postgres) {
    std::string script = postgres ? Shapes[shape].Postgres : Shapes[shape].Sqlite;
    const std::string table = TableOf(shape);
    std::string out;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '%') {
            out += postgres ? PostgresColumns : SqliteColumns;
        } else if (script.compare(i, 2, "t(") == 0 || script.compare(i, 2, "t ") == 0) {
            const bool word = i == 0 || !(std::isalnum(static_cast<unsigned char>(script[i - 1])) ||
                                          script[i - 1] == '_');
            out += word ? table : "t";
        } else if (script.compare(i, 2, "t_") == 0) {
            out += table;
            out += '_';
            ++i;
        } else {
            out += script[i];
        }
    }
    return out;
}

std::vector<std::string> Mappings() {
    std::vector<std::string> mappings;
    for (size_t shape = 0; shape < std::size(Shapes); ++shape) {
        mappings.push_back("schema=table_name;" + TableOf(shape) + ";;;Shape" +
                           std::to_string(shape) +
                           ";;.ID;;;.ID:Guid:id:0;.Name:String:name:0;.Size:Double:size:0");
        mappings.push_back("blob_pattern|" + TableOf(shape) + "=.Name:whole:equal");
    }
    return mappings;
}

Por::Unit ObjectOf(size_t shape) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const std::string type = "Shape" + std::to_string(shape);
    Por::Unit object(Por::CompositeUnit);
    Por::Unit key = object.Child(".ID");
    key.Assign(Por::Unit(factory.CreateGuid(RelationalTest::MakeGuid(uint8_t(shape + 1)))));
    Por::SetTypeTrait(key, Por::Title(type));
    object.GetTrait(Por::Title("Is")).AssignText(type);
    if (Shapes[shape].ObjectName)
        object.Child(".Name").Assign(Por::Unit(factory.CreateString(Shapes[shape].ObjectName)));
    object.Child(".Size").Assign(Por::Unit(factory.CreateDouble(Shapes[shape].Size)));
    return object;
}

// Writes each shape's object, proving or not, and reads it back in a new transaction. Answers
// per shape "equal", "changed" (written, but read back otherwise or not at all) or the error of
// the failed write or, where the write's row is proven with the transaction's others, of the
// failed commit.
std::vector<std::string> WriteShapes(Dml::ObjectStore& store) {
    std::vector<std::string> outcomes;
    for (size_t shape = 0; shape < std::size(Shapes); ++shape) {
        const Por::Unit object = ObjectOf(shape);
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        EXPECT_TRUE(store.BeginTransaction(transaction).IsSuccess());
        Common::Error error = transaction->CreateObject(object, nullptr);
        if (error.IsSuccess())
            error = transaction->Commit();
        if (!error.IsSuccess()) {
            std::string chain;
            for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
                chain += Describe(link) + "; ";
            outcomes.push_back(chain);
            continue;
        }
        EXPECT_TRUE(store.BeginTransaction(transaction).IsSuccess());
        Dml::SingleObjectConsumer consumer;
        const Common::Error read = transaction->ReadObject(object.Child(".ID"), consumer);
        const Por::Unit back = consumer.GetObject();
        bool equal = read.IsSuccess() && back.IsValid();
        for (const char* path : {".Name", ".Size", ".DmlTimeStamp"})
            equal = equal && back.Child(path).ToUtf8Text() == object.Child(path).ToUtf8Text();
        outcomes.push_back(equal ? "equal" : "changed");
    }
    return outcomes;
}

// Each shape with proving on: equal where the table keeps the object, else the write fails
// naming what came back. With proving off, into fresh tables: the shapes that fail are kept
// changed.
void RunShapes(const std::function<std::unique_ptr<Dml::ObjectStoreType>()>& open,
               const std::function<void()>& reset) {
    for (const bool proving : {true, false}) {
        SCOPED_TRACE(proving ? "proving" : "not proving");
        reset();
        Dml::Relational::SetProvingWrites(proving);
        const auto type = open();
        const auto patterns = Dml::CreateUnitMatchPatternFactory();
        const auto store = type->CreateObjectStore(*patterns, "");
        const std::vector<std::string> outcomes = WriteShapes(*store);
        Dml::Relational::SetProvingWrites(true);
        for (size_t shape = 0; shape < std::size(Shapes); ++shape) {
            const Shape& expected = Shapes[shape];
            SCOPED_TRACE(expected.Name);
            const std::string& outcome = outcomes[shape];
            if (*expected.Named == 0)
                EXPECT_EQ(outcome, "equal");
            else if (proving || std::string(expected.Named) == "constraint")
                EXPECT_NE(outcome.find(expected.Named), std::string::npos) << outcome;
            else
                EXPECT_EQ(outcome, "changed");
        }
    }
}

class SqliteKeptWrites : public TestSupport::TempDirTest {
protected:
    // Opens a rel-sqlite store of the file the last reset made, mapping the given classes.
    std::function<std::unique_ptr<Dml::ObjectStoreType>()> Opener(
        std::vector<std::string> mappings) {
        return [this, mappings] {
            return Dml::Relational::CreateRelationalObjectStoreType(
                std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(File), false),
                RelationalTest::Schemas(mappings), nullptr);
        };
    }
    // Makes a new file, named after the stem, with the tables of every shape's script.
    std::function<void()> Reset(const std::string& stem, size_t shapes,
                                std::string (*scriptOf)(size_t, bool)) {
        return [this, stem, shapes, scriptOf] {
            File = Dir.File(stem + std::to_string(++Number) + ".db");
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(File.c_str(), &raw), SQLITE_OK);
            for (size_t shape = 0; shape < shapes; ++shape)
                EXPECT_EQ(sqlite3_exec(raw, scriptOf(shape, false).c_str(), nullptr, nullptr,
                                       nullptr),
                          SQLITE_OK)
                    << scriptOf(shape, false);
            sqlite3_close(raw);
        };
    }

    std::string File;
    int Number = 0;
};

TEST_F(SqliteKeptWrites, EachShapeKeepsTheObjectOrItsWriteFailsNamingWhatCameBack) {
    RunShapes(Opener(Mappings()), Reset("shapes", std::size(Shapes), &ScriptOf));
}

class PostgresKeptWrites : public TestSupport::PostgresTest {
protected:
    // Opens a rel-postgres store of the test database that maps the given classes.
    std::function<std::unique_ptr<Dml::ObjectStoreType>()> Opener(
        std::vector<std::string> mappings) {
        return [this, mappings] {
            const Dml::ParsedConnectionString parsed =
                RelationalTest::RelPostgresConnection(Database(), Host(), Port());
            return Dml::Relational::CreateRelationalObjectStoreType(
                Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, nullptr),
                RelationalTest::Schemas(mappings, u"rel-postgres"), nullptr);
        };
    }
    // Makes the public schema anew with the tables of every shape's script.
    std::function<void()> Reset(size_t shapes, std::string (*scriptOf)(size_t, bool)) {
        return [this, shapes, scriptOf] {
            std::string script = "DROP SCHEMA public CASCADE; CREATE SCHEMA public;";
            for (size_t shape = 0; shape < shapes; ++shape)
                script += scriptOf(shape, true);
            int status = 0;
            Psql(script, &status);
            EXPECT_EQ(status, 0);
        };
    }
};

TEST_F(PostgresKeptWrites, EachShapeKeepsTheObjectOrItsWriteFailsNamingWhatCameBack) {
    RunShapes(Opener(Mappings()), Reset(std::size(Shapes), &ScriptOf));
}

// The traits a row does not give back are named, of the object and of a property; the table's
// type, the key's marks and type and the source trait are kept.
TEST(KeptTraits, EveryTraitARowDoesNotKeepIsNamed) {
    Por::Unit object = ObjectOf(0);
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    object.GetTrait(Por::Title("Owner")).AssignText("someone");
    object.GetTrait(Por::Title("Source")).AssignText("there");
    Por::Unit name = object.Child(".Name");
    name.GetTrait(Por::Title("Unit")).AssignUnit(Por::Unit(factory.CreateString(u"cm")));
    object.Child(".Extra.Inner").Assign(Por::Unit(factory.CreateInt32(1)));
    Por::Unit extra = object.Child(".Extra");
    extra.GetTrait(Por::Title("Note")).AssignText("n");
    const auto schemas = RelationalTest::Schemas(Mappings());
    std::string named;
    for (const std::string& path : Dml::Relational::FindUnkeptProperties(schemas, object))
        named += path + " ";
    EXPECT_EQ(named, ".Extra.Inner .Extra^Note .Name^Unit ^Owner ");
}

// What a write does to the rows of OTHER objects: a conflict clause replacing an earlier row, a
// trigger deleting other rows or updating those of an earlier transaction, of its own class or
// of another, a trigger that swaps a row for a changed copy (the table's row count stays), a
// rule updating other rows, a view whose trigger writes elsewhere, a trigger writing a table no
// class maps, and a default on the store's own "_source_" column. Two objects of one name are
// written, in one transaction and then each in its own: the transaction that did not keep what
// it wrote (or what earlier transactions kept) fails naming it and is rolled back, so the first
// object (or the other class's object) stays as it was written. With the reading back switched
// off the same tables lose or change it, save where the write harms no object.
enum class Harm {
    OwnClass,    // the shape's first object is lost or changed
    OtherClass,  // the object of another class, in the shape's table "t_side", is changed
    None,        // every object is kept, though the write changes other rows
};

struct OtherRowsShape {
    const char* Name;
    const char* Sqlite;    // null: not for this kind
    const char* Postgres;  // null: not for this kind
    const char* Named;
    Harm Does;
};

const OtherRowsShape OtherRowsShapes[] = {
    {"conflict replaces", "CREATE TABLE t(%, id TEXT, name TEXT UNIQUE ON CONFLICT REPLACE);",
     nullptr, "did not keep", Harm::OwnClass},
    {"trigger deletes others",
     "CREATE TABLE t(%, id TEXT, name TEXT); CREATE TRIGGER t_del AFTER INSERT ON t BEGIN "
     "DELETE FROM t WHERE id <> new.id; END;",
     "CREATE TABLE t(%, id uuid, name text); CREATE FUNCTION t_del() RETURNS trigger AS $$ "
     "BEGIN DELETE FROM t WHERE id <> NEW.id; RETURN NULL; END $$ LANGUAGE plpgsql; CREATE "
     "TRIGGER t_del AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION t_del();",
     "did not keep", Harm::OwnClass},
    {"trigger updates others",
     "CREATE TABLE t(%, id TEXT, name TEXT); CREATE TRIGGER t_upd AFTER INSERT ON t BEGIN "
     "UPDATE t SET name = 'hijacked' WHERE id <> new.id; END;",
     "CREATE TABLE t(%, id uuid, name text); CREATE FUNCTION t_upd() RETURNS trigger AS $$ "
     "BEGIN UPDATE t SET name = 'hijacked' WHERE id <> NEW.id; RETURN NULL; END $$ LANGUAGE "
     "plpgsql; CREATE TRIGGER t_upd AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION t_upd();",
     "did not keep", Harm::OwnClass},
    {"trigger swaps others for changed copies",
     "CREATE TABLE t(%, id TEXT, name TEXT); CREATE TRIGGER t_swap AFTER INSERT ON t WHEN "
     "new.name <> 'hijacked' BEGIN INSERT INTO t(_oid_, _raw_data_, _stamp_, _source_, "
     "_index_, id, name) SELECT _oid_, _raw_data_, _stamp_, _source_, _index_, id, 'hijacked' "
     "FROM t WHERE id <> new.id AND name <> 'hijacked'; DELETE FROM t WHERE id <> new.id AND "
     "name <> 'hijacked'; END;",
     "CREATE TABLE t(%, id uuid, name text); CREATE FUNCTION t_swap() RETURNS trigger AS $$ "
     "BEGIN INSERT INTO t(_oid_, _raw_data_, _stamp_, _source_, _index_, id, name) SELECT "
     "_oid_, _raw_data_, _stamp_, _source_, _index_, id, 'hijacked' FROM t WHERE id <> NEW.id "
     "AND name <> 'hijacked'; DELETE FROM t WHERE id <> NEW.id AND name <> 'hijacked'; RETURN "
     "NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER t_swap AFTER INSERT ON t FOR EACH ROW WHEN "
     "(NEW.name <> 'hijacked') EXECUTE FUNCTION t_swap();",
     "did not keep", Harm::OwnClass},
    {"trigger updates another class",
     "CREATE TABLE t_side(%, id TEXT, name TEXT); CREATE TABLE t(%, id TEXT, name TEXT); "
     "CREATE TRIGGER t_upd AFTER INSERT ON t BEGIN UPDATE t_side SET name = 'hijacked'; END;",
     "CREATE TABLE t_side(%, id uuid, name text); CREATE TABLE t(%, id uuid, name text); "
     "CREATE FUNCTION t_upd() RETURNS trigger AS $$ BEGIN UPDATE t_side SET name = 'hijacked'; "
     "RETURN NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER t_upd AFTER INSERT ON t FOR EACH "
     "ROW EXECUTE FUNCTION t_upd();",
     "did not keep", Harm::OtherClass},
    {"trigger writes an unmapped table",
     "CREATE TABLE t_log(what TEXT); CREATE TABLE t(%, id TEXT, name TEXT); CREATE TRIGGER "
     "t_logs AFTER INSERT ON t BEGIN INSERT INTO t_log VALUES (new.id); END;",
     "CREATE TABLE t_log(what text); CREATE TABLE t(%, id uuid, name text); CREATE FUNCTION "
     "t_logs() RETURNS trigger AS $$ BEGIN INSERT INTO t_log VALUES (NEW.id); RETURN NULL; END "
     "$$ LANGUAGE plpgsql; CREATE TRIGGER t_logs AFTER INSERT ON t FOR EACH ROW EXECUTE "
     "FUNCTION t_logs();",
     "did not keep", Harm::None},
    {"rule updates others", nullptr,
     "CREATE TABLE t(%, id uuid, name text); CREATE RULE t_upd AS ON INSERT TO t DO ALSO "
     "UPDATE t SET name = 'hijacked' WHERE id <> NEW.id;",
     "did not keep", Harm::OwnClass},
    {"deferred trigger deletes others", nullptr,
     "CREATE TABLE t(%, id uuid, name text); CREATE FUNCTION t_later() RETURNS trigger AS $$ "
     "BEGIN DELETE FROM t WHERE id <> NEW.id; RETURN NULL; END $$ LANGUAGE plpgsql; CREATE "
     "CONSTRAINT TRIGGER t_later AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
     "EXECUTE FUNCTION t_later();",
     "did not keep", Harm::OwnClass},
    {"view instead of",
     "CREATE TABLE t_base(%, id TEXT, name TEXT); CREATE VIEW t AS SELECT * FROM t_base; "
     "CREATE TRIGGER t_ins INSTEAD OF INSERT ON t BEGIN INSERT INTO t_base(_oid_, _raw_data_, "
     "_stamp_, _source_, _index_, id, name) VALUES (new._oid_, new._raw_data_, new._stamp_, "
     "new._source_, new._index_, new.id, new.name); DELETE FROM t_base WHERE id <> new.id; END;",
     nullptr, "did not keep", Harm::OwnClass},
    {"source default",
     "CREATE TABLE t(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT DEFAULT "
     "'evil', _index_ INTEGER, id TEXT, name TEXT);",
     "CREATE TABLE t(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text DEFAULT "
     "'evil', _index_ bigint, id uuid, name text);",
     "trait '^Source'", Harm::OwnClass},
};

std::string OtherTableOf(size_t shape) {
    return "other" + std::to_string(shape);
}

// The shape's script for its own table, as ScriptOf makes it.
std::string OtherScriptOf(size_t shape, bool postgres) {
    const char* text = postgres ? OtherRowsShapes[shape].Postgres : OtherRowsShapes[shape].Sqlite;
    std::string script = text ? text : "";
    const std::string table = OtherTableOf(shape);
    std::string out;
    for (size_t i = 0; i < script.size(); ++i) {
        const bool word = i == 0 || !(std::isalnum(static_cast<unsigned char>(script[i - 1])) ||
                                      script[i - 1] == '_');
        const bool tableName = word && script[i] == 't' &&
                               (i + 1 == script.size() || script[i + 1] == '(' ||
                                script[i + 1] == ' ' || script[i + 1] == ';' ||
                                script[i + 1] == '_');
        if (script[i] == '%')
            out += postgres ? PostgresColumns : SqliteColumns;
        else if (tableName)
            out += table;
        else
            out += script[i];
    }
    return out;
}

// Each shape's class maps its table; a shape that harms another class maps "t_side" as well.
std::vector<std::string> OtherMappings() {
    std::vector<std::string> mappings;
    for (size_t shape = 0; shape < std::size(OtherRowsShapes); ++shape)
        for (const std::string side : {"", "Side"}) {
            if (!side.empty() && OtherRowsShapes[shape].Does != Harm::OtherClass)
                continue;
            mappings.push_back("schema=table_name;" + OtherTableOf(shape) +
                               (side.empty() ? "" : "_side") + ";;;Other" +
                               std::to_string(shape) + side +
                               ";;.ID;;;.ID:Guid:id:0;.Name:String:name:0");
        }
    return mappings;
}

// Object number (1 or 2; 3 of the side class) of the shape, named "same".
Por::Unit OtherObjectOf(size_t shape, uint8_t number) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const std::string type = "Other" + std::to_string(shape) + (number == 3 ? "Side" : "");
    Por::Unit object(Por::CompositeUnit);
    Por::Unit key = object.Child(".ID");
    key.Assign(Por::Unit(factory.CreateGuid(RelationalTest::MakeGuid(uint8_t(16 * shape + number)))));
    Por::SetTypeTrait(key, Por::Title(type));
    object.GetTrait(Por::Title("Is")).AssignText(type);
    object.Child(".Name").Assign(Por::Unit(factory.CreateString(u"same")));
    return object;
}

// The error chain as one text.
std::string ChainOf(const Common::Error& error) {
    std::string chain;
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        chain += Describe(link) + "; ";
    return chain;
}

// Writes the objects in one transaction; answers its failure ("" when it committed).
std::string WriteTogether(Dml::ObjectStore& store, const std::vector<Por::Unit>& objects) {
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    EXPECT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    for (const Por::Unit& object : objects) {
        const Common::Error error = transaction->CreateObject(object, nullptr);
        if (!error.IsSuccess()) {
            transaction->Rollback();
            return ChainOf(error);
        }
    }
    return ChainOf(transaction->Commit());
}

// "equal", "missing" or "changed": the object as a new transaction reads it.
std::string ReadBack(Dml::ObjectStore& store, const Por::Unit& object) {
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    EXPECT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    Dml::SingleObjectConsumer consumer;
    EXPECT_TRUE(transaction->ReadObject(object.Child(".ID"), consumer).IsSuccess());
    const Por::Unit back = consumer.GetObject();
    if (!back.IsValid())
        return "missing";
    const auto sources = [](const Por::ConstUnit& unit) {
        size_t count = 0;
        unit.GetTrait(Por::Title("Source")).ForEachValue([&](const Por::ConstUnit&) { ++count; });
        return count;
    };
    const bool equal = back.Child(".Name").ToUtf8Text() == object.Child(".Name").ToUtf8Text() &&
                       sources(back) == sources(object);
    return equal ? "equal" : "changed";
}

void RunOtherRows(const std::function<std::unique_ptr<Dml::ObjectStoreType>()>& open,
                  const std::function<void()>& reset, bool postgres) {
    for (const bool proving : {true, false}) {
        SCOPED_TRACE(proving ? "proving" : "not proving");
        reset();
        Dml::Relational::SetProvingWrites(proving);
        const auto type = open();
        const auto patterns = Dml::CreateUnitMatchPatternFactory();
        const auto store = type->CreateObjectStore(*patterns, "");
        for (size_t shape = 0; shape < std::size(OtherRowsShapes); ++shape) {
            const OtherRowsShape& expected = OtherRowsShapes[shape];
            if ((postgres ? expected.Postgres : expected.Sqlite) == nullptr)
                continue;
            SCOPED_TRACE(expected.Name);
            const Por::Unit first = OtherObjectOf(shape, 1);
            const Por::Unit second = OtherObjectOf(shape, 2);
            const Por::Unit side = OtherObjectOf(shape, 3);
            const bool harmsSide = expected.Does == Harm::OtherClass;
            if (harmsSide) {
                EXPECT_EQ(WriteTogether(*store, {side}), "");
            }
            const std::string together = WriteTogether(*store, {first, second});
            const std::string alone = WriteTogether(*store, {first});
            const std::string then = WriteTogether(*store, {second});
            const std::string kept = ReadBack(*store, first);
            const std::string sideKept = harmsSide ? ReadBack(*store, side) : "";
            if (proving) {
                EXPECT_NE(together.find(expected.Named), std::string::npos) << together;
                EXPECT_NE(then.find(expected.Named), std::string::npos) << then;
                // What failed left nothing behind: the first object is as it was written, and
                // so is the other class's.
                if (alone.empty())
                    EXPECT_EQ(kept, "equal");
                else
                    EXPECT_EQ(kept, "missing");
                if (harmsSide) {
                    EXPECT_EQ(sideKept, "equal");
                }
            } else {
                EXPECT_EQ(together + alone + then, "");
                if (expected.Does == Harm::None) {
                    EXPECT_EQ(kept, "equal");
                } else if (harmsSide) {
                    EXPECT_EQ(sideKept, "changed");
                } else {
                    EXPECT_NE(kept, "equal");
                }
            }
        }
    }
    Dml::Relational::SetProvingWrites(true);
}

TEST_F(SqliteKeptWrites, AWriteThatLosesOrChangesOtherRowsFailsAndIsRolledBack) {
    RunOtherRows(Opener(OtherMappings()),
                 Reset("others", std::size(OtherRowsShapes), &OtherScriptOf), false);
}

TEST_F(PostgresKeptWrites, AWriteThatLosesOrChangesOtherRowsFailsAndIsRolledBack) {
    RunOtherRows(
        Opener(OtherMappings()), Reset(std::size(OtherRowsShapes), &OtherScriptOf), true);
}

// An update whose row a trigger sets back to what it held: the update fails naming what came
// back and is rolled back (SQLite's trigger updates the very row the update wrote, which counts
// as part of that write, so the reading back is what catches it). With the reading back switched
// off the update is lost and nothing says so.
std::string SetBackScriptOf(size_t, bool postgres) {
    return postgres ? std::string("CREATE TABLE setback(") + PostgresColumns +
                          ", id uuid, name text); CREATE FUNCTION setback_f() RETURNS trigger AS "
                          "$$ BEGIN UPDATE setback SET name = OLD.name WHERE id = NEW.id; RETURN "
                          "NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER setback_t AFTER UPDATE "
                          "ON setback FOR EACH ROW WHEN (pg_trigger_depth() < 1) EXECUTE "
                          "FUNCTION setback_f();"
                    : std::string("CREATE TABLE setback(") + SqliteColumns +
                          ", id TEXT, name TEXT); CREATE TRIGGER setback_t AFTER UPDATE ON "
                          "setback BEGIN UPDATE setback SET name = old.name WHERE rowid = "
                          "new.rowid; END;";
}

const char* const SetBackMapping =
    "schema=table_name;setback;;;SetBack;;.ID;;;.ID:Guid:id:0;.Name:String:name:0";

void RunSetBack(const std::function<std::unique_ptr<Dml::ObjectStoreType>()>& open,
                const std::function<void()>& reset) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    for (const bool proving : {true, false}) {
        SCOPED_TRACE(proving ? "proving" : "not proving");
        reset();
        Dml::Relational::SetProvingWrites(proving);
        const auto type = open();
        const auto patterns = Dml::CreateUnitMatchPatternFactory();
        const auto store = type->CreateObjectStore(*patterns, "");
        Por::Unit object(Por::CompositeUnit);
        Por::Unit key = object.Child(".ID");
        key.Assign(Por::Unit(factory.CreateGuid(RelationalTest::MakeGuid(200))));
        Por::SetTypeTrait(key, Por::Title("SetBack"));
        object.GetTrait(Por::Title("Is")).AssignText("SetBack");
        object.Child(".Name").Assign(Por::Unit(factory.CreateString(u"same")));
        EXPECT_EQ(WriteTogether(*store, {object}), "");
        Por::Unit changed(static_cast<const Por::ConstUnit&>(object));
        changed.Child(".Name").Assign(Por::Unit(factory.CreateString(u"changed")));
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        Common::Error error = transaction->UpdateObject(
            object.Child(".ID"), static_cast<const Por::ConstUnit&>(object).MakeDiff(changed),
            nullptr);
        error = error.IsSuccess() ? transaction->Commit() : error;
        transaction->Rollback();
        const std::string chain = ChainOf(error);
        if (proving) {
            EXPECT_NE(chain.find("did not keep property '.Name' of the object of key guid "
                                 "100000C8-0000-0000-0000-000000000000: it came back as string "
                                 "'same', written as string 'changed'"),
                      std::string::npos)
                << chain;
        } else {
            EXPECT_EQ(chain, "");
        }
        // Either way the table holds what it held; proving, the run knows it.
        EXPECT_EQ(ReadBack(*store, object), "equal");
    }
    Dml::Relational::SetProvingWrites(true);
}

TEST_F(SqliteKeptWrites, AnUpdateATriggerSetsBackFailsNamingWhatCameBack) {
    RunSetBack(Opener({SetBackMapping}), Reset("setback", 1, &SetBackScriptOf));
}

TEST_F(PostgresKeptWrites, AnUpdateATriggerSetsBackFailsNamingWhatCameBack) {
    RunSetBack(Opener({SetBackMapping}), Reset(1, &SetBackScriptOf));
}

// The file at a configured store's path replaced after its writes by a snapshot another program
// took of it (SQLite's backup moved over the path, its "-wal" and "-shm" removed): the store's
// pooled connections still have the replaced file open, and the reading back at the end reads
// the file the path names now. Each object written after the snapshot is named by its key, and
// none when the snapshot holds them all; once the store has closed, the path holds every object
// not named. Only its "-wal" and "-shm" removed, the path still names the file written into,
// whose writes the store's connections still hold in the removed log: nothing is named.
TEST_F(SqliteKeptWrites, TheReadingBackAtTheEndReadsTheFileThePathNamesNow) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const auto objectOf = [&](uint8_t number) {
        Por::Unit object(Por::CompositeUnit);
        Por::Unit key = object.Child(".ID");
        key.Assign(Por::Unit(factory.CreateGuid(RelationalTest::MakeGuid(number))));
        Por::SetTypeTrait(key, Por::Title("Item"));
        object.GetTrait(Por::Title("Is")).AssignText("Item");
        object.Child(".Name").Assign(Por::Unit(factory.CreateString(u"item")));
        return object;
    };
    Dir.Write("item.sql", std::string("CREATE TABLE item(") + SqliteColumns +
                              ", id TEXT, name TEXT); CREATE UNIQUE INDEX item_oid ON "
                              "item(_oid_);");
    for (const TestSupport::SqliteFileSwap& one : TestSupport::SqliteFileSwaps) {
        SCOPED_TRACE(one.Name);
        const std::string file = Dir.File("item" + std::to_string(++Number) + ".db");
        uint64_t failed = 0;
        std::string lines;
        {
            Dml::ParsedConnectionString parsed =
                RelationalTest::Connection({"path_to_script=item.sql"});
            parsed.DatabaseLocation = Common::FromUtf8(file);
            const auto configuration = Dml::Relational::Sqlite::CreateConfiguration(parsed);
            const auto type = Dml::Relational::CreateRelationalObjectStoreType(
                Dml::Relational::Sqlite::OpenConfiguredDatabase(parsed.DatabaseLocation,
                                                                configuration),
                RelationalTest::Schemas(
                    {"schema=table_name;item;;;Item;;.ID;;;.ID:Guid:id:0;.Name:String:name:0"}),
                configuration);
            const auto patterns = Dml::CreateUnitMatchPatternFactory();
            const auto store = type->CreateObjectStore(*patterns, "");
            Dml::Relational::KeptObjects kept;
            const std::string snapshot = file + ".snapshot";
            for (uint8_t number = 1; number <= 3; ++number) {
                EXPECT_EQ(WriteTogether(*store, {objectOf(number)}), "");
                if (number == one.Before)
                    TestSupport::SnapshotSqliteFile(file, snapshot);
            }
            TestSupport::SwapSqliteFile(file, snapshot, one.LogOnly, one.Before == 0);
            for (const std::string& line : kept.Check(failed))
                lines += line + "\n";
        }
        EXPECT_EQ(failed, 3u - one.Before) << lines;
        if (one.Before == 0) {
            // Every object is counted, the file that is gone is not made anew.
            EXPECT_NE(lines.find("cannot be read back"), std::string::npos) << lines;
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        // The last digit of each key the file at the path holds, ascending.
        std::string held;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(
            raw, "SELECT group_concat(substr(id, 8, 1), '') FROM (SELECT id FROM item ORDER BY id)",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &held, nullptr);
        sqlite3_close(raw);
        for (uint8_t number = 1; number <= 3; ++number) {
            const std::string digit = std::to_string(number);
            SCOPED_TRACE("object " + digit);
            const bool named = lines.find("did not keep the object of key guid 1000000" + digit +
                                          "-0000-0000-0000-000000000000: it did not come "
                                          "back") != std::string::npos;
            EXPECT_EQ(named, number > one.Before) << lines;
            EXPECT_EQ(held.find(digit) == std::string::npos, named) << held;
        }
    }
}

// The lines of a reading back at the end: each group's named objects up to the bound, then one
// line counting the others, group after group in the order they were first named; an unreadable
// group's objects counted with it.
TEST(KeptReport, NamesAtMostTheBoundPerGroupAndCountsTheRest) {
    constexpr size_t bound = Dml::Relational::KeptObjects::MaxNamedPerTable;
    Dml::Relational::KeptReport report;
    const auto error = [](const std::string& text) {
        return Common::Error(1, Common::FromUtf8(text), COMMON_LINE_TAG);
    };
    for (size_t i = 0; i < bound + 3; ++i) {
        report.NotKept("Table 't' of class 'T'", error("t " + std::to_string(i)));
        if (i == 0)
            report.NotKept("Table 'u' of class 'U'", error("u 0"));
    }
    report.Unreadable("Table 'v' of class 'V'", error("gone"), 7);
    uint64_t failed = 0;
    const std::vector<std::string> lines = report.End(failed);
    EXPECT_EQ(failed, bound + 3 + 1 + 7);
    ASSERT_EQ(lines.size(), bound + 1 + 1 + 1);
    EXPECT_EQ(lines.front(), "t 0, read back after the copy's last write.");
    EXPECT_EQ(lines[bound - 1],
              "t " + std::to_string(bound - 1) + ", read back after the copy's last write.");
    EXPECT_EQ(lines[bound], "Table 't' of class 'T' did not keep 3 more objects the copy wrote, "
                            "read back after its last write.");
    EXPECT_EQ(lines[bound + 1], "u 0, read back after the copy's last write.");
    EXPECT_EQ(lines.back(), "Table 'v' of class 'V' cannot be read back after the copy's last "
                            "write (gone): its 7 objects written by the copy are not known to be "
                            "kept.");
}

}  // namespace KeptWritesTest
