#pragma once
// The parts of a DML connection string ("<protocol>://<location>#name=value#..."), the look-up
// of its parameters by name and the protocol tests that callers branch on. Every comparison is
// exact over UTF-16 code units: protocol words and parameter names are case-sensitive and nothing
// is trimmed. Plain values and free functions without state; any thread.
#include "common/string.h"

#include <map>
#include <set>
#include <vector>

namespace Dml {

// Each entry is the text of one parameter as written ("name=value", quoting braces removed),
// ascending by code units; equal entries appear once.
using ConnectionParameters = std::set<Common::String>;

struct ParsedConnectionString {
    Common::String Protocol;          // the word before "://", or empty
    Common::String DatabaseLocation;  // a file path, a database name or a configuration path
    ConnectionParameters Parameters;
};

// Every value of the named parameter, ascending. An entry contributes when it begins with the
// name immediately followed by "=". None throws 0x01290005 "Parameter {0} was not found.
// Connection string:\n{1}" listing the entries one per line; entries named by a secret keyword
// (Common::IsSecretKeyword) are left out of that list, since the message reaches logs and
// consoles.
std::vector<Common::String> ExtractParameterValues(const Common::String& name,
                                                   const ConnectionParameters& parameters);
// The smallest value of the named parameter, empty when there is none.
Common::String GetParameterValue(const Common::String& name,
                                 const ConnectionParameters& parameters);

// Protocol tests over a whole connection string or only its protocol word; a word matches when
// the text begins with it.
bool IsConfigConnectionString(const Common::String& text);
// Also true for any text without "://", a bare protocol word included.
bool IsSqliteConnectionString(const Common::String& text);
bool IsExternalSqlConnectionString(const Common::String& text);
bool IsPostgreSqlConnectionString(const Common::String& text);
bool IsInMemoryConnectionString(const Common::String& text);
bool IsMessageQueueConnectionString(const Common::String& text);
// No "://" anywhere in the text.
bool IsBareConnectionString(const Common::String& text);
bool IsRelSqliteConnectionString(const Common::String& text);
bool IsRelPostgresConnectionString(const Common::String& text);
bool IsRelMssqlConnectionString(const Common::String& text);
bool IsRelationalConnectionString(const Common::String& text);

}  // namespace Dml
