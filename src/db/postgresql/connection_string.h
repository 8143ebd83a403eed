#pragma once
// libpq connection strings as keyword=value pairs separated by blanks. Values that hold a blank,
// a quote, a backslash or "=" are written in libpq's single-quoted form (quote and backslash
// escaped with a backslash), so a password can neither break the login nor add keywords; other
// values are written as they are. Plain values; any thread.
#include "common/string.h"

#include <map>
#include <string>

namespace CMSDB::PostgreSQL {

// Whether libpq takes the keyword in a connection string ("sslmode", "service", "options"...):
// the keywords of the libpq the program runs with, as it lists them.
bool IsLibpqKeyword(const std::string& keyword);

// Appends the value as a connection string writes it (quoted only where needed).
void AppendConnectionValue(Common::String& out, const Common::String& value);

class ConnectionParameters {
public:
    ConnectionParameters() = default;
    // Reads a connection string: pairs separated by blanks, each split at its first "=" into
    // keyword and value (a missing value is empty; in an unquoted value anything after a second
    // "=" is dropped); a quoted value is read back with its escapes undone. The first occurrence
    // of a keyword wins.
    explicit ConnectionParameters(const Common::String& text);

    void Set(const Common::String& keyword, const Common::String& value);
    // Empty when the keyword is not set.
    Common::String Get(const Common::String& keyword) const;
    const std::map<Common::String, Common::String>& Pairs() const { return Values; }

    // The pairs of "host", "port", "dbname", "user" and "password", in this order, each whose
    // value is not empty, each followed by one blank.
    Common::String Write() const;

private:
    std::map<Common::String, Common::String> Values;
};

}  // namespace CMSDB::PostgreSQL
