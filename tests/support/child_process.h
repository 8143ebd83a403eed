#pragma once
// Runs a piece of test code in a forked child process with a changed environment and captures
// what it writes to standard output and standard error, and how it ended. For behaviour that is
// fixed once per process (policies read from the environment), or that ends the process.
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct ChildResult {
    bool Exited = false;  // ended through exit; otherwise by a signal
    int ExitCode = -1;    // when Exited
    int Signal = 0;       // when not Exited
    std::string Out;      // standard output
    std::string Err;      // standard error
};

// Variables to set (with a value) or remove (without) in the child before the body runs.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The body's return value becomes the exit code; an escaping exception gives exit code 125.
// The child ends with _exit, so no exit handlers or leak checks of the parent's state run.
// While the child runs, the parent calls whileRunning (when given) with its process id, then
// waits for its end.
ChildResult RunInChild(const std::function<int()>& body, const EnvChanges& env = {},
                       const std::function<void(pid_t)>& whileRunning = {});

// Executes program with exactly these arguments (argument 0 included) in a child made by
// RunInChild, after changing to directory (none when empty); a failed change or exec gives
// exit code 127.
ChildResult ExecInChild(const std::string& program, std::vector<std::string> arguments,
                        const std::string& directory, const EnvChanges& env = {});

// RunInChild with the body inside a new user and network namespace (as `unshare -rn`: only a
// loopback interface that is down, so nothing can leave the machine). When the system refuses
// the namespaces the child ends with NoNamespaceExitCode before the body runs, and the caller
// skips, saying why.
inline constexpr int NoNamespaceExitCode = 77;
ChildResult RunInNetworkNamespace(const std::function<int()>& body);

// For a forked child that must stand for an unrelated process (locks belong to open files,
// which fork shares): closes every descriptor from 3 up except keep (-1: none). It asks the
// kernel directly (close_range(2), or one raw close per descriptor where that is missing): the
// program's own close aborts on a descriptor that was not open.
void CloseInheritedDescriptors(int keep = -1);

// A long-running child (a scripted peer in python3, a helper program) started with pipes: the
// test writes to its standard input and reads its standard output line by line; standard error
// stays the test's. It is stopped by closing its standard input (a well-behaved peer then ends)
// or by process id; the destructor closes the input, kills a child still running and reaps it.
class RunningChild {
public:
    // Executes program with these arguments (argument 0 included); null when it cannot start.
    static std::unique_ptr<RunningChild> Start(const std::string& program,
                                               std::vector<std::string> arguments);
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t Pid() const { return Process; }
    // The next line of standard output without its newline; nothing when the output ends or no
    // whole line arrives within timeoutMs (a failing bound, not a pause).
    std::optional<std::string> ReadLine(int timeoutMs = 10000);
    // Writes the text to standard input; false when it cannot.
    bool Write(const std::string& text);
    // Closes standard input: the child sees the end of its input.
    void CloseInput();
    // Sends the signal by process id.
    void Kill(int signal);
    // Waits (at most timeoutMs, then kills) for the end and answers how it ended; Out holds
    // the standard output not yet read.
    ChildResult Wait(int timeoutMs = 10000);

private:
    RunningChild() = default;

    pid_t Process = -1;
    int Input = -1;
    int Output = -1;
    std::string Pending;
    bool Reaped = false;
    ChildResult Ending;
};

}  // namespace TestSupport
