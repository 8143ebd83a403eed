// Connectivity packets with 1 KiB payloads between two packet processors over a unix socket
// pair (one sends, the other's receive thread reads and dispatches), against the same bytes over
// a bare socket pair: one send per packet and a reader thread. The program ends with the ratio
// of the two packet rates (target: at least 0.6).
#include "connectivity/packet_processor.h"
#include "network/socket/interruptible_socket.h"

#include "ratio_reporter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Both benchmarks send 20,000 packets per iteration from the benchmark thread and stop the clock
// only when the other side has taken in the last one. With packet processors, the receiving side
// reports to a CountingHandler, on which the sender's thread waits; with the bare pair, joining
// the reader thread does the same job. The bare side sends 1043 bytes per packet, 20,860,000 per
// iteration.
constexpr size_t Payload = 1024;
constexpr size_t Packets = 20000;
constexpr size_t PacketBytes = 19 + Payload;

std::pair<int, int> SocketPair() {
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return {fds[0], fds[1]};
}

// Links the receive thread, which delivers packets, with the benchmark thread, which waits for
// them. Lock guards all the counters. Expect must come before the first packet of a round is sent,
// because it sets the count back to zero and would wipe out packets that had already arrived.
class CountingHandler : public Connectivity::PacketHandler {
public:
    void OnDataReceived(uint8_t, const uint64_t&, const void*, size_t size) override {
        std::lock_guard<std::mutex> held(Lock);
        Bytes += size;
        // Equality makes the wake-up happen once per round, on the packet that completes it,
        // instead of on each one after it.
        if (++Count == Target)
            Done.notify_all();
    }
    void OnDisconnected() override {}
    void OnError(const Common::Error&) override {}

    void Expect(size_t target) {
        std::lock_guard<std::mutex> held(Lock);
        Count = 0;
        Target = target;
    }
    void Wait() {
        std::unique_lock<std::mutex> held(Lock);
        // The condition is tested before sleeping, so a round that was complete before Wait began
        // returns at once, and a spurious wake-up goes back to sleep.
        Done.wait(held, [this] { return Count >= Target; });
    }

private:
    std::mutex Lock;
    std::condition_variable Done;
    size_t Count = 0;
    size_t Target = 0;
    size_t Bytes = 0;
};

void BM_PacketProcessors(benchmark::State& state) {
    auto [a, b] = SocketPair();
    auto sender = std::make_shared<Connectivity::PacketProcessor>(
        Network::CreateInterruptibleSocket(a));
    auto receiver = std::make_shared<Connectivity::PacketProcessor>(
        Network::CreateInterruptibleSocket(b));
    auto handler = std::make_shared<CountingHandler>();
    // The handler is in place before receiving starts, so no packet can arrive without one.
    receiver->SetHandler(handler);
    receiver->BeginReceive();
    std::vector<char> payload(Payload, 'p');
    for (auto _ : state) {
        handler->Expect(Packets);
        for (size_t i = 0; i < Packets; ++i)
            sender->SendPacket(1, i, payload.data(), Payload);
        // Nothing of this round is still under way when the next Expect resets the count.
        handler->Wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Packets));
    // The sending end is let go first; the receiver is then stopped before its last reference here
    // is dropped.
    sender.reset();
    receiver->Stop();
    receiver.reset();
}
BENCHMARK(BM_PacketProcessors)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareSocketPair(benchmark::State& state) {
    auto [a, b] = SocketPair();
    std::vector<char> out(PacketBytes, 'p'), in(PacketBytes);
    for (auto _ : state) {
        // The descriptor is copied into the lambda because a structured binding cannot be captured
        // directly before C++20.
        std::thread reader([&, b = b] {
            for (size_t got = 0; got < Packets * PacketBytes;) {
                // MSG_WAITALL waits for a whole packet instead of returning whatever part has
                // arrived, which keeps it to about one call per packet.
                const ssize_t n = recv(b, in.data(), PacketBytes, MSG_WAITALL);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        });
        for (size_t i = 0; i < Packets; ++i)
            send(a, out.data(), PacketBytes, MSG_NOSIGNAL);
        reader.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Packets));
    close(a);
    close(b);
}
// Wall time, as for the processors, because the reader's work is on another thread.
BENCHMARK(BM_BareSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double processors = reporter.Get("BM_PacketProcessors");
    const double bare = reporter.Get("BM_BareSocketPair");
    // The packet counts are equal, so the rates are the inverse of the times: 12 ms bare against
    // 16 ms with processors prints 0.75. Without two positive results no ratio is printed.
    if (processors > 0 && bare > 0)
        std::printf("\nPacket processors / bare socket pair, packets per second: %.2f "
                    "(target >= 0.6)\n",
                    bare / processors);
    return 0;
}
