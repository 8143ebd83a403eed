// One empty remote call (a job, its conversation over its own loopback TCP connection, the
// loopback peer answering) against a bare loopback TCP connect that sends a request of the same
// byte count and reads an answer of the same byte count. The program ends with the ratio of the
// two times per call (target: at most 3).
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/job_impl.h"
#include "ipc/binding/calls/service_manager.h"
#include "support/loopback_peer/conversation_layer.h"

#include "ratio_reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

size_t RequestBytes = 0;
size_t ReplyBytes = 0;

struct Peer {
    Peer()
        : Conversations(Service),
          Connector(std::make_shared<LoopbackPeer::TestConnector>(Conversations.GetPort())),
          Factory(Communication::CreateConversationFactory(2)),
          Interfaces(std::make_shared<Binding::InterfaceList>(Service.Schema)) {}
    Common::Error Call() {
        unsigned serviceID = 0;
        auto job = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                      Connector, Factory, Interfaces);
        return job->Run(nullptr);
    }
    LoopbackPeer::ServiceLayer Service;
    LoopbackPeer::ConversationLayer Conversations;
    std::shared_ptr<Binding::Connector::Base> Connector;
    std::shared_ptr<Communication::ConversationFactory> Factory;
    std::shared_ptr<Binding::InterfaceList> Interfaces;
};

void BM_RemoteCall(benchmark::State& state) {
    Peer peer;
    for (auto _ : state)
        if (!peer.Call().IsSuccess())
            state.SkipWithError("call failed");
}
BENCHMARK(BM_RemoteCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

bool ReadExactly(int descriptor, std::vector<char>& buffer, size_t count) {
    buffer.resize(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = recv(descriptor, buffer.data() + done, count - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void BM_BareConnect(benchmark::State& state) {
    uint16_t port = 0;
    const int listener = LoopbackPeer::ListenOnLoopback(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::thread server([listener] {
        std::vector<char> buffer;
        const std::vector<char> reply(ReplyBytes, 'r');
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            if (ReadExactly(connection, buffer, RequestBytes))
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(connection);
        }
    });
    const std::vector<char> request(RequestBytes, 'q');
    std::vector<char> buffer;
    for (auto _ : state) {
        const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
        ReadExactly(descriptor, buffer, ReplyBytes);
        close(descriptor);
    }
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
}
BENCHMARK(BM_BareConnect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bytes one call puts on the wire each way: the client's packets (client information and
// request) and the peer's (client information and reply), with their 19-byte packet headers.
void MeasureCall() {
    Peer peer;
    peer.Call();
    LoopbackPeer::ConnectivityLayer* link = peer.Conversations.Latest();
    // The peer keeps a packet once it has handled it: client information and request.
    if (link == nullptr || !link->WaitForPackets(2))
        return;
    // The peer introduces itself with an 8-byte record, then sends the reply packet.
    ReplyBytes = 19 + 8;
    for (const auto& packet : link->Packets()) {
        RequestBytes += 19 + packet.Payload.size();
        if (packet.Type != 1 || packet.Payload.size() < 57)
            continue;
        const std::vector<uint8_t> message(packet.Payload.begin() + 57, packet.Payload.end());
        if (auto reply = peer.Service.Serve(message))
            ReplyBytes += 19 + 57 + reply->size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Connectivity::InstallPacketProcessorHolder();
    MeasureCall();
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double call = reporter.Get("BM_RemoteCall");
    const double bare = reporter.Get("BM_BareConnect");
    if (call > 0 && bare > 0)
        std::printf("\nBytes per call: %zu sent, %zu received\nRemote call / bare loopback "
                    "connect, time per call: %.2f (target <= 3)\n",
                    RequestBytes, ReplyBytes, call / bare);
    return 0;
}
