// A generated family of SQLite declared types (names holding each word SQLite's rules of
// affinity look for, in mixed case, with "(n)" and "(p,s)", and names holding none) crossed with
// every value kind a mapping writes and the edge values of each kind. SQLite itself is the
// oracle: each value is written into a scratch column of the declared type through the sqlite3
// API, as the store binds it, and read back. The configuration check keeps a kind under a
// declared type exactly when SQLite gives back every value of it the store does not name; a
// rel-sqlite store whose columns (its key's too) are of that type then gives back every value
// it wrote, or the value was named as not kept.
#include "common/error_text.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/api/object_consumers.h"
#include "dml/relational/column_types.h"
#include "dml/relational/relational_store.h"
#include "por/unit/key_marks.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace SqliteDeclaredTypesTest {

using RelationalTest::Describe;

// The factory that builds the edge values and the keys of the written objects, so the units in
// this test come from one place.
Por::Construction::UnitFactory& Factory() {
    return *Por::GetDefaultUnitFactory();
}

// One value kind a mapping writes: its mapping name and its edge values.
struct Kind {
    // Serves three times in a mapping: as the property ("." before it), as the kind word, and
    // through ColumnOf as the column.
    std::string Name;
    std::vector<Por::Unit> Values;
};

// "SDWord" gives "c_sdword". The mapping strings and the CREATE TABLE script both take column
// names from here, so they agree, and the prefix keeps them apart from "id" and the store's own
// columns. The cast to unsigned char is needed because tolower is undefined for a negative char.
std::string ColumnOf(const std::string& kind) {
    std::string name = "c_";
    for (const char c : kind)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Callers name Make themselves: each lambda has a type of its own, so a braced list of them
// deduces nothing. The makers run here, before the call returns, so their captures by reference of
// a caller's locals do not dangle.
template <typename Make>
Kind Of(const std::string& name, std::initializer_list<Make> values) {
    Kind kind{name, {}};
    for (const Make& make : values)
        kind.Values.emplace_back(make());
    return kind;
}

using Maker = std::function<Por::Construction::UnitPtr()>;

// The bytes of Data4 before the last stay zero from the initialisation, so GuidOf(1, 0x0A) has
// leading zeros in its first group and a long run of zeros in its last one.
Common::Guid GuidOf(uint32_t first, uint8_t last) {
    Common::Guid guid{};
    guid.Data1 = first;
    guid.Data2 = 0xABCD;
    guid.Data3 = 0xEF01;
    guid.Data4[7] = last;
    return guid;
}

std::vector<Kind> EdgeKinds() {
    auto& f = Factory();
    std::string longText;
    // Ends at the first size of 10 KiB or more, always on a whole phrase, so no multi-byte
    // character is cut. The last character of the phrase takes four bytes in UTF-8 and a surrogate
    // pair in UTF-16.
    while (longText.size() < 10 * 1024)
        longText += "Grüße, 漢字 and \xF0\x9F\x98\x80; ";
    const double twoTo53 = 9007199254740993.0;  // 2^53+1 rounds to 2^53 as a double
    // The values are picked to be changed by some affinity. A numeric column turns the text "007"
    // into 7 and "1e3" into 1000, and stores the double 12.0 as an integer. 2^53+1 is the first
    // positive whole number a double cannot hold, so a REAL column loses it. An integer in a TEXT
    // column comes back as text. Strings such as "0x10" and "NaN" look like numbers but are not
    // converted. A kind added here also needs a case in SqliteKeeps, whose default takes the value
    // for an Error.
    return {
        Of<Maker>("Bool", {[&] { return f.CreateBool(false); }, [&] { return f.CreateBool(true); }}),
        Of<Maker>("Byte", {[&] { return f.CreateUInt8(0); }, [&] { return f.CreateUInt8(255); }}),
        Of<Maker>("SByte", {[&] { return f.CreateInt8(-128); }, [&] { return f.CreateInt8(127); }}),
        Of<Maker>("Word", {[&] { return f.CreateUInt16(65535); }}),
        Of<Maker>("SWord",
                  {[&] { return f.CreateInt16(-32768); }, [&] { return f.CreateInt16(32767); }}),
        Of<Maker>("DWord", {[&] { return f.CreateUInt32(0); },
                            [&] { return f.CreateUInt32(4294967295u); }}),
        Of<Maker>("SDWord", {[&] { return f.CreateInt32(std::numeric_limits<int32_t>::min()); },
                             [&] { return f.CreateInt32(std::numeric_limits<int32_t>::max()); }}),
        Of<Maker>("QWord", {[&] { return f.CreateUInt64(0); },
                            [&] { return f.CreateUInt64(std::numeric_limits<uint64_t>::max()); },
                            [&] { return f.CreateUInt64((uint64_t(1) << 53) + 1); }}),
        Of<Maker>("SQWord", {[&] { return f.CreateInt64(std::numeric_limits<int64_t>::min()); },
                             [&] { return f.CreateInt64(std::numeric_limits<int64_t>::max()); },
                             [&] { return f.CreateInt64((int64_t(1) << 53) + 1); }}),
        Of<Maker>("Double", {[&] { return f.CreateDouble(std::nan("")); },
                             [&] { return f.CreateDouble(0.0); },
                             [&] { return f.CreateDouble(-0.0); },
                             [&] { return f.CreateDouble(HUGE_VAL); },
                             [&] { return f.CreateDouble(-HUGE_VAL); },
                             [&] { return f.CreateDouble(std::numeric_limits<double>::denorm_min()); },
                             [&] { return f.CreateDouble(DBL_MAX); },
                             [&] { return f.CreateDouble(twoTo53); },
                             [&] { return f.CreateDouble(0.1 + 0.2); },
                             [&] { return f.CreateDouble(1.0 / 3); },
                             [&] { return f.CreateDouble(12.0); },
                             [&] { return f.CreateDouble(-1.5); }}),
        Of<Maker>("String",
                  {[&] { return f.CreateString(u"007"); }, [&] { return f.CreateString(u" 12 "); },
                   [&] { return f.CreateString(u"1e3"); }, [&] { return f.CreateString(u"0x10"); },
                   [&] { return f.CreateString(u""); }, [&] { return f.CreateString(u"12"); },
                   [&] { return f.CreateString(u"-0"); }, [&] { return f.CreateString(u"NaN"); },
                   [&] { return f.CreateString(u"6f9619ff-8b86-d011-b42d-00c04fc964ff"); },
                   [&] { return f.CreateString(u"6F9619FF-8B86-D011-B42D-00C04FC964FF"); },
                   [&, longText] { return f.CreateString(Common::FromUtf8(longText)); },
                   [&] { return f.CreateString(u"1.5"); },
                   [&] { return f.CreateString(std::u16string(1, char16_t(0xD800))); }}),
        Of<Maker>("Guid", {[&] { return f.CreateGuid(GuidOf(0x6F9619FF, 0xFF)); },
                           [&] { return f.CreateGuid(GuidOf(0x00000001, 0x0A)); }}),
        Of<Maker>("Blob", {[&] { return f.CreateBlob(std::vector<uint8_t>{0, 255, 39}); },
                           [&] { return f.CreateBlob(std::vector<uint8_t>{'1', '2'}); }}),
        Of<Maker>("Error", {[&] {
            return f.CreateError(Common::Error(0x00FC001B, u"lost", COMMON_LINE_TAG));
        }}),
    };
}

// The declared types: each word of the rules in four shapes, each in one of three casings, and
// names holding none of them (some holding one by accident, as "FLOATING POINT" holds INT).
std::vector<std::string> DeclaredTypes() {
    // Gives 47 names: 8 words in 4 shapes, then 15 fixed ones.
    std::vector<std::string> types;
    const char* const words[] = {"INT", "CHAR", "CLOB", "TEXT", "BLOB", "REAL", "FLOA", "DOUB"};
    const char* const shapes[][2] = {{"", ""}, {"Big", "8"}, {"", "(36)"}, {"long ", "(10,2)"}};
    for (const char* word : words) {
        for (size_t shape = 0; shape < std::size(shapes); ++shape) {
            // types.size() grows with each name, so the casing moves on from shape to shape: 0 is
            // upper case, 1 lower case, 2 alternating. INT gives "INT", "BigInT8", "int(36)" and
            // "long INT(10,2)"; CHAR starts one step further on, with "char".
            const size_t casing = (shape + types.size()) % 3;
            std::string cased = word;
            for (size_t i = 0; i < cased.size(); ++i)
                if (casing == 1 || (casing == 2 && i % 2 == 1))
                    cased[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(cased[i])));
            types.push_back(std::string(shapes[shape][0]) + cased + shapes[shape][1]);
        }
    }
    // Several of these hold two words and so test which rule wins: "BLOBINT" is an integer column
    // because INT is looked for first, "TEXTREAL" and "Charm Blob" are text columns. The empty
    // name declares no type and converts nothing, while "STRING" holds no word and falls to
    // NUMERIC.
    for (const char* none : {"", "NUMERIC", "decimal(10,5)", "Boolean", "DATE", "STRING", "ANY",
                             "FLOATING POINT", "nvarchar(250)", "DOUBLE PRECISION", "Uuid",
                             "Money", "BLOBINT", "TEXTREAL", "Charm Blob"})
        types.push_back(none);
    return types;
}

// sqlite3_close refuses, and leaves the connection open, while a statement on it is not finalized.
// Code that prepares a statement on such a handle must finalize it on every path, as SqliteKeeps
// does.
struct Closer {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using SqliteHandle = std::unique_ptr<sqlite3, Closer>;

// sqlite3_open usually hands out a connection even when it fails, and that one must be closed too,
// so the handle is wrapped whatever the result. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
SqliteHandle OpenSqlite(const std::string& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    return SqliteHandle(raw);
}

// A scratch table "s" whose column "v" is of the declared type.
void MakeScratchTable(sqlite3* database, const std::string& declared) {
    // One connection serves all the declared types, hence the drop first. The type is pasted in
    // unquoted, so it must be valid SQL where a column type stands; an empty one leaves "v )", a
    // column without a type. As INTEGER PRIMARY KEY, n is the rowid itself, which lets SqliteKeeps
    // find its row by last_insert_rowid().
    EXPECT_EQ(sqlite3_exec(database,
                           ("DROP TABLE IF EXISTS s; CREATE TABLE s(n INTEGER PRIMARY KEY, v " +
                            declared + ")")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << declared;
}

// What SQLite gives back of the value written into the scratch table's column as the store
// binds it: true when the same storage class and the same value come back. A text is written
// as the store converts it to UTF-8 (a lone surrogate too); one it could not convert would be
// refused by the store whatever the column, and is answered as kept.
bool SqliteKeeps(sqlite3* database, const Por::Unit& value) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database, "INSERT INTO s(v) VALUES (?1)", -1, &insert, nullptr);
    // The integer kinds rely on this start value and set only the number; the other cases replace
    // it.
    int storage = SQLITE_INTEGER;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;
    using Por::Util::GetValue;
    switch (value.GetValueType()) {
    case Por::KindBool: integer = GetValue<bool>(value) ? 1 : 0; break;
    case Por::KindUInt8: integer = GetValue<uint8_t>(value); break;
    case Por::KindInt8: integer = GetValue<int8_t>(value); break;
    case Por::KindUInt16: integer = GetValue<uint16_t>(value); break;
    case Por::KindInt16: integer = GetValue<int16_t>(value); break;
    case Por::KindUInt32: integer = GetValue<uint32_t>(value); break;
    case Por::KindInt32: integer = GetValue<int32_t>(value); break;
    // Wraps the upper half of the range to negative numbers: 18446744073709551615 is bound as -1.
    // The value read back is compared in this signed form, so no bits are lost by it.
    case Por::KindUInt64: integer = static_cast<int64_t>(GetValue<uint64_t>(value)); break;
    case Por::KindInt64: integer = GetValue<int64_t>(value); break;
    case Por::KindDouble:
        storage = SQLITE_FLOAT;
        real = GetValue<double>(value);
        break;
    case Por::KindString:
        storage = SQLITE_TEXT;
        // The statement is finalized before this early return too, or the connection could not be
        // closed later.
        if (!Common::Utf16ToUtf8(bytes, GetValue<Common::String>(value).c_str())) {
            sqlite3_finalize(insert);
            return true;
        }
        break;
    case Por::KindGuid: {
        storage = SQLITE_TEXT;
        // 36 characters of text and the closing zero.
        char text[37];
        bytes = Common::GuidToChars(text, GetValue<Common::Guid>(value));
        break;
    }
    case Por::KindBlob: {
        storage = SQLITE_BLOB;
        const Por::Blob blob = GetValue<Por::Blob>(value);
        bytes.assign(blob.begin(), blob.end());
        break;
    }
    // Reached by the Error kind, the one kind of EdgeKinds without a case of its own.
    // SerializeError sets size and returns an array, which packed then owns; the length is needed
    // because the bytes may hold zeros.
    default: {
        storage = SQLITE_BLOB;
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> packed(
            Common::SerializeError(GetValue<Common::Error>(value), size));
        bytes.assign(reinterpret_cast<const char*>(packed.get()), size);
    }
    }
    // Lengths are passed explicitly, so a blob with a zero byte in it is bound whole. An empty
    // string is bound as empty text and not as NULL, because data() of a std::string is not null.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    if (storage == SQLITE_INTEGER)
        sqlite3_bind_int64(insert, 1, integer);
    else if (storage == SQLITE_FLOAT)
        sqlite3_bind_double(insert, 1, real);
    else if (storage == SQLITE_TEXT)
        sqlite3_bind_text(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    // Has to run on the connection that did the insert, and before another insert, since
    // last_insert_rowid() belongs to the connection. Rows of earlier values stay in the table and
    // do no harm.
    sqlite3_prepare_v2(database, "SELECT v FROM s WHERE n = last_insert_rowid()", -1, &select,
                       nullptr);
    EXPECT_EQ(sqlite3_step(select), SQLITE_ROW);
    // The storage class is read before any value: sqlite3_column_text and its kin may convert the
    // column, after which its type is no longer defined. An integer 0 written to a REAL column
    // fails here already, as it comes back as a float.
    bool same = sqlite3_column_type(select, 0) == storage;
    if (same && storage == SQLITE_INTEGER) {
        same = sqlite3_column_int64(select, 0) == integer;
    } else if (same && storage == SQLITE_FLOAT) {
        const double back = sqlite3_column_double(select, 0);
        // Compared by bits, since == would take 0.0 for -0.0 and would find a NaN unequal to
        // itself.
        same = std::memcmp(&back, &real, sizeof real) == 0;
    } else if (same) {
        const void* data = storage == SQLITE_TEXT
                               ? static_cast<const void*>(sqlite3_column_text(select, 0))
                               : sqlite3_column_blob(select, 0);
        // The size is asked for after the pointer, so that it counts the bytes of the form just
        // fetched. For an empty blob SQLite returns a null pointer, which must not reach memcmp;
        // the size test below sees to that.
        const int size = sqlite3_column_bytes(select, 0);
        same = static_cast<size_t>(size) == bytes.size() &&
               (size == 0 || std::memcmp(data, bytes.data(), bytes.size()) == 0);
    }
    sqlite3_finalize(select);
    return same;
}

// The printed value, a double by its bits.
std::string Print(const Por::ConstUnit& value) {
    // A property missing on both sides prints the same and so counts as equal. The test needs
    // this, as most kinds have fewer edge values than there are objects in a table.
    if (!value.IsValid())
        return "none";
    // Decimal text may round: 0.1 + 0.2 and 0.3 can print alike but differ in their last bits.
    if (value.GetValueType() == Por::KindDouble) {
        const double number = Por::Util::GetValue<double>(value);
        uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        return "double bits " + std::to_string(bits);
    }
    return value.ToUtf8Text();
}

// The base class supplies Dir, in which the store's file is made.
class SqliteDeclaredTypes : public TestSupport::TempDirTest {};

// One declared type's table: its class, the kinds the check keeps in it, its objects (the
// i-th holds each kept kind's i-th edge value) and whether each object's write failed.
struct TypeTable {
    std::string Declared;
    std::string Class;
    // Points into the test's vector of kinds, which must stay alive and unchanged as long as the
    // tables do.
    std::vector<const Kind*> Kept;
    std::vector<Por::Unit> Objects;
    // Filled only while writing, one entry per object in the order of Objects.
    std::vector<bool> Failed;
};

// Runs in three steps: the check is compared with SQLite on the scratch table, then one store file
// gets a table per declared type and all objects are written in one transaction, then a second
// transaction reads them back by key and compares. The first step decides which columns the later
// ones use.
TEST_F(SqliteDeclaredTypes, EachValueComesBackOrIsNamedAndTheCheckAgreesWithSqlite) {
    const std::vector<Kind> kinds = EdgeKinds();
    // The largest number of values of one kind, 13 for String, and so the number of objects per
    // table.
    size_t values = 0;
    for (const Kind& kind : kinds)
        values = std::max(values, kind.Values.size());
    // One class with a property of every kind, used for its column descriptions and for the probes
    // below. No table "t" is created for it.
    std::string all = "schema=table_name;t;;;Edge;;.ID;;;.ID:Guid:id:0";
    for (const Kind& kind : kinds)
        all += ";." + kind.Name + ":" + kind.Name + ":" + ColumnOf(kind.Name) + ":0";
    const Dml::Relational::ObjectTableSchemaMap allSchemas = RelationalTest::Schemas({all});
    const auto every = allSchemas.Find("Edge");
    // The values the store names whatever the column (a NaN, a -0.0), by kind.
    std::vector<std::vector<bool>> named;
    for (const Kind& kind : kinds) {
        named.emplace_back();
        for (const Por::Unit& value : kind.Values) {
            // Each probe carries a single property, so any path found can only concern that value.
            Por::Unit probe(Por::CompositeUnit);
            probe.GetTrait(Por::Title("Is")).AssignText("Edge");
            probe.Child("." + kind.Name).Assign(value);
            named.back().push_back(
                !Dml::Relational::FindMiskindedProperties(allSchemas, probe).empty());
        }
    }
    // Per declared type, the check against SQLite, and a table of the kinds it keeps (its key
    // column of the type too where the type keeps a Guid).
    const SqliteHandle scratch = OpenSqlite(":memory:");
    std::vector<TypeTable> tables;
    std::vector<std::string> mappings;
    std::string script = "BEGIN;";
    size_t cells = 0;
    size_t keptPairs = 0;
    for (const std::string& declared : DeclaredTypes()) {
        SCOPED_TRACE("declared type '" + declared + "'");
        // tables.size() is the index of the table being built until the push_back at the end of
        // the loop; the class, the table name and the key's Data1 all depend on that.
        TypeTable table{declared, "Edge" + std::to_string(tables.size()), {}, {}, {}};
        MakeScratchTable(scratch.get(), declared);
        for (size_t k = 0; k < kinds.size(); ++k) {
            const Kind& kind = kinds[k];
            const bool keeps = Dml::Relational::ColumnKeepsValues(
                u"rel-sqlite", every->GetColumnDesc("." + kind.Name), declared);
            bool sqliteKeepsAll = true;
            for (size_t i = 0; i < kind.Values.size(); ++i) {
                ++cells;
                // Values named whatever the column are not held against the declared type: without
                // this, a NaN alone would rule out Double everywhere. The loop does not stop at
                // the first lost value, so cells counts every pairing, 49 for each declared type.
                if (!named[k][i] && !SqliteKeeps(scratch.get(), kind.Values[i]))
                    sqliteKeepsAll = false;
            }
            // Fails in both directions: when the check keeps a kind that SQLite alters, and when
            // it refuses one that SQLite gives back whole.
            EXPECT_EQ(keeps, sqliteKeepsAll) << kind.Name;
            // Follows the check's answer and not SQLite's, so a kind kept wrongly also has to pass
            // through the store.
            if (keeps)
                table.Kept.push_back(&kind);
        }
        keptPairs += table.Kept.size();
        // The key is a Guid, so its column can take the declared type only where the check keeps
        // Guids; elsewhere it stays TEXT.
        const bool keyOfType = std::any_of(table.Kept.begin(), table.Kept.end(),
                                           [](const Kind* k) { return k->Name == "Guid"; });
        const std::string name = "t" + std::to_string(tables.size());
        std::string mapping = "schema=table_name;" + name + ";;;" + table.Class +
                              ";;.ID;;;.ID:Guid:id:0";
        script += "CREATE TABLE " + name + "(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, " +
                  "_source_ TEXT, _index_ INTEGER, id " + (keyOfType ? declared : "TEXT");
        for (const Kind* kind : table.Kept) {
            // Column and mapping entry are added together, so the table and its schema list the
            // same kinds.
            script += ", " + ColumnOf(kind->Name) + " " + declared;
            mapping += ";." + kind->Name + ":" + kind->Name + ":" + ColumnOf(kind->Name) + ":0";
        }
        script += ");";
        mappings.push_back(mapping);
        for (size_t i = 0; i < values; ++i) {
            Por::Unit object(Por::CompositeUnit);
            Common::Guid guid{};
            // Table and object number make each key unique across the whole store: object 2 of the
            // first table has Data1 = 1 and Data2 = 2.
            guid.Data1 = static_cast<uint32_t>(tables.size() + 1);
            guid.Data2 = static_cast<uint16_t>(i);
            Por::Unit key = object.Child(".ID");
            key.Assign(Por::Unit(Factory().CreateGuid(guid)));
            // ReadObject is later given this key alone, so the class goes with it as a trait.
            Por::SetTypeTrait(key, Por::Title(table.Class));
            object.GetTrait(Por::Title("Is")).AssignText(table.Class);
            // A kind with fewer values is left out of the later objects: Bool has two, so from
            // object 2 on there is no ".Bool".
            for (const Kind* kind : table.Kept)
                if (i < kind->Values.size())
                    object.Child("." + kind->Name).Assign(kind->Values[i]);
            table.Objects.push_back(object);
        }
        tables.push_back(std::move(table));
    }
    // One store of every table, written as a copy writes: the named values taken out first.
    const std::string path = Dir.File("store.db");
    {
        // This handle lives only in the inner block, so the file is closed again before the store
        // opens it.
        const SqliteHandle file = OpenSqlite(path);
        ASSERT_EQ(sqlite3_exec(file.get(), (script + "COMMIT;").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const Dml::Relational::ObjectTableSchemaMap schemas = RelationalTest::Schemas(mappings);
    const auto type = Dml::Relational::CreateRelationalObjectStoreType(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), false), schemas, nullptr);
    const auto patterns = Dml::CreateUnitMatchPatternFactory();
    const auto store = type->CreateObjectStore(*patterns, "");
    // Indexed by table and then by object, like Objects; it holds the paths that the comparison
    // below leaves out.
    std::vector<std::vector<std::set<std::string>>> unkept(tables.size());
    size_t failed = 0;
    {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        for (size_t t = 0; t < tables.size(); ++t) {
            for (Por::Unit& object : tables[t].Objects) {
                std::set<std::string> paths;
                // Collected from the object as it was built, before the next loop takes properties
                // out of it.
                for (const std::string& path : Dml::Relational::FindUnkeptProperties(schemas, object))
                    paths.insert(path);
                for (const std::string& path :
                     Dml::Relational::FindMiskindedProperties(schemas, object))
                    object.Child(path).Remove();
                unkept[t].push_back(paths);
                // A failed write is recorded and the loop goes on, so one bad pairing does not
                // hide the others; the count is checked after the commit.
                tables[t].Failed.push_back(!transaction->CreateObject(object, nullptr).IsSuccess());
                failed += tables[t].Failed.back() ? 1 : 0;
            }
        }
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    EXPECT_EQ(failed, 0u);
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
    for (size_t t = 0; t < tables.size(); ++t) {
        const TypeTable& table = tables[t];
        SCOPED_TRACE("declared type '" + table.Declared + "'");
        for (size_t i = 0; i < table.Objects.size(); ++i) {
            Dml::SingleObjectConsumer consumer;
            const Common::Error error =
                transaction->ReadObject(table.Objects[i].Child(".ID"), consumer);
            ASSERT_TRUE(error.IsSuccess()) << Describe(error);
            const Por::Unit back = consumer.GetObject();
            // Reading the key of an object that was not written must succeed and give no object,
            // so the error is checked before this branch.
            if (table.Failed[i]) {
                EXPECT_FALSE(back.IsValid()) << "object " << i;
                continue;
            }
            ASSERT_TRUE(back.IsValid()) << "object " << i;
            for (const Kind* kind : table.Kept) {
                const std::string property = "." + kind->Name;
                // Only the named paths are passed over; every other kept property of the object
                // must match.
                if (unkept[t][i].count(property) != 0)
                    continue;
                EXPECT_EQ(Print(back.Child(property)), Print(table.Objects[i].Child(property)))
                    << kind->Name << " value " << i;
            }
        }
    }
    // For information only: the counts decide nothing about the result.
    std::cout << tables.size() << " declared types, " << cells
              << " cells, pairings kept: " << keptPairs << "\n";
}

}  // namespace SqliteDeclaredTypesTest
