/*
 * Compares the SQL text a TupleQuery renders, and the values bound along with it, with literal
 * expectations for the SQLite, SQLite v1, PostgreSQL and MS SQL dialects. A typical test makes a
 * TestRecipient for one dialect, builds TupleVariables on its bindings, adds constraints and
 * joins, gives the query a result variable and renders it. Applied is read after rendering,
 * because placeholders are numbered in the order the text is written. Variables on one recipient
 * share its numbering, so the table-driven tests take a new recipient for each case. Refused input
 * is covered too: NaN or infinite doubles and a query without a result variable.
 */
#include "dml/tuples/tuple_query.h"

#include "query_test_recipient.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TupleQueryTest;
using Dml::SqlDialect;
using Dml::Tuples::Column;
using Dml::Tuples::TupleQuery;
using Dml::Tuples::TupleVariable;

namespace {

// With a hasher set, an equality on this text is bound as a number, so the test asks the recipient
// for the expected hash instead of spelling it out.
const char16_t* const ExampleGuid = u"6B29FC40-CA47-1067-B31D-00DD010662DA";

// Two variables: a GUID equality on the predicate 16 and a Greater test on the predicate 58,
// sorted on the second, descending, ten objects.
struct Example {
    // A is the result variable and becomes t1, B becomes t2. Conditions are grouped by variable
    // when rendered: A's own come first, then the join, then B's, although B.Greater is called
    // before JoinOnSubject.
    explicit Example(const Dml::SqlQueryRecipient& recipient)
        : A(recipient.GetValueBindings(), 16u, recipient.GetDialect()),
          B(recipient.GetValueBindings(), 58u, recipient.GetDialect()),
          Query(recipient) {
        // Both variables read numeric values and can hash texts, so the two constraints below show
        // both outcomes: a hash bound as a number for the equality and a string for the range
        // test.
        for (TupleVariable* v : {&A, &B}) {
            v->SetNumericValues();
            v->SetStringHasher(recipient);
        }
        // The value type is a condition of its own, so this one call adds two parameters in
        // SQLite: @n1=12 for the type and @n2 for the hash of the GUID.
        A.EqualValue(ExampleGuid, 12);
        // The limit of the range test is bound as the string @s0='100' even on the numeric table;
        // the hasher plays no part here.
        B.Greater(u"100", 7);
        A.JoinOnSubject(B);
        Query.AddResultVariable(A);
        // The flag asks for descending order. TuplesToSQL shows the sort key, while SubjectsToSQL
        // leaves it out.
        Query.OrderByInteger(B, true);
        // The limit comes first, then the offset. The limit of 10 asks for a page, so the offset
        // is bound as well although it is 0.
        Query.SetLimits(10, 0);
    }
    // Members are built in the order of declaration and destroyed in reverse, so both variables
    // exist before the query and outlast it. Keep Query last.
    TupleVariable A;
    TupleVariable B;
    TupleQuery Query;
};

TEST(TupleQuery, WorkedExampleInEveryDialect) {
    TestRecipient sqlite(SqlDialect::Sqlite);
    Example sqliteQuery(sqlite);
    // SQLite counts numbers and strings apart, which is why the first string is @s0 after five
    // numbers. Its LIMIT takes the offset before the row count, so @n5 is 0 and @n6 is 10. CROSS
    // JOIN makes SQLite keep the written table order, with the page of subjects as the outer loop.
    EXPECT_EQ(Text(sqliteQuery.Query.TuplesToSQL()),
              "SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
              "t.ValueType as ValueType FROM (SELECT DISTINCT t1.Subject FROM NumericTuple t1 "
              "INDEXED BY NumericTupleOPS , NumericTuple t2 WHERE t1.Predicate=@n0 AND "
              "t1.ValueType=@n1 AND t1.Value=@n2 AND t1.Subject=t2.Subject AND t2.Predicate=@n3 "
              "AND t2.ValueType=@n4 AND t2.Value>@s0 ORDER BY t2.Value DESC LIMIT @n5,@n6) as ti "
              "CROSS JOIN NormTuple t WHERE t.Subject = ti.Subject ");
    const std::string hash = Text(sqlite.HashStringValue(ExampleGuid));
    // Applied lists the numbers first and the strings after them, whatever their place in the
    // text.
    EXPECT_EQ(Applied(sqlite), (std::vector<std::string>{"@n0=16", "@n1=12", "@n2=" + hash,
                                                          "@n3=58", "@n4=7", "@n5=0", "@n6=10",
                                                          "@s0='100'"}));
    // A second rendering repeats the placeholders of the conditions without binding them again;
    // paging is bound anew.
    EXPECT_EQ(Text(sqliteQuery.Query.SubjectsToSQL()),
              "SELECT DISTINCT t1.Subject FROM NumericTuple t1 INDEXED BY NumericTupleOPS , "
              "NumericTuple t2 WHERE t1.Predicate=@n0 AND t1.ValueType=@n1 AND t1.Value=@n2 AND "
              "t1.Subject=t2.Subject AND t2.Predicate=@n3 AND t2.ValueType=@n4 AND t2.Value>@s0");
    // Seven numbers and one string, as before: SubjectsToSQL has no paging to bind, and the
    // conditions reuse their placeholders.
    EXPECT_EQ(Applied(sqlite).size(), 8u);

    TestRecipient postgres(SqlDialect::PostgreSql);
    Example postgresQuery(postgres);
    // PostgreSQL uses one counter for both kinds, so the string takes $6 and the paging follows
    // it. The offset is still bound first, as $7, though the text names the limit $8 before it.
    // The RANK column carries the order of the inner query out to the final ORDER BY.
    EXPECT_EQ(Text(postgresQuery.Query.TuplesToSQL()),
              "SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
              "t.ValueType as ValueType FROM (SELECT DISTINCT t1.Subject, t2.Value, RANK() OVER( "
              "ORDER BY t2.Value DESC) AS sorting FROM NumericTuple t1, NumericTuple t2 WHERE "
              "t1.Predicate=$1 AND t1.ValueType=$2 AND t1.Value=$3 AND t1.Subject=t2.Subject AND "
              "t2.Predicate=$4 AND t2.ValueType=$5 AND t2.Value>$6 ORDER BY t2.Value DESC LIMIT "
              "$8 OFFSET $7) as ti, NormTuple t WHERE t.Subject = ti.Subject  ORDER BY "
              "ti.sorting, t.Subject, t.Predicate ASC, t.ValueType, t.Value COLLATE \"C\"");
    // The entries count from 0 while the placeholders count from 1: #5 is the value of $6. The
    // string again stands last in the list. The hash taken from the SQLite recipient is expected
    // here too, so hashing must not depend on the dialect.
    EXPECT_EQ(Applied(postgres),
              (std::vector<std::string>{"#0=16", "#1=12", "#2=" + hash, "#3=58", "#4=7", "#6=0",
                                        "#7=10", "#5='100'"}));

    TestRecipient msSql(SqlDialect::MsSql);
    Example msQuery(msSql);
    // MS SQL placeholders are format slots: numbers stand bare, as in {0}, and the string slot is
    // written inside quotes, as '{5}'. The subject list has no DISTINCT in this dialect.
    EXPECT_EQ(Text(msQuery.Query.TuplesToSQL()),
              "SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
              "t.ValueType as ValueType FROM (SELECT t1.Subject FROM NumericTuple t1, "
              "NumericTuple t2 WHERE t1.Predicate={0} AND t1.ValueType={1} AND t1.Value={2} AND "
              "t1.Subject=t2.Subject AND t2.Predicate={3} AND t2.ValueType={4} AND "
              "t2.Value>'{5}' ORDER BY t2.Value DESC OFFSET {6} ROWS FETCH NEXT {7} ROWS ONLY) "
              "as ti, NormTuple t WHERE t.Subject = ti.Subject  order by t.Subject desc");
    // The second rendering repeats slots {0} to {5}; the paging slots {6} and {7} do not appear,
    // since a subject query is not paged.
    EXPECT_EQ(Text(msQuery.Query.SubjectsToSQL()),
              "SELECT t1.Subject FROM NumericTuple t1, NumericTuple t2 WHERE t1.Predicate={0} AND "
              "t1.ValueType={1} AND t1.Value={2} AND t1.Subject=t2.Subject AND t2.Predicate={3} "
              "AND t2.ValueType={4} AND t2.Value>'{5}'");
}

// One variable on predicate 5 without constraints of its own, rendered as tuples.
std::string Tuples(SqlDialect dialect, uint32_t limit, uint32_t offset, bool count,
                   bool sorted = false) {
    // A recipient of its own for each call lets the numbering start at 0, so the predicate 5 is
    // the first number bound in each expected text.
    TestRecipient recipient(dialect);
    TupleVariable v(recipient.GetValueBindings(), 5u, dialect);
    TupleQuery query(recipient);
    query.AddResultVariable(v);
    // A limit of 0xFFFFFFFF together with an offset of 0 stands for no paging; with another offset
    // the same limit is bound as an ordinary number.
    query.SetLimits(limit, offset);
    query.SetCountOnly(count);
    if (sorted)
        query.OrderByValue(v, false);
    // Rendering binds the paging values, so it has to run before Applied is read. The result is
    // the SQL, a separator and then one "name=value;" entry for each bound value.
    std::string rendered = Text(query.TuplesToSQL()) + " | ";
    for (const std::string& line : Applied(recipient))
        rendered += line + ";";
    return rendered;
}

TEST(TupleQuery, PagingCountingAndDialectForms) {
    // The start of the tuple queries that wrap the subject list. Counts and the v1 dialect do not
    // use it: a count wraps the subjects in SELECT COUNT(0), and v1 returns the subject list
    // itself.
    const std::string outer0 =
        "SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, t.ValueType as "
        "ValueType FROM (";
    struct Case {
        const char* name;
        // The output of Tuples, SQL and bound values in one string, so a single comparison covers
        // both.
        std::string actual;
        std::string expected;
    };
    // The texts are rendered while this table is built. SQLite drops the order of a plain
    // sub-query, so a sorted one gets LIMIT -1, which means no limit. MS SQL accepts ORDER BY in a
    // sub-query only with TOP, OFFSET or the like, hence OFFSET 0 ROWS, and FETCH NEXT needs at
    // least one row, so a limit of 0 is bound as 1. An offset of 5 without a limit gives @n1=5 and
    // @n2=4294967295 in SQLite.
    const std::vector<Case> cases{
        {"no paging", Tuples(SqlDialect::Sqlite, 0xFFFFFFFF, 0, false),
         outer0 + "SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate=@n0) as ti "
                  "CROSS JOIN NormTuple t WHERE t.Subject = ti.Subject  | @n0=5;"},
        {"offset alone pages with the largest limit",
         Tuples(SqlDialect::Sqlite, 0xFFFFFFFF, 5, false),
         outer0 + "SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate=@n0 ORDER "
                  "BY t1.Subject LIMIT @n1,@n2) as ti CROSS JOIN NormTuple t WHERE t.Subject = "
                  "ti.Subject  | @n0=5;@n1=5;@n2=4294967295;"},
        {"sorted without paging keeps its order in SQLite",
         Tuples(SqlDialect::Sqlite, 0xFFFFFFFF, 0, false, true),
         outer0 + "SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate=@n0 ORDER "
                  "BY t1.Value LIMIT -1) as ti CROSS JOIN NormTuple t WHERE t.Subject = "
                  "ti.Subject  | @n0=5;"},
        {"a count ignores paging and keeps the order",
         Tuples(SqlDialect::Sqlite, 10, 3, true, true),
         "SELECT COUNT(0) FROM(SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE "
         "t1.Predicate=@n0 ORDER BY t1.Value) AS Source | @n0=5;"},
        {"v1 tuples are the root subjects", Tuples(SqlDialect::SqliteV1, 2, 1, false, true),
         "SELECT DISTINCT t1.Subject FROM BusinessObjects t1 WHERE t1.Predicate=@n0 AND "
         "t1.Subject GLOB '" + Dml::RootSubjectGlob() + "' ORDER BY t1.Value LIMIT @n1,@n2 | "
         "@n0=5;@n1=1;@n2=2;"},
        {"a v1 count counts the root subjects", Tuples(SqlDialect::SqliteV1, 2, 1, true),
         "SELECT COUNT(0) FROM(SELECT DISTINCT t1.Subject FROM BusinessObjects t1 WHERE "
         "t1.Predicate=@n0 AND t1.Subject GLOB '" + Dml::RootSubjectGlob() + "') AS Source | "
         "@n0=5;"},
        {"PostgreSQL without sort keys ranks by subject",
         Tuples(SqlDialect::PostgreSql, 0xFFFFFFFF, 0, false),
         outer0 + "SELECT DISTINCT t1.Subject, RANK() OVER(ORDER BY t1.Subject ASC) AS sorting "
                  "FROM NumericTuple t1 WHERE t1.Predicate=$1) as ti, NormTuple t WHERE "
                  "t.Subject = ti.Subject  ORDER BY ti.sorting, t.Subject, t.Predicate ASC, "
                  "t.ValueType, t.Value COLLATE \"C\" | "
                  "#0=5;"},
        {"PostgreSQL pages without sort keys follow the subjects",
         Tuples(SqlDialect::PostgreSql, 3, 6, false),
         outer0 + "SELECT DISTINCT t1.Subject, RANK() OVER(ORDER BY t1.Subject ASC) AS sorting "
                  "FROM NumericTuple t1 WHERE t1.Predicate=$1 ORDER BY t1.Subject LIMIT $3 "
                  "OFFSET $2) as ti, NormTuple t WHERE t.Subject = ti.Subject  ORDER BY "
                  "ti.sorting, t.Subject, t.Predicate ASC, t.ValueType, t.Value COLLATE \"C\" | "
                  "#0=5;#1=6;#2=3;"},
        {"PostgreSQL count", Tuples(SqlDialect::PostgreSql, 4, 0, true),
         "SELECT COUNT(0) FROM(SELECT DISTINCT t1.Subject, RANK() OVER(ORDER BY t1.Subject ASC) "
         "AS sorting FROM NumericTuple t1 WHERE t1.Predicate=$1) AS Source | #0=5;"},
        {"MS SQL without order or paging", Tuples(SqlDialect::MsSql, 0xFFFFFFFF, 0, false),
         outer0 + "SELECT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate={0} ORDER BY "
                  "t1.Subject OFFSET 0 ROWS) as ti, NormTuple t WHERE t.Subject = ti.Subject  "
                  "order by t.Subject desc | #0=5;"},
        {"MS SQL keeps a limit of 0 as 1", Tuples(SqlDialect::MsSql, 0, 5, false),
         outer0 + "SELECT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate={0} ORDER BY "
                  "t1.Subject OFFSET {1} ROWS FETCH NEXT {2} ROWS ONLY) as ti, NormTuple t WHERE "
                  "t.Subject = ti.Subject  order by t.Subject desc | #0=5;#1=5;#2=1;"},
        {"SQLite keeps a limit of 0", Tuples(SqlDialect::Sqlite, 0, 5, true),
         "SELECT COUNT(0) FROM(SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE "
         "t1.Predicate=@n0) AS Source | @n0=5;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// The stored text of t1.Value read as a double by SQLite.
const std::string SqliteDouble =
    "(CASE WHEN t1.Value GLOB '*n*' THEN (CASE WHEN t1.Value GLOB '*nan' THEN NULL WHEN t1.Value "
    "GLOB '-*' THEN -9e999 ELSE 9e999 END) ELSE CAST(t1.Value AS REAL) END)";

// Builds one variable per case on SQLite and checks its conditions and bound values. Double cases
// use SqliteDouble, which reads stored text: "-inf" contains an n, does not end in nan and starts
// with a minus, so it becomes -9e999, which overflows to minus infinity; "nan" becomes NULL and
// "2.5" goes through the cast.
TEST(TupleQuery, ConstraintTemplatesAndParameterKinds) {
    struct Case {
        const char* name;
        // Whether SetNumericValues is called. It decides, for instance, if an integer comparison
        // uses the column as it is or through CAST(... AS BIGINT).
        bool numeric;
        // Whether a string hasher is set. An equality on a text needs this and numeric together to
        // be bound as a hash; with either one missing the text is bound as a string.
        bool hasher;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*build)(TupleVariable&);
        std::string conditions;  // after the predicate condition
        std::string applied;     // after the predicate id
    };
    // Each entry covers one choice of template or parameter kind. With type 13, equality on "a"
    // gives the number @n2 when a hasher is set and the string @s0 when not. Type 0 adds no
    // condition, while 255 is an ordinary type that must match. An empty list still renders as NOT
    // IN (), which SQLite accepts. HASH(a) is a marker that the loop replaces with the real hash.
    const std::vector<Case> cases{
        {"type 0 adds nothing", true, true, [](TupleVariable& v) { v.SetValueType(0); }, "", ""},
        {"type 255 is required too", true, true, [](TupleVariable& v) { v.SetValueType(255); },
         " AND t1.ValueType=@n1", "@n1=255;"},
        {"hashed equality binds the hash as a number", true, true,
         [](TupleVariable& v) { v.EqualValue(u"a", 13); },
         " AND t1.ValueType=@n1 AND t1.Value=@n2", "@n1=13;@n2=HASH(a);"},
        {"without hasher the text is a string", true, false,
         [](TupleVariable& v) { v.EqualValue(u"a", 13); },
         " AND t1.ValueType=@n1 AND t1.Value=@s0", "@n1=13;@s0='a';"},
        {"text values bind strings", false, true,
         [](TupleVariable& v) { v.EqualValue(u"7", 7); },
         " AND t1.ValueType=@n1 AND t1.Value=@s0", "@n1=7;@s0='7';"},
        {"integer greater on numbers", true, true, [](TupleVariable& v) { v.Greater(u"5", 7); },
         " AND t1.ValueType=@n1 AND t1.Value>@s0", "@n1=7;@s0='5';"},
        {"integer greater on texts", false, false, [](TupleVariable& v) { v.Greater(u"5", 7); },
         " AND t1.ValueType=@n1 AND CAST(t1.Value AS BIGINT)>@s0", "@n1=7;@s0='5';"},
        {"double compares as double", true, true,
         [](TupleVariable& v) { v.LessEqual(u"2.5", 10); },
         " AND t1.ValueType=@n1 AND " + SqliteDouble + "<=CAST(@s0 AS DOUBLE PRECISION)",
         "@n1=10;@s0='2.5';"},
        {"a NaN is above every double", true, true,
         [](TupleVariable& v) { v.Greater(u"-1e+300", 10); },
         " AND t1.ValueType=@n1 AND (" + SqliteDouble +
             ">CAST(@s0 AS DOUBLE PRECISION) OR t1.Value GLOB '*nan')",
         "@n1=10;@s0='-1e+300';"},
        {"double equality reads a double", true, true,
         [](TupleVariable& v) { v.EqualValue(u"-0", 10); },
         " AND t1.ValueType=@n1 AND " + SqliteDouble + "=CAST(@s0 AS DOUBLE PRECISION)",
         "@n1=10;@s0='-0';"},
        {"double list", true, true,
         [](TupleVariable& v) {
             // In takes no value type, so the type has to be set beforehand. With type 10 the
             // items are bound as strings and compared as doubles; the "number list" case, without
             // a type, binds them as numbers despite the same flag.
             v.SetValueType(10);
             v.In(Column::Value, {u"0.25", u"3"}, true);
         },
         " AND t1.ValueType=@n1 AND (t1.Value NOT GLOB '*n*' AND CAST(t1.Value AS REAL) IN "
         "(@s0, @s1))",
         "@n1=10;@s0='0.25';@s1='3';"},
        {"string greater", false, false, [](TupleVariable& v) { v.GreaterEqual(u"b", 13); },
         " AND t1.ValueType=@n1 AND t1.Value>=@s0", "@n1=13;@s0='b';"},
        {"like keeps its wildcards", true, true, [](TupleVariable& v) { v.Like(u"a%_", 13); },
         " AND t1.ValueType=@n1 AND t1.Value LIKE @s0", "@n1=13;@s0='a%_';"},
        {"insensitive like", true, true, [](TupleVariable& v) { v.InsensitiveLike(u"A", 31); },
         " AND t1.ValueType=@n1 AND lower(t1.Value) LIKE lower(@s0)", "@n1=31;@s0='A';"},
        {"direct relative", true, true, [](TupleVariable& v) { v.DirectRelative(u"x", 13); },
         " AND t1.ValueType=@n1 AND ((t1.Value LIKE @s0 || '%') OR (@s0 LIKE t1.Value || '%'))",
         "@n1=13;@s0='x';"},
        {"direct parents", true, true, [](TupleVariable& v) { v.DirectParents(u"x", 13); },
         " AND t1.ValueType=@n1 AND (@s0 LIKE t1.Value || '%')", "@n1=13;@s0='x';"},
        {"empty list", true, true,
         [](TupleVariable& v) { v.NotIn(Column::Subject, {}, true); },
         " AND t1.Subject NOT IN ()", ""},
        {"number list", true, true,
         [](TupleVariable& v) { v.In(Column::Value, {u"3", u"-4"}, true); },
         " AND t1.Value IN (@n1, @n2)", "@n1=3;@n2=-4;"},
        {"string list", true, true,
         [](TupleVariable& v) { v.In(Column::Value, {u"a", u"b"}, false); },
         " AND t1.Value IN (@s0, @s1)", "@s0='a';@s1='b';"},
        {"sub-query text is literal", true, true,
         [](TupleVariable& v) { v.SubjectNotIn(u"SELECT 1"); },
         " AND t1.Subject NOT IN (SELECT 1)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Predicate 9 is bound first and takes @n0, so the numbers in the table start at @n1 and
        // its strings at @s0.
        TestRecipient recipient(SqlDialect::Sqlite);
        TupleVariable v(recipient.GetValueBindings(), 9u, SqlDialect::Sqlite);
        // Both switches are set before the constraints are built, the same order as in the other
        // tests.
        if (c.numeric)
            v.SetNumericValues();
        if (c.hasher)
            v.SetStringHasher(recipient);
        c.build(v);
        TupleQuery query(recipient);
        query.AddResultVariable(v);
        const std::string sql = Text(query.SubjectsToSQL());
        // Cuts off the select list and the table name, so these cases check the conditions alone;
        // the choice of table has its own tests further down.
        EXPECT_EQ(sql.substr(sql.find(" WHERE ")),
                  " WHERE t1.Predicate=@n0" + c.conditions);
        std::string applied;
        for (const std::string& line : Applied(recipient))
            applied += line + ";";
        std::string expected = "@n0=9;" + c.applied;
        // The hash can only be had from a recipient, so the marker is filled in here. The 7 below
        // is the length of "HASH(a)" and must change with it.
        const size_t hash = expected.find("HASH(a)");
        if (hash != std::string::npos)
            expected.replace(hash, 7, Text(recipient.HashStringValue(u"a")));
        EXPECT_EQ(applied, expected);
    }
}

// Checks the pattern conditions, whose text differs between dialects: PostgreSQL joins strings
// with || and has ILIKE, while MS SQL uses + and lower(). The predicate and the type take the
// first two placeholders, so the pattern is $3 or {2}.
TEST(TupleQuery, PatternTemplatesOfPostgreSqlAndMsSql) {
    using Match = void (TupleVariable::*)(const Common::String&, uint32_t);
    struct Case {
        SqlDialect dialect;
        Match match;
        const char* condition;
    };
    // In PostgreSQL an empty ESCAPE turns the escape character off, so a backslash in a pattern
    // stands for itself. The doubled backslashes in the MS SQL entries are C++ escapes for a
    // single one.
    const std::vector<Case> cases{
        {SqlDialect::PostgreSql, &TupleVariable::Like, "t1.Value LIKE $3 ESCAPE ''"},
        {SqlDialect::PostgreSql, &TupleVariable::InsensitiveLike, "t1.Value ILIKE $3 ESCAPE ''"},
        {SqlDialect::PostgreSql, &TupleVariable::DirectRelative,
         "((t1.Value LIKE $3 || '%') OR ($3 LIKE t1.Value || '%'))"},
        {SqlDialect::MsSql, &TupleVariable::Like,
         "t1.Value LIKE '%' + dbo.unescape_spec_symbols('{2}') + '%' escape '\\' "},
        {SqlDialect::MsSql, &TupleVariable::InsensitiveLike,
         "lower(t1.Value) LIKE '%' + dbo.unescape_spec_symbols(lower('{2}')) + '%' escape '\\' "},
        {SqlDialect::MsSql, &TupleVariable::DirectRelative,
         "((t1.Value LIKE '{2}'+'%') OR ('{2}' LIKE t1.Value + '%'))"},
        {SqlDialect::MsSql, &TupleVariable::DirectParents, "('{2}' LIKE t1.Value + '%')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        // The pattern used below holds an apostrophe; the expected conditions show just the
        // placeholder, so the value does not become part of the rendered text.
        TestRecipient recipient(c.dialect);
        TupleVariable v(recipient.GetValueBindings(), 9u, c.dialect);
        (v.*c.match)(u"a'b", 13);
        TupleQuery query(recipient);
        query.AddResultVariable(v);
        const std::string sql = Text(query.SubjectsToSQL());
        // Keeps what follows the last " AND ", which is five characters long. This works because
        // none of the expected conditions contains " AND " itself; one that did would be cut
        // short.
        EXPECT_EQ(sql.substr(sql.rfind(" AND ") + 5), c.condition);
    }
}

// Checks which table each variable reads, when an index hint is added and how variables enter the
// FROM list. The prefix X_ must show up on table and index names alike.
TEST(TupleQuery, TablesHintsAndRegistration) {
    TestRecipient recipient(SqlDialect::Sqlite, "X_");
    // Shared by the three variables, so their placeholders run on from @n0 to @n3 without repeats.
    const auto bindings = recipient.GetValueBindings();
    TupleVariable isTrait(bindings, 1u, SqlDialect::Sqlite);   // "^Is": scanned by subject
    TupleVariable name(bindings, 20u, SqlDialect::Sqlite);     // an ordered string
    TupleVariable loose(bindings, 21u, SqlDialect::Sqlite);    // sorted, joined to nothing
    name.SetNumericValues();
    name.SetStringHasher(recipient);
    // Like works on text, so this variable reads X_StringTuple although numeric values and a
    // hasher are set.
    name.Like(u"a%", 13);
    isTrait.JoinOnSubject(name);
    name.JoinOnSubject(isTrait);  // a second join of the same pair is its own constraint
    TupleQuery query(recipient);
    query.AddResultVariable(isTrait);
    // Sorting on a variable is enough to bring it in: it becomes t3 with its own predicate
    // condition, even though SubjectsToSQL leaves the ORDER BY out.
    query.OrderByDouble(loose, false);
    EXPECT_EQ(Text(query.SubjectsToSQL()),
              "SELECT DISTINCT t1.Subject FROM X_NumericTuple t1 INDEXED BY X_NumericTupleSPO , "
              "X_StringTuple t2, X_NumericTuple t3 WHERE t1.Predicate=@n0 AND "
              "t1.Subject=t2.Subject AND t2.Predicate=@n1 AND t2.ValueType=@n2 AND t2.Value LIKE "
              "@s0 AND t2.Subject=t1.Subject AND t3.Predicate=@n3");

    // Alone, the "^Is" variable takes no hint.
    TestRecipient single(SqlDialect::Sqlite);
    // A recipient and a query of their own, so numbering starts again at @n0 and no join is
    // present. The same predicate had the SPO index hint above, where it was joined.
    TupleVariable only(single.GetValueBindings(), 1u, SqlDialect::Sqlite);
    TupleQuery alone(single);
    alone.AddResultVariable(only);
    EXPECT_EQ(Text(alone.SubjectsToSQL()),
              "SELECT DISTINCT t1.Subject FROM NumericTuple t1 WHERE t1.Predicate=@n0");
}

// The numeric tables hold integers only: a double variable reads the text of the table of all
// tuples, compared and sorted as a double; a NaN or infinite pattern value is refused.
TEST(TupleQuery, DoublesAreReadFromTheTableOfAllTuples) {
    TestRecipient sqlite(SqlDialect::Sqlite, "X_");
    TupleVariable weight(sqlite.GetValueBindings(), 30u, SqlDialect::Sqlite);
    weight.SetNumericValues();
    weight.GreaterEqual(u"0.5", 10);
    TupleQuery sorted(sqlite);
    sorted.AddResultVariable(weight);
    sorted.OrderByDouble(weight, true);
    // TuplesToSQL is needed here, as the subject query would not show the sort key.
    const std::string sql = Text(sorted.TuplesToSQL());
    // WHERE directly after the alias also shows that no index hint is added to this table.
    EXPECT_NE(sql.find("FROM X_NormTuple t1 WHERE"), std::string::npos) << sql;
    // Two sort keys are needed because SqliteDouble turns a NaN into NULL. The GLOB test gives 1
    // for a NaN and 0 otherwise, so in descending order the NaN rows come first, in line with a
    // NaN being above every double.
    EXPECT_NE(sql.find("ORDER BY t1.Value GLOB '*nan' DESC, (CASE WHEN t1.Value GLOB"),
              std::string::npos)
        << sql;

    TestRecipient postgres(SqlDialect::PostgreSql);
    TupleVariable pgWeight(postgres.GetValueBindings(), 30u, SqlDialect::PostgreSql);
    pgWeight.SetNumericValues();
    pgWeight.Less(u"1e-300", 10);
    // Less has already given the variable type 10, so the list items are compared as doubles too,
    // although In is told nothing about the type.
    pgWeight.In(Column::Value, {u"2"}, true);
    TupleQuery pg(postgres);
    pg.AddResultVariable(pgWeight);
    EXPECT_EQ(Text(pg.SubjectsToSQL()),
              "SELECT DISTINCT t1.Subject FROM NormTuple t1 WHERE t1.Predicate=$1 AND "
              "t1.ValueType=$2 AND CAST(t1.Value AS DOUBLE PRECISION)<CAST($3 AS DOUBLE "
              "PRECISION) AND CAST(t1.Value AS DOUBLE PRECISION) = ANY(CAST(ARRAY[$4] AS DOUBLE "
              "PRECISION[]))");

    // Both signs of NaN and infinity are tried through three entry points: equality, range test
    // and list.
    for (const char16_t* text : {u"nan", u"-nan", u"inf", u"-inf"}) {
        SCOPED_TRACE(Text(text));
        TupleVariable v(sqlite.GetValueBindings(), 30u, SqlDialect::Sqlite);
        // The list comes last because In takes no type: by then the two calls before it have
        // passed type 10 to the same variable. Its valid first item shows that one bad item is
        // enough to refuse the list.
        for (int test = 0; test < 3; ++test) {
            try {
                if (test == 0)
                    v.EqualValue(text, 10);
                else if (test == 1)
                    v.Greater(text, 10);
                else
                    v.In(Column::Value, {u"1", text}, false);
                // Reached only when nothing was thrown; without it a missing error would go
                // unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), 0x00FC0001u);
                EXPECT_EQ(Text(error.GetMessage()),
                          "DML: The double value '" + Text(text) +
                              "' cannot be compared in a query.");
            }
        }
    }
}

TEST(TupleQuery, RefusesAQueryWithoutResultVariable) {
    TestRecipient recipient(SqlDialect::Sqlite);
    TupleQuery query(recipient);
    // Paging is requested so that the final check means something: a refused query must not leave
    // the offset or the limit among the bound values.
    query.SetLimits(3, 1);
    // Both renderings have to refuse, with the same code and message. The second runs on the query
    // that has just been refused.
    for (auto render : {&TupleQuery::SubjectsToSQL, &TupleQuery::TuplesToSQL}) {
        try {
            (query.*render)();
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FC0014u);
            EXPECT_EQ(Text(error.GetMessage()), "DML: Tuple query is invalid.");
        }
    }
    // The refusal comes before anything is bound, so the recipient is left as it was.
    EXPECT_TRUE(Applied(recipient).empty());
}

}  // namespace
