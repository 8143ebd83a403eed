/*
 * Checks how a mapping text, fields split by ';', becomes a table description, and how the schema
 * built from it answers lookups by property path or column name. Parse feeds a text to
 * ParseMapping, which adds to the map it is given, and Summary flattens one parsed column into a
 * string that is compared whole. Refusals are compared by message, along with what they leave in
 * the map. A last test sends thousands of damaged texts through both stages and accepts no failure
 * other than a Common::Error.
 */
#include "dml/relational/object_table_schema.h"

#include "relational_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Dml::Relational::ColumnDesc;
using Dml::Relational::ObjectTableSchema;
using Dml::Relational::StorageKind;
using Dml::Relational::TableMappings;
using RelationalTest::DescribeCall;
using RelationalTest::MakeSchema;

// "index/value type/element type/storage kind/column/join/flags" of one column.
std::string Summary(const ColumnDesc& d) {
    std::string flags = std::string(d.SkipInPattern ? "s" : "") + (d.IsStorage ? "*" : "") +
                        (d.NotAProperty ? "n" : "");
    return std::to_string(d.Index) + "/" + std::to_string(d.ValueType) + "/" +
           std::to_string(d.ElementType) + "/" + std::to_string(static_cast<uint32_t>(d.Storage)) +
           "/" + d.ColumnName + "/" + d.JoinColumn + "/" + flags;
}

TableMappings Parse(const std::string& text, const Common::String& protocol = u"rel-postgres") {
    TableMappings tables;
    Dml::Relational::ParseMapping(protocol, Common::FromUtf8(text), tables);
    return tables;
}

// Nine fields come before the columns: kind, table name, a "true" mark, default, object type, unit
// type, primary key, the key's type and the links. Empty ones still need their ';', which is why
// eight of them follow "t". After the mapped columns the parser adds five of its own.
TEST(ParseMapping, FixedFieldsAndImplicitColumns) {
    TableMappings tables = Parse("nested_table;t;;;;;;;;.Parent:Guid:owner_id:0;.Name:String:name:0;");
    ASSERT_EQ(tables.size(), 1u);
    const Dml::Relational::TableMapping& t = tables.at("t");
    EXPECT_EQ(t.Kind, "nested_table");
    EXPECT_FALSE(t.ReadOnly || t.View || t.Default || t.Source);
    EXPECT_EQ(t.ColumnPaths, (std::vector<std::string>{".Parent", ".Name"}));
    std::map<std::string, std::string> columns;
    for (const auto& [path, desc] : t.Columns)
        columns[path] = Summary(desc);
    // Indexes run on from the mapped columns, which took 0 and 1, so the added ones get 2 to 6.
    // The name of _raw_data_ and _oid_ stays empty here; GetColumnName answers with their path
    // instead.
    EXPECT_EQ(columns, (std::map<std::string, std::string>{
                           {".Parent", "0/12/17/6/owner_id//"},
                           {".Name", "1/13/17/6/name//"},
                           {"_raw_data_", "2/11/17/6///"},
                           {".DmlTimeStamp", "3/9/17/6/_stamp_//"},
                           {"Source", "4/13/17/0/_source_//n"},
                           {"_oid_", "5/12/17/6///"},
                           {".ArrayIndex", "6/8/17/6/_index_//n"},
                       }));

    tables = Parse("view_name;v;true;default;Order;object;.ID;Guid;a:b;.ID:Guid:id:1");
    const Dml::Relational::TableMapping& v = tables.at("v");
    EXPECT_TRUE(v.ReadOnly && v.View && v.Default && !v.Source);
    EXPECT_EQ(v.ObjectType + "|" + v.UnitType + "|" + v.PrimaryKey + "|" + v.PrimaryKeyIs + "|" +
                  v.Links,
              "Order|object|.ID|Guid|a:b");
    EXPECT_TRUE(Parse("source_name;s;;;;;;;")["s"].Source);
}

TEST(ParseMapping, ColumnSpecifications) {
    struct Case {
        std::string spec;
        std::string path;
        std::string summary;
    };
    // Text around a single '=' is split into column and join column. The side that names a table
    // is the column wherever it stands: .J1 and .J2 both give t2.parent_id joined to id. With no
    // table on either side the right one is the column (.J4), and a second '=' leaves the text
    // whole (.J3). An empty path is made from the column name, and of the last fields tried here
    // only "1" sets the skip flag.
    const Case cases[] = {
        {" t2.parent_id = id :String: t2.parent_id = id :0", ".", ""},  // path is not trimmed
        {".J1:Unit: t2.parent_id = id :0", ".J1", "0/16/17/2/t2.parent_id/id/"},
        {".J2:Unit:id=t2.parent_id:0", ".J2", "0/16/17/2/t2.parent_id/id/"},
        {".J3:String:a=b=c:0", ".J3", "0/13/17/6/a=b=c//"},
        {".J4:String:a=b:0", ".J4", "0/13/17/6/b/a/"},
        {"*.Blob:Binary:blob:0", ".Blob", "0/11/17/1/blob//*"},
        {":String:title:0", ".title", "0/13/17/6/title//"},
        {".A:Array:a.owner_id:0", ".A", "0/15/17/4/a.owner_id//"},
        {".A:DWordArray:a.owner_id:0", ".A", "0/15/17/4/a.owner_id//"},
        {".A:Array[DWord:a.owner_id:0", ".A", "0/15/6/4/a.owner_id//"},
        {".A:Array[DWord]:a.owner_id:0", ".A", "0/15/17/4/a.owner_id//"},
        {".S:Serialized:s:0", ".S", "0/15/13/5/s//"},
        {".D:Dictionary:d.owner_id:0", ".D", "0/16/17/3/d.owner_id//"},
        {".E:Error:e:0", ".E", "0/14/17/6/e//"},
        {".N:Nil:n:0", ".N", "0/0/17/6/n//"},
        {".K:String:k:1", ".K", "0/13/17/6/k//s"},
        {".K:String:k:0", ".K", "0/13/17/6/k//"},
        {".K:String:k:", ".K", "0/13/17/6/k//"},
        {".K:String:k:true", ".K", "0/13/17/6/k//"},
        {".K:String:k:yes", ".K", "0/13/17/6/k//"},
        {".DmlTimeStamp:String:ts:0", ".DmlTimeStamp", "2/9/17/6/_stamp_//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        // The fixed fields are left empty, so the spec is the first column and gets index 0. The
        // .DmlTimeStamp row shows 2 instead: the parser's own stamp column replaces the mapped
        // one, after _raw_data_ took 1.
        TableMappings tables = Parse("table_name;t;;;;;;;;" + c.spec + ";");
        const Dml::Relational::TableMapping& t = tables.at("t");
        // The row without a summary is stored under a key other than the case's path: nothing
        // trims the path or puts a '.' before it, while the column name cut from the pair loses
        // its blanks.
        if (c.summary.empty()) {
            EXPECT_EQ(t.ColumnPaths, std::vector<std::string>{" t2.parent_id = id "});
            EXPECT_EQ(t.Columns.at(" t2.parent_id = id ").ColumnName, "t2.parent_id");
            continue;
        }
        ASSERT_EQ(t.Columns.count(c.path), 1u);
        EXPECT_EQ(Summary(t.Columns.at(c.path)), c.summary);
        EXPECT_EQ(t.StorageColumns.count(c.path), c.spec[0] == '*' ? 1u : 0u);
    }

    // A column needs four fields. "bad:String" has two and .X has five, so both are passed over
    // without an error and without using up an index, and .Y gets 1, right after the cached
    // column's 0. A path under .__cache is filed twice: whole in Columns, and without the prefix
    // in CacheColumns.
    TableMappings tables = Parse("table_name;t;;;;;;;;.__cache.Name:String:cached_name:0;"
                                 "bad:String;.X:String:x:0:extra;.Y:String:y:0");
    const Dml::Relational::TableMapping& t = tables.at("t");
    EXPECT_EQ(t.Columns.at(".__cache.Name").ColumnName, "cached_name");
    EXPECT_EQ(t.CacheColumns.at(".Name").ColumnName, "cached_name");
    EXPECT_EQ(t.ColumnPaths, (std::vector<std::string>{".__cache.Name", ".Y"}));
    EXPECT_EQ(t.Columns.at(".Y").Index, 1u);
}

TEST(ParseMapping, RefusedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const char* schema = "0x01290018 Relational protocol: wrong database schema: ";
    const auto unusable = [](const std::string& table) {
        return "0x01290023 table name '" + table + "' cannot be used: a rel-postgres core writes "
               "a table's name unquoted, so it takes a plain name of letters, digits, '_' and '$' "
               "that does not begin with a digit or '$' and is no reserved word of SQL, or such "
               "names joined by '.' to name its schema (such as 'hosts' or 'public.hosts').";
    };
    // Error 0x0129001C is for an unsupported property type. Error 0x01290018 is for too few
    // fields, such as "table_name;t;;;;;.ID;x" with eight of nine, and for a bad path or table in
    // a column; it names the primary key read so far. Error 0x01290023 is for the table's own
    // name. Each part between dots is checked by itself, so "dbo.order" fails on "order" and
    // "dbo." on its empty end.
    const Case cases[] = {
        {"table_name;t;;;;;;;;.C:Composite:c:0",
         "0x0129001C Relational protocol: property type 'Composite' is not supported by schema"},
        {"table_name;t;;;;;;;;.C:Text:c:0",
         "0x0129001C Relational protocol: property type 'Text' is not supported by schema"},
        {"", std::string(schema) + "table '', primary key ''"},
        {"table_name;t;x", std::string(schema) + "table 't', primary key ''"},
        {"table_name;t;;;;;.ID;x", std::string(schema) + "table 't', primary key '.ID'"},
        {"table_name;orders drop table x;;;;;.ID;;;", unusable("orders drop table x")},
        {"table_name;orders--;;;;;.ID;;;", unusable("orders--")},
        {"table_name;o\"x;;;;;.ID;;;", unusable("o\"x")},
        {"table_name;\"Hosts\";;;;;.ID;;;", unusable("\"Hosts\"")},
        {"table_name;t;;;;;.ID;;;.T:Dictionary:ta\"gs.owner_id:0",
         std::string(schema) + "table 'ta\"gs.owner_id', primary key '.ID'"},
        {"table_name;t;;;;;.ID;;;.T:Unit:tags.owner id:0",
         std::string(schema) + "table 'tags.owner id', primary key '.ID'"},
        {"table_name;t;;;;;.ID;;;.S:Serialized:x.y'z:0",
         std::string(schema) + "table 'x.y'z', primary key '.ID'"},
        // Names the databases would not take unquoted, and an empty one.
        {"table_name;;;;;;.ID;;;", unusable("")},
        {"table_name;1t;;;;;.ID;;;", unusable("1t")},
        {"table_name;Select;;;;;.ID;;;", unusable("Select")},
        {"table_name;dbo.order;;;;;.ID;;;", unusable("dbo.order")},
        {"table_name;dbo.;;;;;.ID;;;", unusable("dbo.")},
        {"table_name;$t;;;;;.ID;;;", unusable("$t")},
        {"table_name;t;;;;;.ID;;;.T:Unit:group.owner_id:0",
         std::string(schema) + "table 'group.owner_id', primary key '.ID'"},
        {"table_name;t;;;;;.ID;;;.T:Dictionary:tags.2nd:0",
         std::string(schema) + "table 'tags.2nd', primary key '.ID'"},
        // A column path holding U+0000 (a dictionary there expanded itself without end).
        {"table_name;t;;;;;.ID;;;" + std::string(1, '\0') + ":Dictionary:d.owner_id:0",
         std::string(schema) + "table '\\0:Dictionary:d.owner_id:0', primary key '.ID'"},
        {"table_name;t;;;;;.ID;;;.A" + std::string(1, '\0') + ".B:String:b:0",
         std::string(schema) + "table '.A\\0.B:String:b:0', primary key '.ID'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TableMappings tables;
        EXPECT_EQ(DescribeCall([&] {
                      Dml::Relational::ParseMapping(u"rel-postgres", Common::FromUtf8(c.text),
                                                    tables);
                  }),
                  c.error);
        // These two errors leave no table behind, even when the fault is in a column. An
        // unsupported type does leave one, as the end of the test shows.
        if (c.error.find("0x01290018") == 0 || c.error.find("0x01290023") == 0) {
            EXPECT_TRUE(tables.empty());
        }
    }

    // Names that are fine: letters beyond ASCII, '$', a schema-qualified table, a join pair whose
    // blanks are removed, a Plain column whose name is quoted when written.
    TableMappings tables = Parse(
        "table_name;dbo.t\xC3\xA4$1;;;;;;;;.U:Unit: sub_t.owner_id = id :0;.P:String:we\"ird:0");
    EXPECT_EQ(tables.count("dbo.t\xC3\xA4$1"), 1u);

    // SQLite's statements take no schema: a rel-sqlite core refuses a qualified name, which a
    // rel-postgres core takes.
    for (const std::string table : {"main.hosts", "temp.hosts", "dbo.t"}) {
        SCOPED_TRACE(table);
        const std::string text = "table_name;" + table + ";;;;;.ID;;;.ID:Guid:id:0";
        // ParseMapping does not empty the map it is given, so the table parsed above would still
        // be there and the check for an empty map would fail.
        tables.clear();
        EXPECT_EQ(DescribeCall([&] {
                      Dml::Relational::ParseMapping(u"rel-sqlite", Common::FromUtf8(text), tables);
                  }),
                  "0x01290023 table name '" + table + "' cannot be used: a rel-sqlite core "
                  "writes a table's name unquoted and without a schema, so it takes only a plain "
                  "name of letters, digits, '_' and '$' that does not begin with a digit or '$' "
                  "and is no reserved word of SQL (such as 'hosts').");
        EXPECT_TRUE(tables.empty());
        EXPECT_EQ(Parse(text).count(table), 1u);
    }

    // A refused type keeps the table with the columns read before it.
    tables.clear();
    EXPECT_ANY_THROW(Dml::Relational::ParseMapping(
        u"rel-postgres",
        u"table_name;t;;;;;;;;.A:String:a:0;.B:Composite:b:0;.C:String:c:0", tables));
    EXPECT_EQ(tables.at("t").ColumnPaths, std::vector<std::string>{".A"});
}

// Parsing into a map that already has the table overwrites the fixed fields and ColumnPaths but
// only adds to Columns. Numbering starts again at 0 with the second text, so an index is no unique
// key within Columns. ColumnPaths tells which columns belong to the latest text.
TEST(ParseMapping, SecondTextReplacesFixedFieldsAndKeepsColumns) {
    TableMappings tables;
    Dml::Relational::ParseMapping(u"rel-sqlite", u"table_name;t;;;First;;.A;;;.A:String:a:0",
                                  tables);
    Dml::Relational::ParseMapping(u"rel-sqlite", u"view_name;t;true;;Second;;.B;;;.B:DWord:b:0",
                                  tables);
    const Dml::Relational::TableMapping& t = tables.at("t");
    EXPECT_EQ(t.ObjectType, "Second");
    EXPECT_TRUE(t.View && t.ReadOnly);
    EXPECT_EQ(t.ColumnPaths, std::vector<std::string>{".B"});
    EXPECT_EQ(t.Columns.count(".A"), 1u);
    EXPECT_EQ(t.Columns.at(".B").Index, 0u);
}

TEST(ObjectTableSchema, Lookups) {
    auto schema = MakeSchema("table_name;t;;;Order;object;.A;;;.A.B:String:ab:1;.A:DWord:a:0;"
                             ".D:Dictionary:d.owner_id:0");
    EXPECT_EQ(schema->GetTableName(), "t");
    EXPECT_EQ(schema->GetUnitType(), "");

    Common::Error error;
    // An exact path wins; failing that, the lookup goes to the path's first step and not to the
    // longest mapped one. So .A.B.C is answered by .A even though .A.B is mapped.
    EXPECT_EQ(schema->GetColumnDesc(".A.B.C", error).ColumnName, "a");
    EXPECT_TRUE(error.IsSuccess());
    EXPECT_EQ(schema->GetColumnDesc(".A.B", error).ColumnName, "ab");
    EXPECT_EQ(schema->GetColumnDesc(".D.entry", error).ColumnName, "d.owner_id");

    // Both misses here return a reference to the same placeholder descriptor, so a caller has to
    // go by the error and not by the reference. The message lists the mapped columns in text order
    // and leaves out the parser's own.
    const ColumnDesc& missing = schema->GetColumnDesc(".Z.A", error);
    EXPECT_EQ(RelationalTest::Describe(error),
              "0x0129001E Relational protocol: wrong column '.Z.A' specified for table 't'. "
              "Available indices: .A.B(0), .A(1), .D(2)");
    EXPECT_EQ(missing.ValueType, 17u);
    EXPECT_EQ(&missing, &schema->GetColumnDesc("other", error));
    EXPECT_EQ(DescribeCall([&] { schema->GetColumnDesc("x"); }).substr(0, 10), "0x0129001E");

    // The error still holds the failure from the misses above, so the success check also shows
    // that a lookup that works resets it.
    EXPECT_EQ(schema->GetPropertyPath("ab", error), ".A.B");
    EXPECT_TRUE(error.IsSuccess());
    EXPECT_EQ(schema->GetPropertyPath("_oid_", error), "_oid_");
    EXPECT_EQ(schema->GetPropertyPath("zz", error), "");
    EXPECT_EQ(RelationalTest::Describe(error),
              "0x0129001F Relational protocol: wrong name 'zz' specified for table 't'. Available "
              "column names: _index_(.ArrayIndex), _oid_(_oid_), _raw_data_(_raw_data_), "
              "_source_(Source), _stamp_(.DmlTimeStamp), a(.A), ab(.A.B), d.owner_id(.D)");

    struct Case {
        std::string path;
        std::string name;
        bool service;
        uint32_t type;
        bool has;
        bool dictionary;
    };
    // Not every lookup accepts a path below a mapped column. For .A.X the name is still "a", and
    // .D.k still counts as a dictionary path, but for both the value type is 17 and HasColumn is
    // false, just as for the unmapped .Nope.
    const Case cases[] = {
        {".A", "a", false, 6, true, false},
        {".A.X", "a", false, 17, false, false},
        {"_oid_", "_oid_", true, 12, true, false},
        {"_raw_data_", "_raw_data_", true, 11, true, false},
        {".DmlTimeStamp", "_stamp_", true, 9, true, false},
        {".Nope", ".Nope", false, 17, false, false},
        {".D", "d.owner_id", false, 16, true, true},
        {".D.k", "d.owner_id", false, 17, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(schema->GetColumnName(c.path), c.name);
        EXPECT_EQ(schema->IsServiceColumn(c.path), c.service);
        EXPECT_EQ(schema->GetColumnValueType(c.path), c.type);
        EXPECT_EQ(schema->HasColumn(c.path), c.has);
        EXPECT_EQ(schema->IsDictionaryColumn(c.path), c.dictionary);
    }
    // This has to come after the loop above, whose .D row expects "d.owner_id": attaching a nested
    // table changes the name.
    RelationalTest::AttachNestedTable(*schema, ".D");
    EXPECT_EQ(schema->GetColumnName(".D"), "d@value");

    struct Collect : Dml::Relational::SchemaPropertyProcessor {
        std::vector<std::string> Paths;
        size_t StopAfter = 100;
        bool ProcessColumn(const std::string& path, const std::string& text) override {
            EXPECT_TRUE(text.empty());
            Paths.push_back(path);
            // Returning true ends the walk. The default limit of 100 is beyond the 8 columns here,
            // so only the collector limited to 2 stops early.
            return Paths.size() >= StopAfter;
        }
    } all, pattern, stopped;
    schema->ForEachColumn(all);
    schema->ForEachPatternColumn(pattern);
    stopped.StopAfter = 2;
    schema->ForEachColumn(stopped);
    // Three mapped columns and the parser's five make 8; the pattern walk leaves out .A.B, whose
    // flag is 1, and gets 7.
    EXPECT_EQ(all.Paths.size(), 8u);
    EXPECT_EQ(pattern.Paths.size(), 7u);
    EXPECT_EQ(std::count(pattern.Paths.begin(), pattern.Paths.end(), ".A.B"), 0);
    EXPECT_EQ(stopped.Paths.size(), 2u);

    Por::Unit blob(PorTest::Comp("Name", PorTest::Str(u"x")));
    schema->SetBlobPattern(blob);
    // Removing the child from the caller's unit must not reach the stored pattern, so the schema
    // has to hold a copy of its own.
    blob.Child("Name").Remove();
    EXPECT_TRUE(schema->GetBlobPattern().HasChild("Name"));
}

// Mapping texts come from configuration files: any text either parses or is refused with a
// Common::Error, and the schema made from what parsed answers every lookup.
TEST(ParseMapping, MutatedTextsParseOrFailCleanly) {
    const std::string seeds[] = {
        "table_name;orders;;default;Order;object;.ID;Guid;tags:x;.ID:Guid:id:0;.State:String:"
        "state:1;.Tags:Dictionary:tags.owner_id:0;*.Blob:Binary:blob:0;.__cache.N:String:n:0;",
        "nested_table;t;;;;;;;;.Parent:Guid:owner_id:0;.Name:String:name:0;.U:Unit: a.b = c :0",
    };
    // The literal is split after \xA4 because a hex escape takes in every hex digit that follows,
    // and would swallow the "a". The two bytes of one UTF-8 letter are drawn separately, so broken
    // UTF-8 can arise; that is why the conversion happens inside the try below.
    const char alphabet[] = ";:.=*[]_ \"@$\xC3\xA4" "aZ09";
    std::mt19937 random(47);
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[round % 2];
        const int edits = 1 + static_cast<int>(random() % 6);
        // An empty text would make the modulo below divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text.erase(at, 1 + random() % 4); break;
            case 1: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            default: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            }
        }
        TableMappings tables;
        try {
            Dml::Relational::ParseMapping(u"rel-postgres", Common::FromUtf8(text), tables);
        } catch (const Common::Error&) {
            continue;
        }
        ++parsed;
        for (const auto& [name, mapping] : tables) {
            // A key that is no column is refused with a Common::Error like any other mistake.
            std::unique_ptr<ObjectTableSchema> made;
            try {
                made = std::make_unique<ObjectTableSchema>(u"rel-sqlite", name, mapping.View,
                                                           mapping);
            } catch (const Common::Error&) {
                continue;
            }
            const ObjectTableSchema& schema = *made;
            Common::Error error;
            // The results are ignored: what matters is that no lookup throws or crashes, even with
            // the damaged text itself as the path.
            for (const std::string& path : {std::string(".ID"), std::string(".Tags.k"),
                                            std::string(""), std::string("."), text}) {
                schema.GetColumnDesc(path, error);
                schema.GetColumnName(path);
                schema.IsServiceColumn(path);
                schema.IsDictionaryColumn(path);
                schema.GetPropertyPath(path, error);
            }
        }
    }
    // Without a floor the test could pass with nearly every text refused and the lookups hardly
    // ever run.
    EXPECT_GT(parsed, 100);
}

}  // namespace
