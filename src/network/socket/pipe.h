#pragma once
// Local pipes: connected unix-domain stream sockets whose names live under a root ("/var/run"
// unless a test moves it). A Network::Pipe carries bytes and out-of-band objects (descriptors,
// process credentials); every wait for readiness goes through a SocketStopperPair, so Interrupt
// or Shutdown from a third thread releases a blocked reader and writer. One reader and one
// writer may use a pipe at the same time. Network::PipeSocket presents a pipe as a stream.
#include "common/non_copyable.h"
#include "network/socket/stream_socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct msghdr;

namespace Network {

// Object kinds of SendObject / ReceiveObject, all at level SOL_SOCKET.
enum PipeObjectKind : int {
    PipeDescriptors = 1,   // SCM_RIGHTS, acknowledged with one byte
    PipeCredentialsObject = 2,   // SCM_CREDENTIALS (pid, uid, gid), not acknowledged
    PipeDescriptors2 = 3,  // SCM_RIGHTS, acknowledged with one byte
};

class Pipe : public Common::NonCopyable {
public:
    virtual ~Pipe() = default;
    // Writes everything; false for no data, a closed pipe, an interrupt or a failure.
    virtual bool Write(const void* data, size_t size) = 0;
    // Sends one object message: one data byte 0 and the object as control data.
    virtual bool SendObject(int kind, const void* data, size_t size) = 0;
    // Fills the whole buffer and answers size, or answers 0 (end, interrupt, failure).
    virtual size_t Read(void* buffer, size_t size) = 0;
    // Receives one object message and copies its object (exactly size bytes) into buffer.
    virtual bool ReceiveObject(int kind, void* buffer, size_t size) = 0;
    // The current or next wait of each direction answers false, once.
    virtual bool Interrupt() = 0;
    // Refuses further writes and interrupts; later calls do nothing.
    virtual void Shutdown() = 0;
    // Hands the descriptor out (the description is the caller's).
    virtual void Detach(std::vector<uint8_t>& description,
                        std::unique_ptr<SocketDescriptor>& out) = 0;
};

// Connects to the pipe name (a path, or a name under the pipe root) and writes value as its
// first four bytes (little-endian). Throws Common::Error 0x3043C "Failed to create a network
// socket." or 0x3043D "Network connection attempt has failed." with the parameter pipeName.
std::unique_ptr<Pipe> ConnectToNamedPipe(const char* name, uint32_t value);

// Writes the buffer's length (32-bit little-endian) and then its bytes; throws 0x3041F when a
// write fails (an empty buffer fails after its length).
void SendOverNamedPipe(Pipe& pipe, const std::vector<uint8_t>& buffer);

struct PipeCredentials {
    uint32_t ProcessId = 0;
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
};
// Sends the credentials as an object of kind 2; throws 0x3041F "Attempt to send data to the
// network socket has failed." on failure.
void SendOverNamedPipe(Pipe& pipe, const PipeCredentials& credentials);

// A stream over the pipe (kind 4); interruptible.
std::unique_ptr<StreamSocket> CreatePipeSocket(std::unique_ptr<Pipe> pipe);

namespace Detail {
// Test seam: the root of relative pipe names ("/var/run"); empty restores it. Not for use while
// pipes are being connected.
void SetPipeRoot(const std::string& root);
// A pipe over an already connected unix-domain stream socket, which it takes over (the
// accepting side of tests). Throws when the stoppers cannot be made.
std::unique_ptr<Pipe> CreatePipe(int descriptor);
// Walks the control data of a received message: the first message at SOL_SOCKET with the type
// and a length of exactly size + 16 is copied into buffer (true). Every header's length is
// checked against the control space, so nothing is read outside it.
bool TakeControlObject(const msghdr& message, int type, void* buffer, size_t size);
}  // namespace Detail

}  // namespace Network
