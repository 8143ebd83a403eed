// dml-testkit: fills and inspects object databases for the migration tests and benchmarks (the
// commands and their arguments are listed in testkit_commands.cpp).
#include "testkit_commands.h"

int main(int argc, char** argv) { return TestKit::RunCommand(argc, argv); }
