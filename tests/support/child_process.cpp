/*
 * Runs code or programs in forked children and gathers their output and how they ended. RunInChild
 * is the base for short runs: ExecInChild and RunInNetworkNamespace only hand it a body that does
 * the extra step inside the child. RunningChild stands apart and talks to a live program over two
 * pipes; ReadLine and Wait share the buffer Pending, and Wait reaps the process once and keeps the
 * answer in Ending.
 */
#include "support/child_process.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sched.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

ChildResult RunInChild(const std::function<int()>& body, const EnvChanges& env,
                       const std::function<void(pid_t)>& whileRunning) {
    TempDir dir;
    const std::string outPath = dir.File("stdout");
    const std::string errPath = dir.File("stderr");
    // Text still buffered at the fork would exist in both processes, and the child's own flush
    // would put the parent's text into the captured output.
    std::fflush(nullptr);
    pid_t pid = fork();
    // The default result has Exited false and Signal 0 together, which no real ending gives, so a
    // caller can tell a failed fork apart.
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
        // Applied after the fork, so the parent's environment stays as it is; when a name occurs
        // twice, the later entry wins.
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
        // _exit does not flush the C streams, so without this the body's last output would be
        // lost.
        std::fflush(nullptr);
        _exit(code);
    }
    // The child is reaped only below, so its process id cannot pass to another process while the
    // callback uses it, even if the child has already ended.
    if (whileRunning)
        whileRunning(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ChildResult result;
    // An exit with 3 gives true, 3 and 0; a death by SIGKILL gives false, -1 and 9.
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
            // The pointers lead into the strings of arguments, which outlive the call because
            // RunInChild runs the body before it returns.
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            // environ is read after RunInChild has applied env, so the program sees the changes. A
            // successful execve does not return.
            if (directory.empty() || chdir(directory.c_str()) == 0)
                execve(program.c_str(), argv.data(), environ);
            return 127;
        },
        env);
}

ChildResult RunInNetworkNamespace(const std::function<int()>& body) {
    return RunInChild([&] {
        // Only the calling process, here the child, moves to the new namespaces; the parent keeps
        // its own.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return NoNamespaceExitCode;
        return body();
    });
}

namespace {

// Closes first..last (inclusive) without going through the C library's close.
void CloseRange(unsigned first, unsigned last) {
    // Happens when keep is 3: the part below it would be 3..2, which is empty.
    if (first > last)
        return;
#ifdef SYS_close_range
    // Only ENOSYS, a kernel without this call, leads on to the loop below.
    if (::syscall(SYS_close_range, first, last, 0u) == 0 || errno != ENOSYS)
        return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    // Bounds the loop: a limit of 1024 gives 1023 and an undefined one gives 65535. Counting up to
    // the largest unsigned value would never end, as fd would wrap to 0.
    const unsigned long top = limit > 0 ? static_cast<unsigned long>(limit) - 1 : 0xFFFFu;
    const unsigned end = top < last ? static_cast<unsigned>(top) : last;
    for (unsigned fd = first; fd <= end; ++fd)
        ::syscall(SYS_close, fd);
}

}  // namespace

void CloseInheritedDescriptors(int keep) {
    constexpr unsigned Last = ~0u;
    // Covers -1 and the standard streams, which lie below the closed range anyway.
    if (keep < 3) {
        CloseRange(3, Last);
        return;
    }
    // With keep 7 this closes 3..6, and the next call closes 8 and up.
    CloseRange(3, static_cast<unsigned>(keep) - 1);
    CloseRange(static_cast<unsigned>(keep) + 1, Last);
}

}  // namespace TestSupport

namespace TestSupport {

std::unique_ptr<RunningChild> RunningChild::Start(const std::string& program,
                                                  std::vector<std::string> arguments) {
    int input[2], output[2];
    // The flag keeps the pipe ends out of the executed program, which would otherwise hold the
    // write end of its own input and never see it end. The copies made by dup2 do not carry the
    // flag.
    if (pipe2(input, O_CLOEXEC) != 0)
        return nullptr;
    if (pipe2(output, O_CLOEXEC) != 0) {
        ::syscall(SYS_close, input[0]);
        ::syscall(SYS_close, input[1]);
        return nullptr;
    }
    // Built before the fork, so the child needs no memory allocation between fork and execve.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execve(program.c_str(), argv.data(), environ);
        // The parent learns of a failed execve only through Wait, as exit code 127.
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(output[0]);
        return nullptr;
    }
    std::unique_ptr<RunningChild> child(new RunningChild());
    child->Process = pid;
    child->Input = input[1];
    child->Output = output[0];
    return child;
}

RunningChild::~RunningChild() {
    CloseInput();
    // A bound of 0 means one check and then SIGKILL, so a test that wants an orderly ending calls
    // Wait itself first.
    if (!Reaped)
        Wait(0);
    if (Output != -1)
        ::close(Output);
}

std::optional<std::string> RunningChild::ReadLine(int timeoutMs) {
    for (;;) {
        // One read can bring several lines: "a\nb" gives "a" now and leaves "b" in Pending until
        // its newline arrives. A last piece without a newline is not returned here but in the Out
        // of Wait.
        const size_t end = Pending.find('\n');
        if (end != std::string::npos) {
            std::string line = Pending.substr(0, end);
            Pending.erase(0, end + 1);
            return line;
        }
        if (Output == -1)
            return std::nullopt;
        pollfd entry{Output, POLLIN, 0};
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = read(Output, buffer, sizeof(buffer));
        if (got <= 0)
            return std::nullopt;
        Pending.append(buffer, static_cast<size_t>(got));
    }
}

bool RunningChild::Write(const std::string& text) {
    size_t done = 0;
    while (Input != -1 && done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from done.
        const ssize_t wrote = ::write(Input, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return Input != -1;
}

void RunningChild::CloseInput() {
    if (Input != -1) {
        ::close(Input);
        Input = -1;
    }
}

void RunningChild::Kill(int signal) {
    // After reaping, the system may give the process id to an unrelated process, which must not
    // get the signal.
    if (!Reaped && Process > 0)
        ::kill(Process, signal);
}

ChildResult RunningChild::Wait(int timeoutMs) {
    if (Reaped)
        return Ending;
    // Polls the child's end in steps of 10 ms up to the bound; past it the child is killed.
    int status = 0;
    int waited = 0;
    for (;;) {
        // Answers 0 while the child still runs, which passes both tests below and reaches the
        // bound.
        const pid_t done = waitpid(Process, &status, WNOHANG);
        if (done == Process)
            break;
        if (done < 0 && errno != EINTR)
            return Ending;
        if (waited >= timeoutMs) {
            ::kill(Process, SIGKILL);
            while (waitpid(Process, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Without descriptors, poll is just a pause of 10 ms. With a bound of 25 the checks come
        // at 0, 10, 20 and 30, and the last one kills.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
        waited += 10;
    }
    Reaped = true;
    Ending.Exited = WIFEXITED(status);
    Ending.ExitCode = Ending.Exited ? WEXITSTATUS(status) : -1;
    Ending.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (Output != -1) {
        char buffer[4096];
        ssize_t got;
        pollfd entry{Output, POLLIN, 0};
        // Takes only what is ready, because a grandchild that still holds the pipe open would make
        // a plain read block.
        while (poll(&entry, 1, 0) > 0 && (got = read(Output, buffer, sizeof(buffer))) > 0)
            Pending.append(buffer, static_cast<size_t>(got));
    }
    Ending.Out = Pending;
    return Ending;
}

}  // namespace TestSupport
