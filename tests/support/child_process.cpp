#include "support/child_process.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

ChildResult RunInChild(const std::function<int()>& body, const EnvChanges& env) {
    TempDir dir;
    const std::string outPath = dir.File("stdout");
    const std::string errPath = dir.File("stderr");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        // Output goes to files rather than pipes, so a chatty child never blocks on a full pipe.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        int code = 125;
        try {
            code = body();
        } catch (...) {
            code = 125;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ChildResult result;
    result.Exited = WIFEXITED(status);
    result.ExitCode = result.Exited ? WEXITSTATUS(status) : -1;
    result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.Out = TempDir::Read(outPath);
    result.Err = TempDir::Read(errPath);
    return result;
}

ChildResult ExecInChild(const std::string& program, std::vector<std::string> arguments,
                        const std::string& directory, const EnvChanges& env) {
    return RunInChild(
        [&] {
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            if (directory.empty() || chdir(directory.c_str()) == 0)
                execve(program.c_str(), argv.data(), environ);
            return 127;
        },
        env);
}

namespace {

// Closes first..last (inclusive) without going through the C library's close.
void CloseRange(unsigned first, unsigned last) {
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0u) == 0 || errno != ENOSYS)
        return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const unsigned long top = limit > 0 ? static_cast<unsigned long>(limit) - 1 : 0xFFFFu;
    const unsigned end = top < last ? static_cast<unsigned>(top) : last;
    for (unsigned fd = first; fd <= end; ++fd)
        ::syscall(SYS_close, fd);
}

}  // namespace

void CloseInheritedDescriptors(int keep) {
    constexpr unsigned kLast = ~0u;
    if (keep < 3) {
        CloseRange(3, kLast);
        return;
    }
    CloseRange(3, static_cast<unsigned>(keep) - 1);
    CloseRange(static_cast<unsigned>(keep) + 1, kLast);
}

}  // namespace TestSupport
