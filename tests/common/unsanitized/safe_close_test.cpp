// The program's own close and fclose, seen from processes started with a given
// CORVANE_SAFE_CLOSE (the setting is read once at start-up). The program runs itself again with
// "--scenario NAME" to play one scenario in a fresh process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, which RunSelf copies and adjusts for the child.
extern char** environ;

namespace {

// Uses write because printf is not async-signal-safe. The length leaves out the terminating NUL.
void OnTrap(int) {
    const char text[] = "trap ";
    ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)ignored;
}

// errno means something only after a failure, so a success prints 0 whatever errno holds.
void Report(int result) { std::printf("result=%d errno=%d\n", result, result == 0 ? 0 : errno); }

// Plays one scenario and returns the process's exit code: 0 when it ran through, 3 when its set-up
// failed, 4 for an unknown name.
int RunScenario(const std::string& name) {
    // By default SIGTRAP would end the process. With this handler it leaves a mark in the output
    // and the scenario goes on.
    std::signal(SIGTRAP, &OnTrap);
    // Unbuffered, so the reports keep their order with the handler's direct writes and none is
    // lost if the process aborts.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (name == "close-twice") {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || close(fd) != 0)
            return 3;
        // The descriptor is already closed, so this second close fails with EBADF.
        Report(close(fd));
    } else if (name == "close-once") {
        const int fd = open("/dev/null", O_RDONLY);
        Report(close(fd));
    } else if (name == "fclose-full-disk") {
        FILE* f = std::fopen("/dev/full", "w");
        if (!f)
            return 3;
        // The short text only fills the stream's buffer. The write to /dev/full, which fails with
        // ENOSPC, happens when fclose flushes.
        std::fputs("lost line", f);
        Report(std::fclose(f));
    } else if (name == "fclose-closed-descriptor") {
        FILE* f = std::fopen("/dev/null", "w");
        if (!f)
            return 3;
        std::fputs("line", f);
        // Closes the descriptor underneath the stream, so that fclose flushes to and closes a
        // number that is no longer open.
        close(fileno(f));
        Report(std::fclose(f));
    } else {
        return 4;
    }
    return 0;
}

struct Outcome {
    int signal = 0;     // the signal that ended the process, or 0
    int exitCode = -1;  // when it exited
    std::string out;
};

// Starts this program again for one scenario and collects its output and how it ended. No value
// for safeClose leaves the variable unset, which is not the same as setting it to an empty text.
Outcome RunSelf(const std::string& scenario, std::optional<std::string> safeClose) {
    std::vector<std::string> env;
    // Drops any inherited setting, so the tests do not depend on the caller's environment. 19 is
    // the length of the name with its equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "CORVANE_SAFE_CLOSE=", 19) != 0)
            env.emplace_back(*e);
    if (safeClose)
        env.push_back("CORVANE_SAFE_CLOSE=" + *safeClose);
    // These pointers lead into the strings of env, so they are taken only after env is complete;
    // adding to it later could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Named strings, because execve wants pointers to non-const characters that stay valid until
    // the call.
    std::string self = "/proc/self/exe", flag = "--scenario", name = scenario;
    char* argv[] = {self.data(), flag.data(), name.data(), nullptr};

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};  // the aborts are expected; no core files
        setrlimit(RLIMIT_CORE, &noCore);
        dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        execve("/proc/self/exe", argv, envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    char buffer[256];
    ssize_t n;
    // Ends when the child's write end is closed. Reading comes before waiting, since a child
    // blocked on a full pipe would never end.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        outcome.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    else
        outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

// What a scenario prints when the failure is handed back to the caller.
const std::string BadDescriptor = "result=-1 errno=" + std::to_string(EBADF) + "\n";

// The table shows that "abort" counts even inside a longer text, that "break" wins over "abort",
// and that an empty setting acts like "ignore", while an unset one aborts.
TEST(SafeClose, BadDescriptorReactsAsTheSettingSays) {
    const struct {
        const char* scenario;
        std::optional<std::string> setting;
        int signal;
        std::string out;
    } cases[] = {
        {"close-twice", std::nullopt, SIGABRT, ""},
        {"close-twice", "abort", SIGABRT, ""},
        {"close-twice", "please abort now", SIGABRT, ""},
        {"close-twice", "ignore", 0, BadDescriptor},
        {"close-twice", "", 0, BadDescriptor},
        {"close-twice", "break", 0, "trap " + BadDescriptor},
        {"close-twice", "abort,break", 0, "trap " + BadDescriptor},
        {"fclose-closed-descriptor", std::nullopt, SIGABRT, ""},
        {"fclose-closed-descriptor", "ignore", 0, BadDescriptor},
        {"fclose-closed-descriptor", "break", 0, "trap " + BadDescriptor},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunSelf(c.scenario, c.setting);
        const std::string label = std::string(c.scenario) + " with " + c.setting.value_or("<unset>");
        EXPECT_EQ(outcome.signal, c.signal) << label;
        // A process ended by a signal has no exit code; the field then keeps its -1.
        if (c.signal == 0) {
            EXPECT_EQ(outcome.exitCode, 0) << label;
        }
        EXPECT_EQ(outcome.out, c.out) << label;
    }
}

TEST(SafeClose, OrdinaryOutcomesPassThroughInEveryMode) {
    const std::string fullDisk = "result=-1 errno=" + std::to_string(ENOSPC) + "\n";
    for (std::optional<std::string> setting :
         {std::optional<std::string>(), std::optional<std::string>("abort"),
          std::optional<std::string>("break"), std::optional<std::string>("ignore")}) {
        const std::string label = setting.value_or("<unset>");
        Outcome outcome = RunSelf("close-once", setting);
        EXPECT_EQ(outcome.signal, 0) << label;
        EXPECT_EQ(outcome.out, "result=0 errno=0\n") << label;
        // A full disk on the final flush is the caller's to handle, never a reason to stop.
        outcome = RunSelf("fclose-full-disk", setting);
        EXPECT_EQ(outcome.signal, 0) << label;
        EXPECT_EQ(outcome.out, fullDisk) << label;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so a child plays its scenario and never runs the tests,
    // which would start children of their own.
    if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0)
        return RunScenario(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
