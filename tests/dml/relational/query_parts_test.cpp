/*
 * Checks the pieces from which SQL statements are put together: a composer for WHERE conditions, a
 * composer for column and value lists, and free functions that quote names or add clauses. Both
 * composers draw parameter numbers from a counter that the caller owns and they advance, so
 * several of them can share one numbering. The tests therefore compare three things: the text, the
 * number returned and the counter afterwards. All schemas come from one mapping, in which some
 * columns live in the orders table and others in nested tables.
 */
#include "dml/relational/query_parts.h"

#include "relational_fixture.h"

#include <gtest/gtest.h>

namespace {

using Dml::Relational::Detail::ConditionsComposer;
using Dml::Relational::Detail::QueryPartsComposer;
using RelationalTest::DescribeCall;

// Each property entry gives path, type and column. The Tags and Labels columns name another table
// and its owner column, so they are not written as columns of orders. The columns of Odd and At
// hold a double quote and an '@' to exercise quoting, and .Nope is absent, which the tests for
// unmapped paths rely on.
const char* OrdersMapping =
    "table_name;orders;;;Order;;.ID;;tags;.ID:Guid:id:0;.State:String:state:0;"
    ".Tags:Dictionary:tags.owner_id:0;.Labels:Array:labels.owner_id:0;.Odd:String:we\"ird:0;"
    ".At:String:x@y:0";

// Only .Tags gets its nested table attached. Labels stays without one, and the refusal test below
// depends on that.
std::shared_ptr<Dml::Relational::ObjectTableSchema> Orders(const Common::String& protocol) {
    auto schema = RelationalTest::MakeSchema(OrdersMapping, protocol);
    RelationalTest::AttachNestedTable(*schema, ".Tags");
    return schema;
}

// Runs one operation per case on a new composer, so the text holds just that condition without any
// AND.
TEST(ConditionsComposer, EveryOperation) {
    using Op = std::function<uint32_t(Dml::Relational::TraitProcessor&)>;
    // The counter field is the value before the call, number is what the operation returns and
    // after is the counter once it is done. A list of 3 starting at 5 returns 5 and leaves 8. An
    // operation that binds nothing returns the current counter and leaves it unchanged.
    struct Case {
        const char16_t* protocol;
        uint32_t counter;
        Op op;
        std::string condition;
        uint32_t number;
        uint32_t after;
    };
    // An empty list adds no condition at all, since IN () is not valid SQL. The prefix operations
    // may repeat a placeholder, as ?4 does, yet use up one number. Dialects differ in the
    // concatenation operator, || or +, and in ignoring case: rel-postgres has ILIKE, the others
    // lower both sides. The index given to a nested operation selects the join alias, so 2 refers
    // to tags_2.
    const Case cases[] = {
        {u"rel-sqlite", 3, [](auto& p) { return p.AddEqual(".State"); }, "orders.\"state\"=?3", 3, 4},
        {u"rel-postgres", 1, [](auto& p) { return p.AddGreater(".State"); }, "orders.\"state\">$1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddGreaterOrEqual(".ID"); }, "orders.\"id\">=?1", 1, 2},
        {u"rel-sqlite", 2, [](auto& p) { return p.AddLess(".State"); }, "orders.\"state\"<?2", 2, 3},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddLessOrEqual(".State"); }, "orders.\"state\"<=?1", 1, 2},
        {u"rel-sqlite", 5, [](auto& p) { return p.AddInList(".State", 3); },
         "orders.\"state\" IN (?5, ?6, ?7)", 5, 8},
        {u"rel-sqlite", 5, [](auto& p) { return p.AddInList(".State", 0); }, "", 5, 5},
        {u"rel-postgres", 1, [](auto& p) { return p.AddNotInList("_oid_", 2); },
         "orders.\"_oid_\" NOT IN ($1, $2)", 1, 3},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddLike(".State"); }, "orders.\"state\" like ?1", 1, 2},
        {u"rel-postgres", 1, [](auto& p) { return p.AddLikeIgnoringCase(".State"); },
         "orders.\"state\" ILIKE $1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddLikeIgnoringCase(".State"); },
         "LOWER(orders.\"state\") LIKE LOWER(?1)", 1, 2},
        {u"rel-mssql", 1, [](auto& p) { return p.AddLikeIgnoringCase(".State"); },
         "LOWER(orders.\"state\") LIKE LOWER(?1)", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddNotLike(".State"); },
         "orders.\"state\" not like ?1", 1, 2},
        {u"rel-sqlite", 4, [](auto& p) { return p.AddPrefixRelation(".State"); },
         "((orders.\"state\" LIKE ?4 || '%') OR (?4 LIKE orders.\"state\" || '%'))", 4, 5},
        {u"rel-mssql", 4, [](auto& p) { return p.AddPrefixRelation(".State"); },
         "((orders.\"state\" LIKE ?4+'%') OR (?4 LIKE orders.\"state\" + '%'))", 4, 5},
        {u"rel-postgres", 1, [](auto& p) { return p.AddPrefixOfValue(".State"); },
         "($1 LIKE orders.\"state\" || '%')", 1, 2},
        {u"rel-mssql", 1, [](auto& p) { return p.AddPrefixOfValue(".State"); },
         "(?1 LIKE orders.\"state\" + '%')", 1, 2},
        {u"rel-sqlite", 6, [](auto& p) { return p.AddIsNotNull(".State"); },
         "orders.\"state\" IS NOT NULL", 6, 6},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddNotEqual(".State"); }, "orders.\"state\"<>?1", 1, 2},
        {u"rel-sqlite", 6, [](auto& p) { return p.AddIsNull(".State"); }, "orders.\"state\" IS NULL", 6, 6},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddNestedNameEqual(".Tags.k", 0); },
         "\"tags_0\".\"name\" = ?1", 1, 2},
        {u"rel-postgres", 1, [](auto& p) { return p.AddNestedValueEqual(".Tags", 2); },
         "\"tags_2\".\"value\" = $1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddNestedValueNotEqual(".Tags", 1); },
         "\"tags_1\".\"value\" <> ?1", 1, 2},
        {u"rel-sqlite", 2, [](auto& p) { return p.AddNestedValueInList(".Tags", 0, 2); },
         "\"tags_0\".\"value\" IN (?2, ?3)", 2, 4},
        {u"rel-sqlite", 2, [](auto& p) { return p.AddNestedValueInList(".Tags", 0, 0); }, "", 2, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddNestedValueNotInList(".Tags", 0, 1); },
         "\"tags_0\".\"value\" NOT IN (?1)", 1, 2},
        {u"rel-sqlite", 3, [](auto& p) { return p.AddNestedValueIsNotNull(".Tags", 0); },
         "\"tags_0\".\"value\" IS NOT NULL", 3, 3},
        {u"rel-sqlite", 3, [](auto& p) { return p.AddNestedValueIsNull(".Tags", 0); },
         "\"tags_0\".\"value\" IS NULL", 3, 3},
        // Quoting: '@' separates pieces, a double quote inside a piece is doubled, a column
        // the table does not map is referred to by its path.
        {u"rel-sqlite", 1, [](auto& p) { return p.AddEqual(".At"); }, "orders.\"x\".\"y\"=?1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddEqual(".Odd"); }, "orders.\"we\"\"ird\"=?1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddEqual(".Tags"); }, "orders.\"tags\".\"value\"=?1", 1, 2},
        {u"rel-sqlite", 1, [](auto& p) { return p.AddEqual(".Nope"); }, "orders.\".Nope\"=?1", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        auto schema = Orders(c.protocol);
        uint32_t counter = c.counter;
        // The composer is told its marker and does not derive it from the protocol, so the two
        // have to be kept in step here.
        const char marker = Common::String(c.protocol) == u"rel-postgres" ? '$' : '?';
        // The composer works on this very counter, which is how the last check of the loop can see
        // how far it moved.
        ConditionsComposer composer(*schema, c.protocol, counter, marker);
        // The operation has to run before the text is read, because it is what appends the
        // condition.
        EXPECT_EQ(c.op(composer), c.number);
        EXPECT_EQ(composer.GetConditions(), c.condition);
        EXPECT_EQ(counter, c.after);
    }
}

// Conditions are joined with AND in call order, and an operation that fails must leave both text
// and counter as they were.
TEST(ConditionsComposer, JoinsConditionsAndRefusesNestedOperationsWithoutNestedTable) {
    auto schema = Orders(u"rel-sqlite");
    uint32_t counter = 1;
    ConditionsComposer composer(*schema, u"rel-sqlite", counter, '?');
    // IS NULL takes no number, so the LIKE after it gets ?2 and the counter ends at 3.
    composer.AddEqual(".State");
    composer.AddIsNull(".ID");
    composer.AddLike(".ID");
    EXPECT_EQ(composer.GetConditions(),
              "orders.\"state\"=?1 AND orders.\"id\" IS NULL AND orders.\"id\" like ?2");

    // An Array column whose nested table is not known, a Plain column, an unmapped path.
    EXPECT_EQ(DescribeCall([&] { composer.AddNestedNameEqual(".Labels", 0); }),
              "0x0129001C Relational protocol: property '.Labels' is not supported by schema");
    EXPECT_EQ(DescribeCall([&] { composer.AddNestedValueIsNull(".State", 0); }),
              "0x0129001C Relational protocol: property '.State' is not supported by schema");
    // Ten characters cover the 0x and eight digits of the error code; the message after them is
    // not compared.
    EXPECT_EQ(DescribeCall([&] { composer.AddNestedValueInList("nope", 0, 2); }).substr(0, 10),
              "0x0129001E");
    // Still 3 after three refused calls: a failing operation uses up no number, so later
    // placeholders have no gap.
    EXPECT_EQ(counter, 3u);
    EXPECT_EQ(composer.GetConditions(),
              "orders.\"state\"=?1 AND orders.\"id\" IS NULL AND orders.\"id\" like ?2");
}

// A composer builds two texts in one pass over the properties, each with its own appender. That
// keeps an INSERT's column list and its placeholders in the same order.
TEST(QueryPartsComposer, PairsOfAppenders) {
    namespace D = Dml::Relational::Detail;
    auto schema = Orders(u"rel-sqlite");
    struct Case {
        D::PartAppender first;
        D::PartAppender second;
        std::string firstPart;
        std::string secondPart;
    };
    // The third written column carries number 4, since Labels has used 3 without writing anything.
    // AppendNothing leaves its part empty, with no stray separators, and the key condition differs
    // from the assignment in joining with AND instead of a comma.
    const Case cases[] = {
        {D::AppendColumnName, D::AppendPlaceholder, "\"id\", \"state\", \"x\".\"y\"", "?1, ?2, ?4"},
        {D::AppendNothing, D::AppendAssignment, "", "\"id\"=?1, \"state\"=?2, \"x\".\"y\"=?4"},
        {D::AppendNothing, D::AppendKeyCondition, "", "\"id\"=?1 AND \"state\"=?2 AND \"x\".\"y\"=?4"},
    };
    for (const Case& c : cases) {
        uint32_t counter = 1;
        QueryPartsComposer composer(*schema, counter, c.first, c.second, '?');
        // No property has been processed yet, so there is no column of the table's own.
        EXPECT_FALSE(composer.HasOwnColumns());
        EXPECT_EQ(composer.ProcessProperty(".ID"), 1u);
        EXPECT_EQ(composer.ProcessProperty(".State"), 2u);
        // A column kept in another table takes its number but writes nothing.
        EXPECT_EQ(composer.ProcessProperty(".Labels"), 3u);
        EXPECT_EQ(composer.ProcessProperty(".At"), 4u);
        EXPECT_EQ(composer.GetFirstPart(), c.firstPart);
        EXPECT_EQ(composer.GetSecondPart(), c.secondPart);
        EXPECT_TRUE(composer.HasOwnColumns());
        // Four properties were processed from 1 on, including the one that wrote nothing.
        EXPECT_EQ(counter, 5u);
    }

    // Starts at 7 to show that numbering follows the caller's counter and not the position in the
    // list.
    uint32_t counter = 7;
    QueryPartsComposer composer(*schema, counter, D::AppendColumnName, D::AppendPlaceholder, '$');
    EXPECT_EQ(composer.ProcessProperty("_oid_"), 7u);
    EXPECT_EQ(composer.ProcessProperty(".DmlTimeStamp"), 8u);
    // The key and the time stamp are written and numbered, but they are service columns and do not
    // count as own ones.
    EXPECT_FALSE(composer.HasOwnColumns());
    EXPECT_EQ(composer.GetFirstPart(), "\"_oid_\", \"_stamp_\"");
    EXPECT_EQ(composer.GetSecondPart(), "$7, $8");
    // An unmapped path is refused before a number is taken, so the counter remains at 7 + 2 = 9.
    EXPECT_EQ(DescribeCall([&] { composer.ProcessProperty("nope"); }).substr(0, 10), "0x0129001E");
    EXPECT_EQ(counter, 9u);
}

TEST(QueryParts, ClauseBuilders) {
    // Only '@' separates pieces; a dot stays inside its quoted name.
    EXPECT_EQ(Dml::Relational::QuoteColumnPath("dbo.orders@state"), "\"dbo.orders\".\"state\"");
    // An empty piece between two separators is kept as an empty quoted name, not skipped.
    EXPECT_EQ(Dml::Relational::QuoteColumnPath("a@@b"), "\"a\".\"\".\"b\"");

    struct Where {
        std::string keys;
        std::string conditions;
        std::string where;
    };
    // The clause brings its own leading space, and is completely empty when there is nothing to
    // filter by, so the result can be appended to a statement as it is. AND appears only when both
    // sides have text.
    const Where wheres[] = {
        {"", "", ""},
        {"k=?1", "", " WHERE k=?1"},
        {"", "c=?1", " WHERE c=?1"},
        {"k=?1", "c=?2", " WHERE k=?1 AND c=?2"},
    };
    for (const Where& w : wheres)
        EXPECT_EQ(Dml::Relational::CombineWhere(w.keys, w.conditions), w.where);

    struct Top {
        std::string statement;
        uint32_t limit;
        std::string result;
    };
    const Top tops[] = {
        {"SELECT DISTINCT a FROM t", 0, "SELECT TOP 1  a FROM t"},
        {"SELECT a FROM (SELECT b FROM t)", 5, "SELECT TOP 5  a FROM (SELECT TOP 5  b FROM t)"},
        {"SELECT DISTINCT a FROM (SELECT b FROM t)", 2, "SELECT TOP 2  a FROM (SELECT b FROM t)"},
    };
    // ApplyTop changes the string it is given and also returns the result; the copy is needed
    // because the case itself is const.
    for (const Top& t : tops) {
        std::string statement = t.statement;
        EXPECT_EQ(Dml::Relational::ApplyTop(statement, t.limit), t.result);
        EXPECT_EQ(statement, t.result);
    }
    std::string statement = "SELECT a FROM t";
    EXPECT_EQ(Dml::Relational::ApplyLimit(statement, 10), "SELECT a FROM t LIMIT 10");

    auto schema = Orders(u"rel-sqlite");
    // Begins again from the bare SELECT, so that the LIMIT check above cannot influence the ORDER
    // BY checks.
    statement = "SELECT a FROM t";
    // An empty sort list adds no clause. The next call relies on this, as it continues with the
    // same string.
    EXPECT_EQ(Dml::Relational::ApplyOrderBy(statement, {}, *schema), "SELECT a FROM t");
    // A true flag gives DESC, while false writes no keyword, ascending being the SQL default. A
    // path without a mapping is not refused here but quoted as a name.
    EXPECT_EQ(Dml::Relational::ApplyOrderBy(statement,
                                            {{u".State", true, 13}, {u".At", false, 13},
                                             {u".Nope", false, 13}},
                                            *schema),
              "SELECT a FROM t ORDER BY \"state\" DESC, \"x\".\"y\", \".Nope\"");
    EXPECT_EQ(statement, "SELECT a FROM t ORDER BY \"state\" DESC, \"x\".\"y\", \".Nope\"");
}

TEST(QueryParts, MakeJoinPart) {
    auto schema = Orders(u"rel-sqlite");
    // In the expected text {0} is the nested table, {1} its owner column, {2} the key column of
    // orders and {3} the position that makes the alias unique.
    const std::string joinTemplate = "LEFT JOIN {0} {0}_{3} ON orders.{2} = {0}_{3}.{1} ";
    // The alias index is the position in this list, counting entries that need no join: .State is
    // at 0 and yields nothing, so Tags becomes tags_1 and Labels labels_2. The path .Labels.x is
    // resolved through its mapped parent .Labels.
    Dml::Relational::BindValueList joins = {{"", ".State", {}, 0, false},
                                            {"", ".Tags", {}, 0, false},
                                            {"", ".Labels.x", {}, 0, false}};
    EXPECT_EQ(Dml::Relational::Detail::MakeJoinPart(joinTemplate, *schema, joins),
              "LEFT JOIN tags tags_1 ON orders._oid_ = tags_1.owner_id "
              "LEFT JOIN labels labels_2 ON orders._oid_ = labels_2.owner_id ");
    EXPECT_EQ(Dml::Relational::Detail::MakeJoinPart(joinTemplate, *schema, {}), "");
    // A single unmapped path makes the whole call fail, even though the entries before it can be
    // joined.
    joins.push_back({"", "nope", {}, 0, false});
    EXPECT_EQ(DescribeCall([&] { Dml::Relational::Detail::MakeJoinPart(joinTemplate, *schema, joins); })
                  .substr(0, 10),
              "0x0129001E");
}

}  // namespace
