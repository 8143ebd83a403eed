/*
 * Plays the far end of a connection from a forked child, so a test can talk to it without threads.
 * The listening socket is bound before the fork, then the child accepts on it, works through the
 * steps and gathers what it reads in memory. Two pipes join the processes: a byte on the release
 * pipe ends a stall, and the result pipe carries the gathered bytes back once the script is over.
 * The end of that pipe is how the parent learns that the child is done, after which the child is
 * reaped exactly once, by Finish or by the destructor.
 */
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection the client has closed into an error return; a SIGPIPE
        // would kill the child before it could send back its recording.
        const ssize_t wrote = send(fd, data, size, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// The counterpart of WriteAll for pipes, which send does not accept. It blocks while the pipe is
// full, so a long recording drains only as fast as Finish reads it.
bool PipeWriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The child's part: accept one connection, play the script, send back what was read.
[[noreturn]] void PlayScript(int listener, const std::vector<ScriptedPeer::Step>& script,
                             int releaseFd, int resultFd) {
    std::string recorded;
    int connection = -1;
    while ((connection = accept(listener, nullptr, nullptr)) < 0 && errno == EINTR) {
    }
    if (connection >= 0) {
        for (const ScriptedPeer::Step& step : script) {
            if (step.Type == ScriptedPeer::Step::Close)
                break;
            if (step.Type == ScriptedPeer::Step::Write) {
                if (!WriteAll(connection, step.Bytes.data(), step.Bytes.size()))
                    break;
            } else if (step.Type == ScriptedPeer::Step::Stall) {
                char released;
                // The read gives 0 once the parent's write end is closed, so a stall nobody
                // releases ends the script then.
                if (read(releaseFd, &released, 1) != 1)
                    break;
            } else {
                size_t left = step.Count;
                char buffer[65536];
                while (left > 0) {
                    // The request is capped by what the step still wants, leaving later bytes for
                    // the next step. A count of 100000 asks for 65536 bytes first and, if all
                    // come, for 34464 next.
                    const ssize_t got = recv(connection, buffer, std::min(left, sizeof(buffer)), 0);
                    if (got < 0 && errno == EINTR)
                        continue;
                    // An early end of the connection leaves only this step; the script goes on
                    // with the next one, which may still write.
                    if (got <= 0)
                        break;
                    recorded.append(buffer, static_cast<size_t>(got));
                    left -= static_cast<size_t>(got);
                }
            }
        }
        shutdown(connection, SHUT_RDWR);
    }
    PipeWriteAll(resultFd, recorded);
    // Leaves without running the exit handlers and static destructors copied from the test
    // process.
    _exit(connection >= 0 ? 0 : 1);
}

}  // namespace

std::unique_ptr<ScriptedPeer> ScriptedPeer::ListenTcp(std::vector<Step> script) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return nullptr;
    // The zeroed port lets the system choose a free one; getsockname then writes the chosen port
    // back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return nullptr;
    }
    // The socket already listens here, so a client may connect as soon as this returns; the
    // connection waits in the backlog until the child accepts it.
    std::unique_ptr<ScriptedPeer> peer = Run(listener, std::move(script));
    if (peer)
        peer->ListenPort = ntohs(address.sin_port);
    return peer;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::ListenUnix(const std::string& path,
                                                       std::vector<Step> script) {
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the copy below includes. With the
    // 108 bytes Linux gives sun_path, 107 characters are the longest accepted.
    if (path.size() >= sizeof(address.sun_path))
        return nullptr;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0) {
        close(listener);
        return nullptr;
    }
    return Run(listener, std::move(script));
}

// Takes ownership of the listener: it is closed on every path, failures included.
std::unique_ptr<ScriptedPeer> ScriptedPeer::Run(int listener, std::vector<Step> script) {
    int release[2], result[2];
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(listener);
        return nullptr;
    }
    if (pipe2(result, O_CLOEXEC) != 0) {
        close(release[0]);
        close(release[1]);
        close(listener);
        return nullptr;
    }
    // Empties the stdio buffers so the child does not start with a copy of pending output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(release[1]);
        close(result[0]);
        PlayScript(listener, script, release[0], result[1]);
    }
    // The parent drops the ends the child uses. If it kept the result pipe's write end, Finish
    // would never see the end of the data.
    close(listener);
    close(release[0]);
    close(result[1]);
    std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer());
    peer->Process = pid;
    peer->ReleaseFd = release[1];
    peer->ResultFd = result[0];
    // After a failed fork the peer's destructor closes both pipe ends, and the process id of -1
    // keeps it from signalling anything.
    if (pid < 0)
        return nullptr;
    return peer;
}

ScriptedPeer::~ScriptedPeer() {
    if (!Finished && Process > 0) {
        kill(Process, SIGKILL);
        while (waitpid(Process, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (ReleaseFd != -1)
        close(ReleaseFd);
    if (ResultFd != -1)
        close(ResultFd);
}

void ScriptedPeer::Release() {
    const char one = 1;
    if (write(ReleaseFd, &one, 1) != 1)
        ADD_FAILURE() << "the scripted peer could not be released";
}

std::string ScriptedPeer::Finish(int timeoutMs) {
    if (Finished)
        return Recorded;
    // The result pipe ends when the child has played its script (or died).
    char buffer[65536];
    for (;;) {
        pollfd entry{ResultFd, POLLIN, 0};
        // The child sends nothing before its script is over, so the first wait has to cover the
        // whole script.
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            ADD_FAILURE() << "the scripted peer did not finish its script in time";
            kill(Process, SIGKILL);
            break;
        }
        const ssize_t got = read(ResultFd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        Recorded.append(buffer, static_cast<size_t>(got));
    }
    while (waitpid(Process, nullptr, 0) < 0 && errno == EINTR) {
    }
    // From here the process id may be reused, so the destructor must not signal it; a second call
    // just answers the same bytes.
    Finished = true;
    return Recorded;
}

}  // namespace TestSupport
