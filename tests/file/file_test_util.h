#pragma once
// Small helpers shared by the file layer's tests.
#include "support/run_command.h"
#include "common/error.h"
#include "common/string.h"

#include <memory>
#include <string>

namespace FileTest {

// Owns an object handed out by the file layer.
template <typename T>
std::unique_ptr<T> Own(T* object) {
    return std::unique_ptr<T>(object);
}

inline std::string TextParameter(const Common::Error& error, const char* name) {
    const Common::ErrorInfo* info = error.GetInfo();
    if (!info)
        return "<none>";
    const char* text = info->Ops->GetTextParameter(info, name);
    return text ? text : "<null>";
}

inline std::string ParameterList(const Common::Error& error) {
    const Common::ErrorInfo* info = error.GetInfo();
    return info ? info->Ops->GetParameterList(info) : "";
}

// The errno of the error's POSIX cause, or -1 when the cause is not a POSIX record.
inline int PosixCause(const Common::Error& error) {
    Common::Error cause = error.GetSubError();
    const Common::ErrorInfo* info = cause.GetInfo();
    if (!info || info->Code != 0xFFF1)
        return -1;
    return static_cast<int>(info->Ops->GetNumberParameter(info, "code"));
}

inline std::string Message(const Common::Error& error) { return Common::ToUtf8(error.GetMessage()); }

inline Common::String U16(const std::string& utf8) { return Common::FromUtf8(utf8); }

}  // namespace FileTest

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace FileTest {

// Another process running a python3 script (the referee for lock behaviour). The script gets
// its arguments in sys.argv[1:]; the test reads the lines it prints. Killed when destroyed.
class PeerProcess {
public:
    PeerProcess(const std::string& script, const std::string& argument) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", "-c", script.c_str(), argument.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        Out = fds[0];
    }
    ~PeerProcess() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            int status = 0;
            waitpid(Pid, &status, 0);
        }
        if (Out >= 0)
            close(Out);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line printed, without its line feed; "" after the timeout or at the end. The
    // default only ends a wait for a peer that hangs; a loaded machine may start it slowly.
    std::string ReadLine(int timeoutMs = 60000) {
        std::string line;
        while (true) {
            pollfd p{Out, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return line;
            char c;
            if (read(Out, &c, 1) != 1 || c == '\n')
                return line;
            line.push_back(c);
        }
    }
    // Waits for the process to end; its exit code, or -1.
    int Wait() {
        int status = 0;
        if (Pid <= 0 || waitpid(Pid, &status, 0) != Pid)
            return -1;
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t Pid = -1;
    int Out = -1;
};

}  // namespace FileTest

#include <cstdio>

namespace FileTest {

using TestSupport::RunCommand;

}  // namespace FileTest
