#pragma once
// Splits a DML connection string into protocol, location and parameter set, the record that the
// look-ups of dml/api/connection_parameters.h read, and holds a string read once as one value.
// Parsing accepts any text: malformed quoting only changes how the parameters split. No state
// but a count of the values made; callable from any thread.
#include "dml/api/connection_parameters.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dml {

class ConnectionStringParser {
public:
    // Grammar: "<protocol>://<location>" or a bare location, then parameters each preceded by
    // "#". The location ends at the first "#" and is never scanned for quoting. In the parameter
    // part "{" starts quoting (and is dropped); inside quotes "#" and "=" are ordinary, and a "}"
    // ends the parameter only when a "#" or the end of the text follows it (any other "}" there
    // is dropped). Outside quotes "#" ends a parameter and "}" is ordinary. Empty parameters are
    // skipped, except an empty pair of braces followed by "#", which gives one empty entry.
    static ParsedConnectionString Parse(const Common::String& text);
};

// The text without every parameter whose name is a secret keyword (Common::IsSecretKeyword:
// "password", "sslpassword", "Password", "pass", "password " ...), as the parser splits the
// parameters (a braced value may hold "#", "=" and "password=" without ending or starting one),
// and with its location as HideLocationPassword shows it. Each removed parameter goes with the
// "#" before it; a server's parameter whose value holds a secret in a form libpq reads
// ("#dbname=host=h password=s") is shown as Common::HideSecrets shows it; every other
// parameter, each with its "#", stays as written. Used for every connection string that reaches
// a log line or a message.
Common::String HidePassword(const Common::String& text);

// The location of a string of the protocol as lines show it. A server's location (PostgreSQL,
// the relational and external SQL stores, libpq's own URI word "postgres") and a bare location
// (no protocol word: a libpq connection string given without one) are shown as
// Common::HideSecrets shows them, the server's read with its protocol word before it: every
// secret libpq would read from them, in any of its forms, is masked. A file's location given
// with its protocol word stays as written.
Common::String HideLocationPassword(const Common::String& protocol,
                                    const Common::String& location);

// The keywords of the text read as libpq reads a key=value string (words separated by blanks, a
// value quoted with "'" may hold blanks), each of a word that has an "=", in their order.
std::vector<Common::String> KeyValueKeywords(const Common::String& text);

// A connection string read once, where it is taken from its user: the text as given (what a
// dispatcher opens), its parts as ConnectionStringParser::Parse splits them, and the text as
// HidePassword shows it, which every message that names the string uses. The checks, the holds
// and the opening of a store take this value, so that nothing reads the text again. Made in one
// scan of the text; immutable afterwards.
class ConnectionStringValue {
public:
    explicit ConnectionStringValue(Common::String text);
    // From UTF-8 text (a command-line argument).
    explicit ConnectionStringValue(const std::string& utf8);

    const Common::String& GetText() const { return Text; }
    const Common::String& GetProtocol() const { return Parts.Protocol; }
    const Common::String& GetLocation() const { return Parts.DatabaseLocation; }
    // The location in UTF-8, the form the system's file calls take.
    const std::string& GetLocationPath() const { return LocationPath; }
    const ConnectionParameters& GetParameters() const { return Parts.Parameters; }
    const ParsedConnectionString& GetParts() const { return Parts; }
    const Common::String& GetHiddenText() const { return HiddenText; }
    // The location as HideLocationPassword shows it: what every message that names the location
    // uses.
    const Common::String& GetHiddenLocation() const { return HiddenLocation; }
    // A "config://" string (IsConfigConnectionString of the text): its stores are the cores
    // that the file at the location lists.
    bool IsConfiguration() const { return Configuration; }

private:
    Common::String Text;
    ParsedConnectionString Parts;
    std::string LocationPath;
    Common::String HiddenText;
    Common::String HiddenLocation;
    bool Configuration = false;
};

namespace Detail {
// How many ConnectionStringValues this process has made (a seam for the tests that a connection
// string is read once).
uint64_t GetConnectionStringValueCount();
}  // namespace Detail

}  // namespace Dml
