/*
 * Turns "schema" and "blob_pattern" parameters, written as text, into table schemas and checks the
 * map, the nested joins, the patterns and the errors that come out. Most tests pass their
 * parameters to Schemas and look a table up in the resulting map by its type name. Where failure
 * is a possible outcome, DescribeCall turns it into text, "no error" meaning success, so good and
 * bad input share one table of cases. StringToUnit and SplitByToken are also called directly. The
 * tests share no state, and the random ones use fixed seeds.
 */
#include "dml/relational/blob_pattern.h"
#include "dml/relational/query_creator.h"
#include "dml/relational/table_schemas.h"

#include "por/utilities/property_trait_utils.h"
#include "relational_fixture.h"
#include "relational_schemas.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Dml::Relational::ObjectTableSchema;
using Dml::Relational::ObjectTableSchemaMap;
using RelationalTest::DescribeCall;
using RelationalTest::Schemas;

// The text is split by ';': first the kind, second the name, fifth the type, seventh the key path,
// ninth the joined tables split by ',', and from the tenth on the columns as
// path:type:column:number. Empty fields must stay, or the later ones shift.
std::string SchemaValue(const std::string& text) { return "schema=" + text; }

// "type:table" of every entry, in the map's order.
std::string Listing(const ObjectTableSchemaMap& map) {
    std::string out;
    for (const auto& [type, schema] : map)
        out += (out.empty() ? "" : " ") + type + ":" + schema->GetTableName();
    return out;
}

// TypeA's key .Key is no column itself; the columns .Key.Id and .Key.Type beneath it are enough. A
// view is stored under its name with "_view" added, and a source gets no entry in the map.
TEST(CreateObjectTableSchema, TablesViewsSourcesAndOrder) {
    const auto map = Schemas({
        SchemaValue("table_name;b;;;TypeB;;.ID;;;.ID:Guid:id:0"),
        SchemaValue("view_name;v;true;;TypeV;;.ID;;;.ID:Guid:id:0"),
        SchemaValue("source_name;s;;;TypeS;;.ID;;;.ID:Guid:id:0"),
        SchemaValue("table_name;a;;;TypeA;;.Key;;;.Key.Id:Guid:kid:0;.Key.Type:String:kt:0"),
    });
    // The values are taken in ascending text order: "schema=source…" before "schema=table…" and
    // "schema=table_name;a" before "schema=table_name;b".
    EXPECT_EQ(Listing(map), "TypeA:a TypeB:b TypeV:v_view");
    EXPECT_TRUE(map.Find("TypeV")->IsReadOnly());
    EXPECT_EQ(map.Find("TypeS"), nullptr);
    // The creator writes its statements against the stored name.
    EXPECT_EQ(map.Find("TypeV")->GetQueryCreator()->GetSchema().GetTableName(), "v_view");
}

TEST(CreateObjectTableSchema, Failures) {
    // An expected text ending in '*' is compared only up to the star, for errors whose wording is
    // left open. It must not be empty, since its last character is read.
    struct Case {
        const char* name;
        std::vector<std::string> parameters;
        std::string expected;
    };
    // The key .Key does not match the column .Ke: sharing the first letters is not enough. In the
    // last case .Settings joins settings.owner_id, but the ninth field of table a does not list
    // settings, and the error names the child table with an empty key.
    const Case cases[] = {
        {"no schema parameter", {"path_to_script=x"},
         "0x01290005 Parameter schema was not found. Connection string:\npath_to_script=x"},
        {"an empty schema value", {"schema="}, "0x01290018 *"},
        {"key is no column", {SchemaValue("table_name;t;;;T;;.Key;;;.Ke:Guid:id:0")},
         "0x01290018 Relational protocol: wrong database schema: table 't', primary key '.Key'"},
        {"key of a view", {SchemaValue("view_name;v;;;T;;.X;;;.ID:Guid:id:0")},
         "0x01290018 Relational protocol: wrong database schema: table 'v_view', primary key '.X'"},
        {"unsupported type", {SchemaValue("table_name;t;;;T;;.ID;;;.ID:Strange:id:0")},
         "0x0129001C Relational protocol: property type 'Strange' is not supported by schema"},
        {"unlinked child", {SchemaValue("table_name;a;;;A;;.ID;;;.ID:Guid:id:0;.Settings:Unit:settings.owner_id:0"),
                            SchemaValue("table_name;settings;;;S;;.P;;;.P:Guid:owner_id:0")},
         "0x01290018 Relational protocol: wrong database schema: table 'settings', primary key ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string actual = DescribeCall([&] { Schemas(c.parameters); });
        if (c.expected.back() == '*')
            EXPECT_EQ(actual.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
        else
            EXPECT_EQ(actual, c.expected);
    }
    // A source table alone leaves no table of its own.
    EXPECT_EQ(DescribeCall([] { Schemas({SchemaValue("source_name;s;;;S;;.ID;;;.ID:Guid:id:0")}); }),
              "no error");
}

TEST(CreateObjectTableSchema, NestedTables) {
    // Three kinds of join: settings has a schema value of its own, while tags and list are known
    // only from the columns of a that point at them.
    const auto map = Schemas({
        SchemaValue("table_name;a;;;A;;.ID;;settings,tags;.ID:Guid:id:0;.Settings:Unit:settings.owner_id:0;"
                    ".Tags:Dictionary:tags.owner_id:0;.List:Array[String:list.owner_id:0;"
                    ".X:Unit:x:0;.Self:Unit:a.id:0;.N:DWord:n:0"),
        SchemaValue("table_name;settings;;;S;;.P;;;.P:Guid:owner_id:0;.Mode:String:mode:0"),
    });
    auto a = map.Find("A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->HasNestedTables());
    const auto& settings = a->GetColumnDesc(".Settings").NestedSchema;
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->GetTableName(), "settings");
    // The join names settings.owner_id, and settings maps owner_id at .P, so .P is the path that
    // leads back to the parent.
    EXPECT_EQ(settings->GetParentKeyPath(), ".P");
    const auto& tags = a->GetColumnDesc(".Tags").NestedSchema;
    ASSERT_TRUE(tags);
    // No schema value describes tags, so its key and its parent path both get the built-in name
    // .Parent.
    EXPECT_EQ(tags->GetPrimaryKey() + " " + tags->GetParentKeyPath(), ".Parent .Parent");
    EXPECT_EQ(a->GetColumnName(".Tags"), "tags@value");
    EXPECT_EQ(a->GetColumnName(".List"), "list@value");
    // A column name without a table, and a join of the table itself, stay plain columns.
    EXPECT_FALSE(a->GetColumnDesc(".X").NestedSchema);
    EXPECT_FALSE(a->GetColumnDesc(".Self").NestedSchema);
    // The settings table is also built as a table of its own, with its own type.
    EXPECT_EQ(Listing(map), "A:a S:settings");
    // One structure node per mapped path, by value type.
    EXPECT_EQ(a->GetStructure().ToUtf8Text(), Por::ConstUnit(a->GetStructure()).ToUtf8Text());
    // Unit gives a composite node, Array[ an array node, and a plain column such as the DWord .N a
    // nil leaf.
    EXPECT_TRUE(a->GetStructure().Child(".Settings").IsComposite());
    EXPECT_TRUE(a->GetStructure().Child(".List").IsArray());
    EXPECT_TRUE(a->GetStructure().Child(".N").IsNil());
}

TEST(CreateObjectTableSchema, NestingStopsAtLevelEight) {
    // t0 holds t1 holds ... t9, every table linked from t0.
    std::vector<std::string> parameters;
    std::string links;
    // Gives "t1,t2,...,t9", the list of joined tables that goes into t0's ninth field.
    for (int i = 1; i <= 9; ++i)
        links += (i > 1 ? "," : "") + std::string("t") + std::to_string(i);
    for (int i = 0; i <= 9; ++i) {
        const std::string name = "t" + std::to_string(i);
        // Only t0 is a table of its own; the others serve as its joins.
        std::string text = (i == 0 ? "table_name;" : "source_name;") + name + ";;;T" + std::to_string(i) + ";;.P;;" +
                           (i == 0 ? links : "") + ";.P:Guid:owner_id:0";
        if (i < 9)
            text += ";.Next:Unit:t" + std::to_string(i + 1) + ".owner_id:0";
        parameters.push_back(SchemaValue(text));
    }
    auto schema = Schemas(parameters).Find("T0");
    // Each pass goes one table down, from t0 to t1 at level 0 and from t7 to t8 at level 7.
    for (int level = 0; level < 8; ++level) {
        SCOPED_TRACE(level);
        EXPECT_TRUE(schema->HasNestedTables());
        schema = schema->GetColumnDesc(".Next").NestedSchema;
        ASSERT_TRUE(schema);
    }
    EXPECT_EQ(schema->GetTableName(), "t8");
    EXPECT_FALSE(schema->HasNestedTables());
    // The text of t8 does map .Next to t9, but the join is not followed at this depth, and t8 gets
    // no structure either.
    EXPECT_FALSE(schema->GetColumnDesc(".Next").NestedSchema);
    EXPECT_FALSE(schema->GetStructure().IsValid());
}

// Two tables claim the type Same. The values are taken in text order and the later one replaces
// the earlier, so "second" wins over "first" however they were passed.
TEST(CreateObjectTableSchema, TheSameSurvivorWhateverTheParameterOrder) {
    const std::vector<std::string> values = {
        SchemaValue("table_name;first;;;Same;;.ID;;;.ID:Guid:id:0"),
        SchemaValue("table_name;second;;;Same;;.ID;;;.ID:Guid:id:0"),
        SchemaValue("table_name;third;;;Other;;.ID;;;.ID:Guid:id:0"),
    };
    std::mt19937 random(3);
    // Three values have six orders, but a shuffle may repeat one, so six rounds need not cover
    // them all.
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> shuffled = values;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        EXPECT_EQ(Listing(Schemas(shuffled)), "Same:second Other:third");
    }
}

TEST(BlobPatterns, EntriesOperatorsAndFailures) {
    const std::string table = SchemaValue(
        "table_name;orders;;;Order;;.ID;;;.ID:Guid:id:0;.State:DWord:state:0;.Name:String:name:0;"
        ".Blob:Blob:blob:0");
    struct Case {
        const char* name;
        std::string pattern;
        std::string expected;
    };
    // An entry is path:value:operator. One with fewer or more parts, or with an operator not
    // spelled exactly as known, is skipped, and that comes before the column lookup: .Nope:1:less
    // is ignored while .Nope:1:equal fails. not_equal keeps the value and repeats it in a Not
    // trait.
    const Case cases[] = {
        {"equal", ".State:3:equal", "State=u32:3"},
        {"not_equal", ".State:3:not_equal", "State=u32:3 Not=u32:3"},
        {"two entries", ".State:3:equal;.Name:x:equal", "Name=x State=u32:3"},
        {"ignored entries", ".State:3;.State:3:equal:x;.State:3:Equal;;.Nope:1:less", ""},
        {"no column", ".Nope:1:equal",
         "0x01290016 Relational protocol: operation not supported, type 17"},
        {"sub-path of a column", ".State.X:1:equal",
         "0x01290016 Relational protocol: operation not supported, type 17"},
        {"blob column", ".Blob:1:equal",
         "0x01290016 Relational protocol: operation not supported, type 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string actual;
        const std::string error = DescribeCall([&] {
            // The parameter names the table, orders, while Find takes the type, Order.
            const auto schema = Schemas({table, "blob_pattern|orders=" + c.pattern}).Find("Order");
            const Por::ConstUnit pattern(schema->GetBlobPattern());
            if (!pattern.IsValid())
                return;
            for (auto property = pattern.IterateProperties(); property.IsValid(); property.Next()) {
                // Value type 6 is the 32-bit unsigned kind that .State gets; any other value is
                // read as a string, which fits .Name.
                const Por::ConstUnit value = property.Get().second;
                std::string item = std::string(property.Get().first.GetText()) + "=" +
                                   (value.GetValueType() == 6
                                        ? "u32:" + std::to_string(Por::Util::GetValue<uint32_t>(value))
                                        : Common::ToUtf8(Por::Util::GetValue<Common::String>(value)));
                // The trait is read as a 32-bit number, so a not_equal case on .Name would need
                // its own reading here.
                const Por::ConstTrait no = value.GetTrait(Por::Title("Not"));
                if (no.Exists())
                    item += " Not=u32:" + std::to_string(Por::Util::GetValue<uint32_t>(no.GetUnit()));
                actual += (actual.empty() ? "" : " ") + item;
            }
        });
        EXPECT_EQ(error == "no error" ? actual : error, c.expected);
    }
    // A view is looked up under its stored name.
    const auto view = Schemas({SchemaValue("view_name;v;;;V;;.ID;;;.ID:Guid:id:0;.S:DWord:s:0"),
                               "blob_pattern|v=.S:1:equal", "blob_pattern|v_view=.S:2:equal"})
                          .Find("V");
    // Both entries set .S; the 2 shows that the one for v_view was used and the one for v was not.
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(Por::ConstUnit(view->GetBlobPattern()).Child(".S")), 2u);
}

TEST(BlobPatterns, StringToUnitKinds) {
    struct Case {
        int32_t kind;
        const char16_t* text;
        std::string expected;
    };
    // The unsigned kinds 2, 4, 6 and 8 get their largest values, 255 up to 18446744073709551615,
    // to show that nothing is cut off. Kinds 0, 14 and -3 lie outside the supported range and must
    // fail with their number in the text.
    const Case cases[] = {
        {1, u"1", "= 1"},      {2, u"255", "255"},   {3, u"-1", "-1"},
        {4, u"65535", "65535"}, {5, u"-2", "-2"},     {6, u"4294967295", "4294967295"},
        {7, u"-7", "-7"},       {8, u"18446744073709551615", "18446744073709551615"},
        {9, u"-9", "-9"},       {10, u"0.5", "0.5"},
        {12, u"00000001-0000-0000-0000-000000000000", "= 00000001-0000-0000-0000-000000000000"},
        {13, u"t", "= t"},
        {0, u"x", "0x01290016 Relational protocol: operation not supported, type 0"},
        {14, u"x", "0x01290016 Relational protocol: operation not supported, type 14"},
        {-3, u"x", "0x01290016 Relational protocol: operation not supported, type -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string actual;
        const std::string error =
            DescribeCall([&] { actual = Dml::Relational::StringToUnit(c.kind, c.text).ToUtf8Text(); });
        // An error in a case that expects a value fails here as well, because its text differs
        // from the expected one.
        if (error != "no error") {
            EXPECT_EQ(error, c.expected);
            continue;
        }
        EXPECT_NE(actual.find(c.expected), std::string::npos) << actual;
        EXPECT_EQ(Por::Unit(Dml::Relational::StringToUnit(c.kind, c.text)).GetValueType(),
                  static_cast<uint32_t>(c.kind));
    }
    // Four separators give five pieces: the empty ones at the start, in the middle and at the end
    // are kept.
    std::vector<Common::String> pieces;
    Dml::Relational::SplitByToken(u";a;;b;", u";", pieces);
    EXPECT_EQ(pieces, (std::vector<Common::String>{u"", u"a", u"", u"b", u""}));
}

// Random "schema" values and blob patterns: building either succeeds or raises a Common::Error.
TEST(CreateObjectTableSchema, RandomInputFailsCleanly) {
    const std::string seeds[] = {
        "table_name;a;;;A;;.ID;;s,t;.ID:Guid:id:0;.S:Unit:s.owner_id:0;.T:Dictionary:t.owner_id:0;"
        ".N:DWord:n:0;.L:Array[DWord:l.owner_id:0",
        "table_name;s;;;S;;.P;;;.P:Guid:owner_id:0;.Mode:Serialized:mode:0",
        ".N:3:equal;.ID:00000001-0000-0000-0000-000000000000:not_equal;.S:x:equal",
    };
    // The literal is split because a hex escape takes in every hex digit after it, and "\xA4a"
    // would be one escape. The two bytes before the split form one UTF-8 character but are drawn
    // singly, so edits can also make invalid UTF-8.
    const char alphabet[] = ";:.=*[]_ ,|\xC3\xA4" "aZ09";
    std::mt19937 random(48);
    int built = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string texts[3] = {seeds[0], seeds[1], seeds[2]};
        std::string& text = texts[random() % 3];
        const int edits = 1 + static_cast<int>(random() % 5);
        // Erasing can empty the text, and the loop must stop then, since a remainder by size 0 is
        // undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text.erase(at, 1 + random() % 4); break;
            case 1: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            default: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            }
        }
        // The kind runs from -2 to 17, so unsupported ones occur too. Only Common::Error is
        // caught; any other exception leaves the loop and fails the test.
        try {
            Dml::Relational::StringToUnit(static_cast<int32_t>(random() % 20) - 2,
                                          Common::FromUtf8(texts[2]));
        } catch (const Common::Error&) {
        }
        try {
            Schemas({SchemaValue(texts[0]), SchemaValue(texts[1]), "blob_pattern|a=" + texts[2]});
            ++built;
        } catch (const Common::Error&) {
        }
    }
    // Guards against edits so heavy that nearly every round is rejected and the building itself
    // goes untested.
    EXPECT_GT(built, 100);
}

}  // namespace
