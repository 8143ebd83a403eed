/*
 * Looks up connection parameters by name and recognises protocols by the start of the text. Both
 * look-ups share one collecting step and differ in how they treat a missing name: one throws, the
 * other answers an empty string. The protocol tests are independent prefix checks, so more than
 * one can hold for the same text.
 */
#include "dml/api/connection_parameters.h"

#include "common/error.h"
#include "common/format.h"
#include "common/secret_text.h"

#include <algorithm>

namespace Dml {
namespace {

// A text shorter than the word simply compares unequal. Since only the beginning counts,
// u"configuration" passes the test for u"config" as well.
bool BeginsWith(const Common::String& text, const char16_t* word) {
    return text.compare(0, std::char_traits<char16_t>::length(word), word) == 0;
}

std::vector<Common::String> CollectValues(const Common::String& name,
                                          const ConnectionParameters& parameters) {
    std::vector<Common::String> values;
    for (const Common::String& entry : parameters)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == u'=')
            values.push_back(entry.substr(name.size() + 1));
    // GetParameterValue relies on this order when it takes the front element as the smallest.
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

std::vector<Common::String> ExtractParameterValues(const Common::String& name,
                                                   const ConnectionParameters& parameters) {
    std::vector<Common::String> values = CollectValues(name, parameters);
    if (values.empty()) {
        Common::String listing;
        for (const Common::String& entry : parameters) {
            // The part before the first u'=' is tested; an entry without one is tested whole,
            // because find then answers npos.
            if (Common::IsSecretKeyword(std::u16string_view(entry).substr(0, entry.find(u'='))))
                continue;
            // The break goes in only between listed entries, so a skipped one leaves no empty line
            // behind.
            if (!listing.empty())
                listing += u'\n';
            listing += entry;
        }
        throw Common::MakeTraceLevelError(
            0x01290005,
            Common::FormatWith2Args(
                Common::LocalizeMessage(u"Parameter {0} was not found. Connection string:\n{1}"),
                name, listing),
            1, COMMON_LINE_TAG);
    }
    return values;
}

// An absent parameter and one written as u"name=" give the same empty answer. Values are compared
// as text, so of u"9" and u"10" the result is u"10".
Common::String GetParameterValue(const Common::String& name,
                                 const ConnectionParameters& parameters) {
    std::vector<Common::String> values = CollectValues(name, parameters);
    return values.empty() ? Common::String() : values.front();
}

bool IsConfigConnectionString(const Common::String& text) { return BeginsWith(text, u"config"); }

// A plain path such as u"data/store.db" counts through the last test. So does the lone word
// u"postgresql", which also satisfies IsPostgreSqlConnectionString, so for bare words the order in
// which a caller asks matters.
bool IsSqliteConnectionString(const Common::String& text) {
    return BeginsWith(text, u"large-sqlite-v2") || BeginsWith(text, u"sqlite-v2") ||
           BeginsWith(text, u"filteredv1") || IsBareConnectionString(text);
}

bool IsExternalSqlConnectionString(const Common::String& text) {
    return BeginsWith(text, u"external-sql");
}

bool IsPostgreSqlConnectionString(const Common::String& text) {
    return BeginsWith(text, u"postgresql");
}

bool IsInMemoryConnectionString(const Common::String& text) {
    return BeginsWith(text, u"in-memory");
}

bool IsMessageQueueConnectionString(const Common::String& text) {
    return BeginsWith(text, u"message-queue");
}

bool IsBareConnectionString(const Common::String& text) {
    return text.find(u"://") == Common::String::npos;
}

bool IsRelSqliteConnectionString(const Common::String& text) {
    return BeginsWith(text, u"rel-sqlite");
}

bool IsRelPostgresConnectionString(const Common::String& text) {
    return BeginsWith(text, u"rel-postgres");
}

bool IsRelMssqlConnectionString(const Common::String& text) {
    return BeginsWith(text, u"rel-mssql");
}

bool IsRelationalConnectionString(const Common::String& text) {
    return IsRelSqliteConnectionString(text) || IsRelPostgresConnectionString(text) ||
           IsRelMssqlConnectionString(text);
}

}  // namespace Dml
