#include "network/socket/pipe.h"

#include "common/error.h"
#include "network_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using NetworkTest::Bytes;
using TestSupport::ScriptedPeer;

// A python3 listener on a unix socket that reads the greeting and then one object message:
// "fd" takes a descriptor, acknowledges it and prints what it reads through it; "cred" takes
// credentials under SO_PASSCRED and prints them.
const char* const ObjectListener = R"(
import os, socket, struct, sys
path, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if mode == "cred":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
print(c.recv(4, socket.MSG_WAITALL).hex(), flush=True)
if mode == "fd":
    data, anc, flags, addr = c.recvmsg(1, socket.CMSG_SPACE(4))
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fd = struct.unpack("i", payload[:4])[0]
            c.sendall(b"\0")
            print(os.pread(fd, 100, 0).decode(), flush=True)
else:
    c.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    data, anc, flags, addr = c.recvmsg(1, socket.CMSG_SPACE(12))
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            print("%d %d %d" % struct.unpack("iII", payload[:12]), flush=True)
sys.stdin.read()
)";

class PipeTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override { Network::Detail::SetPipeRoot(Dir.Path()); }
    void TearDown() override { Network::Detail::SetPipeRoot(""); }

    std::unique_ptr<TestSupport::RunningChild> StartListener(const std::string& path,
                                                             const char* mode) {
        auto child = TestSupport::RunningChild::Start(
            "/usr/bin/python3", {"python3", "-c", ObjectListener, path, mode});
        EXPECT_TRUE(child);
        if (child) {
            EXPECT_EQ(child->ReadLine(), "ready");
        }
        return child;
    }
};

// Names, greeting and failures of ConnectToNamedPipe, and the length-prefixed send.
TEST_F(PipeTest, ConnectAndSendTable) {
    // A relative name joins the root with one slash; the greeting comes first.
    auto relative = ScriptedPeer::ListenUnix(Dir.File("agent"), {ScriptedPeer::ReadBytes(10)});
    ASSERT_TRUE(relative);
    {
        std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe("agent", 2);
        ASSERT_TRUE(pipe);
        Network::SendOverNamedPipe(*pipe, std::vector<uint8_t>{3, 0});
    }
    EXPECT_EQ(relative->Finish(), Bytes({2, 0, 0, 0, 2, 0, 0, 0, 3, 0}));

    // An absolute name is used unchanged; an empty buffer fails after its length.
    const std::string absolute = Dir.File("absolute");
    auto peer = ScriptedPeer::ListenUnix(absolute, {ScriptedPeer::ReadBytes(8)});
    ASSERT_TRUE(peer);
    {
        std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe(absolute.c_str(), 7);
        try {
            Network::SendOverNamedPipe(*pipe, std::vector<uint8_t>{});
            ADD_FAILURE() << "an empty buffer was sent";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x3041Fu);
        }
    }
    EXPECT_EQ(peer->Finish(), Bytes({7, 0, 0, 0, 0, 0, 0, 0}));

    struct Failure {
        std::string Name;
        uint32_t Code;
        const char16_t* Message;
        bool SystemError;  // a system call failed (its error number is the cause)
    };
    const Failure failures[] = {
        {std::string(200, 'n'), 0x3043C, u"Failed to create a network socket.", false},
        {"nobody-listens", 0x3043D, u"Network connection attempt has failed.", true},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.Code);
        try {
            Network::ConnectToNamedPipe(failure.Name.c_str(), 2);
            ADD_FAILURE() << "connected";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), failure.Code);
            EXPECT_EQ(error.GetMessage(), failure.Message);
            const char* name = error.GetInfo()->Ops->GetTextParameter(error.GetInfo(), "pipeName");
            ASSERT_TRUE(name);
            EXPECT_EQ(std::string(name), Dir.Path() + "/" + failure.Name);
            // The length is checked before a socket is made, so no system error is attached.
            EXPECT_EQ(!error.GetSubError().IsSuccess(), failure.SystemError);
        }
    }
}

// Kind 1 hands over a descriptor that the listener reads a file through; kind 2 arrives with
// the process's credentials.
TEST_F(PipeTest, ObjectsReachAListener) {
    const std::string file = Dir.Write("handed.txt", "read through a passed descriptor");
    {
        auto listener = StartListener(Dir.File("fd"), "fd");
        ASSERT_TRUE(listener);
        std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe("fd", 2);
        EXPECT_EQ(listener->ReadLine(), "02000000");
        const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(pipe->SendObject(Network::PipeDescriptors, &descriptor, sizeof(descriptor)));
        close(descriptor);
        EXPECT_EQ(listener->ReadLine(), "read through a passed descriptor");
    }
    {
        auto listener = StartListener(Dir.File("cred"), "cred");
        ASSERT_TRUE(listener);
        std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe("cred", 2);
        EXPECT_EQ(listener->ReadLine(), "02000000");
        Network::PipeCredentials credentials{static_cast<uint32_t>(getpid()), getuid(), getgid()};
        Network::SendOverNamedPipe(*pipe, credentials);
        EXPECT_EQ(listener->ReadLine(), std::to_string(getpid()) + " " + std::to_string(getuid()) +
                                            " " + std::to_string(getgid()));
    }
}

// A listener that closes without the acknowledgement byte: the send answers false.
TEST_F(PipeTest, DescriptorWithoutAcknowledgementFails) {
    auto peer = ScriptedPeer::ListenUnix(Dir.File("silent"), {ScriptedPeer::ReadBytes(5)});
    ASSERT_TRUE(peer);
    std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe("silent", 2);
    const int descriptor = 0;
    EXPECT_FALSE(pipe->SendObject(Network::PipeDescriptors, &descriptor, sizeof(descriptor)));
    EXPECT_EQ(peer->Finish(), Bytes({2, 0, 0, 0, 0}));
    // The pipe is broken now: writes fail at once.
    EXPECT_FALSE(pipe->Write("x", 1));
}

// The receiving side over a socket pair: descriptors are acknowledged, a message of the wrong
// length or type gives false, bad arguments are reported.
TEST_F(PipeTest, ReceiveObjectTakesOnlyTheExpectedControlData) {
    auto [ours, theirs] = NetworkTest::UnixPair();
    std::unique_ptr<Network::Pipe> pipe = Network::Detail::CreatePipe(ours);
    auto sendRights = [&, peer = theirs](std::vector<int> fds) {
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
        char zero = 0;
        iovec piece{&zero, 1};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
        return sendmsg(peer, &message, 0) == 1;
    };
    const std::string file = Dir.Write("f", "payload");
    const int source = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(sendRights({source}));
    int received = -1;
    ASSERT_TRUE(pipe->ReceiveObject(Network::PipeDescriptors, &received, sizeof(received)));
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 1), Bytes({0}));
    char content[8] = {};
    EXPECT_EQ(pread(received, content, sizeof(content), 0), 7);
    EXPECT_STREQ(content, "payload");
    close(received);

    // Two descriptors where one is expected: the length differs, nothing is copied.
    ASSERT_TRUE(sendRights({source, source}));
    received = -1;
    int wanted[1] = {-1};
    EXPECT_FALSE(pipe->ReceiveObject(Network::PipeDescriptors2, wanted, sizeof(wanted)));
    EXPECT_EQ(wanted[0], -1);
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 1), Bytes({0}));
    close(source);

    // Plain data without control data, then two data bytes at once.
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "z"));
    EXPECT_FALSE(pipe->ReceiveObject(Network::PipeDescriptors, wanted, sizeof(int)));
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 1), Bytes({0}));

    TestSupport::ExpectAssertions();
    EXPECT_FALSE(pipe->ReceiveObject(Network::PipeDescriptors, nullptr, 4));
    EXPECT_FALSE(pipe->ReceiveObject(9, wanted, 4));
    EXPECT_FALSE(pipe->SendObject(Network::PipeDescriptors, wanted, 0));
    EXPECT_FALSE(pipe->SendObject(0, wanted, 4));
    const std::string log = TestSupport::AssertionLog();
    EXPECT_NE(log.find("objData && objSize"), std::string::npos);
    EXPECT_NE(log.find("Invalid object type."), std::string::npos);
    close(theirs);
}

// Reads answer a full buffer or nothing; Shutdown refuses writes; Detach hands the descriptor
// out.
TEST_F(PipeTest, ReadWriteShutdownAndDetach) {
    auto [ours, theirs] = NetworkTest::UnixPair();
    std::unique_ptr<Network::Pipe> pipe = Network::Detail::CreatePipe(ours);
    EXPECT_TRUE(pipe->Write("hello", 5));
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 5), "hello");
    EXPECT_FALSE(pipe->Write(nullptr, 5));
    EXPECT_FALSE(pipe->Write("x", 0));
    char buffer[10];
    EXPECT_EQ(pipe->Read(nullptr, 10), 0u);
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "abcd"));
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "efghij"));
    EXPECT_EQ(pipe->Read(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    // An interrupt ends the next read once.
    EXPECT_TRUE(pipe->Interrupt());
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "k"));
    EXPECT_EQ(pipe->Read(buffer, 1), 0u);
    EXPECT_EQ(pipe->Read(buffer, 1), 1u);

    pipe->Shutdown();
    pipe->Shutdown();
    EXPECT_FALSE(pipe->Write("x", 1));
    std::vector<uint8_t> description = {4};
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    pipe->Detach(description, descriptor);
    EXPECT_EQ(description, std::vector<uint8_t>{4});
    ASSERT_TRUE(descriptor && descriptor->IsValid());
    EXPECT_EQ(descriptor->Get(), ours);
    pipe.reset();
    // Still connected through the detached descriptor.
    EXPECT_EQ(send(descriptor->Get(), "m", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 1), "m");

    // Four bytes and the end: a read of ten answers 0.
    std::unique_ptr<Network::Pipe> other = Network::Detail::CreatePipe(descriptor->Release());
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "four"));
    close(theirs);
    EXPECT_EQ(other->Read(buffer, 10), 0u);
    EXPECT_FALSE(other->Write("x", 1));
}

TEST(PipeSocket, StreamOverAPipe) {
    auto [ours, theirs] = NetworkTest::UnixPair();
    std::unique_ptr<Network::StreamSocket> stream =
        Network::CreatePipeSocket(Network::Detail::CreatePipe(ours));
    EXPECT_EQ(stream->GetKind(), Network::PipeStream);
    EXPECT_EQ(stream->GetSocket(), nullptr);
    EXPECT_TRUE(stream->SetNoDelay(true));
    EXPECT_TRUE(stream->SetKeepAlive());
    EXPECT_FALSE(stream->Send("", 0, "a", 1, nullptr, 0));
    EXPECT_TRUE(stream->Send("ab", 2, nullptr, 0, "cd", 2));
    EXPECT_EQ(NetworkTest::ReadExactly(theirs, 4), "abcd");

    // Ten bytes arriving as four and six: 10 when not partial; partial stops once the first
    // buffer is full, and the next call takes the rest.
    for (bool partial : {false, true}) {
        char first[3], second[7];
        ASSERT_TRUE(NetworkTest::WriteAll(theirs, "0123"));
        ASSERT_TRUE(NetworkTest::WriteAll(theirs, "456789"));
        EXPECT_EQ(stream->Receive(first, 3, second, 7, partial), partial ? 3u : 10u);
        if (partial) {
            EXPECT_EQ(stream->Receive(second, 7, nullptr, 0, partial), 7u);
        }
        EXPECT_EQ(std::string(first, 3) + std::string(second, 7), "0123456789");
    }
    // A reader ahead of its peer (a session taking a frame's body and the next header in one
    // call) is not kept waiting for bytes the peer has not sent.
    {
        char body[4], next[6];
        ASSERT_TRUE(NetworkTest::WriteAll(theirs, "body"));
        EXPECT_EQ(stream->Receive(body, 4, next, 6, true), 4u);
        EXPECT_EQ(std::string(body, 4), "body");
    }
    stream->Shutdown();
    stream->Shutdown();
    EXPECT_FALSE(stream->Send("x", 1, nullptr, 0, nullptr, 0));
    std::vector<uint8_t> description = {1, 2, 3};
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    stream->Detach(description, descriptor);
    EXPECT_EQ(description, std::vector<uint8_t>{4});
    EXPECT_TRUE(descriptor && descriptor->IsValid());
    close(theirs);

    // The stream ends after four bytes: 0.
    auto [second, peer] = NetworkTest::UnixPair();
    std::unique_ptr<Network::StreamSocket> ending =
        Network::CreatePipeSocket(Network::Detail::CreatePipe(second));
    ASSERT_TRUE(NetworkTest::WriteAll(peer, "four"));
    close(peer);
    char buffer[10];
    EXPECT_EQ(ending->Receive(buffer, 10, nullptr, 0, false), 0u);
}

}  // namespace
