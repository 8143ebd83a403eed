// The computer browser taking announcements: 10,000 datagrams from 100 loopback addresses
// (127.0.0.1 to 127.0.0.100), each naming a computer of its own, received by the browser's
// multiplexer thread and recorded, against a bare recvmsg loop over the same datagrams in the
// same run. The sender works in windows of 250 and waits for the receiver to catch up, so no
// datagram is lost to a full socket buffer in either case. The program ends with the ratio of
// the two rates (target: at least 0.5).
#include "network/discovery/browse_server.h"
#include "network/discovery/computer_browser.h"

#include "ratio_reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One Traffic object feeds both benchmarks the same datagrams from the same sockets. Each
// benchmark passes Run its receiving port and a callback with its progress, and Run returns once
// the last window has been counted.
constexpr int Addresses = 100;
constexpr int Announcements = 10000;
// Has to divide Announcements evenly: 10000 / 250 gives 40 windows, so the last wait, at i = 9999,
// covers the final datagram. With a remainder, Run would return while the tail was still on its
// way.
constexpr int Window = 250;

// Builds a 20-byte header, the name in two-byte characters and a 6-byte tail. "computer-7" has 10
// characters, so the datagram takes 46 bytes, byte 14 holds 10 and byte 16 holds 40, the offset
// where the tail begins. That offset is written as one byte, which limits names to 117 characters.
std::vector<uint8_t> Announcement(const std::string& name, uint32_t tag) {
    std::vector<uint8_t> datagram(20 + 2 * name.size() + 6, 0);
    datagram[4] = 0x10;  // TcpPort 16
    for (int i = 0; i < 4; ++i)
        datagram[8 + i] = uint8_t(tag >> (8 * i));
    datagram[12] = 20;
    datagram[14] = uint8_t(name.size());
    datagram[16] = uint8_t(20 + 2 * name.size());
    datagram[18] = 1;
    // Writes the low byte of each character; the high byte stays zero from the initial fill, so
    // names have to be ASCII.
    for (size_t i = 0; i < name.size(); ++i)
        datagram[20 + 2 * i] = uint8_t(name[i]);
    datagram[20 + 2 * name.size()] = 33;
    return datagram;
}

// The senders and datagrams, made once.
struct Traffic {
    Traffic() {
        for (int a = 0; a < Addresses; ++a) {
            const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // Port is still 0 on the first pass, so the kernel picks a free one. The other 99
            // sockets then bind that same number, each on its own loopback address.
            local.sin_port = htons(Port);
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(a));
            bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            if (a == 0) {
                socklen_t length = sizeof(local);
                getsockname(sender, reinterpret_cast<sockaddr*>(&local), &length);
                Port = ntohs(local.sin_port);
            }
            Senders.push_back(sender);
        }
        // The names have to differ, because the browser's run is paced by the number of computers
        // it holds, not by datagrams received.
        for (int i = 0; i < Announcements; ++i)
            Datagrams.push_back(Announcement("computer-" + std::to_string(i), uint32_t(i)));
    }
    // Sends every datagram to 127.0.0.1:port in windows; taken() answers how many arrived.
    void Run(uint16_t port, const std::function<size_t()>& taken) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < Announcements; ++i) {
            const std::vector<uint8_t>& datagram = Datagrams[size_t(i)];
            // Datagram i leaves from socket i % 100, so each address sends 100 announcements and a
            // given computer keeps its source address in every run.
            sendto(Senders[size_t(i % Addresses)], datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            // The target is cumulative: after i = 499 the sender waits for 500. So taken() has to
            // count from zero for each call of Run.
            if ((i + 1) % Window == 0)
                while (taken() < size_t(i + 1))
                    std::this_thread::yield();
        }
    }

    uint16_t Port = 0;
    std::vector<int> Senders;
    std::vector<std::vector<uint8_t>> Datagrams;
};

const Traffic& GetTraffic() {
    static const Traffic traffic;
    return traffic;
}

void BM_BrowserTakesAnnouncements(benchmark::State& state) {
    const Traffic& traffic = GetTraffic();
    ComputerBrowserConfig config;
    config.ServerUDPPort = traffic.Port;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // A new browser per iteration starts the count at zero. The inner scope destroys it
            // while timing is paused, so neither setup nor teardown is measured.
            ComputerBrowser browser(config);
            ComputerBrowserPrivateData& data = browser.GetData();
            state.ResumeTiming();
            traffic.Run(data.GetDiscoveryPort(), [&] { return data.CountComputers(); });
            state.PauseTiming();
            if (data.CountComputers() != size_t(Announcements))
                state.SkipWithError("announcements were lost");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * Announcements);
}
BENCHMARK(BM_BrowserTakesAnnouncements)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareRecvmsgLoop(benchmark::State& state) {
    const Traffic& traffic = GetTraffic();
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length);
    const uint16_t port = ntohs(local.sin_port);
    for (auto _ : state) {
        std::atomic<size_t> received{0};
        std::thread loop([&] {
            unsigned char buffer[2048];
            unsigned char source[110];
            alignas(cmsghdr) unsigned char control[1024];
            while (received.load() < size_t(Announcements)) {
                iovec piece{buffer, sizeof(buffer)};
                // Rebuilt for every call, since recvmsg overwrites the name and control lengths
                // with what it received.
                msghdr message{};
                message.msg_name = source;
                message.msg_namelen = sizeof(source);
                message.msg_iov = &piece;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof(control);
                if (recvmsg(receiver, &message, 0) > 0)
                    ++received;
            }
        });
        traffic.Run(port, [&] { return received.load(); });
        loop.join();
    }
    close(receiver);
    state.SetItemsProcessed(int64_t(state.iterations()) * Announcements);
}
BENCHMARK(BM_BareRecvmsgLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double browser = reporter.Get("BM_BrowserTakesAnnouncements");
    const double bare = reporter.Get("BM_BareRecvmsgLoop");
    // Get yields times, so bare / browser equals the ratio of the rates, both runs handling the
    // same number of datagrams: 12 ms against 20 ms prints 0.60.
    if (browser > 0 && bare > 0)
        std::printf("\nBrowser / bare recvmsg datagrams per second: %.2f (target >= 0.5)\n",
                    bare / browser);
    return 0;
}
