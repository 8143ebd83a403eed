#pragma once
// A TCP relay on a loopback port of its own to a target address, so that a test can make the
// server unreachable: Close shuts the listening port and every relayed link at once; Freeze
// keeps them open and moves nothing more, as a host that vanished from the network leaves
// them (new connections wait in the port's queue, unanswered); Mute swallows what the links
// open at that moment carry (the server's answers, or both ways) while new links pass, as a
// tunnel or proxy whose far side of those links is gone leaves them; HoldMarked keeps the
// server's answers of the marked links on the way until ReleaseHeld, as a slow relay does. Given
// an answer marker, the relay counts the links that ended after their server sent it. Given a marker, the relay
// marks each link whose client sent it (a statement only one session sends), and FreezeMarked and
// MuteMarked do the same to the marked links alone while every other link, and each new one,
// passes. One thread relays every link; the relay is made, frozen and closed by the test's thread.
// A relay made not started listens (connections wait in the port's queue) but runs its thread
// only from Start: a test that forks a child in between forks it while the test process has no
// other thread, so no lock another thread held at the fork stays taken in the child forever.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace PgTest {

class LoopbackRelay {
public:
    LoopbackRelay(const std::string& host, int port, std::string marker = std::string(),
                  bool started = true, std::string answerMarker = std::string())
        : Marker(std::move(marker)), AnswerMarker(std::move(answerMarker)) {
        Target.sin_family = AF_INET;
        Target.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &Target.sin_addr);
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(Listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(Listener, 16) != 0 ||
            getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            pipe2(Wake, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "the relay cannot listen: " << errno;
            return;
        }
        ListenPort = ntohs(address.sin_port);
        if (started)
            Start();
    }

    // Starts relaying (a relay made not started); returns at once.
    void Start() {
        if (!Worker.joinable() && Listener >= 0)
            Worker = std::thread([this] { Run(); });
    }

    ~LoopbackRelay() { Close(); }
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    int Port() const { return ListenPort; }

    // Stops moving data and taking connections; returns at once.
    void Freeze() {
        Tell(2);
    }

    // From now on the links open now pass nothing from the server (bothWays: nothing at all):
    // their bytes are read and dropped. Links opened later pass. Returns at once.
    void Mute(bool bothWays) {
        Tell(bothWays ? 4 : 3);
    }

    // How many links the relay took so far.
    int Accepted() const { return AcceptedLinks.load(); }

    // How many links carried the marker from their client so far.
    int Marked() const { return MarkedLinks.load(); }

    // The marked links (as Freeze does to all) move nothing more from now on; the others and new
    // links pass. Returns at once.
    void FreezeMarked() {
        Tell(5);
    }

    // From now on the marked links pass nothing from the server: their answers are read and
    // dropped, their clients' statements still reach it. Returns at once.
    void MuteMarked() {
        Tell(6);
    }

    // From now on the marked links keep what the server sends (unread, in the relay's socket)
    // until ReleaseHeld; their clients' statements still reach it. Returns at once; what the
    // server sends after this call is held.
    void HoldMarked() {
        Tell(7);
    }

    // The held links pass what the server sent them, and all that follows. Returns at once.
    void ReleaseHeld() {
        Tell(8);
    }

    // How many links that carried the answer marker from their server have ended so far.
    int EndedAfterAnswer() const { return EndedAnswered.load(); }

    // Closes the port and every link; returns when they are closed.
    void Close() {
        if (Worker.joinable()) {
            Tell(1);
            Worker.join();
        }
        for (int* fd : {&Listener, &Wake[0], &Wake[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

private:
    // Hands the worker a command byte (Run reads them); none once the worker has ended.
    void Tell(char byte) {
        if (Worker.joinable() && write(Wake[1], &byte, 1) != 1)
            ADD_FAILURE() << "the relay cannot be woken";
    }

    struct Link {
        int Client = -1;
        int Server = -1;
        bool MuteAnswers = false;
        bool MuteRequests = false;
        bool Frozen = false;
        bool Held = false;  // what the server sends waits in its socket
        bool Marked = false;
        std::string Sent;  // the end of what the client sent, while the link is not marked
        bool Answered = false;  // its server sent the answer marker
        std::string Heard;      // the end of what the server sent, until it did
    };

    // Moves what one side of the link has to the other (drops it when muted), and marks the link
    // when its client sent the marker; false when the link has ended.
    bool Pump(short events, Link& link, bool fromClient) {
        if (!(events & (POLLIN | POLLHUP | POLLERR)))
            return true;
        const int from = fromClient ? link.Client : link.Server;
        const int to = fromClient ? link.Server : link.Client;
        char buffer[16384];
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        if (fromClient && !Marker.empty() && !link.Marked) {
            // The marker may arrive split over reads: its length less one is kept of the end.
            link.Sent.append(buffer, size_t(n));
            if (link.Sent.find(Marker) != std::string::npos) {
                link.Marked = true;
                link.Sent.clear();
                ++MarkedLinks;
            } else if (link.Sent.size() >= Marker.size()) {
                link.Sent.erase(0, link.Sent.size() - Marker.size() + 1);
            }
        }
        if (!fromClient && !AnswerMarker.empty() && !link.Answered) {
            link.Heard.append(buffer, size_t(n));
            link.Answered = link.Heard.find(AnswerMarker) != std::string::npos;
            if (link.Heard.size() >= AnswerMarker.size())
                link.Heard.erase(0, link.Heard.size() - AnswerMarker.size() + 1);
        }
        if (fromClient ? link.MuteRequests : link.MuteAnswers)
            return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = write(to, buffer + done, size_t(n - done));
            if (written <= 0)
                return false;
            done += written;
        }
        return true;
    }

    void Run() {
        std::vector<Link> links;
        bool frozen = false;
        while (true) {
            std::vector<pollfd> fds{{Wake[0], POLLIN, 0},
                                    {Listener, static_cast<short>(frozen ? 0 : POLLIN), 0}};
            for (const auto& link : links) {
                if (frozen)
                    break;
                // A frozen link is not polled (poll skips a negative descriptor): nothing it
                // carries, not even its end, is read.
                fds.push_back({link.Frozen ? -1 : link.Client, POLLIN, 0});
                fds.push_back({link.Frozen || link.Held ? -1 : link.Server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[0].revents) {
                char byte = 0;
                if (read(Wake[0], &byte, 1) != 1 || byte < 2)
                    break;
                if (byte == 2)
                    frozen = true;
                for (Link& link : links) {
                    if (byte >= 5) {
                        link.Frozen = link.Frozen || (link.Marked && byte == 5);
                        link.MuteAnswers = link.MuteAnswers || (link.Marked && byte == 6);
                        link.Held = byte == 7 ? link.Held || link.Marked : link.Held && byte != 8;
                        continue;
                    }
                    link.MuteAnswers = link.MuteAnswers || byte >= 3;
                    link.MuteRequests = link.MuteRequests || byte == 4;
                }
                continue;
            }
            if (frozen)
                continue;
            std::vector<Link> alive;
            for (size_t i = 0; i < links.size(); ++i) {
                Link link = links[i];
                const bool client = Pump(fds[2 + 2 * i].revents, link, true);
                const bool server = Pump(fds[3 + 2 * i].revents, link, false);
                if (client && !server && link.MuteRequests) {
                    // A link muted both ways never hears that its server side ended.
                    close(link.Server);
                    link.Server = -1;
                    alive.push_back(link);
                } else if (client && server) {
                    alive.push_back(link);
                } else {
                    close(link.Client);
                    if (link.Server >= 0)
                        close(link.Server);
                    if (link.Answered)
                        ++EndedAnswered;
                }
            }
            links.swap(alive);
            if (fds[1].revents & POLLIN) {
                const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (client >= 0 && server >= 0 &&
                    connect(server, reinterpret_cast<const sockaddr*>(&Target), sizeof Target) ==
                        0) {
                    ++AcceptedLinks;
                    Link link;
                    link.Client = client;
                    link.Server = server;
                    links.push_back(link);
                } else {
                    if (client >= 0)
                        close(client);
                    if (server >= 0)
                        close(server);
                }
            }
        }
        for (const Link& link : links) {
            close(link.Client);
            if (link.Server >= 0)
                close(link.Server);
        }
        close(Listener);
        Listener = -1;
    }

    sockaddr_in Target{};
    const std::string Marker;
    std::atomic<int> AcceptedLinks{0};
    std::atomic<int> MarkedLinks{0};
    const std::string AnswerMarker;
    std::atomic<int> EndedAnswered{0};
    int Listener = -1;
    int Wake[2] = {-1, -1};
    int ListenPort = 0;
    std::thread Worker;
};

}  // namespace PgTest
