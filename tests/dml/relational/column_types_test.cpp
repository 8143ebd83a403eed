// The statements of a PostgreSQL script that end the transaction it runs in, found through the
// SQL the script may hold around them; and SQLite's reading of declared types by affinity.
#include "dml/relational/column_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Dml::Relational::ColumnDesc;
using Dml::Relational::ColumnKeepsValues;
using Dml::Relational::FindTransactionEnd;
using Dml::Relational::StorageKind;

// Each row pairs a script with the name expected back, or an empty string when the transaction
// survives. The name comes in capitals whatever the script's case and without trailing words such
// as WORK or AND CHAIN, but PREPARE TRANSACTION and COMMIT PREPARED keep both words. END counts
// only as a statement of its own, not where it closes a CASE or a BEGIN ATOMIC body, so the
// function followed by COMMIT yields COMMIT. A column named begin must not open such a body, or
// the COMMIT after it would be missed.
TEST(TransactionEndTest, FindsTheStatementsThatEndTheTransaction) {
    const struct {
        const char* Script;
        const char* Found;
    } cases[] = {
        // Ends it.
        {"CREATE TABLE a(x int);\nCOMMIT;\n", "COMMIT"},
        {"create table a(x int); commit work", "COMMIT"},
        {"BEGIN; CREATE TABLE a(x int); END;", "END"},
        {"rollback;", "ROLLBACK"},
        {"ROLLBACK AND CHAIN;", "ROLLBACK"},
        {"abort", "ABORT"},
        {"PREPARE TRANSACTION 'x';", "PREPARE TRANSACTION"},
        {"COMMIT PREPARED 'x';", "COMMIT PREPARED"},
        {"/* a comment */ -- and a line\nCommit;", "COMMIT"},
        {"SELECT 'a;b'; COMMIT;", "COMMIT"},
        {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; COMMIT;",
         "COMMIT"},
        // Does not.
        {"", ""},
        {"CREATE TABLE a(x int);", ""},
        {"BEGIN;", ""},
        {"SAVEPOINT s; ROLLBACK TO SAVEPOINT s; RELEASE s;", ""},
        {"rollback to s;", ""},
        {"-- COMMIT;\n/* COMMIT; /* nested */ COMMIT; */ SELECT 1;", ""},
        {"SELECT 'COMMIT; END;';", ""},
        {"SELECT E'it\\'s; COMMIT;';", ""},
        {"SELECT \"commit\" FROM t;", ""},
        {"DO $$ BEGIN COMMIT; END $$;", ""},
        {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN COMMIT; RETURN 1; END $body$ "
         "LANGUAGE plpgsql;",
         ""},
        {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN true THEN 1 "
         "END; END;",
         ""},
        {"CREATE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (1); END);", ""},
        {"SELECT $1; SELECT 1 AS end_of; SELECT 'x' AS commit_time;", ""},
        {"UPDATE a SET x = CASE WHEN x > 0 THEN 1 END;", ""},
        {"CREATE VIEW v AS SELECT 1 AS begin; COMMIT;", "COMMIT"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(FindTransactionEnd(row.Script), row.Found) << row.Script;
}

// Sets just the two fields that the checks below vary and leaves the rest of the description at
// its defaults.
ColumnDesc MappedAs(uint32_t kind, StorageKind storage = StorageKind::Plain) {
    ColumnDesc desc;
    desc.ValueType = kind;
    desc.Storage = storage;
    return desc;
}

// SQLite reads any spelling of a declared type by the affinity its words give.
TEST(ColumnKeepsValuesTest, SqliteDeclaredTypesAreReadByAffinity) {
    const uint32_t QWord = 8;
    const uint32_t Double = 10;
    const uint32_t String = 13;
    // The order of the affinity rules decides names that fit several: "floating point" holds INT
    // inside "point", which SQLite looks for before FLOA, so the column keeps a QWord but not a
    // Double. DATETIME fits no rule and falls to numeric, with the same result here. An empty
    // declaration, blanks and blob keep all three kinds.
    const struct {
        const char* Declared;
        bool QWordKept;
        bool DoubleKept;
        bool StringKept;
    } cases[] = {
        {"UNSIGNED BIG INT", true, false, false}, {"int8", true, false, false},
        {"Point", true, false, false},            {"DATETIME", true, false, false},
        {"NATIVE CHARACTER(70)", false, false, true}, {"clob", false, false, true},
        {"varchar(1)", false, false, true},       {"", true, true, true},
        {"  ", true, true, true},                 {"blob", true, true, true},
        {"DOUBLE PRECISION", false, true, false}, {"floating point", true, false, false},
        {"float", false, true, false},
    };
    for (const auto& row : cases) {
        // Names the row in a failure message, since each declared type is tried against three
        // mapped kinds.
        SCOPED_TRACE(row.Declared);
        EXPECT_EQ(ColumnKeepsValues(u"rel-sqlite", MappedAs(QWord), row.Declared), row.QWordKept);
        EXPECT_EQ(ColumnKeepsValues(u"rel-sqlite", MappedAs(Double), row.Declared), row.DoubleKept);
        EXPECT_EQ(ColumnKeepsValues(u"rel-sqlite", MappedAs(String), row.Declared), row.StringKept);
    }
    // Columns of nested tables keep no value of their own; the check leaves them to their
    // tables.
    EXPECT_TRUE(ColumnKeepsValues(u"rel-sqlite", MappedAs(16, StorageKind::Dictionary), "REAL"));
}

}  // namespace
