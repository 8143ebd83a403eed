// Randomized mutations of the texts that the client classes scan byte by byte: placeholders in
// query texts and connection strings. Under AddressSanitizer any read outside a text fails.
#include "db/postgresql/connection_string.h"
#include "db/postgresql/query.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <random>

namespace {

using CMSDB::PostgreSQL::ConnectionParameters;
using CMSDB::PostgreSQL::ParameterList;
using CMSDB::PostgreSQL::StringParameter;
using CMSDB::PostgreSQL::TypeMap;

// Bytes that matter to the scanners, and a few that do not.
const char Alphabet[] = "$$$0123456789' \\=\"xa\t\xC3\xBC\xFF";

// Makes one to six random edits: insert a byte, overwrite one, erase up to three, or cut off the
// rest. The position may be the end of the text, where inserting and cutting are valid;
// overwriting and erasing are skipped there.
std::string Mutate(std::string text, std::mt19937& random) {
    const int steps = 1 + int(random() % 6);
    for (int i = 0; i < steps; ++i) {
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        // The - 1 leaves out the terminating null. '$' stands in the alphabet three times, so it
        // is drawn more often than the others.
        const char c = Alphabet[random() % (sizeof Alphabet - 1)];
        switch (random() % 4) {
        case 0:
            text.insert(at, 1, c);
            break;
        case 1:
            if (at < text.size())
                text[at] = c;
            break;
        case 2:
            if (at < text.size())
                text.erase(at, 1 + random() % 3);
            break;
        default:
            text.resize(at);
            break;
        }
    }
    return text;
}

TEST(PgBadInput, InliningMutatedTextsStaysInsideTheText) {
    // A connection object that never connected still escapes (in its default encoding), so no
    // server is needed.
    PGconn* handle = PQconnectdb("host=/nonexistent/merrowick dbname=x connect_timeout=1");
    // libpq returns null only when it cannot allocate the object; a failed connection still gives
    // one, which PQfinish must free.
    ASSERT_NE(handle, nullptr);
    const TypeMap types({20, 1560, 17, 701, 23, 1186, 25, 1114, 2950, 1043});
    // The OIDs of the type map, and 0 for a parameter without a type.
    const uint32_t oids[] = {20, 1560, 17, 701, 23, 1186, 25, 1114, 2950, 1043, 0};
    const std::string seeds[] = {
        "SELECT * FROM t WHERE x = $1 AND y = $2",
        "$10$1$$2 '$3' $a$",
        "INSERT INTO t VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
        "$",
    };
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = Mutate(seeds[round % 4], random);
        ParameterList parameters;
        // From 0 to 11 parameters, while the seeds name up to $11: placeholders beyond the end of
        // the list come up often.
        const size_t count = random() % 12;
        for (size_t i = 0; i < count; ++i) {
            if (random() % 8 == 0) {
                // About one entry in eight is a null pointer, which the inlining has to cope with.
                parameters.push_back(nullptr);
                continue;
            }
            parameters.push_back(std::make_shared<StringParameter>(
                Mutate("v'\\", random), oids[random() % (sizeof oids / sizeof oids[0])]));
        }
        const std::string out = CMSDB::PostgreSQL::InlineParameters(handle, types, text, parameters);
        // With no parameters or no '$' there is nothing to replace, so the text must come back
        // unchanged. In the other rounds only the reads are under test, not the result.
        if (parameters.empty() || text.find('$') == std::string::npos) {
            ASSERT_EQ(out, text);
        }
    }
    PQfinish(handle);
}

// The mutated bytes need not be valid UTF-8, so the conversion is exercised along with the parser.
// Whatever the text, a pair must have a keyword, even where an edit leaves a '=' with nothing
// before it.
TEST(PgBadInput, ParsingMutatedConnectionStringsStaysInsideTheText) {
    std::mt19937 random(1212);
    const std::string seed = "host=db1 port=5432 dbname='my db' user=u password='a\\'b' ";
    for (int round = 0; round < 20000; ++round) {
        const ConnectionParameters parameters(Common::FromUtf8(Mutate(seed, random)));
        for (const auto& [keyword, value] : parameters.Pairs())
            ASSERT_FALSE(keyword.empty());
    }
}

// Whatever the values, a written string parses back to its pairs.
TEST(PgBadInput, WrittenStringsParseBackToTheirPairs) {
    std::mt19937 random(31);
    // Each character here is a single UTF-16 unit, so picking units at random cannot split one.
    const char16_t alphabet[] = u"ab= '\\\"\t\nü日$";
    const char16_t* const keywords[] = {u"host", u"port", u"dbname", u"user", u"password"};
    for (int round = 0; round < 5000; ++round) {
        ConnectionParameters written;
        std::map<Common::String, Common::String> expected;
        for (const char16_t* keyword : keywords) {
            Common::String value;
            const size_t length = random() % 8;
            for (size_t i = 0; i < length; ++i)
                value += alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
            written.Set(keyword, value);
            // Lengths run from 0 to 7. An empty value is not written, so its keyword must be
            // missing from the pairs read back.
            if (!value.empty())
                expected[keyword] = value;
        }
        const Common::String text = written.Write();
        ASSERT_EQ(ConnectionParameters(text).Pairs(), expected) << Common::ToUtf8(text);
    }
}

}  // namespace
