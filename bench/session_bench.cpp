// Channels of a session against the same bytes on a bare socket pair. Small: 10000 frames of
// 1 KiB through one channel, read by another thread. Bulk: 8 channels at once, each writing
// 16 writes of 1 MiB. The baselines send the same headers and bytes from one thread and read
// them on another over a socket pair, in the same run. The bulk runs start their threads once
// and pass the bytes once before timing, on both sides, so that neither thread start-up nor
// first-touch page faults are measured. The program ends with the throughput ratios (targets:
// at least 0.5 for the small frames, 0.8 for the bulk).
#include "network/socket/interruptible_socket.h"
#include "network/session/session.h"

#include "ratio_reporter.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t SmallBytes = 1024;
constexpr size_t SmallCount = 10000;
// One bulk round moves 8 channels x 16 writes x 1 MiB = 128 MiB of payload.
constexpr size_t BulkBytes = 1024 * 1024;
constexpr size_t BulkWrites = 16;
constexpr int BulkChannels = 8;

// Hands channels from the session's callback to the benchmark thread in order of arrival. The
// mutex guards the queue, since the two sides may run on different threads.
class QueueAcceptor : public Network::ChannelAcceptor {
public:
    // Takes ownership by moving the channel out of the caller's pointer, which is null afterwards.
    void OnChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel,
                   const void*, size_t) override {
        std::lock_guard<std::mutex> held(Lock);
        Channels.push_back(std::move(channel));
        Changed.notify_all();
    }
    std::unique_ptr<Network::StreamSocket> Take() {
        std::unique_lock<std::mutex> held(Lock);
        // The condition is tested under the lock before sleeping, so a channel that came before
        // Take was called is not missed and a spurious wake-up does no harm. There is no time
        // limit.
        Changed.wait(held, [&] { return !Channels.empty(); });
        auto channel = std::move(Channels.front());
        Channels.pop_front();
        return channel;
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::unique_ptr<Network::StreamSocket>> Channels;
};

// Threads started once that each run their job once per round; Round returns when every job
// of the round has ended.
class Crew {
public:
    // Both barriers count one place more than there are jobs, for the thread that calls Round: 16
    // jobs give barriers of 17. Jobs is declared before the barriers, so it is already filled when
    // they read its size.
    explicit Crew(std::vector<std::function<void()>> jobs)
        : Jobs(std::move(jobs)), Start(Jobs.size() + 1), Done(Jobs.size() + 1) {
        // Each thread keeps a reference to its element of Jobs. That vector is const and never
        // reallocates, so the references hold for the life of the crew.
        for (const std::function<void()>& job : Jobs)
            Threads.emplace_back([this, &job] {
                for (;;) {
                    Start.arrive_and_wait();
                    // Tested right after the start barrier, because the destructor uses that same
                    // barrier to wake the threads. They then leave without running a job or
                    // arriving at Done.
                    if (Stopping.load())
                        return;
                    job();
                    Done.arrive_and_wait();
                }
            });
    }
    // The flag must be set before arriving at Start, or the released threads would begin another
    // round. No round may be under way at this point.
    ~Crew() {
        Stopping.store(true);
        Start.arrive_and_wait();
        for (std::thread& thread : Threads)
            thread.join();
    }
    // The first arrival releases the jobs and the second waits for the last of them. The barriers
    // hold one place for the caller, so only one thread at a time may run a round.
    void Round() {
        Start.arrive_and_wait();
        Done.arrive_and_wait();
    }

private:
    const std::vector<std::function<void()>> Jobs;
    std::barrier<> Start, Done;
    std::atomic<bool> Stopping{false};
    std::vector<std::thread> Threads;
};

// Two sessions joined by a socket pair. Only the server side has an acceptor, so channels are
// opened from Client and taken from Acceptor.
struct SessionPair {
    SessionPair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        Server = Network::CreateSession(Network::CreateInterruptibleSocket(fds[1]), &Acceptor,
                                        nullptr, Network::CreateDefaultBufferAllocator());
        Client = Network::CreateSession(Network::CreateInterruptibleSocket(fds[0]), nullptr,
                                        nullptr, Network::CreateDefaultBufferAllocator());
    }
    ~SessionPair() {
        Client->Close();
        Server->Close();
    }
    // Declared before the sessions so that it is destroyed after them, as Server is given a plain
    // pointer to it.
    QueueAcceptor Acceptor;
    std::shared_ptr<Network::Session> Server, Client;
};

void Drain(Network::StreamSocket& channel, size_t total, std::vector<char>& buffer) {
    for (size_t got = 0; got < total;) {
        // The request is capped at what is still missing, so bytes of a later round stay in the
        // channel. A call may return less than asked, hence the running total.
        const size_t n = channel.Receive(buffer.data(), std::min(buffer.size(), total - got),
                                         nullptr, 0, false);
        // Zero bytes end the loop early; otherwise got would stop growing and the loop would never
        // finish.
        if (n == 0)
            break;
        got += n;
    }
}

void BM_SessionSmallFrames(benchmark::State& state) {
    SessionPair pair;
    auto client = pair.Client->OpenChannel(nullptr, 0, true);
    // Blocks until the server session has delivered the channel opened on the line before, so both
    // ends exist before timing starts.
    auto server = pair.Acceptor.Take();
    std::vector<char> out(SmallBytes, 'x'), in(SmallBytes);
    for (auto _ : state) {
        std::thread reader([&] { Drain(*server, SmallBytes * SmallCount, in); });
        for (size_t i = 0; i < SmallCount; ++i)
            client->Send(out.data(), SmallBytes, nullptr, 0, nullptr, 0);
        // The pass ends when the last byte has been read, not when the last send returns. Thread
        // start and join are inside the timing here and in the baseline alike.
        reader.join();
    }
    // Counts payload only, 10000 x 1024 = 10,240,000 bytes a pass. The baseline leaves out its
    // headers too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SmallBytes * SmallCount));
}
BENCHMARK(BM_SessionSmallFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// One frame as a session writes it: header and channel id, then the data, in one sendmsg.
bool SendFrame(int fd, const void* data, size_t size) {
    uint8_t header[10] = {6, 0};
    // The length covers the four-byte id as well as the data, so a 1024-byte frame carries 1028.
    // It is copied to offset 2 and the id to offset 6, both in host byte order.
    const uint32_t length = static_cast<uint32_t>(size + 4), id = 1;
    std::memcpy(header + 2, &length, 4);
    std::memcpy(header + 6, &id, 4);
    iovec pieces[2] = {{header, sizeof(header)}, {const_cast<void*>(data), size}};
    size_t left = sizeof(header) + size;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    while (left > 0) {
        // A stream socket may accept only part of the frame, so the loop sends the rest.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        left -= static_cast<size_t>(sent);
        size_t skip = static_cast<size_t>(sent);
        // Drops the pieces that went out whole. If 500 of 1034 bytes were sent, the 10-byte header
        // is dropped and skip becomes 490; the data piece then advances by 490 and keeps 534.
        while (message.msg_iovlen > 0 && skip >= message.msg_iov->iov_len) {
            skip -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        // After the last byte no piece is left and msg_iov points past the array, so it must not
        // be touched.
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + skip;
            message.msg_iov->iov_len -= skip;
        }
    }
    return true;
}

// Reads frames as a bare reader would: the header, then the body into the buffer.
void ReadFrames(int fd, size_t frames, std::vector<char>& buffer) {
    for (size_t i = 0; i < frames; ++i) {
        char header[10];
        // MSG_WAITALL asks for the whole header in one call; a shorter count means the stream
        // ended or failed, and reading stops.
        if (recv(fd, header, sizeof(header), MSG_WAITALL) != sizeof(header))
            return;
        uint32_t length = 0;
        std::memcpy(&length, header + 2, 4);
        // Takes the id back off the length, 1028 - 4 = 1024. The buffer must hold a whole body;
        // both callers size it to the frame they send.
        if (recv(fd, buffer.data(), length - 4, MSG_WAITALL) != static_cast<ssize_t>(length - 4))
            return;
    }
}

struct BarePair {
    BarePair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, FDs); }
    ~BarePair() {
        close(FDs[0]);
        close(FDs[1]);
    }
    int FDs[2] = {-1, -1};
};

void BM_BareSmallFrames(benchmark::State& state) {
    BarePair pair;
    std::vector<char> out(SmallBytes, 'x'), in(SmallBytes);
    for (auto _ : state) {
        std::thread reader([&] { ReadFrames(pair.FDs[1], SmallCount, in); });
        for (size_t i = 0; i < SmallCount; ++i)
            SendFrame(pair.FDs[0], out.data(), SmallBytes);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SmallBytes * SmallCount));
}
BENCHMARK(BM_BareSmallFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionBulk(benchmark::State& state) {
    SessionPair pair;
    std::vector<std::unique_ptr<Network::StreamSocket>> clients, servers;
    for (int c = 0; c < BulkChannels; ++c) {
        // Opened and taken one at a time, so that clients[c] and servers[c] are the two ends of
        // the same channel.
        clients.push_back(pair.Client->OpenChannel(nullptr, 0, true));
        servers.push_back(pair.Acceptor.Take());
    }
    // The read buffers are made once, as the baseline's is.
    std::vector<char> out(BulkBytes, 'x');
    // The readers run at the same time and need a buffer each, while the writers can share out
    // because they only read it.
    std::vector<std::vector<char>> inputs(BulkChannels, std::vector<char>(BulkBytes));
    std::vector<std::function<void()>> jobs;
    for (int c = 0; c < BulkChannels; ++c) {
        // The index is captured by value because the jobs run after the loop has ended.
        jobs.emplace_back([&, c] { Drain(*servers[c], BulkBytes * BulkWrites, inputs[c]); });
        jobs.emplace_back([&, c] {
            for (size_t i = 0; i < BulkWrites; ++i)
                clients[c]->Send(out.data(), BulkBytes, nullptr, 0, nullptr, 0);
        });
    }
    // Declared after the channels and buffers, so it is destroyed first and joins its threads
    // while what they refer to still exists.
    Crew crew(std::move(jobs));
    crew.Round();
    for (auto _ : state)
        crew.Round();
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * BulkBytes * BulkWrites * BulkChannels));
}
BENCHMARK(BM_SessionBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareBulk(benchmark::State& state) {
    BarePair pair;
    // The baseline sends the same 128 MiB as 128 frames in a row through one socket, with one
    // writer and one reader.
    constexpr size_t frames = BulkWrites * BulkChannels;
    std::vector<char> out(BulkBytes, 'x'), in(BulkBytes);
    Crew crew({[&] { ReadFrames(pair.FDs[1], frames, in); },
               [&] {
                   for (size_t i = 0; i < frames; ++i)
                       SendFrame(pair.FDs[0], out.data(), BulkBytes);
               }});
    crew.Round();
    for (auto _ : state)
        crew.Round();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BulkBytes * frames));
}
BENCHMARK(BM_BareBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const struct { const char* What; const char* Measured; const char* Baseline; double Target; }
        ratios[] = {{"1 KiB frames through one channel", "BM_SessionSmallFrames",
                     "BM_BareSmallFrames", 0.5},
                    {"1 MiB writes over 8 channels", "BM_SessionBulk", "BM_BareBulk", 0.8}};
    std::printf("\n");
    for (const auto& ratio : ratios) {
        const double measured = reporter.Get(ratio.Measured), baseline = reporter.Get(ratio.Baseline);
        // Both sides move the same bytes, so throughput is the inverse of time: 40 ms bare against
        // 50 ms through the session gives 0.80. A pair lacking a positive figure on either side
        // prints nothing. The target is only printed and does not affect the exit code.
        if (measured > 0 && baseline > 0)
            std::printf("%-36s session / bare throughput: %.2f (target >= %.1f)\n", ratio.What,
                        baseline / measured, ratio.Target);
    }
    return 0;
}
