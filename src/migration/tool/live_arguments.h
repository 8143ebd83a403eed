#pragma once
// The live-service words of the tool's command line, read as the usage text shows them: a host
// ("name", "name:port", "address", "[IPv6 address]" or "[IPv6 address]:port"), a user name, a
// password and, for a copy's source, a service word. Start-up checks them before it opens
// anything, so that a mistake refuses the run with one line and no file or connection is made;
// the actions read them again with the same functions. No line made here quotes an argument
// that may be a password. Plain functions, callable from any thread.
#include "common/string.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Dml::Migration {

// A host of the command line: the name or address without brackets, and the port (0: the
// service's default port).
struct LiveHost {
    std::string Name;
    uint16_t Port = 0;

    // "name:port" for the reason lines, the port being defaultPort when none was given; an IPv6
    // address is written in brackets.
    Common::String Describe(uint16_t defaultPort) const;
};

// Reads a host argument. Empty when it is accepted; otherwise the one line that says why not
// (no host, a port outside 1-65535 or not in decimal digits, a bracket not closed, a "/").
Common::String ParseLiveHost(const std::string& text, LiveHost& host);

// The service id of a service word, compared without regard to letter case: "KRV" 33, "WQT" 34,
// "VOV" 35, "DML" 46, "ZOLD" 45; 0 for any other word (null included), which no live road
// accepts.
int32_t ParseServiceType(const char* word);

// The refusal line for the arguments of an action word and argument count that start-up accepts;
// empty when they may run. Checks the host and service word of a live source of "copy" (7
// arguments), the host of a live "export" (6) and "import" (6); a copy whose target is written as
// a live service (its last word a service word) is refused: the target is a connection string.
Common::String CheckLiveArguments(std::u16string_view action, int argumentCount,
                                  char** arguments);

}  // namespace Dml::Migration
