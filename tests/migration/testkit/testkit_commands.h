#pragma once
// The commands of dml-testkit: argv[1] names the command, argv[2]... its arguments (argv[0] is
// the program's name). Output goes to standard output, errors to standard error; the exit status
// of the program is returned.

namespace TestKit {

int RunCommand(int argc, char** argv);

}  // namespace TestKit
