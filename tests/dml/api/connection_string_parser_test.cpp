/*
 * Checks how a connection string is split into protocol, location and parameters, and how the
 * result behaves in the code that uses it. Tables of fixed strings pin the quoting rules, then the
 * parsed parameters go through the look-ups and their error message. A random test changes seed
 * strings, parses them, renders the result back to text and parses again, which must give the same
 * parts. The last test compares the value class with the parser and with the function that hides
 * passwords, so the three cannot drift apart.
 */
#include "dml/api/connection_string_parser.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Dml::ConnectionStringParser;

// Keeps the iteration order of the collection, so comparing two results also compares the sorting
// of the entries.
std::vector<std::string> Entries(const Dml::ConnectionParameters& parameters) {
    std::vector<std::string> entries;
    for (const Common::String& entry : parameters)
        entries.push_back(Common::ToUtf8(entry));
    return entries;
}

TEST(ConnectionStringParserTest, SplitsProtocolLocationAndParameters) {
    struct Case {
        const char16_t* Text;
        const char* Protocol;
        const char* Location;
        std::vector<std::string> Entries;
    };
    // Inside braces a "#" is plain text, and a "}" closes them only before a "#" or the end of the
    // text. So "a={b}x#d=1" is one entry, "a=bx#d=1": the brace before x is dropped but the
    // quoting goes on. A "}" outside quoting stays, as in "a=}x". A doubled or final "#" adds no
    // entry, and "{}" adds an empty one only when a "#" follows. Braces in the location are kept,
    // and a "://" behind the first "#" does not make a protocol.
    const Case cases[] = {
        {u"sqlite-v2://C:/db/dml.db3", "sqlite-v2", "C:/db/dml.db3", {}},
        {u"/var/lib/dml/objects.db3", "", "/var/lib/dml/objects.db3", {}},
        {u"config:///etc/dml.config", "config", "/etc/dml.config", {}},
        {u"in-memory://", "in-memory", "", {}},
        {u"a://b://c", "a", "b://c", {}},
        {u"postgresql://dml#host=db1#user=admin#port=5432", "postgresql", "dml",
         {"host=db1", "port=5432", "user=admin"}},
        {u"x.db#user=a#user=a", "", "x.db", {"user=a"}},
        {u"x.db#user=b#user=a", "", "x.db", {"user=a", "user=b"}},
        {u"x.db##a=1#", "", "x.db", {"a=1"}},
        {u"x.db#", "", "x.db", {}},
        {u"x.db#{}#a=1", "", "x.db", {"", "a=1"}},
        {u"x.db#a={b}x#d=1", "", "x.db", {"a=bx#d=1"}},
        {u"x.db#a=}x", "", "x.db", {"a=}x"}},
        {u"x.db#a=", "", "x.db", {"a="}},
        {u"x.db#a", "", "x.db", {"a"}},
        {u"C:/x.db#u=pg://h", "", "C:/x.db", {"u=pg://h"}},
        {u"x.db#path_to_script={C:/a#b.sql}#home=/opt/dml", "", "x.db",
         {"home=/opt/dml", "path_to_script=C:/a#b.sql"}},
        // A closing brace as the last character ends the scan; the token so far still counts.
        {u"x.db#password={p#q}", "", "x.db", {"password=p#q"}},
        {u"x.db#{a}", "", "x.db", {"a"}},
        {u"x.db#{}", "", "x.db", {}},
        {u"x.db#a={{b}}#c", "", "x.db", {"a=b", "c"}},
        {u"h{x}#a", "", "h{x}", {"a"}},
        {u"rel-sqlite:///d/cms.db#blob_pattern|Blobs=Kind:1:eq;##primary_key=.ID", "rel-sqlite",
         "/d/cms.db", {"blob_pattern|Blobs=Kind:1:eq;", "primary_key=.ID"}},
    };
    for (const Case& c : cases) {
        const Dml::ParsedConnectionString parsed = ConnectionStringParser::Parse(c.Text);
        const std::string text = Common::ToUtf8(c.Text);
        EXPECT_EQ(Common::ToUtf8(parsed.Protocol), c.Protocol) << text;
        EXPECT_EQ(Common::ToUtf8(parsed.DatabaseLocation), c.Location) << text;
        EXPECT_EQ(Entries(parsed.Parameters), c.Entries) << text;
    }
}

TEST(ConnectionStringParserTest, ParsedParametersReadThroughTheLookUps) {
    struct Case {
        const char16_t* Text;
        const char16_t* Name;
        std::vector<std::string> Values;  // empty: no value, ExtractParameterValues throws
    };
    // The empty entry made by "{}#" has no equals sign, so even a look-up of the empty name finds
    // no value. In "a={b}x#d=1" the quoting swallows the second parameter, so d is missing and a
    // reads "bx#d=1".
    const Case cases[] = {
        {u"x.db#user=b#user=a", u"user", {"a", "b"}},
        {u"x.db#a=", u"a", {""}},
        {u"x.db#a", u"a", {}},
        {u"x.db#{}#b=1", u"", {}},
        {u"x.db#a={b}x#d=1", u"a", {"bx#d=1"}},
        {u"x.db#a={b}x#d=1", u"d", {}},
        {u"x.db#path_to_script={C:/a#b.sql}#home=/opt/dml", u"path_to_script", {"C:/a#b.sql"}},
        {u"x.db#home=/opt/dml", u"Home", {}},
        {u"x.db#users=z", u"user", {}},
    };
    for (const Case& c : cases) {
        const Dml::ConnectionParameters parameters = ConnectionStringParser::Parse(c.Text).Parameters;
        const std::string label = Common::ToUtf8(c.Text) + " / " + Common::ToUtf8(c.Name);
        // This look-up gives the first value in collection order: "a" for "user=b#user=a". It
        // answers "a=" and a bare "a" alike with an empty string; the throwing look-up below tells
        // the two apart.
        EXPECT_EQ(Common::ToUtf8(Dml::GetParameterValue(c.Name, parameters)),
                  c.Values.empty() ? "" : c.Values.front())
            << label;
        // A normal return has to give exactly the listed values, and a throw is accepted only
        // where the list is empty.
        try {
            std::vector<std::string> values;
            for (const Common::String& value : Dml::ExtractParameterValues(c.Name, parameters))
                values.push_back(Common::ToUtf8(value));
            EXPECT_EQ(values, c.Values) << label;
        } catch (const Common::Error& error) {
            EXPECT_TRUE(c.Values.empty()) << label;
            EXPECT_EQ(error.GetCode(), 0x01290005u) << label;
        }
    }
}

TEST(ConnectionStringParserTest, MissingParameterListsEntriesWithoutPassword) {
    struct Case {
        const char16_t* Text;
        const char* Message;
    };
    // A quoted value with a "#" in it is one entry, so leaving out the password also leaves out
    // the part behind the "#". A bare "password" without an equals sign is left out too, as the
    // fourth case shows.
    const Case cases[] = {
        {u"postgresql://dml#host=db1#password={s3#cret}#user=admin",
         "Parameter home was not found. Connection string:\nhost=db1\nuser=admin"},
        {u"postgresql://dml#password=x", "Parameter home was not found. Connection string:\n"},
        {u"postgresql://dml", "Parameter home was not found. Connection string:\n"},
        // Only the names "password" and "sslpassword" are left out; other names that begin
        // with them are listed.
        {u"x#passwords=1#password", "Parameter home was not found. Connection string:\npasswords=1"},
        {u"x#sslpassword={k#y}#sslpasswords=1#user=u",
         "Parameter home was not found. Connection string:\nsslpasswords=1\nuser=u"},
    };
    for (const Case& c : cases) {
        try {
            Dml::ExtractParameterValues(u"home", ConnectionStringParser::Parse(c.Text).Parameters);
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << Common::ToUtf8(c.Text);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x01290005u);
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), c.Message);
            // Has to stop the test on null, because the next check dereferences the record.
            ASSERT_NE(error.GetInfo(), nullptr);
            EXPECT_STREQ(error.GetInfo()->Function, "ExtractParameterValues");
        }
    }
}

// Writes a parameter set so that the parser gives it back. A parsed entry never holds "{", and
// after its first "#" (which only quoting lets in) never "}": so the part before the first "#"
// goes unquoted and the rest inside braces that a following "#" or the end of the text closes.
Common::String Render(const Dml::ParsedConnectionString& parsed) {
    Common::String text = parsed.DatabaseLocation;
    if (!parsed.Protocol.empty() || text.find(u"://") != Common::String::npos)
        text = parsed.Protocol + u"://" + text;
    for (const Common::String& entry : parsed.Parameters) {
        text += u'#';
        // "a=bx#d=1" becomes "a=bx{#d=1}", which reads back as one entry. "a=}x" has no "#" and is
        // copied as it is, since its brace would be lost inside quotes.
        const size_t hash = entry.find(u'#');
        // The extra "#" is needed because "{}" at the end of the text gives no entry. Before a
        // further parameter it only doubles the separator: an empty entry and a=1 give
        // "x.db#{}##a=1", and the doubled "#" adds nothing.
        if (entry.empty())
            text += u"{}#";
        else if (hash == Common::String::npos)
            text += entry;
        else
            text += entry.substr(0, hash) + u"{" + entry.substr(hash) + u"}";
    }
    return text;
}

TEST(ConnectionStringParserTest, RandomMutationsParseAndRenderBackToTheSameSet) {
    const std::vector<Common::String> seeds = {
        u"postgresql://dml#host=db1#user=admin#port=5432#password={p#w}",
        u"x.db#path_to_script={C:/a#b.sql}#home=/opt/dml",
        u"rel-sqlite:///d/cms.db#blob_pattern|Blobs=Kind:1:eq;##primary_key=.ID",
        u"x.db#a={b}x#d=1#{}#e=}f",
        u"config:///etc/dml.config",
    };
    // The last character takes two UTF-16 units, and pieces are drawn one unit at a time, so the
    // edited text can hold half of a surrogate pair. The array also ends in a null unit, which the
    // "- 1" at the draw keeps out.
    const char16_t pieces[] = u"#{}=:/ap\u00E9\U0001F600";
    // The fixed seed gives the same sequence of texts on each run, so a failing round can be
    // repeated.
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        Common::String text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // The offset may equal the length. That is a valid place to insert, which then
            // appends, but there is no character to erase or overwrite, so those two edits check
            // the offset first and otherwise leave the text alone.
            const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            const char16_t piece = pieces[random() % (std::size(pieces) - 1)];
            switch (random() % 3) {
            case 0:
                text.insert(at, 1, piece);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            default:
                if (at < text.size())
                    text[at] = piece;
                break;
            }
        }
        const std::string label = Common::ToUtf8(text);
        try {
            const Dml::ParsedConnectionString parsed = ConnectionStringParser::Parse(text);
            // The values are not compared, since a mutated text has no known answer. What counts
            // is that the plain look-up does not throw and that the other one throws nothing but
            // the error for a missing parameter.
            for (const char16_t* name : {u"password", u"home", u"a", u"", u"user"}) {
                Dml::GetParameterValue(name, parsed.Parameters);
                try {
                    Dml::ExtractParameterValues(name, parsed.Parameters);
                } catch (const Common::Error& error) {
                    ASSERT_EQ(error.GetCode(), 0x01290005u) << label;
                    // Entries are listed one to a line below the heading, so the leading line
                    // break ties the search to the start of an entry; a longer name that merely
                    // ends in "password" does not match.
                    ASSERT_EQ(Common::ToUtf8(error.GetMessage()).find("\npassword="),
                              std::string::npos)
                        << label;
                }
            }
            // The parts are compared and not the texts, because many texts give the same parts:
            // repeated entries, doubled separators and the written order do not survive parsing.
            const Dml::ParsedConnectionString again = ConnectionStringParser::Parse(Render(parsed));
            ASSERT_EQ(again.Protocol, parsed.Protocol) << label;
            ASSERT_EQ(again.DatabaseLocation, parsed.DatabaseLocation) << label;
            ASSERT_EQ(Entries(again.Parameters), Entries(parsed.Parameters))
                << label << " rendered " << Common::ToUtf8(Render(parsed));
        } catch (...) {
            // Reached by an exception from the parser, the renderer or the plain look-up. A failed
            // ASSERT above returns from the test and does not come here.
            FAIL() << "exception for " << label;
        }
    }
}

// One value per form the tool is given: the parts, the location as a file path, the text shown in
// messages (no password parameter) and whether its stores are the cores of a configuration. Each
// value is one read of its text.
TEST(ConnectionStringValueTest, HoldsThePartsAndTheHiddenTextOfEachFormTheToolTakes) {
    struct Case {
        const char* Text;
        const char* Hidden;  // as messages show it
        bool Configuration;
        const char* Protocol;
        const char* Location;
        std::vector<std::string> Entries;
    };
    // The hidden text keeps the parameters in the order they were written, while Entries lists
    // them sorted. In the first postgresql case password is written last but sorts between host
    // and port, and hiding it removes the whole parameter together with its "#".
    const Case cases[] = {
        {"sqlite-v1:///srv/dml/objects.db3", "sqlite-v1:///srv/dml/objects.db3", false,
         "sqlite-v1", "/srv/dml/objects.db3", {}},
        {"sqlite-v2://package.db3", "sqlite-v2://package.db3", false, "sqlite-v2", "package.db3",
         {}},
        {"/srv/dml/\u00dcbung.db3", "/srv/dml/\u00dcbung.db3", false, "",
         "/srv/dml/\u00dcbung.db3", {}},
        {"postgresql://dml#host=127.0.0.1#port=5433#user=mw#password={p#w=}",
         "postgresql://dml#host=127.0.0.1#port=5433#user=mw", false, "postgresql", "dml",
         {"host=127.0.0.1", "password=p#w=", "port=5433", "user=mw"}},
        {"postgresql://dml#sslkey=/k#sslpassword={k#y}#user=mw",
         "postgresql://dml#sslkey=/k#user=mw", false, "postgresql", "dml",
         {"sslkey=/k", "sslpassword=k#y", "user=mw"}},
        {"large-sqlite-v2://big.db3#password=x#home=/opt", "large-sqlite-v2://big.db3#home=/opt",
         false, "large-sqlite-v2", "big.db3", {"home=/opt", "password=x"}},
        {"config:///etc/dml/cores.config", "config:///etc/dml/cores.config", true, "config",
         "/etc/dml/cores.config", {}},
        {"external-sql://corvane_cms", "external-sql://corvane_cms", false, "external-sql",
         "corvane_cms", {}},
        // A live service's host stands where a source's connection string would.
        {"127.0.0.1", "127.0.0.1", false, "", "127.0.0.1", {}},
    };
    for (const Case& c : cases) {
        // The counter runs on across values, so only the difference around one construction tells
        // how often the text was read.
        const uint64_t before = Dml::Detail::GetConnectionStringValueCount();
        const Dml::ConnectionStringValue value{std::string(c.Text)};
        EXPECT_EQ(Dml::Detail::GetConnectionStringValueCount() - before, 1u) << c.Text;
        EXPECT_EQ(Common::ToUtf8(value.GetText()), c.Text);
        EXPECT_EQ(Common::ToUtf8(value.GetProtocol()), c.Protocol) << c.Text;
        EXPECT_EQ(Common::ToUtf8(value.GetLocation()), c.Location) << c.Text;
        EXPECT_EQ(value.GetLocationPath(), c.Location) << c.Text;
        EXPECT_EQ(Entries(value.GetParameters()), c.Entries) << c.Text;
        EXPECT_EQ(Common::ToUtf8(value.GetHiddenText()), c.Hidden) << c.Text;
        EXPECT_EQ(value.IsConfiguration(), c.Configuration) << c.Text;
        // The same record as the parser's and the same text as HidePassword's.
        const Dml::ParsedConnectionString parsed = ConnectionStringParser::Parse(value.GetText());
        EXPECT_EQ(value.GetParts().Parameters, parsed.Parameters) << c.Text;
        EXPECT_EQ(value.GetHiddenText(), Dml::HidePassword(value.GetText())) << c.Text;
    }
}

}  // namespace
