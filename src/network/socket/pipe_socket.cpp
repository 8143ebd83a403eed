#include "network/socket/interruptible_socket.h"
#include "network/socket/pipe.h"

#include <atomic>

namespace Network {

namespace {

// A local pipe presented as a stream: the connectivity layer runs over it as over TCP.
class PipeSocket final : public InterruptibleSocket {
public:
    explicit PipeSocket(std::unique_ptr<Pipe> pipe) : Channel(std::move(pipe)) {
        InterruptibleStreamRegistry::Register(this);
    }

    ~PipeSocket() override {
        if (Channel)
            Channel->Interrupt();
        InterruptibleStreamRegistry::Unregister(this);
    }

    bool SetNoDelay(bool) override { return true; }
    bool SetKeepAlive() override { return true; }

    bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
              const void* data3, size_t size3) override {
        if (ShutDown || !Channel || !Channel->Write(data1, size1))
            return false;
        if (data2 && size2 && !Channel->Write(data2, size2))
            return false;
        return !(data3 && size3) || Channel->Write(data3, size3);
    }

    // The pipe's Read answers a full buffer or nothing. With partial the first buffer is
    // enough: waiting to fill the second (a session reading ahead into the next frame's
    // header) would block until the peer sends more, which it may only do once answered.
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                   bool partial) override {
        if (!Channel)
            return 0;
        size_t got = Channel->Read(buffer1, size1);
        if (got == size1 && got != 0 && buffer2 && size2 && !partial)
            got += Channel->Read(buffer2, size2);
        return got;
    }

    bool Interrupt() override { return Channel && Channel->Interrupt(); }

    void Shutdown() override {
        if (!ShutDown.exchange(true) && Channel)
            Channel->Shutdown();
    }

    void Detach(std::vector<uint8_t>& description,
                std::unique_ptr<SocketDescriptor>& descriptor) override {
        description.assign(1, PipeStream);
        if (Channel)
            Channel->Detach(description, descriptor);
    }

    Socket* GetSocket() override { return nullptr; }
    uint8_t GetKind() override { return PipeStream; }

private:
    std::unique_ptr<Pipe> Channel;
    std::atomic<bool> ShutDown{false};
};

}  // namespace

std::unique_ptr<StreamSocket> CreatePipeSocket(std::unique_ptr<Pipe> pipe) {
    return std::make_unique<PipeSocket>(std::move(pipe));
}

}  // namespace Network
