// Sessions and channels: two sessions of the program over loopback TCP and a socket pair, the
// frames a session answers to bytes from a raw peer, large data frames, channel half-closes and
// stops, and the two state tables.
#include "network/session/channel.h"
#include "network/session/session.h"

#include "session_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/loopback_peer/session_layer.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <fstream>
#include <thread>

namespace {

using LoopbackPeer::ParsedFrame;
using LoopbackPeer::SessionFrame;
using LoopbackPeer::SessionHeader;
using LoopbackPeer::U32;
using NetworkTest::ChannelOf;
using NetworkTest::Eventually;
using NetworkTest::KeepingAcceptor;
using NetworkTest::ReadAll;
using NetworkTest::SendText;

struct CountingCallback : Network::Session::OnEmptyCallback {
    void OnEmpty() override { ++Calls; }
    std::atomic<int> Calls{0};
};

class SessionPairTest : public testing::TestWithParam<bool> {
protected:
    std::pair<int, int> Descriptors() {
        return GetParam() ? NetworkTest::LoopbackTcpPair() : NetworkTest::UnixPair();
    }
};

// Open with data queued before the reply, data both ways, half-closes, close.
TEST_P(SessionPairTest, OpenDataHalfCloseClose) {
    auto [clientFd, serverFd] = Descriptors();
    std::shared_ptr<Network::Session> client = NetworkTest::MakeSession(clientFd, nullptr);
    CountingCallback empty;
    client->AddOnEmptyCallback(&empty);
    // The server's session starts only after the client wrote, so the writes wait for the reply.
    std::unique_ptr<Network::StreamSocket> opened = client->OpenChannel("hello", 5, false);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(SendText(*opened, "early1"));
    ASSERT_TRUE(SendText(*opened, "early2"));
    EXPECT_EQ(ChannelOf(opened).GetSystemState(), Network::SYSTEM_STARTING_NOT_EMPTY);

    KeepingAcceptor acceptor;
    std::shared_ptr<Network::Session> server = NetworkTest::MakeSession(serverFd, &acceptor);
    KeepingAcceptor::Accepted accepted = acceptor.Take();
    ASSERT_TRUE(accepted.Channel);
    EXPECT_EQ(accepted.Data, "hello");
    ASSERT_TRUE(SendText(*opened, "later"));
    ASSERT_TRUE(SendText(*accepted.Channel, "pong"));
    char buffer[4];
    ASSERT_EQ(opened->Receive(buffer, 4, nullptr, 0, false), 4u);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    opened->Shutdown();
    EXPECT_FALSE(SendText(*opened, "refused"));
    EXPECT_EQ(ReadAll(*accepted.Channel), "early1early2later");
    ASSERT_TRUE(SendText(*accepted.Channel, "after"));
    accepted.Channel->Shutdown();
    EXPECT_EQ(ReadAll(*opened), "after");
    EXPECT_EQ(ChannelOf(opened).GetSystemState(), Network::SYSTEM_BOTH_SHUTDOWN);

    opened.reset();
    EXPECT_EQ(empty.Calls.load(), 1);
    EXPECT_TRUE(Eventually([&] {
        return ChannelOf(accepted.Channel).GetSystemState() == Network::SYSTEM_REMOTE_STOP;
    }));
    accepted.Channel.reset();
    client->Close();
    EXPECT_FALSE(client->OpenChannel(nullptr, 0, false));
    EXPECT_FALSE(client->KeepAlive());
    // The server's loop ends on the end-of-session frame.
    EXPECT_TRUE(Eventually([&] { return !server->OpenChannel(nullptr, 0, false); }));
    client->RemoveOnEmptyCallback(&empty);
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionPairTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "LoopbackTcp" : "SocketPair";
                         });

std::string EndReasonText(const std::shared_ptr<Network::Session>& session) {
    return Common::ToUtf8(session->GetImpl()->GetEndReason().GetMessage());
}

// What a session answers to frames from a raw peer, and what a kept channel then reads. A
// malformed frame ends the session with a reason that names it, never an assertion report.
TEST(SessionFrames, AnswersOfOneSessionToRawFrames) {
    const std::string probe = SessionFrame(2, U32(9));
    const std::string reply = SessionFrame(3, U32(1) + U32(9));
    struct Case {
        const char* Name;
        std::string Input;
        bool WithAcceptor;
        std::string Expected;  // what the peer reads; empty: the session ended without a word
        const char* Reason;    // in the session's end reason; null: no protocol failure
        std::string ChannelData;
    } cases[] = {
        {"control frame of 257 bytes", SessionHeader(7, 257) + std::string(257, 'x') + probe,
         true, "", "control frame of type 7 announces 257 body bytes (at most 256)", ""},
        {"control frame of 0xFFFFFFFF bytes", SessionHeader(3, 0xFFFFFFFFu) + probe, true, "",
         "control frame of type 3 announces 4294967295 body bytes", ""},
        {"control frame of 256 bytes", SessionFrame(7, std::string(256, 'x')) + probe, true,
         reply, nullptr, ""},
        {"control frame of 0 bytes", SessionHeader(7, 0) + probe, true, "",
         "control frame of type 7 with an empty body", ""},
        {"data frame of 2 bytes", SessionHeader(6, 2) + "ab" + probe, true, "",
         "data frame of 2 body bytes (at least 4)", ""},
        {"open request of 3 bytes", SessionFrame(2, "abc"), true, "",
         "open request of 3 body bytes", ""},
        {"open request for channel id 0", SessionFrame(2, U32(0)), true, "",
         "open request for channel id 0", ""},
        {"second open request for one id", probe + probe, true, reply,
         "open request for channel id 9, which is already open", ""},
        {"open reply of 4 bytes", SessionFrame(3, U32(1)), true, "",
         "open reply of 4 body bytes (8 expected)", ""},
        {"channel shutdown of 8 bytes", SessionFrame(4, U32(1) + U32(2)), true, "",
         "channel shutdown of 8 body bytes (4 expected)", ""},
        {"channel closed of 2 bytes", SessionFrame(5, "ab"), true, "",
         "channel closed of 2 body bytes (4 expected)", ""},
        {"data frame of the prefix only",
         probe + SessionFrame(6, U32(9)) + SessionFrame(6, U32(9) + "ok") +
             SessionFrame(4, U32(9)),
         true, reply, nullptr, "ok"},
        {"data frame for an unknown id",
         probe + SessionFrame(6, U32(77) + "junk") + SessionFrame(6, U32(9) + "ok") +
             SessionFrame(4, U32(9)),
         true, reply, nullptr, "ok"},
        {"keep-alive", SessionFrame(7, U32(0)) + probe, true, reply, nullptr, ""},
        {"end of session", SessionFrame(1, "") + probe, true, "", nullptr, ""},
        {"unknown type", SessionFrame(9, "x") + probe, true, "", "frame of unknown type 9", ""},
        {"type 0", SessionFrame(0, "x") + probe, true, "", "frame of unknown type 0", ""},
        {"open request without an acceptor", probe, false, reply + SessionFrame(5, U32(1)),
         nullptr, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        using Peer = TestSupport::ScriptedPeer;
        std::unique_ptr<Peer> peer = Peer::ListenTcp(
            {Peer::WriteBytes(c.Input), Peer::ReadBytes(c.Expected.empty() ? 1 : c.Expected.size())});
        ASSERT_TRUE(peer);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer->Port());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        KeepingAcceptor acceptor;
        std::shared_ptr<Network::Session> session =
            NetworkTest::MakeSession(fd, c.WithAcceptor ? &acceptor : nullptr);
        EXPECT_EQ(peer->Finish(), c.Expected);
        if (!c.ChannelData.empty()) {
            KeepingAcceptor::Accepted accepted = acceptor.Take();
            ASSERT_TRUE(accepted.Channel);
            EXPECT_EQ(ReadAll(*accepted.Channel), c.ChannelData);
        }
        if (c.Reason) {
            // The session has ended once it closed the stream the peer read to its end, or
            // once it took the frame after those the peer waited for.
            EXPECT_TRUE(Eventually([&] { return !EndReasonText(session).empty(); }));
            EXPECT_NE(EndReasonText(session).find(c.Reason), std::string::npos)
                << EndReasonText(session);
            EXPECT_EQ(session->GetImpl()->GetEndReason().GetCode(), Network::SessionProtocolError);
            EXPECT_FALSE(session->OpenChannel(nullptr, 0, false));
        } else {
            EXPECT_EQ(EndReasonText(session), "");
        }
        session->Close();
    }
    EXPECT_EQ(TestSupport::AssertionLog(), "");
}

size_t ResidentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

// A session over a socket pair whose other end, played by the test, opened channel 9.
struct PeerOpenedChannel {
    PeerOpenedChannel() {
        auto [ours, theirs] = NetworkTest::UnixPair();
        Peer = theirs;
        SessionObject = NetworkTest::MakeSession(ours, &Acceptor);
        if (NetworkTest::WriteAll(Peer, SessionFrame(2, U32(9))))
            Accepted = Acceptor.Take();
    }
    ~PeerOpenedChannel() {
        SessionObject->Close();
        ClosePeer();
    }
    void ClosePeer() {
        if (Peer >= 0)
            close(Peer);
        Peer = -1;
    }

    int Peer = -1;
    KeepingAcceptor Acceptor;
    std::shared_ptr<Network::Session> SessionObject;
    KeepingAcceptor::Accepted Accepted;
};

// A data frame is taken in chunks of bytes that arrived: a frame announcing 3 GiB costs the
// bytes sent, not the length announced.
TEST(SessionFrames, AnnouncedLengthTakesNoMemory) {
    PeerOpenedChannel opened;
    const int theirs = opened.Peer;
    KeepingAcceptor::Accepted& accepted = opened.Accepted;
    ASSERT_TRUE(accepted.Channel);
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // resets the peak resident size
    }
    const size_t before = ResidentKiB("VmRSS:");
    ASSERT_TRUE(NetworkTest::WriteAll(
        theirs, SessionHeader(6, 3u << 30) + U32(9) + "0123456789"));
    opened.ClosePeer();
    EXPECT_EQ(ReadAll(*accepted.Channel), "0123456789");
    const size_t peak = ResidentKiB("VmHWM:");
    EXPECT_LT(peak, before + 4 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

// A frame of 2 MiB and 3 bytes crosses two chunk bounds and reaches a reader intact, whether it
// reads in 7-byte steps or in one call.
TEST(SessionFrames, LargeFrameAcrossChunksReadsIntact) {
    std::string data(2 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 977);
    for (const size_t step : {size_t{7}, size_t{4} << 20}) {
        SCOPED_TRACE(step);
        auto [ours, theirs] = NetworkTest::UnixPair();
        KeepingAcceptor acceptor;
        std::shared_ptr<Network::Session> session = NetworkTest::MakeSession(ours, &acceptor);
        std::thread writer([&, peer = theirs] {
            NetworkTest::WriteAll(peer, SessionFrame(2, U32(9)) + SessionFrame(6, U32(9) + data) +
                                            SessionFrame(4, U32(9)));
        });
        KeepingAcceptor::Accepted accepted = acceptor.Take();
        ASSERT_TRUE(accepted.Channel);
        std::string read;
        std::vector<char> buffer(step);
        for (;;) {
            const size_t got = accepted.Channel->Receive(buffer.data(), step, nullptr, 0, false);
            read.append(buffer.data(), got);
            if (got < step)
                break;
        }
        writer.join();
        EXPECT_TRUE(read == data) << read.size() << " bytes read";
        session->Close();
        close(theirs);
    }
}

// Full chunks are used again once their reader has drained them: each frame, also one still
// arriving, shows its own bytes and none of the frame the chunk held before.
TEST(SessionFrames, ReusedChunksShowOnlyTheirOwnBytes) {
    const size_t size = Network::DataChunkSize - Network::ChannelPrefixSize;  // one full chunk
    PeerOpenedChannel opened;
    const int theirs = opened.Peer;
    KeepingAcceptor::Accepted& accepted = opened.Accepted;
    ASSERT_TRUE(accepted.Channel);
    std::vector<char> buffer(size);
    auto receive = [&](size_t count, bool partial) {
        const size_t got = accepted.Channel->Receive(buffer.data(), count, nullptr, 0, partial);
        return std::string(buffer.data(), got);
    };
    for (const int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 31 + seed * 7 + i / 1013);
        // The first half arrives alone: a partial read sees only bytes of this frame.
        ASSERT_TRUE(NetworkTest::WriteAll(
            theirs, SessionHeader(6, static_cast<uint32_t>(size + 4)) + U32(9) +
                        data.substr(0, size / 2)));
        std::string read = receive(size, true);
        EXPECT_TRUE(!read.empty() && read.size() <= size / 2 && read == data.substr(0, read.size()))
            << read.size() << " bytes read first";
        ASSERT_TRUE(NetworkTest::WriteAll(theirs, data.substr(size / 2)));
        read += receive(size - read.size(), false);
        EXPECT_TRUE(read == data) << read.size() << " bytes read";
    }
}

// Frame bodies of every size class reach a reader in order, whether large ones go straight into
// its space or wait in buffers behind smaller ones: the peer writes the frames in odd-sized
// pieces, and the reader takes them in small steps, whole megabytes or partial reads.
TEST(SessionFrames, MixedFramesKeepTheirOrder) {
    const size_t sizes[] = {70 * 1024, 5, 200 * 1024, 1, 64 * 1024, 300, (1 << 20) + 7, 65 * 1024};
    std::string frames, expected;
    for (size_t f = 0; f < std::size(sizes); ++f) {
        std::string body(sizes[f], '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(i * 7 + f * 59 + i / 4099);
        frames += SessionFrame(6, U32(9) + body);
        expected += body;
    }
    const struct { size_t Step; bool Partial; } readers[] = {
        {1000, false}, {size_t{1} << 20, false}, {300 * 1024, true}};
    for (const auto& how : readers) {
        SCOPED_TRACE(testing::Message() << how.Step << (how.Partial ? " partial" : ""));
        PeerOpenedChannel opened;
        ASSERT_TRUE(opened.Accepted.Channel);
        std::thread writer([&, peer = opened.Peer] {
            for (size_t at = 0; at < frames.size(); at += 7919)
                if (!NetworkTest::WriteAll(peer, frames.substr(at, 7919)))
                    return;
            NetworkTest::WriteAll(peer, SessionFrame(4, U32(9)));
        });
        std::string read;
        std::vector<char> buffer(how.Step);
        for (;;) {
            const size_t got =
                opened.Accepted.Channel->Receive(buffer.data(), how.Step, nullptr, 0, how.Partial);
            if (got == 0)
                break;
            read.append(buffer.data(), got);
        }
        writer.join();
        EXPECT_TRUE(read == expected) << read.size() << " of " << expected.size() << " bytes read";
    }
}

// A session over a socket pair whose other end the test plays by hand.
struct RawPeerSession {
    RawPeerSession() {
        auto [ours, theirs] = NetworkTest::UnixPair();
        Ours = ours;
        Peer = theirs;
        SessionObject = NetworkTest::MakeSession(ours, nullptr);
    }
    ~RawPeerSession() {
        if (SessionObject)
            SessionObject->Close();
        close(Peer);
    }
    // Reads one frame the session sent.
    ParsedFrame ReadFrame() {
        const std::string header = NetworkTest::ReadExactly(Peer, 6);
        if (header.size() != 6)
            return {};
        uint32_t length = 0;
        std::memcpy(&length, header.data() + 2, 4);
        return LoopbackPeer::ParseFrames(header + NetworkTest::ReadExactly(Peer, length)).front();
    }
    // Opens a channel and answers it as the peer's channel peerId.
    std::unique_ptr<Network::StreamSocket> OpenAnswered(uint32_t peerId = 5) {
        std::unique_ptr<Network::StreamSocket> channel =
            SessionObject->OpenChannel(nullptr, 0, false);
        const ParsedFrame request = ReadFrame();
        EXPECT_EQ(request.Type, 2);
        NetworkTest::WriteAll(Peer, SessionFrame(3, U32(peerId) + request.Body.substr(0, 4)));
        EXPECT_TRUE(Eventually(
            [&] { return ChannelOf(channel).GetSystemState() == Network::SYSTEM_STARTED; }));
        return channel;
    }

    int Ours = -1;  // the session's end, owned by its transport
    int Peer = -1;
    std::shared_ptr<Network::Session> SessionObject;
};

// A reader blocked with bytes in hand returns them when the peer half-closes or closes, when the
// channel stops and on Interrupt.
TEST(Channels, BlockedReaderReturnsWhatItHad) {
    const char* enders[] = {"peer shutdown", "peer close", "stop", "interrupt"};
    for (const char* ender : enders) {
        SCOPED_TRACE(ender);
        RawPeerSession raw;
        std::unique_ptr<Network::StreamSocket> channel = raw.OpenAnswered();
        ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(6, U32(5) + "abc")));
        char first = 0;
        ASSERT_EQ(channel->Receive(&first, 1, nullptr, 0, false), 1u);  // the data is in
        size_t got = 99;
        char buffer[100];
        std::thread reader([&] { got = channel->Receive(buffer, sizeof(buffer), nullptr, 0, false); });
        ASSERT_TRUE(Eventually(
            [&] { return ChannelOf(channel).GetIoState() == Network::IO_RECEIVING; }));
        const std::string which = ender;
        if (which == "peer shutdown")
            NetworkTest::WriteAll(raw.Peer, SessionFrame(4, U32(5)));
        else if (which == "peer close")
            NetworkTest::WriteAll(raw.Peer, SessionFrame(5, U32(5)));
        else if (which == "stop")
            ChannelOf(channel).Stop(true);
        else
            EXPECT_TRUE(Eventually([&] { return channel->Interrupt(); }));
        reader.join();
        ASSERT_EQ(got, 2u);
        EXPECT_EQ(std::string(buffer, 2), "bc");
    }
}

// A reader waiting for more than half of a large frame that has arrived is interrupted: it
// returns the bytes that came, although the frame is not complete, and the next read goes on
// with the rest.
TEST(Channels, InterruptInsideALargeFrameReturnsItsFirstBytes) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> channel = raw.OpenAnswered();
    std::string data(150 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 509);
    const size_t first = 100 * 1024;
    std::vector<char> buffer(200 * 1024);
    size_t got = 0;
    std::thread reader([&] { got = channel->Receive(buffer.data(), buffer.size(), nullptr, 0, false); });
    ASSERT_TRUE(Eventually(
        [&] { return ChannelOf(channel).GetIoState() == Network::IO_RECEIVING; }));
    ASSERT_TRUE(NetworkTest::WriteAll(
        raw.Peer, SessionHeader(6, static_cast<uint32_t>(data.size() + 4)) + U32(5) +
                      data.substr(0, first)));
    // The session has taken every byte that was sent before the reader is interrupted.
    ASSERT_TRUE(Eventually([&] {
        int pending = -1;
        return ioctl(raw.Ours, FIONREAD, &pending) == 0 && pending == 0;
    }));
    EXPECT_TRUE(Eventually([&] { return channel->Interrupt(); }));
    reader.join();
    ASSERT_EQ(got, first);
    std::string read(buffer.data(), got);
    ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, data.substr(first)));
    got = channel->Receive(buffer.data(), data.size() - first, nullptr, 0, false);
    read.append(buffer.data(), got);
    EXPECT_TRUE(read == data) << read.size() << " bytes read";
}

// A partial read returns after the first copy; Interrupt with no reader changes nothing.
TEST(Channels, PartialReceiveAndIdleInterrupt) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> channel = raw.OpenAnswered();
    EXPECT_FALSE(channel->Interrupt());
    ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(6, U32(5) + "abc")));
    char buffer[100];
    EXPECT_EQ(channel->Receive(buffer, sizeof(buffer), nullptr, 0, true), 3u);
    ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(6, U32(5) + "defg")));
    char small[2];
    EXPECT_EQ(channel->Receive(small, 2, buffer, sizeof(buffer), true), 4u);
    EXPECT_EQ(std::string(small, 2) + std::string(buffer, 2), "defg");
}

// After a local half-close the channel sends nothing, still delivers what the peer sends, and
// the peer's half-close ends it in both directions.
TEST(Channels, LocalShutdownKeepsReceiving) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> channel = raw.OpenAnswered();
    channel->Shutdown();
    EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{4, U32(1)}));
    EXPECT_FALSE(SendText(*channel, "x"));
    ASSERT_TRUE(NetworkTest::WriteAll(
        raw.Peer, SessionFrame(6, U32(5) + "still") + SessionFrame(4, U32(5))));
    EXPECT_EQ(ReadAll(*channel), "still");
    EXPECT_EQ(ChannelOf(channel).GetSystemState(), Network::SYSTEM_BOTH_SHUTDOWN);
}

// A half-close made before the peer's reply follows the queued data once the reply arrives.
TEST(Channels, ShutdownBeforeTheReplyFollowsTheQueuedData) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> channel =
        raw.SessionObject->OpenChannel(nullptr, 0, false);
    ASSERT_TRUE(SendText(*channel, "queued"));
    std::thread closer([&] { channel->Shutdown(); });
    EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{2, U32(1)}));
    ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(3, U32(5) + U32(1))));
    closer.join();
    EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{6, U32(1) + "queued"}));
    EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{4, U32(1)}));
    EXPECT_EQ(ChannelOf(channel).GetSystemState(), Network::SYSTEM_LOCAL_SHUTDOWN);
}

// Destroying a proxy whose channel the peer closed sends nothing; one the peer did not close
// sends type 5.
TEST(Channels, ProxyReleaseTellsThePeerOnlyWhenNeeded) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> closedByPeer = raw.OpenAnswered();
    std::unique_ptr<Network::StreamSocket> open = raw.OpenAnswered(6);
    ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(5, U32(5))));
    ASSERT_TRUE(Eventually([&] {
        return ChannelOf(closedByPeer).GetSystemState() == Network::SYSTEM_REMOTE_STOP;
    }));
    closedByPeer.reset();
    open.reset();
    raw.SessionObject->Close();
    raw.SessionObject.reset();
    const std::vector<ParsedFrame> rest = LoopbackPeer::ParseFrames(NetworkTest::ReadExactly(raw.Peer, 1 << 16));
    EXPECT_EQ(rest, (std::vector<ParsedFrame>{{5, U32(2)}, {1, ""}}));
}

// An open that waits for a peer that never answers returns when the session ends.
TEST(Channels, WaitingOpenEndsWithTheSession) {
    RawPeerSession raw;
    std::unique_ptr<Network::StreamSocket> channel;
    bool returned = false;
    std::thread opener([&] {
        channel = raw.SessionObject->OpenChannel("x", 1, true);
        returned = true;
    });
    EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{2, U32(1) + "x"}));
    raw.SessionObject->Close();
    opener.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(channel);
}

// Open replies are taken only by channels this side opened that still wait for theirs. Any other
// (for a channel closed before its reply, a second one, one for an id never opened) is dropped
// and keeps nothing: the ids it names reach no channel and stay free. A reply that gives an id
// already in use ends the session.
TEST(SessionFrames, OpenRepliesOnlyForChannelsThatWait) {
    {
        RawPeerSession raw;
        std::unique_ptr<Network::StreamSocket> answered = raw.OpenAnswered(5);
        std::unique_ptr<Network::StreamSocket> early =
            raw.SessionObject->OpenChannel(nullptr, 0, false);
        EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{2, U32(2)}));
        early.reset();
        EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{5, U32(2)}));
        ASSERT_TRUE(NetworkTest::WriteAll(
            raw.Peer, SessionFrame(3, U32(6) + U32(2)) + SessionFrame(3, U32(7) + U32(1)) +
                          SessionFrame(3, U32(8) + U32(99)) + SessionFrame(6, U32(6) + "lost") +
                          SessionFrame(6, U32(7) + "lost") + SessionFrame(6, U32(8) + "lost") +
                          SessionFrame(6, U32(5) + "kept")));
        char buffer[16];
        ASSERT_EQ(answered->Receive(buffer, 4, nullptr, 0, false), 4u);
        EXPECT_EQ(std::string(buffer, 4), "kept");
        // The id the reply of the closed channel gave is free for a later channel.
        std::unique_ptr<Network::StreamSocket> later = raw.OpenAnswered(6);
        ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(6, U32(6) + "new")));
        // The peer's end of stream stops the channel after what came before it.
        shutdown(raw.Peer, SHUT_WR);
        EXPECT_EQ(ReadAll(*later), "new");
        EXPECT_EQ(EndReasonText(raw.SessionObject), "");
    }
    {
        RawPeerSession raw;
        std::unique_ptr<Network::StreamSocket> answered = raw.OpenAnswered(5);
        std::unique_ptr<Network::StreamSocket> second =
            raw.SessionObject->OpenChannel(nullptr, 0, false);
        EXPECT_EQ(raw.ReadFrame(), (ParsedFrame{2, U32(2)}));
        ASSERT_TRUE(NetworkTest::WriteAll(raw.Peer, SessionFrame(3, U32(5) + U32(2))));
        EXPECT_TRUE(Eventually([&] { return !EndReasonText(raw.SessionObject).empty(); }));
        EXPECT_NE(EndReasonText(raw.SessionObject)
                      .find("open reply for channel 2 gives channel id 5, which is already in use"),
                  std::string::npos)
            << EndReasonText(raw.SessionObject);
    }
}

// A flood of open replies for channels never opened costs no memory: the session drops a few and
// then ends with a reason.
TEST(SessionFrames, FloodOfStrayOpenRepliesEndsTheSession) {
    RawPeerSession raw;
    std::string flood;
    for (uint32_t i = 0; i < 100000; ++i)
        flood += SessionFrame(3, U32(1000 + i) + U32(500000 + i));
    const size_t before = ResidentKiB("VmRSS:");
    // The peer's writes fail once the session closed its end.
    std::thread writer([&, peer = raw.Peer] { NetworkTest::WriteAll(peer, flood); });
    const bool ended = Eventually([&] { return !EndReasonText(raw.SessionObject).empty(); });
    writer.join();
    const size_t after = ResidentKiB("VmRSS:");
    EXPECT_TRUE(ended);
    EXPECT_LT(after, before + 5 * 1024) << "after " << after << " KiB, before " << before << " KiB";
    EXPECT_NE(EndReasonText(raw.SessionObject).find("open replies for channels that wait for none"),
              std::string::npos)
        << EndReasonText(raw.SessionObject);
}

// Every allowed transition of both tables, and a sample of refused ones.
TEST(Channels, StateTransitionTables) {
    using W = Network::ChannelStateWord;
    const std::map<uint64_t, std::vector<uint64_t>> system = {
        {1, {2, 4, 6, 8, 9}}, {2, {2, 3, 8, 10}}, {3, {4, 9}}, {4, {5, 6, 7, 8, 9}},
        {5, {7, 8, 9}}, {6, {7, 8, 9}}, {7, {8, 9}}, {8, {9}}, {9, {0}}, {10, {0, 11}},
        {11, {0}}, {0, {}}};
    const std::map<uint64_t, std::vector<uint64_t>> io = {
        {1, {0, 2}}, {2, {0, 3, 4}}, {3, {2, 5, 6}}, {4, {2, 5, 7}}, {5, {3, 4, 8}},
        {6, {9}}, {7, {10}}, {8, {6, 7}}, {9, {0}}, {10, {0}}, {0, {}}};
    for (const auto& [kind, table, count] :
         {std::tuple{W::SystemTable, &system, uint64_t{12}}, std::tuple{W::IoTable, &io, uint64_t{11}}}) {
        for (uint64_t from = 0; from < count; ++from) {
            const std::vector<uint64_t>& allowed = table->at(from);
            for (uint64_t to = 0; to <= count; ++to) {
                W word(kind, from);
                const bool expected = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
                EXPECT_EQ(word.Move(from, to), expected) << kind << ": " << from << " -> " << to;
                EXPECT_EQ(word.Get(), expected ? to : from);
            }
        }
        // A move from a state the word does not hold changes nothing.
        W word(kind, 4);
        EXPECT_FALSE(word.Move(2, 4));
        EXPECT_EQ(word.Get(), 4u);
    }
}

}  // namespace
