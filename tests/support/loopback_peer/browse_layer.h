#pragma once
// The loopback peer's browse layer: the agent side of computer discovery, written from the
// announcement table alone. It listens on 127.0.0.1 for TCP browse queries (type 3) and answers
// each with {found 1, 16-bit length L, L bytes of announcement}; its UDP socket on
// 127.0.0.1:UdpPort answers each query datagram with the same announcement, and Announce sends
// it unasked from any loopback address. Knobs make the announcement malformed, move its source
// port, or keep the peer silent.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LoopbackPeer {

enum class AnnouncementShape {
    Proper,        // format 0, flags 0x04 | 0x20, name, tag and the service table
    Short,         // cut to 19 bytes
    Format2,       // Format 2
    NamePastEnd,   // NameLength one unit longer than the datagram holds
    TablePastEnd,  // ServiceCount one entry more than the datagram holds
};

struct BrowsePeerOptions {
    std::string Name = "mwpeer";  // announced name (ASCII, widened to UTF-16)
    std::u16string Units;         // when not empty: the announced name's units, announced instead
    uint32_t Tag = 7;
    uint16_t AnnouncedTcpPort = 0;  // 0: the peer's own listening port
    bool SeparatorFirst = false;    // the 0xFFFF separator before service 33 (Kind 1) or after
    uint16_t HighestVersion = 2;    // the highest protocol version announced for service 33
    // Further services announced beside 33 (Kind 0), each with versions 1 to 2.
    std::vector<uint16_t> OtherServices;
    AnnouncementShape Shape = AnnouncementShape::Proper;
    bool AnotherSourcePort = false;  // UDP answers leave from a port other than UdpPort
    bool Silent = false;             // TCP: accept, read and never answer; UDP: never answer
    uint16_t UdpPort = 0;            // 0: the system chooses
    uint16_t TcpPort = 0;            // where browse queries are taken; 0: the system chooses
    size_t AnswerFromQuery = 1;      // UDP: queries before this one (counted from 1) go unanswered
};

class BrowsePeer {
public:
    explicit BrowsePeer(const BrowsePeerOptions& options);
    ~BrowsePeer();
    BrowsePeer(const BrowsePeer&) = delete;
    BrowsePeer& operator=(const BrowsePeer&) = delete;

    uint16_t TcpPort() const { return ListenPort; }
    uint16_t UdpPort() const { return DatagramPort; }
    // The announcement as the options shape it.
    std::vector<uint8_t> Announcement() const;
    // Sends the announcement as one datagram from fromAddress (IPv4 text) and UdpPort (another
    // port with AnotherSourcePort) to 127.0.0.1:toPort.
    bool Announce(const char* fromAddress, uint16_t toPort) const;
    // The bytes each TCP connection sent (framing included): recorded before the answer, or
    // (silent) once the client went away.
    std::vector<std::vector<uint8_t>> TcpQueries();
    size_t UdpQueries() const { return QueryCount.load(); }
    size_t UdpAnswers() const { return AnswerCount.load(); }
    // Stops serving; a silent connection ends when its client goes away.
    void Finish();

private:
    void Serve();
    void ServeTcp(int connection);

    BrowsePeerOptions Options;
    int Listener = -1;
    int Datagrams = -1;
    uint16_t ListenPort = 0;
    uint16_t DatagramPort = 0;
    std::thread Worker;
    std::vector<std::thread> Serving;  // only the worker adds
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> QueryCount{0};
    std::atomic<size_t> AnswerCount{0};
    std::mutex Lock;
    std::vector<std::vector<uint8_t>> Queries;
};

}  // namespace LoopbackPeer
