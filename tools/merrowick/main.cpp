// merrowick: moves the objects of a management server's object store between databases.
#include "migration/tool/startup.h"

#include <csignal>

int main(int argc, char** argv) {
    // A console reader that goes away (a pipe into head) must not end a copy half-way: writes
    // to standard output then fail quietly instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return Dml::Migration::RunTool(argc, argv, Dml::Migration::MakeStartupServices(COMMON_LINE_TAG));
}
