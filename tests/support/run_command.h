#pragma once
// Runs a shell command for tests that use an independent program as referee (xmllint, md5sum,
// base64, zip, stat ...).
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace TestSupport {

// Returns what the command wrote to standard output; status, when given, receives its exit
// status (-1 when it could not run or did not exit normally).
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    if (status)
        *status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

}  // namespace TestSupport
