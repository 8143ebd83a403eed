/*
 * Checks how a pattern or an object, given as a tree of units, becomes the parts of an SQL
 * statement: column names, conditions, placeholders, the values bound to them and the joins to
 * nested tables. Each case runs on a fresh schema from PatternSchema. RunSpec passes a pattern to
 * ExploreSpec and puts the four results on one line, or gives the error's text instead; the
 * ExploreObject test does the same for objects. ExpectMatches then compares that line with the
 * expected one, where a '*' covers text that is not compared.
 */
#include "dml/relational/pattern_exploration.h"
#include "dml/relational/trait_handler.h"

#include "relational_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace PorTest;
using Dml::Relational::BindValueList;
using Dml::Relational::Detail::ConditionsComposer;
using Dml::Relational::Detail::QueryPartsComposer;

// The object type "Order" is what the wrong-type cases are measured against. .Hidden is the one
// column with flag 1, which keeps it out of patterns, while .Tags and .Labels live in tables of
// their own.
const char* PatternTable =
    "table_name;orders;;;Order;;.ID;;tags;.ID:Guid:id:0;.State:String:state:0;.Count:DWord:count:0;"
    ".Tags:Dictionary:tags.owner_id:0;.Labels:Array:labels.owner_id:0;.Hidden:String:hidden:1";

std::shared_ptr<Dml::Relational::ObjectTableSchema> PatternSchema(const Common::String& protocol) {
    auto schema = RelationalTest::MakeSchema(PatternTable, protocol);
    RelationalTest::AttachNestedTable(*schema, ".Tags");
    RelationalTest::AttachNestedTable(*schema, ".Labels");
    return schema;
}

Por::ConstUnit Handle(UnitPtr unit) {
    return Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(unit)));
}

// The trait hangs on a nil unit, so the property has no value of its own to compare and only the
// constraint produces SQL.
UnitPtr Constraint(const std::string& name, UnitPtr value) {
    return WithTrait(Nil(), name, std::move(value));
}

// Both traits are needed: the object type is compared only when PrimaryKey is there too. With "Is"
// alone a wrong type goes through, as the case without PrimaryKey shows.
UnitPtr Typed(const char16_t* type, UnitPtr unit) {
    return WithTrait(WithTrait(std::move(unit), "PrimaryKey", Nil()), "Is", Str(type));
}

// "key conditions | conditions | bindings | joins", or the error.
std::string RunSpec(const Common::String& protocol, const Por::ConstUnit& pattern) {
    auto schema = PatternSchema(protocol);
    const char marker = protocol == u"rel-postgres" ? '$' : '?';
    // Both composers are built on this one counter, since separate ones would hand out the same
    // number twice. It starts at 1, so the first placeholder is ?1 or $1.
    uint32_t counter = 1;
    QueryPartsComposer parts(*schema, counter, Dml::Relational::Detail::AppendNothing,
                             Dml::Relational::Detail::AppendKeyCondition, marker);
    ConditionsComposer conditions(*schema, protocol, counter, marker);
    BindValueList bindings, joins;
    try {
        Dml::Relational::ExploreSpec(*schema, pattern, parts, conditions, bindings, joins);
    } catch (const Common::Error& error) {
        return RelationalTest::Describe(error);
    }
    return parts.GetSecondPart() + " | " + conditions.GetConditions() + " | " +
           RelationalTest::DescribeList(bindings) + " | " + RelationalTest::DescribeList(joins);
}

// An expected text with '*' matches any text in its place.
void ExpectMatches(const std::string& actual, const std::string& expected) {
    // Only the first '*' is a wildcard; a later one would be compared as it stands.
    const size_t star = expected.find('*');
    if (star == std::string::npos) {
        EXPECT_EQ(actual, expected);
        return;
    }
    EXPECT_EQ(actual.substr(0, star), expected.substr(0, star)) << actual;
    const std::string tail = expected.substr(star + 1);
    // The size check keeps prefix and tail from sharing characters: for "ab*bc" the text "abc" has
    // both, but 3 is less than 2 + 2, so it does not match. It also has to come first, because
    // with a tail longer than the text the subtraction would wrap around.
    EXPECT_TRUE(actual.size() >= tail.size() + star &&
                actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0)
        << actual;
}

TEST(ExploreSpec, PatternsBecomeConditionsBindingsAndJoins) {
    struct Case {
        const char* name;
        const char16_t* protocol;
        std::function<UnitPtr()> pattern;
        std::string expected;
    };
    const std::string notSupported = "0x0129000D Relational protocol: trait '";
    // In an expected line a plain value lands in the first section, unqualified, and a constraint
    // in the second, qualified by its table or join alias. In the third, '#' gives the first
    // placeholder a value fills and "[]" marks a list, so IN (?1, ?2, ?3) has the single binding
    // .State#1[]. DirectRelative for rel-mssql uses ?1 twice and binds it twice. A dot inside an
    // entry's name is written "&d;" in the path, which keeps it apart from the dots between steps.
    const Case cases[] = {
        {"no pattern", u"rel-sqlite", [] { return UnitPtr(); }, " |  |  | "},
        {"plain value", u"rel-sqlite", [] { return Comp("State", Str(u"open")); },
         "\"state\"=?1 |  | .State#1 | "},
        {"EqualValue", u"rel-sqlite",
         [] { return Comp("State", Constraint("EqualValue", Str(u"y"))); },
         " | orders.\"state\"=?1 | .State#1 | "},
        {"two constraints", u"rel-postgres",
         [] {
             return Comp("Count",
                         WithTrait(Constraint("GreaterEqual", U32(1)), "Less", U32(9)));
         },
         " | orders.\"count\">=$1 AND orders.\"count\"<$2 | .Count#1 .Count#2 | "},
        {"ValueIn of three", u"rel-sqlite",
         [] { return Comp("State", Constraint("ValueIn", Arr(Str(u"a"), Str(u"b"), Str(u"c")))); },
         " | orders.\"state\" IN (?1, ?2, ?3) | .State#1[] | "},
        {"ValueIn of one", u"rel-sqlite",
         [] { return Comp("State", Constraint("ValueIn", Str(u"a"))); },
         " | orders.\"state\" IN (?1) | .State#1[] | "},
        {"ValueIn of none", u"rel-sqlite",
         [] { return Comp("State", Constraint("ValueIn", Arr())); }, " |  | .State#1[] | "},
        {"Like and InsensitiveLike", u"rel-postgres",
         [] {
             // State is added first, yet ID comes out first: properties are taken in name order,
             // and the placeholder numbers follow it.
             return Comp("State", Constraint("Like", Str(u"a%")), "ID",
                         Constraint("InsensitiveLike", Str(u"B_")));
         },
         " | orders.\"id\" ILIKE $1 AND orders.\"state\" like $2 | .ID#1 .State#2 | "},
        {"Not of a scalar", u"rel-sqlite",
         [] { return Comp("State", Constraint("Not", Str(u"x"))); },
         " | orders.\"state\"<>?1 | .State#1 | "},
        {"Not of an array", u"rel-sqlite",
         [] { return Comp("State", Constraint("Not", Arr(Str(u"x")))); },
         notSupported + "Not' contains composite value '*'. This isn't supported."},
        {"inverted composite Not", u"rel-sqlite",
         [] {
             // Not on the parent inverts the constraints below it: ValueIn becomes NOT IN,
             // AnyValue becomes IS NULL and Like becomes not like. Count uses ?1 and ?2 under one
             // binding, ID binds nothing, and State therefore gets ?3.
             return WithTrait(Comp(), "Not",
                              Comp("State", Constraint("Like", Str(u"a%")), "ID",
                                   Constraint("AnyValue", Nil()), "Count",
                                   Constraint("ValueIn", Arr(U32(1), U32(2)))));
         },
         " | orders.\"count\" NOT IN (?1, ?2) AND orders.\"id\" IS NULL AND "
         "orders.\"state\" not like ?3 | .Count#1[] .State#3 | "},
        {"inverted plain value", u"rel-sqlite",
         [] { return WithTrait(Comp(), "Not", Comp("State", Str(u"x"))); },
         "\"state\"=?1 |  | .State#1 | "},
        {"EqualValue inside Not", u"rel-sqlite",
         [] { return WithTrait(Comp(), "Not", Comp("State", Constraint("EqualValue", Str(u"x")))); },
         notSupported + "EqualValue' is not supported."},
        // The copy's reading of the objects without a usable stamp: what it meets is said.
        {"the stamp at 0 or above inside Not", u"rel-postgres",
         [] {
             // Inverting "stamp at 0 or above" asks for the rows whose stamp is unusable, and that
             // has a message of its own. The next case, with a bound of 5, meets the general
             // refusal of GreaterEqual inside Not.
             return WithTrait(Comp(), "Not",
                              Comp("DmlTimeStamp", Constraint("GreaterEqual",
                                                              Factory().CreateInt64(0))));
         },
         "0x0129000D Relational protocol: rows of table 'orders' whose stamp ('_stamp_') is "
         "empty, negative, not a whole number or above 2^62 are not read."},
        {"the stamp at another bound inside Not", u"rel-sqlite",
         [] {
             return WithTrait(Comp(), "Not",
                              Comp("DmlTimeStamp", Constraint("GreaterEqual",
                                                              Factory().CreateInt64(5))));
         },
         notSupported + "GreaterEqual' is not supported."},
        {"Is inside Not", u"rel-sqlite",
         [] { return WithTrait(Comp(), "Not", Comp("State", Constraint("Is", Str(u"x")))); },
         notSupported + "Is' is not supported."},
        {"Between on a property", u"rel-sqlite",
         [] { return Comp("Count", Constraint("Between", Arr(U32(1), U32(2)))); },
         notSupported + "Between' is not supported."},
        {"Between, Is, Or on the root", u"rel-sqlite",
         [] {
             // On the root these three traits add nothing to the statement, whereas Between on a
             // property is refused, as the case above shows.
             return WithTrait(WithTrait(WithTrait(Comp(), "Between", Nil()), "Is", Str(u"Order")),
                              "Or", Nil());
         },
         " |  |  | "},
        {"unknown trait", u"rel-sqlite",
         [] { return Comp("State", WithTrait(Str(u"v"), "Whatever", Nil())); },
         "\"state\"=?1 |  | .State#1 | "},
        {"DirectRelative, rel-mssql", u"rel-mssql",
         [] { return Comp("State", Constraint("DirectRelative", Str(u"a.b"))); },
         " | ((orders.\"state\" LIKE ?1+'%') OR (?1 LIKE orders.\"state\" + '%')) | "
         ".State#1 .State#1 | "},
        {"DirectParents, rel-sqlite", u"rel-sqlite",
         [] { return Comp("State", Constraint("DirectParents", Str(u"a.b"))); },
         " | (?1 LIKE orders.\"state\" || '%') | .State#1 | "},
        {"AnyValue on a column", u"rel-sqlite",
         [] { return Comp("State", Constraint("AnyValue", Nil())); },
         " | orders.\"state\" IS NOT NULL |  | "},
        {"AnyValue on a dictionary entry", u"rel-sqlite",
         [] { return Comp("Tags", Comp("k1", Constraint("AnyValue", Nil()))); },
         " | \"tags_0\".\"name\" = ?1 AND \"tags_0\".\"value\" IS NOT NULL | k1=.Tags.k1#1 | "
         ".Tags#0"},
        {"two dictionary entries", u"rel-sqlite",
         [] {
             // Each entry needs a join of its own: one joined row holds a single name and cannot
             // be "a" and "b" at once. So there are two aliases, tags_0 and tags_1, and .Tags
             // stands twice among the joins.
             return Comp("Tags", Comp("a", Constraint("AnyValue", Nil()), "b",
                                      Constraint("AnyValue", Nil())));
         },
         " | \"tags_0\".\"name\" = ?1 AND \"tags_0\".\"value\" IS NOT NULL AND "
         "\"tags_1\".\"name\" = ?2 AND \"tags_1\".\"value\" IS NOT NULL | a=.Tags.a#1 b=.Tags.b#2 | "
         ".Tags#0 .Tags#0"},
        {"dictionary entry with a dot in its name", u"rel-sqlite",
         [] { return Comp("Tags", Comp("a.b", WithTrait(Str(u"v"), "Like", Str(u"x%")))); },
         " | orders.\"tags\".\"value\" like ?1 | .Tags.a&d;b#1 | .Tags#0"},
        {"scalar pattern", u"rel-sqlite", [] { return Str(u"x"); },
         "0x00FA0001 Composite unit expected: *"},
        {"ValueIncludedInArray", u"rel-sqlite",
         [] { return Comp("Labels", WithTrait(Arr(), "ValueIncludedInArray", Str(u"x"))); },
         " | \"labels_0\".\"name\" = ?1 AND \"labels_0\".\"value\" = ?2 | .Labels=.Labels#1 "
         ".Labels#2 | .Labels#0"},
        {"HasIntersection", u"rel-postgres",
         [] {
             // $1 goes to the nested table's name column, which for an array is matched with the
             // property's path. The array then fills $2 and $3 under the one binding #2[].
             return Comp("Labels", WithTrait(Arr(), "HasIntersection", Arr(Str(u"x"), Str(u"y"))));
         },
         " | \"labels_0\".\"name\" = $1 AND \"labels_0\".\"value\" IN ($2, $3) | .Labels=.Labels#1 "
         ".Labels#2[] | .Labels#0"},
        {"unmapped property", u"rel-sqlite", [] { return Comp("Nope", Str(u"x")); },
         "0x0129001C Relational protocol: property '.Nope' is not supported by schema"},
        {"leaf below a plain column", u"rel-sqlite",
         [] { return Comp("State", Comp("Mode", U32(1))); },
         "0x0129001C Relational protocol: property '.State.Mode' is not supported by schema"},
        {"wrong object type", u"rel-sqlite",
         [] { return Typed(u"Other", Comp("State", Str(u"x"))); },
         "0x01290019 Relational protocol: wrong object type\n'*'\nShould be 'Order'"},
        {"right object type", u"rel-sqlite",
         [] { return Typed(u"Order", Comp("State", Str(u"x"))); }, "\"state\"=?1 |  | .State#1 | "},
        {"Is without PrimaryKey", u"rel-sqlite",
         [] { return WithTrait(Comp("State", Str(u"x")), "Is", Str(u"Other")); },
         "\"state\"=?1 |  | .State#1 | "},
        {"constraint on the root", u"rel-sqlite",
         [] { return WithTrait(Comp(), "EqualValue", U32(3)); },
         " | orders.\"\"=?1 | #1 | "},
        {"column left out of patterns", u"rel-sqlite", [] { return Comp("Hidden", Str(u"x")); },
         " |  |  | "},
        {"trait column", u"rel-sqlite", [] { return WithTrait(Comp(), "Source", Str(u"s")); },
         "\"_source_\"=?1 |  | Source#1 | "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPtr pattern = c.pattern();
        ExpectMatches(RunSpec(c.protocol, pattern ? Handle(std::move(pattern)) : Por::ConstUnit()),
                      c.expected);
    }
}

TEST(ExploreObject, ObjectsBecomeColumnsAndBindings) {
    struct Case {
        const char* name;
        std::function<UnitPtr()> object;
        std::string expected;
    };
    // The sections are column names, placeholders, bindings and joins. _raw_data_ comes last, and
    // is left out when the stamp is all the object has. Nested values show up among the bindings
    // and joins but not among the columns of the main row.
    const Case cases[] = {
        {"no object", [] { return UnitPtr(); }, " |  |  | "},
        {"plain values", [] { return Comp("ID", Guid(1), "State", Str(u"open")); },
         "\"id\", \"state\", \"_raw_data_\" | ?1, ?2, ?3 | .ID#1 .State#2 _raw_data_#3 | "},
        {"service columns only", [] { return Comp("DmlTimeStamp", U32(5)); },
         "\"_stamp_\" | ?1 | .DmlTimeStamp#1 | "},
        {"top-level array", [] { return Comp("Labels", Arr(Str(u"a"), Str(u"b"))); },
         "\"_raw_data_\" | ?2 | .Labels#1 _raw_data_#2 | .Labels#0"},
        {"dictionary of three",
         [] {
             // The entries take their numbers before _raw_data_ does: they get 1 to 3, so the main
             // row's only column is written as ?4. Entry "c" is an array and still takes a single
             // number.
             return Comp("Tags",
                         Comp("a", Str(u"1"), "b", Str(u"2"), "c", Arr(Str(u"x"))));
         },
         "\"_raw_data_\" | ?4 | .Tags.a#1 .Tags.b#2 .Tags.c#3 _raw_data_#4 | .Tags#0 .Tags#0 "
         ".Tags#0"},
        {"empty dictionary", [] { return Comp("Tags", Comp()); }, " |  |  | "},
        {"wrong object type", [] { return Typed(u"Other", Comp("State", Str(u"x"))); },
         "0x01290019 Relational protocol: wrong object type\n'*'\nShould be 'Order'"},
    };
    // Both passes expect the same text. Without the blob the column and its placeholder stay and
    // only the value bound to them is missing, so the statement keeps its shape.
    for (bool withBlob : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto schema = PatternSchema(u"rel-sqlite");
            uint32_t counter = 1;
            QueryPartsComposer parts(*schema, counter, Dml::Relational::Detail::AppendColumnName,
                                     Dml::Relational::Detail::AppendPlaceholder, '?');
            BindValueList bindings, joins;
            UnitPtr unit = c.object();
            const Por::ConstUnit object = unit ? Handle(std::move(unit)) : Por::ConstUnit();
            std::string actual;
            try {
                Dml::Relational::ExploreObject(*schema, object, parts, bindings, joins, withBlob);
                actual = parts.GetFirstPart() + " | " + parts.GetSecondPart() + " | " +
                         RelationalTest::DescribeList(bindings) + " | " +
                         RelationalTest::DescribeList(joins);
            } catch (const Common::Error& error) {
                actual = RelationalTest::Describe(error);
            }
            ExpectMatches(actual, c.expected);
            // Some cases bind nothing, so the list has to be checked before back() is called.
            // Where _raw_data_ is bound, it stands last.
            if (!bindings.empty() && bindings.back().Path == "_raw_data_") {
                const Por::ConstUnit& raw = bindings.back().Value;
                if (withBlob) {
                    std::vector<uint8_t> expected;
                    object.WriteBlob(expected);
                    EXPECT_EQ(Por::Util::GetValue<Por::Blob>(raw), expected);
                } else {
                    EXPECT_FALSE(raw.IsValid());
                }
            }
        }
    }
}

// A dictionary column whose path is cut to the object itself where values are looked up (a path
// holding U+0000, which mapping texts can no longer give): each expansion met the object again.
// Expanding a value that is already being expanded is refused.
TEST(ExploreObject, ADictionaryValueIsNeverExpandedInsideItself) {
    auto schema = PatternSchema(u"rel-sqlite");
    const std::string cut(1, '\0');
    // The column is put in by hand because ParseMapping refuses a path with this character. As a
    // copy of .Tags it is a dictionary column too, so exploring it tries to expand whatever its
    // path leads to.
    schema->GetColumns()[cut] = schema->GetColumns().at(".Tags");
    uint32_t counter = 1;
    QueryPartsComposer parts(*schema, counter, Dml::Relational::Detail::AppendColumnName,
                             Dml::Relational::Detail::AppendPlaceholder, '?');
    BindValueList bindings, joins;
    const Por::ConstUnit object = Handle(Comp("Tags", Comp("a", Str(u"1")), "State", Str(u"x")));
    // If nothing is thrown, this text stays and fails the comparison below.
    std::string actual = "no error";
    try {
        Dml::Relational::ExploreObject(*schema, object, parts, bindings, joins, false);
    } catch (const Common::Error& error) {
        actual = RelationalTest::Describe(error);
    }
    ExpectMatches(actual, "0x0129001C Relational protocol: property '*");
}

TEST(ExploreSpec, TraitCodes) {
    // A name's position in this list is its expected code, so a new name cannot go in the middle
    // without shifting the ones after it.
    const char* names[] = {"AnyValue", "Between", "From", "To", "Is", "EqualValue", "Greater",
                           "GreaterEqual", "Less", "LessEqual", "Like", "InsensitiveLike",
                           "Source", "IncludedInArray", "ValueIncludedInArray", "In", "ValueIn",
                           "HasIntersection", "Or", "Not", "DirectRelative", "DirectParents",
                           "Removed"};
    for (uint32_t code = 0; code < 23; ++code)
        EXPECT_EQ(Dml::Relational::GetTraitCode(names[code]), code) << names[code];
    // 23, one past the last code, is the answer for an unknown name. Case matters, so "like" does
    // not get the 10 that "Like" has. A new trait given the next code would take this number, and
    // then the loop bound and both checks have to change together.
    EXPECT_EQ(Dml::Relational::GetTraitCode("like"), 23u);
    EXPECT_EQ(Dml::Relational::GetTraitCode(""), 23u);
}

}  // namespace
