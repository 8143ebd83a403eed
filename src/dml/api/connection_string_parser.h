#pragma once
// Splits a DML connection string into protocol, location and parameter set, the record that the
// look-ups of dml/api/connection_parameters.h read. Parsing accepts any text: malformed quoting
// only changes how the parameters split. No state; callable from any thread.
#include "dml/api/connection_parameters.h"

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

// The text without every parameter named "password" (as the parser splits the parameters: a
// braced value may hold "#", "=" and "password=" without ending or starting one). Each removed
// parameter goes with the "#" before it; the location and every other parameter, each with its
// "#", stay as written. Used for every connection string that reaches a log line or a message.
Common::String HidePassword(const Common::String& text);

}  // namespace Dml
