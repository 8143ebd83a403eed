/*
 * Checks that connection strings for PostgreSQL are written and read the way libpq understands
 * them. The first test writes a string from its parts and gives it to libpq's parser and to
 * ConnectionParameters, which must both find the same pairs; the second pins down how
 * ConnectionParameters treats irregular text. No server is needed, since PQconninfoParse only
 * reads the text.
 */
#include "db/postgresql/connection_string.h"

#include "db/postgresql/pg_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

namespace {

using CMSDB::PostgreSQL::ConnectionParameters;
using Data::PostgreSQL::SessionConnectionString;

// What libpq itself reads from a connection string: the keywords given a value.
std::map<std::string, std::string> LibpqReads(const Common::String& text) {
    std::map<std::string, std::string> pairs;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(Common::ToUtf8(text).c_str(), &error);
    // On a syntax error libpq returns null and allocates the reason, which PQfreemem releases; the
    // loop below then has nothing to visit.
    EXPECT_NE(options, nullptr) << (error ? error : "");
    PQfreemem(error);
    // The array lists every option libpq knows and ends with a null keyword; options the string
    // does not set have a null val.
    for (PQconninfoOption* option = options; option && option->keyword; ++option)
        if (option->val)
            pairs[option->keyword] = option->val;
    PQconninfoFree(options);
    return pairs;
}

// What a store's sessions connect with: its location and the libpq parameters of its
// connection string, each value quoted where libpq needs it.
TEST(PgConnectionString, LibpqReadsBackWhatWasWritten) {
    // In the written texts dbname comes last and a blank ends each pair. A blank, a quote or '='
    // puts a value in quotes, where quote and backslash get a backslash: p w'\d becomes 'p
    // w\'\\d'.
    const struct {
        Common::String Host, Database, User, Password;
        Common::String Written;  // empty: not compared
    } cases[] = {
        {u"db1", u"store", u"", u"", u"host=db1 port=5432 dbname=store "},
        {u"db1", u"store", u"admin", u"secret",
         u"host=db1 password=secret port=5432 user=admin dbname=store "},
        {u"", u"store", u"admin", u"", u"port=5432 user=admin dbname=store "},
        {u"db1", u"store", u"admin", u"p w'\\d",
         u"host=db1 password='p w\\'\\\\d' port=5432 user=admin dbname=store "},
        {u"db1", u"store", u"admin", u"x host=other", u""},
        {u"db1", u"store", u"admin", u"a=b",
         u"host=db1 password='a=b' port=5432 user=admin dbname=store "},
        {u"db1", u"store", u"jürgen", u"\tnew\nline '' \\\\", u""},
        {u"/tmp/socket dir", u"my store", u"a'b", u"=", u""},
    };
    for (const auto& c : cases) {
        // An empty part still arrives, as "host=" for example, and must not be written; expected
        // leaves it out in the same way.
        const Common::String written = SessionConnectionString(
            c.Database, {u"host=" + c.Host, u"port=5432", u"user=" + c.User,
                         u"password=" + c.Password});
        if (!c.Written.empty()) {
            EXPECT_EQ(written, c.Written);
        }
        std::map<std::string, std::string> expected = {{"port", "5432"},
                                                       {"dbname", Common::ToUtf8(c.Database)}};
        if (!c.Host.empty())
            expected["host"] = Common::ToUtf8(c.Host);
        if (!c.User.empty())
            expected["user"] = Common::ToUtf8(c.User);
        if (!c.Password.empty())
            expected["password"] = Common::ToUtf8(c.Password);
        EXPECT_EQ(LibpqReads(written), expected) << Common::ToUtf8(written);

        // The parser reads the same pairs back.
        std::map<Common::String, Common::String> pairs;
        for (const auto& [keyword, value] : expected)
            pairs[Common::FromUtf8(keyword)] = Common::FromUtf8(value);
        EXPECT_EQ(ConnectionParameters(written).Pairs(), pairs) << Common::ToUtf8(written);
    }
}

TEST(PgConnectionString, ParserKeepsTheFirstOccurrenceAndPlainValues) {
    const ConnectionParameters parameters(
        u"  host=a  host=b port dbname=x=y user='it''s' password='unterminated \\");
    EXPECT_EQ(parameters.Get(u"host"), u"a");
    // A keyword without '=' is kept with an empty value; the count shows that it is there.
    EXPECT_EQ(parameters.Get(u"port"), u"");
    EXPECT_EQ(parameters.Pairs().count(u"port"), 1u);
    // An unquoted value ends at the next '=', so x=y gives x.
    EXPECT_EQ(parameters.Get(u"dbname"), u"x");
    // A doubled quote is no escape: the second quote closes the value.
    EXPECT_EQ(parameters.Get(u"user"), u"it");
    // Without a closing quote the value runs to the end of the text, and a backslash with nothing
    // after it stands for itself.
    EXPECT_EQ(parameters.Get(u"password"), u"unterminated \\");
    // The empty port is left out, and the final backslash is doubled inside the quotes.
    EXPECT_EQ(parameters.Write(), u"host=a dbname=x user=it password='unterminated \\\\' ");
}

}  // namespace
