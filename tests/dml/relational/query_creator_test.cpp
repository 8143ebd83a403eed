/*
 * Checks the SQL text that a query creator produces for the orders table together with the values
 * it binds, for three protocols. Build makes a schema for a protocol, runs one creator method
 * against a fresh binding list and folds statement and bindings, or the error, into a single
 * string. The first test feeds a table of lambdas through Build, so a new case needs only a
 * protocol, a call and the expected string. The second constructs creators directly and compares
 * their marker and parameter base, or the refusal of a protocol.
 */
#include "dml/relational/query_creator.h"

#include "relational_fixture.h"
#include "relational_schemas.h"

#include <gtest/gtest.h>

namespace {

using namespace PorTest;
using Dml::Relational::BindValueList;
using RelationalTest::ConstraintOn;
using RelationalTest::DescribeCall;
using RelationalTest::DescribeList;
using RelationalTest::AsConst;
using RelationalTest::OrdersSchema;
using RelationalTest::SelfKeyed;
using RelationalTest::Spec;

// A Guid unit carrying the PrimaryKey trait; in the cases below it ends up as the value compared
// with the _oid_ column.
PorTest::UnitPtr KeyUnit() { return WithTrait(Guid(7), "PrimaryKey", Nil()); }

// "statement | bindings", or the error.
std::string Build(const char16_t* protocol,
                  const std::function<std::string(const Dml::Relational::QueryCreator&,
                                                  BindValueList&)>& builder) {
    // Schema and binding list are new on each call, so numbering starts again at 1 and no case
    // sees the bindings of another.
    auto schema = OrdersSchema(protocol);
    BindValueList bindings;
    std::string text;
    // The builder runs inside DescribeCall, which turns a failure into text; the statement is
    // therefore handed out through the captured string, not as a return value.
    const std::string error = DescribeCall([&] { text = builder(*schema->GetQueryCreator(), bindings); });
    // On failure the bindings are dropped, so an expected error string has no " | " part.
    if (error != "no error")
        return error;
    return text + " | " + DescribeList(bindings);
}

// Every expected string fixes spacing too, including the double spaces the creator leaves between
// clauses. After the bar come the bindings: "#4" is the parameter number, and a trailing "[]"
// marks a binding that covers a list.
TEST(QueryCreator, StatementTexts) {
    using Creator = Dml::Relational::QueryCreator;
    struct Case {
        const char* name;
        const char16_t* protocol;
        std::function<std::string(const Creator&, BindValueList&)> builder;
        std::string expected;
    };
    // A condition on a key inside Tags needs the nested table, so it brings in a LEFT JOIN on
    // tags. Only the name k1 is bound; AnyValue becomes IS NOT NULL and takes no number. As a join
    // can repeat an order, the select uses DISTINCT, the count wraps a DISTINCT subquery, and the
    // delete goes through IN with a subquery.
    const auto tagged = [] { return Comp("Tags", Comp("k1", ConstraintOn("AnyValue", Nil()))); };
    // Adds count generated ids to the excluded objects, from count down to 1: a count of 3 inserts
    // the ids made from 3, 2 and 1, and a count of 0 inserts none.
    const auto excluding = [](Dml::ReportSpecification spec, int count) {
        for (int i = count; i > 0; --i)
            spec.GetExcludedObjects()->insert(RelationalTest::MakeGuid(static_cast<uint8_t>(i)));
        return spec;
    };
    const Case cases[] = {
        {"read", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) { return c.ReadObject(RelationalTest::AsConst(KeyUnit()), b); },
         "SELECT orders.* FROM orders  WHERE \"_oid_\"=?1 | _oid_=_oid_#1"},
        {"delete by key", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) { return c.DeleteObject(RelationalTest::AsConst(KeyUnit()), b); },
         "DELETE FROM orders  WHERE \"_oid_\"=?1 | _oid_=_oid_#1"},
        {"create", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // The object's own key is written as the last column: two properties take 1 and 2,
             // the raw data 3 and _oid_ 4.
             return c.CreateObject(SelfKeyed(Comp("State", Str(u"open"), "Total", Dbl(2.5))), true, b);
         },
         "INSERT INTO orders (\"state\", \"total\", \"_raw_data_\", \"_oid_\") VALUES (?1, ?2, ?3, ?4)"
         " | .State#1 .Total#2 _raw_data_#3 _oid_=_oid_#4"},
        {"update", u"rel-postgres",
         [](const Creator& c, BindValueList& b) {
             // The SET list is numbered first and the WHERE key continues after it, so four
             // assignments leave number 5 for _oid_. Reordering the two would shift the bindings
             // away from their placeholders.
             return c.UpdateObject(RelationalTest::AsConst(KeyUnit()),
                                   SelfKeyed(Comp("State", Str(u"open"), "Total", Dbl(2.5))), false, b);
         },
         // An object without a "Source" trait has "_source_" made NULL.
         "UPDATE orders SET \"state\"=$1, \"total\"=$2, \"_raw_data_\"=$3, \"_source_\"=$4  WHERE "
         "\"_oid_\"=$5 | .State#1 .Total#2 _raw_data_#3 Source#4 _oid_=_oid_#5"},
        {"update of three columns", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // The ID property is an ordinary column here and is assigned as "id", while the key
             // argument is bound separately to _oid_. Three properties, raw data and source use 1
             // to 5, which makes the key 6.
             return c.UpdateObject(RelationalTest::AsConst(KeyUnit()),
                                   RelationalTest::AsConst(Comp("ID", KeyUnit(), "State", Str(u"a"), "Total", Dbl(1))),
                                   false, b);
         },
         "UPDATE orders SET \"id\"=?1, \"state\"=?2, \"total\"=?3, \"_raw_data_\"=?4, "
         "\"_source_\"=?5  WHERE \"_oid_\"=?6 | .ID#1 .State#2 .Total#3 _raw_data_#4 Source#5 "
         "_oid_=_oid_#6"},
        {"create of service values only", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // A time stamp alone does not count as a property that fits the table, so the creator
             // raises an error instead of inserting a row of service columns.
             return c.CreateObject(SelfKeyed(Comp("DmlTimeStamp", U32(3))), false, b);
         },
         "0x0129001B Relational protocol: no one property in object fits table 'orders'"},
        {"update of service values only", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // The same rule holds for an update whose object has no properties at all.
             return c.UpdateObject(RelationalTest::AsConst(KeyUnit()), SelfKeyed(Comp()), false, b);
         },
         "0x0129001B Relational protocol: no one property in object fits table 'orders'"},
        {"select everything", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) { return c.SelectObjectsBy(Spec(Comp()), b); },
         "SELECT  orders.* FROM orders  | "},
        {"count with a constraint", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // Without a join the rows can be counted directly. A constraint names its column with
             // the table prefix, whereas a plain pattern value, as in the delete below, uses the
             // bare column name.
             return c.CountObjects(Spec(Comp("Total", ConstraintOn("Greater", Dbl(1)))), b);
         },
         "SELECT COUNT(*) FROM orders  WHERE orders.\"total\">?1 | .Total#1"},
        {"count with a join", u"rel-sqlite",
         [&](const Creator& c, BindValueList& b) { return c.CountObjects(Spec(tagged()), b); },
         "SELECT COUNT(*) FROM (SELECT DISTINCT orders._oid_ FROM orders LEFT JOIN tags tags_0 ON "
         "orders._oid_ = tags_0.owner_id  WHERE \"tags_0\".\"name\" = ?1 AND \"tags_0\".\"value\" "
         "IS NOT NULL) temp | k1=.Tags.k1#1"},
        {"select with a join", u"rel-postgres",
         [&](const Creator& c, BindValueList& b) { return c.SelectObjectsBy(Spec(tagged()), b); },
         "SELECT DISTINCT orders.* FROM orders LEFT JOIN tags tags_0 ON orders._oid_ = "
         "tags_0.owner_id  WHERE \"tags_0\".\"name\" = $1 AND \"tags_0\".\"value\" IS NOT NULL"
         " | k1=.Tags.k1#1"},
        {"delete by a plain pattern", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // With no nested table involved the condition stands directly in the DELETE, without
             // a subquery.
             return c.DeleteObjectsBy(Spec(Comp("State", Str(u"x"))), b);
         },
         "DELETE FROM orders  WHERE \"state\"=?1 | .State#1"},
        {"delete by a joined pattern", u"rel-sqlite",
         [&](const Creator& c, BindValueList& b) { return c.DeleteObjectsBy(Spec(tagged()), b); },
         "DELETE FROM orders WHERE orders._oid_ IN (SELECT orders._oid_ FROM orders LEFT JOIN tags "
         "tags_0 ON orders._oid_ = tags_0.owner_id  WHERE \"tags_0\".\"name\" = ?1 AND "
         "\"tags_0\".\"value\" IS NOT NULL) | k1=.Tags.k1#1"},
        {"three excluded objects", u"rel-sqlite",
         [&](const Creator& c, BindValueList& b) {
             // Three ids give three placeholders but a single list binding, which carries only the
             // first number, 1.
             return c.SelectObjectsBy(excluding(Spec(Comp()), 3), b);
         },
         "SELECT  orders.* FROM orders  WHERE orders.\"_oid_\" NOT IN (?1, ?2, ?3) | _oid_#1[]"},
        {"three excluded objects, rel-postgres", u"rel-postgres",
         [&](const Creator& c, BindValueList& b) {
             // Only the marker differs from the case before; numbering and the list binding are
             // the same.
             return c.SelectObjectsBy(excluding(Spec(Comp()), 3), b);
         },
         "SELECT  orders.* FROM orders  WHERE orders.\"_oid_\" NOT IN ($1, $2, $3) | _oid_#1[]"},
        {"one numbering for keys, constraints and excluded objects", u"rel-sqlite",
         [&](const Creator& c, BindValueList& b) {
             // One counter runs through the whole WHERE clause: the pattern key takes 1, the
             // constraint 2, and the two excluded ids 3 and 4, so their list binding starts at 3.
             return c.SelectObjectsBy(
                 excluding(Spec(Comp("State", Str(u"x"), "Total", ConstraintOn("Greater", Dbl(1)))), 2),
                 b);
         },
         "SELECT  orders.* FROM orders  WHERE \"state\"=?1 AND orders.\"total\">?2 AND "
         "orders.\"_oid_\" NOT IN (?3, ?4) | .State#1 .Total#2 _oid_#3[]"},
        {"order and limit", u"rel-postgres",
         [](const Creator& c, BindValueList& b) {
             // The limit is written into the text as a literal, which is why the binding part is
             // empty.
             return c.SelectObjectsBy(
                 Spec(Comp(), Comp("SortingOptions", Comp("Total", Nil()), "LimitOptions", U32(5))), b);
         },
         "SELECT  orders.* FROM orders  ORDER BY \"total\" LIMIT 5 | "},
        {"order, limit and offset", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // ORDER BY, LIMIT and OFFSET must follow in this order for the statement to be valid.
             return c.SelectObjectsBy(Spec(Comp(), Comp("SortingOptions", Comp("Total", Nil()),
                                                        "LimitOptions", U32(5), "OffsetOptions",
                                                        U32(10))),
                                      b);
         },
         "SELECT  orders.* FROM orders  ORDER BY \"total\" LIMIT 5 OFFSET 10 | "},
        {"offset without limit", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // SQLite accepts OFFSET only after a LIMIT, so LIMIT -1, meaning no upper bound, is
             // put in front.
             return c.SelectObjectsBy(Spec(Comp(), Comp("OffsetOptions", U32(4))), b);
         },
         "SELECT  orders.* FROM orders  LIMIT -1 OFFSET 4 | "},
        {"offset without limit, rel-postgres", u"rel-postgres",
         [](const Creator& c, BindValueList& b) {
             // PostgreSQL takes OFFSET on its own, so no filler limit appears.
             return c.SelectObjectsBy(Spec(Comp(), Comp("OffsetOptions", U32(4))), b);
         },
         "SELECT  orders.* FROM orders  OFFSET 4 | "},
        {"limit on rel-mssql", u"rel-mssql",
         [](const Creator& c, BindValueList& b) {
             // Here the limit goes behind SELECT as TOP 3 instead of at the end. The three spaces
             // come from "TOP 3 " being placed before the two spaces that already follow SELECT.
             return c.SelectObjectsBy(Spec(Comp("State", Str(u"x")),
                                           Comp("LimitOptions", U32(3), "OffsetOptions", U32(4))),
                                      b);
         },
         "SELECT TOP 3   orders.* FROM orders  WHERE \"state\"=?1 | .State#1"},
        {"wrong object type", u"rel-sqlite",
         [](const Creator& c, BindValueList& b) {
             // The Is trait names a type other than the one mapped to the table, which is refused
             // before any statement is returned. The closing star in the expected text stands for
             // the dump that follows the message.
             return c.CreateObject(AsConst(WithTrait(WithTrait(Comp("State", Str(u"a")), "PrimaryKey",
                                                              Nil()),
                                                    "Is", Str(u"Other"))),
                                   false, b);
         },
         "0x01290019 Relational protocol: wrong object type\n*"},
    };
    // An expected string that starts with 0x and ends in a star is compared without the star, with
    // the actual text cut to the same length; otherwise the match must be exact.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string actual = Build(c.protocol, c.builder);
        // An error whose message ends in a dump is compared up to the dump.
        if (c.expected.rfind("0x", 0) == 0 && c.expected.back() == '*')
            EXPECT_EQ(actual.substr(0, c.expected.size() - 1),
                      c.expected.substr(0, c.expected.size() - 1));
        else
            EXPECT_EQ(actual, c.expected);
    }
}

// Here one schema serves all cases, because the protocol is passed straight to the creator's
// constructor.
TEST(QueryCreator, DialectsAndProtocolErrors) {
    auto schema = OrdersSchema();
    struct Case {
        const char16_t* protocol;
        std::string expected;
    };
    // A suffix after rel-sqlite is accepted, but the prefix is required and case matters. The
    // digit is the parameter base, not the first placeholder: rel-sqlite reports 0 although its
    // statements start at ?1.
    const Case cases[] = {
        {u"rel-sqlite", "?0"},
        {u"rel-sqlite-extra", "?0"},
        {u"rel-postgres", "$1"},
        {u"rel-mssql", "?1"},
        {u"sqlite-v2", "0x01290016 Protocol 'sqlite-v2' is not supported"},
        {u"REL-SQLITE", "0x01290016 Protocol 'REL-SQLITE' is not supported"},
    };
    for (const Case& c : cases) {
        std::string actual;
        // If the constructor fails, actual stays empty and the error text is compared instead.
        const std::string error = DescribeCall([&] {
            Dml::Relational::QueryCreator creator(c.protocol, *schema);
            actual = std::string(1, creator.GetMarker()) + std::to_string(creator.GetParameterBase());
        });
        EXPECT_EQ(error == "no error" ? actual : error, c.expected);
    }
}

}  // namespace
