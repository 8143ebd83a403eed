// loopback_peer: the loopback peer as a program of its own, serving one computer on 127.0.0.1
// for tests that need their peer in another process. It prints the port it takes browse queries
// on, then serves until its standard input ends or it gets SIGTERM; lines on standard input are
// commands (see the usage text).
#include "common/error_text.h"
#include "support/loopback_peer/peer_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--help") {
        std::fputs(LoopbackPeer::PeerUsage().c_str(), stdout);
        return 0;
    }
    LoopbackPeer::PeerProgramOptions options;
    std::string error;
    if (!LoopbackPeer::ParsePeerOptions(arguments, options, error)) {
        std::fprintf(stderr, "loopback_peer: %s\n%s", error.c_str(),
                     LoopbackPeer::PeerUsage().c_str());
        return 2;
    }
    // Blocked before any thread starts, so every thread inherits the mask: SIGTERM arrives only
    // through the descriptor below, and a write to a gone client is an error, not a signal.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    sigset_t terms;
    sigemptyset(&terms);
    sigaddset(&terms, SIGTERM);
    const int termination = signalfd(-1, &terms, SFD_CLOEXEC);

    std::unique_ptr<LoopbackPeer::PeerProgram> made;
    try {
        made = std::make_unique<LoopbackPeer::PeerProgram>(options);
    } catch (const Common::Error& failure) {
        std::fprintf(stderr, "loopback_peer: %s\n", Common::ToUtf8(Common::ErrorToText16(failure)).c_str());
        return 1;
    }
    LoopbackPeer::PeerProgram& program = *made;
    if (program.Port() == 0) {
        std::fprintf(stderr, "loopback_peer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%u\n", unsigned(program.Port()));
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {termination, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0)
            continue;
        if (watched[1].revents)
            break;
        if (!watched[0].revents)
            continue;
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        pending.append(buffer, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::printf("%s %s\n", program.RunCommand(line) ? "done" : "failed", line.c_str());
            std::fflush(stdout);
        }
    }
    close(termination);
    return 0;
}
