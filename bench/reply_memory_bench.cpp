// Memory and CPU time of the reply road: a reply packet of S bytes arrives over a socket pair at
// a packet connection, whose reply handler restores the reply message and reads it with the XML
// packet deserializer, as a remote call's reply is handled. Each case runs in a forked child,
// whose peak resident memory is reset after its set-up and read after the reply was handled, with
// the CPU time the child spent; another child makes and writes the reply, so its bytes never
// count. The baseline, measured in the same run, is a child that only receives the same bytes
// into one buffer of their size. The shapes are those that build most per byte (empty elements,
// vectors of items without fields, binary XML with many attributes per element) and the largest
// legal reply (just under 256 MiB) of each, and those a peer can send that no writer makes:
// binary name definitions, a long binary attribute value, long element and attribute names in
// both forms, an error part of a million records (read and rendered for the verbose log), an
// error chain as a call's result. Target: growth at most 3 x S + 8 MiB for every
// reply, decoded or refused, besides the values decoded from it (a vector of two-field items
// read whole: its 8-byte items grow by doubling, so 3.5 x S + 8 MiB there), and no growth for a
// header announcing 1 GiB. The CPU time the reading child spent is shown per MB of the reply.
// The time of decoding a reply of 8 MiB is reported against copying its bytes.
#include "common/error_text.h"
#include "connectivity/connection.h"
#include "connectivity/message.h"
#include "connectivity/packet_processor.h"
#include "network/socket/interruptible_socket.h"
#include "common/base64.h"
#include "serialize/generated/fields.h"
#include "serialize/xml_packet_deserializer.h"

#include "ratio_reporter.h"
#include "support/binary_xml_document.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// "VmHWM" or "VmRSS" of this process, in bytes.
size_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::stoull(line.substr(length + 1)) * 1024;
    return 0;
}

// The CPU time (user and system) this process has spent, in seconds.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A structure of two fields, read as a vector of it is read from a reply.
struct BenchItem {
    static constexpr uint64_t NestedVersion = 1;
    static const Serialization::MetaInfoTraits& GetTraits() {
        static const Serialization::MetaInfoTraits none;
        return none;
    }
    uint32_t A = 0;
    uint32_t B = 0;
};

constexpr const char* const BenchItemFields[] = {"A", "B"};

[[maybe_unused]] void ReadValue(Serialization::Deserializer& deserializer, BenchItem& value) {
    Serialization::Generated::FieldReader fields(deserializer, BenchItemFields);
    fields.Read("A", value.A);
    fields.Read("B", value.B);
}

// Resets the peak to the present resident size; false where the system does not allow it.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The XML body of a reply: the serializer's frame around the elements given.
std::string XmlBody(const std::string& elements) {
    return "\xEF\xBB\xBF<XML_SERIALIZER><reply_Bench_Read><result/>" + elements +
           "</reply_Bench_Read></XML_SERIALIZER>";
}

// The payload of a reply message: body length, error length (none), body.
std::string ReplyMessage(const std::string& body) {
    std::string out(8, '\0');
    const uint32_t size = static_cast<uint32_t>(body.size());
    std::memcpy(out.data(), &size, 4);
    return out + body;
}

std::string PacketHeader(uint8_t type, uint64_t id, uint32_t length) {
    Connectivity::PacketHeader header{Connectivity::PacketVersion, Connectivity::PacketSignature,
                                      type, id};
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    return out;
}

bool WriteAll(int descriptor, const char* data, size_t size) {
    while (size != 0) {
        const ssize_t written = send(descriptor, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool ReadAll(int descriptor, void* data, size_t size) {
    auto* next = static_cast<char*>(data);
    while (size != 0) {
        const ssize_t got = recv(descriptor, next, size, 0);
        if (got <= 0)
            return false;
        next += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The peer: reads the packets the connection sends until a request, then answers it with the
// reply (only the header when announced says so, with nothing after it).
void Answer(int descriptor, const std::string& payload, uint32_t announced) {
    for (;;) {
        Connectivity::PacketHeader header{};
        uint32_t length = 0;
        if (!ReadAll(descriptor, &header, sizeof header) ||
            !ReadAll(descriptor, &length, sizeof length))
            return;
        std::vector<char> skipped(length);
        if (length != 0 && !ReadAll(descriptor, skipped.data(), length))
            return;
        if (header.Type != Connectivity::PacketRequest)
            continue;
        const std::string head = PacketHeader(Connectivity::PacketReply, header.ID,
                                              announced != 0 ? announced
                                                             : static_cast<uint32_t>(payload.size()));
        WriteAll(descriptor, head.data(), head.size());
        WriteAll(descriptor, payload.data(), payload.size());
        return;
    }
}

// What a chain read from a reply holds: its records and the units of its text form.
std::string ChainText(const Common::Error& chain) {
    size_t records = 0;
    for (const Common::ErrorInfo* r = chain.GetInfo(); r != nullptr; r = r->SubError)
        ++records;
    return std::to_string(records) + " records, " +
           std::to_string(Common::ErrorToText16(chain).size()) + " units";
}

// Reads the reply as a remote call's reply is read: the message lent from the packet, its body
// through the XML packet deserializer, the value named, as bytes.
class ReadingHandler : public Connectivity::ReplyHandler {
public:
    explicit ReadingHandler(std::string value) : Value(std::move(value)) {}

    void OnReply(Connectivity::Connection&, const uint64_t&, Connectivity::Packet& packet) override {
        auto factory = Communication::CreateMessageFactory();
        auto reply = factory->CreateReplyMessage();
        std::string outcome = "decoded";
        if (!reply->LendMessage(packet).IsSuccess()) {
            outcome = "not a reply";
        } else {
            // The error part, read and rendered as a call's failure is for the verbose log.
            const Common::Error failure = reply->GetError();
            if (!failure.IsSuccess())
                outcome = "error part of " + ChainText(failure);
            try {
                const Connectivity::Packet& body = reply->GetBody();
                auto reader = Serialization::CreateXMLPacketDeserializer(body.GetData(),
                                                                         body.GetSize(), 0);
                const Serialization::MetaInfo element("reply_Bench_Read");
                reader->StartReadMetaInfo(element);
                std::vector<uint8_t> bytes;
                std::vector<BenchItem> items;
                if (Value == "list") {
                    Serialization::Generated::ReadField(*reader, Serialization::MetaInfo("list"),
                                                        items);
                } else if (Value == "result") {
                    Common::Error result;
                    reader->Read(Serialization::MetaInfo("result"), result);
                    outcome = "result of " + ChainText(result);
                } else if (!Value.empty())
                    reader->Read(Serialization::MetaInfo(Value.c_str()), bytes);
                reader->FinishReadMetaInfo(element);
            } catch (const Common::Error& error) {
                outcome = (outcome == "decoded" ? "" : outcome + "; ") + "refused: " +
                          Common::ToUtf8(error.GetMessage());
            }
        }
        Finish(outcome);
    }
    void OnRequestSent(Connectivity::Connection&, const uint64_t&, uint64_t) override {}

    void Finish(const std::string& outcome) {
        std::lock_guard<std::mutex> held(Lock);
        if (Done)
            return;
        Outcome = outcome;
        Done = true;
        Changed.notify_all();
    }
    std::string Wait() {
        std::unique_lock<std::mutex> held(Lock);
        Changed.wait(held, [this] { return Done; });
        return Outcome;
    }

private:
    const std::string Value;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    std::string Outcome;
};

class EndWatcher : public Connectivity::ConnectionStatusHandler {
public:
    explicit EndWatcher(ReadingHandler& handler) : Handler(handler) {}
    void OnDisconnect(Connectivity::Connection&) override { Handler.Finish("connection ended"); }
    void OnError(Connectivity::Connection&, const Common::Error& error) override {
        Handler.Finish("connection ended: " + Common::ToUtf8(error.GetMessage()));
    }
    void OnConnectionInfo(Connectivity::Connection&, const Connectivity::ConnectionInfo&) override {}

private:
    ReadingHandler& Handler;
};

// The road: a request sent on a packet connection, its reply read by the handler.
std::string ReceiveThroughConnection(int descriptor, const std::string& value) {
    Connectivity::InstallPacketProcessorHolder();
    std::unique_ptr<Connectivity::Connection> connection;
    Connectivity::CreateStreamSocketConnection(Network::CreateInterruptibleSocket(descriptor),
                                               Connectivity::ConnectionInfo(), connection);
    auto handler = std::make_shared<ReadingHandler>(value);
    EndWatcher watcher(*handler);
    connection->SetStatusHandler(&watcher);
    connection->StartReceiving();
    Communication::PacketImpl request(reinterpret_cast<const uint8_t*>("?"), 1);
    connection->SendRequest(request, handler, 0);
    const std::string outcome = handler->Wait();
    connection->SetStatusHandler(nullptr);
    connection.reset();
    Connectivity::RemovePacketProcessorHolder();
    return outcome;
}

// The baseline: the reply's bytes received into one buffer of their size.
std::string ReceiveIntoOneBuffer(int descriptor) {
    const std::string ask = PacketHeader(Connectivity::PacketRequest, 1, 0);
    WriteAll(descriptor, ask.data(), ask.size());
    Connectivity::PacketHeader header{};
    uint32_t length = 0;
    if (!ReadAll(descriptor, &header, sizeof header) ||
        !ReadAll(descriptor, &length, sizeof length))
        return "no reply";
    std::unique_ptr<char[]> bytes(new char[length]);
    if (!ReadAll(descriptor, bytes.get(), length))
        return "cut short";
    return "received";
}

struct Measured {
    size_t Growth = 0;
    double Cpu = 0;  // seconds the receiving child spent
    std::string Outcome;
};

// Runs receive in a forked child and the peer in another; the child's peak growth.
Measured Measure(const std::function<std::string(int)>& receive,
                 const std::function<std::string()>& makePayload, uint32_t announced) {
    int sockets[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
    const pid_t peer = fork();
    if (peer == 0) {
        close(sockets[0]);
        Answer(sockets[1], makePayload(), announced);
        // Held open until the reader is done, so the end of the stream is not what it sees.
        char ignored;
        recv(sockets[1], &ignored, 1, 0);
        _exit(0);
    }
    close(sockets[1]);
    // Made after the peer's fork: the peer must not hold its writing end.
    int results[2];
    if (pipe(results) != 0)
        return {};
    const pid_t reader = fork();
    if (reader == 0) {
        close(results[0]);
        // Space the parent freed and this child would reuse is given back first, so every page
        // the reply costs is a page that comes in.
        malloc_trim(0);
        ResetPeak();
        const size_t before = StatusBytes("VmRSS");
        const double cpuBefore = CpuSeconds();
        const std::string outcome = receive(sockets[0]);
        const double cpu = CpuSeconds() - cpuBefore;
        const size_t peak = StatusBytes("VmHWM");
        const size_t growth = peak > before ? peak - before : 0;
        const std::string line =
            std::to_string(growth) + " " + std::to_string(cpu) + " " + outcome;
        if (write(results[1], line.data(), line.size()) < 0)
            _exit(1);
        _exit(0);
    }
    close(results[1]);
    std::string line;
    char piece[256];
    for (ssize_t got; (got = read(results[0], piece, sizeof piece)) > 0;)
        line.append(piece, static_cast<size_t>(got));
    close(results[0]);
    waitpid(reader, nullptr, 0);
    close(sockets[0]);
    waitpid(peer, nullptr, 0);
    Measured measured;
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return measured;
    measured.Growth = std::stoull(line.substr(0, space));
    const size_t second = line.find(' ', space + 1);
    if (second == std::string::npos)
        return measured;
    measured.Cpu = std::stod(line.substr(space + 1, second - space - 1));
    measured.Outcome = line.substr(second + 1);
    return measured;
}

// 25 MB of attributes, perElement of them on each element (about 12.5 bytes each).
std::string AttributesReply(size_t perElement) {
    std::string elements;
    elements.reserve(26u << 20);
    size_t element = 0;
    while (elements.size() < 25'000'000) {
        elements += "<e" + std::to_string(element++);
        for (size_t i = 0; i < perElement && elements.size() < 25'000'000; ++i)
            elements += " a" + std::to_string(i) + "=\"" + std::to_string(i % 1000) + "\"";
        elements += "/>";
    }
    return ReplyMessage(XmlBody(elements));
}

std::string OneAttributeValueReply(size_t size) {
    return ReplyMessage(XmlBody("<e v=\"" + std::string(size, 'v') + "\"/>"));
}

// One value of the given size as element text (base64, as a unit's blob travels).
std::string ElementTextReply(size_t size) {
    std::string text;
    text.reserve(size);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < size; ++i)
        text += alphabet[(i * 7 + i / 64) % 64];
    return ReplyMessage(XmlBody("<value>" + text + "</value>"));
}

// The largest legal reply: its packet (header and message) just within the 256 MiB a packet
// may announce.
constexpr size_t LargestBody = (256u << 20) - 64;
// The largest message a packet may carry: exactly the 256 MiB it may announce.
constexpr size_t LargestMessage = 256u << 20;

// Elements of the given text repeated to about size bytes of body.
std::string RepeatedReply(const std::string& element, size_t size) {
    const size_t frame = XmlBody("").size();
    std::string elements;
    elements.reserve(size);
    while (elements.size() + element.size() + frame <= size)
        elements += element;
    return ReplyMessage(XmlBody(elements));
}

// A vector "list" of the given items, to about size bytes of body.
std::string VectorReply(const std::string& item, size_t size) {
    const size_t frame = XmlBody("<list><vector></vector></list>").size();
    std::string items;
    items.reserve(size);
    while (items.size() + item.size() + frame <= size)
        items += item;
    return ReplyMessage(XmlBody("<list><vector>" + items + "</vector></list>"));
}

// Binary XML (layout 1) of about size bytes, written directly: the reply's frame around
// elements of 255 attributes each ("a0" ... "a254", each of value "1").
std::string BinaryAttributesReply(size_t size) {
    TestSupport::BinaryDocument document(1);
    std::string& out = document.Bytes;
    const auto varint = [&](uint32_t value) { document.Varint(value); };
    // Names are defined at their first use, numbered in that order.
    std::vector<std::string> table;
    const auto name = [&](const std::string& text) {
        for (size_t i = 0; i < table.size(); ++i) {
            if (table[i] == text) {
                varint(static_cast<uint32_t>(i));
                return;
            }
        }
        varint(static_cast<uint32_t>(table.size()));
        table.push_back(text);
        varint(static_cast<uint32_t>(text.size()));
        out += text;
    };
    // Each element: its name, 255 attributes of 3 to 4 bytes, one text, the text after it.
    const size_t count = size / (2 + 255 * 4 + 3);
    name("XML_SERIALIZER");
    out.push_back(0);  // no attributes
    varint(2);         // one child
    varint(0);         // an empty first text
    name("reply_Bench_Read");
    out.push_back(0);
    varint(static_cast<uint32_t>(count + 1));
    varint(0);
    std::vector<std::string> attributes;
    for (int a = 0; a < 255; ++a)
        attributes.push_back("a" + std::to_string(a));
    for (size_t e = 0; e < count; ++e) {
        name("e");
        out.push_back(static_cast<char>(255));
        for (const std::string& attribute : attributes) {
            name(attribute);
            varint(1);
            out.push_back('1');
        }
        varint(1);  // no children
        varint(0);  // an empty first text
        varint(0);  // the empty text after it
    }
    varint(0);  // the text after reply_Bench_Read
    return ReplyMessage(out);
}

using BinaryBody = TestSupport::BinaryDocument;

// Layout 2, about size bytes: the reply's frame around one element whose attributes each
// define a new name, at most 64 to an element, elements repeated until the size is reached.
std::string BinaryDefinitionsReply(size_t size) {
    BinaryBody b(2);
    b.Define(1, "XML_SERIALIZER").Varint(0).Varint(0).Define(2, "reply_Bench_Read").Varint(0).Varint(0);
    uint32_t index = 4;
    bool first = true;
    while (b.Bytes.size() + 64 * 8 + 16 < size) {
        if (first)
            b.Define(3, "e");
        else
            b.Varint(3);
        first = false;
        for (int a = 0; a < 64; ++a)
            b.Define(index++, std::to_string(a)).Varint(0);
        // The end of its attributes, its empty text, the end of its children, the text after it.
        b.Varint(0).Varint(0).Varint(0).Varint(0);
    }
    // The ends of the children of reply_Bench_Read, the text after it, the root's children.
    b.Varint(0).Varint(0).Varint(0);
    return ReplyMessage(b.Bytes);
}

// Layout 2: one attribute value of length bytes, or a name (element or attribute) of it.
std::string BinaryLongBody(size_t length, const std::string& what) {
    const std::string name(what == "value" ? 1 : length, 'n');
    BinaryBody b(2);
    b.Define(1, "XML_SERIALIZER").Varint(0).Varint(0).Define(2, "reply_Bench_Read").Varint(0).Varint(0);
    if (what == "element") {
        b.Define(3, name).Varint(0).Varint(0).Varint(0).Varint(0);
    } else {
        b.Define(3, "e").Define(4, what == "value" ? std::string("v") : name);
        const size_t value = what == "value" ? length : 1;
        b.Varint(static_cast<uint32_t>(2 * value));
        b.Bytes += std::string(value, 'v');
        b.Varint(0).Varint(0).Varint(0).Varint(0);
    }
    b.Varint(0).Varint(0).Varint(0);
    return ReplyMessage(b.Bytes);
}

// The same reply of size bytes, its construct as long as that allows.
std::string BinaryLongReply(size_t size, const char* what) {
    // The frame's bytes, from a construct of one byte; the construct's length takes one more
    // byte of varint per 7 bits, which the second step takes back.
    size_t length = size - (BinaryLongBody(1, what).size() - 1);
    while (length > 1 && BinaryLongBody(length, what).size() > size)
        length -= BinaryLongBody(length, what).size() - size;
    return BinaryLongBody(length, what);
}

// Error records of 14 bytes (code, tag, an empty message, no parameters) to about size bytes.
std::string ErrorRecords(size_t size) {
    std::string part(1, '\x01');
    part.reserve(size);
    const char record[14] = {0x01, 0x00, static_cast<char>(0xAD), 0x00, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    while (part.size() + 14 <= size)
        part.append(record, 14);
    return part;
}

// A reply of an empty body whose error part is about size bytes of records.
std::string ErrorPartReply(size_t size) {
    const std::string part = ErrorRecords(size - 8);
    std::string out(8, '\0');
    const uint32_t length = static_cast<uint32_t>(part.size());
    std::memcpy(out.data() + 4, &length, 4);
    return out + part;
}

// A reply whose "result" is an error chain of records, as base64, to about size bytes.
std::string ErrorResultReply(size_t size) {
    const std::string part = ErrorRecords((size - 200) / 4 * 3);
    std::string text(4 * ((part.size() + 2) / 3), '\0');
    char* end = Common::Base64::EncodeText(text.data(), reinterpret_cast<const uint8_t*>(part.data()),
                                           reinterpret_cast<const uint8_t*>(part.data()) + part.size(),
                                           Common::Base64::StandardAlphabet, true);
    text.resize(static_cast<size_t>(end - text.data()));
    // The frame without its empty result: the chain is the result read.
    return ReplyMessage("\xEF\xBB\xBF<XML_SERIALIZER><reply_Bench_Read><result>" + text +
                        "</result></reply_Bench_Read></XML_SERIALIZER>");
}

// What the outcome of a row must hold, by what its name says it measures: the refusal of that
// construct, not of something met before it (the packet's size, another bound); empty when
// the row's outcome is checked only as decoded or not.
std::string ExpectedOutcome(const std::string& row) {
    const auto has = [&](const char* text) { return row.find(text) != std::string::npos; };
    if (has("name definitions"))
        return "it ran out at a binary name definition";
    if (has("attribute value"))
        return "an attribute value is longer than 4096 bytes";
    if (has("element name") || has("attribute name"))
        return "name is longer than 1024 bytes";
    if (has("empty elements"))
        return "it ran out at an element";
    if (has("on one element"))
        return "more than 64 attributes";
    if (has("error part"))
        return "error part of 64 records";
    if (has("error chain"))
        return "result of 64 records";
    return "";
}

void BM_DecodeReply(benchmark::State& state) {
    const std::string payload = ElementTextReply(8u << 20);
    auto factory = Communication::CreateMessageFactory();
    for (auto _ : state) {
        Communication::PacketImpl packet(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size());
        auto reply = factory->CreateReplyMessage();
        reply->LendMessage(packet);
        const Connectivity::Packet& body = reply->GetBody();
        auto reader =
            Serialization::CreateXMLPacketDeserializer(body.GetData(), body.GetSize(), 0);
        reader->StartReadMetaInfo(Serialization::MetaInfo("reply_Bench_Read"));
        std::vector<uint8_t> bytes;
        reader->Read(Serialization::MetaInfo("value"), bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeReply)->Unit(benchmark::kMillisecond);

void BM_CopyReplyBytes(benchmark::State& state) {
    const std::string payload = ElementTextReply(8u << 20);
    for (auto _ : state) {
        std::unique_ptr<char[]> copy(new char[payload.size()]);
        std::memcpy(copy.get(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CopyReplyBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    reporter.PrintRatio("Decoding an 8 MiB reply / copying its bytes", "BM_DecodeReply",
                        "BM_CopyReplyBytes");
    if (!ResetPeak())
        std::printf("\n(the peak cannot be reset here: growth is measured from the fork)\n");

    struct Case {
        const char* Name;
        std::function<std::string()> Payload;
        const char* Value;      // the element read as bytes, none when empty
        uint32_t Announced;     // a header announcing this many bytes with nothing after it
        bool Decodes;
        double Limit = 3.0;     // growth at most Limit x size + 8 MiB
    };
    const Case cases[] = {
        {"25 MB of attributes, 32 per element", [] { return AttributesReply(32); }, "", 0, true},
        {"25 MB of attributes on one element", [] { return AttributesReply(2'000'000); }, "", 0,
         false},
        {"one attribute value of 50 MB", [] { return OneAttributeValueReply(50'000'000); }, "", 0,
         false},
        {"one element text of 50 MB (base64)", [] { return ElementTextReply(50'000'000); },
         "value", 0, true},
        {"4 MB of empty elements", [] { return RepeatedReply("<e/>", 4'000'000); }, "", 0,
         false},
        {"16 MB of empty elements", [] { return RepeatedReply("<e/>", 16'000'000); }, "", 0,
         false},
        {"256 MiB of empty elements", [] { return RepeatedReply("<e/>", LargestBody); }, "", 0,
         false},
        {"16 MB vector of empty items", [] { return VectorReply("<item/>", 16'000'000); },
         "list", 0, false},
        {"256 MiB vector of empty items", [] { return VectorReply("<item/>", LargestBody); },
         "list", 0, false},
        {"16 MB vector of items without fields",
         [] { return VectorReply("<item>xx</item>", 16'000'000); }, "list", 0, false},
        {"256 MiB vector of items without fields",
         [] { return VectorReply("<item>xx</item>", LargestBody); }, "list", 0, false},
        {"16 MB vector of two-field items",
         [] { return VectorReply("<item><A>1</A><B>2</B></item>", 16'000'000); }, "list", 0,
         true, 3.5},
        {"256 MiB vector of two-field items",
         [] { return VectorReply("<item><A>1</A><B>2</B></item>", LargestBody); }, "list", 0,
         true, 3.5},
        {"26 MB binary, 255 attributes per element",
         [] { return BinaryAttributesReply(26'000'000); }, "", 0, false},
        {"256 MiB binary, 255 attributes per element",
         [] { return BinaryAttributesReply(LargestBody); }, "", 0, false},
        {"256 MiB element text (base64)", [] { return ElementTextReply(LargestBody - 200); },
         "value", 0, true},
        {"16 MB binary name definitions", [] { return BinaryDefinitionsReply(16'000'000); },
         "", 0, false},
        {"256 MiB binary name definitions", [] { return BinaryDefinitionsReply(LargestBody); },
         "", 0, false},
        {"16 MB binary attribute value", [] { return BinaryLongReply(16'000'000, "value"); },
         "", 0, false},
        {"256 MiB binary attribute value", [] { return BinaryLongReply(LargestMessage, "value"); },
         "", 0, false},
        {"16 MB element name",
         [] { return ReplyMessage(XmlBody("<" + std::string(16'000'000, 'n') + "/>")); }, "", 0,
         false},
        {"256 MiB element name",
         [] { return ReplyMessage(XmlBody("<" + std::string(LargestBody - 100, 'n') + "/>")); },
         "", 0, false},
        {"16 MB attribute name",
         [] { return ReplyMessage(XmlBody("<e " + std::string(16'000'000, 'n') + "='1'/>")); },
         "", 0, false},
        {"256 MiB attribute name",
         [] {
             return ReplyMessage(XmlBody("<e " + std::string(LargestBody - 100, 'n') + "='1'/>"));
         },
         "", 0, false},
        {"16 MB binary element name", [] { return BinaryLongReply(16'000'000, "element"); }, "",
         0, false},
        {"256 MiB binary element name", [] { return BinaryLongReply(LargestMessage, "element"); },
         "", 0, false},
        {"16 MB binary attribute name", [] { return BinaryLongReply(16'000'000, "attribute"); },
         "", 0, false},
        {"256 MiB binary attribute name",
         [] { return BinaryLongReply(LargestMessage, "attribute"); }, "", 0, false},
        {"error part of a million records", [] { return ErrorPartReply(14'000'009); }, "", 0,
         false},
        {"256 MiB error part of records", [] { return ErrorPartReply(LargestBody); }, "", 0,
         false},
        {"16 MB error chain as a result", [] { return ErrorResultReply(16'000'000); }, "result",
         0, false},
        {"256 MiB error chain as a result", [] { return ErrorResultReply(LargestBody); },
         "result", 0, false},
        {"a header announcing 1 GiB", [] { return std::string(); }, "", 1u << 30, false},
    };
    std::printf("\n%-44s %10s %10s %10s %6s %9s %9s  %s\n", "Reply", "size", "baseline",
                "growth", "x size", "CPU s/MB", "base s/MB", "outcome");
    bool met = true;
    // MERROWICK_BENCH_ROWS: only the rows whose name holds this text.
    const char* only = std::getenv("MERROWICK_BENCH_ROWS");
    for (const Case& c : cases) {
        if (only != nullptr && std::string(c.Name).find(only) == std::string::npos)
            continue;
        // Made in the peer's process; here only to know its size.
        const size_t size = c.Announced != 0 ? c.Announced : c.Payload().size();
        malloc_trim(0);
        const auto& makePayload = c.Payload;
        const Measured baseline =
            c.Announced != 0 ? Measured{0, 0, "-"}
                             : Measure([](int d) { return ReceiveIntoOneBuffer(d); }, makePayload, 0);
        const Measured road = Measure(
            [&](int d) { return ReceiveThroughConnection(d, c.Value); }, makePayload, c.Announced);
        const double ratio = static_cast<double>(road.Growth) / static_cast<double>(size);
        const double megabytes = static_cast<double>(size) / 1e6;
        std::printf("%-44s %10zu %10zu %10zu %6.2f %9.5f %9.5f  %s\n", c.Name, size,
                    baseline.Growth, road.Growth, ratio, road.Cpu / megabytes,
                    baseline.Cpu / megabytes, road.Outcome.c_str());
        std::fflush(stdout);
        if (c.Announced != 0)
            met = met && road.Growth < (4u << 20);
        else
            met = met &&
                  static_cast<double>(road.Growth) <=
                      c.Limit * static_cast<double>(size) + (8u << 20) &&
                  (road.Outcome == "decoded") == c.Decodes &&
                  road.Outcome.find(ExpectedOutcome(c.Name)) != std::string::npos;
        if (c.Announced == 0 && size > (256u << 20))
            met = false;  // a row over the limit measures the refused announcement
    }
    std::printf("\nPeak growth at most 3 x the reply size + 8 MiB (3.5 x with a vector of two-field "
                "items decoded), none for the 1 GiB header, each row's outcome the one its name "
                "says: %s\n",
                met ? "met" : "NOT MET");
    return 0;
}
