// The byte form of parameters maps: the XML packet behind a length, maps that follow each other
// in one buffer, refused and damaged forms, and the operational-context accessor.
#include "connectivity/parameters_map.h"

#include "common/error.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Core::ParametersMap;

// The UTF-8 byte order mark, which stands between the length and the XML in each packet here.
const std::string Bom = "\xEF\xBB\xBF";

std::vector<char> Write(const ParametersMap& map) {
    std::vector<char> out = {'x'};  // replaced, not appended to
    Core::SerializeParametersMap(map, out);
    return out;
}

// Drops the four length bytes. The buffer must hold at least four, or begin() + 4 runs past its
// end.
std::string PacketOf(const std::vector<char>& bytes) { return std::string(bytes.begin() + 4, bytes.end()); }

// Lowest byte first: 2C 01 00 00 gives 0x2C + (1 << 8) = 300. Reading through unsigned char keeps
// bytes from 0x80 up from being sign-extended and spoiling the higher bits.
uint32_t LengthOf(const std::vector<char>& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

TEST(ParametersMapTest, WritesItemsInNameOrderBehindTheirLength) {
    // The names go in out of order, so output in insertion order would fail the checks below.
    ParametersMap map;
    map["zeta"] = u"last";
    map["Alpha"] = u"first";
    map["mid"] = u"\u00e9t\u00e9";
    const std::vector<char> bytes = Write(map);
    // Fatal on failure, because LengthOf and PacketOf both index into the first four bytes.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(LengthOf(bytes), bytes.size() - 4);
    const std::string packet = PacketOf(bytes);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(packet.rfind(Bom + "<XML_SERIALIZER><ParametersMap><map><item><first>Alpha</first>", 0), 0u)
        << packet;
    EXPECT_LT(packet.find("Alpha"), packet.find("mid"));
    EXPECT_LT(packet.find("mid"), packet.find("zeta"));

    // An empty map still produces the whole envelope, with nothing inside the map element.
    const std::vector<char> empty = Write({});
    EXPECT_EQ(PacketOf(empty), Bom + "<XML_SERIALIZER><ParametersMap><map></map></ParametersMap></XML_SERIALIZER>");
}

TEST(ParametersMapTest, MapsFollowingEachOtherAreReadOneAfterTheOther) {
    const ParametersMap first = {{"JobID", u"{12}"}, {"b", u"\u4e2d\u6587"}};
    const ParametersMap second;
    std::vector<char> buffer = Write(first);
    const size_t firstSize = buffer.size();
    const std::vector<char> more = Write(second);
    buffer.insert(buffer.end(), more.begin(), more.end());
    buffer.push_back('!');

    // Each successful read moves data forward and lowers size by one whole frame, so the next call
    // starts at the next length.
    const char* data = buffer.data();
    uint64_t size = buffer.size();
    // The stale entry must be gone after the read: a successful read replaces the map's contents
    // instead of merging into them.
    ParametersMap read = {{"stale", u"x"}};
    ASSERT_TRUE(Core::ReadParametersMap(data, size, read));
    EXPECT_EQ(read, first);
    EXPECT_EQ(data, buffer.data() + firstSize);
    ASSERT_TRUE(Core::ReadParametersMap(data, size, read));
    EXPECT_TRUE(read.empty());
    // Both frames are used up and only the trailing '!' is left, so the second read stopped at its
    // own length and not at the buffer's end.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(*data, '!');
}

TEST(ParametersMapTest, ExactBufferReadsAndOneByteShortIsRefusedUnconsumed) {
    const std::vector<char> bytes = Write({{"a", u"1"}});
    {
        const char* data = bytes.data();
        uint64_t size = bytes.size();
        ParametersMap read;
        ASSERT_TRUE(Core::ReadParametersMap(data, size, read));
        EXPECT_EQ(size, 0u);
    }
    // One byte short cuts the packet below its stated length, 3 cannot hold even the length field,
    // and 0 is an empty buffer.
    for (uint64_t shortSize : {uint64_t(bytes.size() - 1), uint64_t(3), uint64_t(0)}) {
        const char* data = bytes.data();
        uint64_t size = shortSize;
        ParametersMap read = {{"kept", u"yes"}};
        try {
            // The parsing function throws where ReadParametersMap returns false. ADD_FAILURE
            // records a missing throw without leaving the loop, and the checks after both calls
            // show that neither moved data or size or touched the map.
            Core::Detail::ParseParametersMap(data, size, read);
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00B7000Cu);
        }
        EXPECT_FALSE(Core::ReadParametersMap(data, size, read));
        EXPECT_EQ(data, bytes.data());
        EXPECT_EQ(size, shortSize);
        EXPECT_EQ(read.at("kept"), u"yes");
    }
}

TEST(ParametersMapTest, RepeatedNameKeepsFirstAndForeignBlocksConsumeTheBytes) {
    // Builds the length by hand, lowest byte first, so that packets the serializer would not write
    // can be fed to the reader.
    auto frame = [](const std::string& packet) {
        std::vector<char> bytes(4);
        const uint32_t n = static_cast<uint32_t>(packet.size());
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>(n >> (8 * i));
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        return bytes;
    };
    const std::vector<char> twice = frame(Bom + "<XML_SERIALIZER><ParametersMap><map>"
                                          "<item><first>a</first><second>1</second></item>"
                                          "<item><first>a</first><second>2</second></item>"
                                          "</map></ParametersMap></XML_SERIALIZER>");
    const char* data = twice.data();
    uint64_t size = twice.size();
    ParametersMap read;
    ASSERT_TRUE(Core::ReadParametersMap(data, size, read));
    // The second item named "a" is not an error, and its value 2 does not overwrite 1.
    EXPECT_EQ(read, (ParametersMap{{"a", u"1"}}));

    const std::vector<char> foreign = frame(Bom + "<XML_SERIALIZER><Other/></XML_SERIALIZER>");
    data = foreign.data();
    size = foreign.size();
    read = {{"kept", u"yes"}};
    // The frame is complete but holds another element, so the read fails and yet consumes it. A
    // false result therefore doesn't tell the caller whether data has moved: a short buffer leaves
    // it in place.
    EXPECT_FALSE(Core::ReadParametersMap(data, size, read));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(read.at("kept"), u"yes");
}

TEST(OperationalContextTest, ThreadsWithoutContextGetNullAndAContextStaysOnItsThread) {
    struct Context : Core::OperationalContext {
        void AddParameters(ParametersMap& map) override { map["a"] = u"1"; }
    } context;
    EXPECT_EQ(Core::GetOperationalContextAccessor().GetContext(), nullptr);
    Core::Detail::SetThreadOperationalContext(&context);
    EXPECT_EQ(Core::GetOperationalContextAccessor().GetContext(), &context);
    // Starts non-null, so the null seen after join() must have been written by the new thread.
    Core::OperationalContext* other = &context;
    std::thread([&] { other = Core::GetOperationalContextAccessor().GetContext(); }).join();
    EXPECT_EQ(other, nullptr);
    // The context lives on this stack frame, so the thread's pointer is cleared before it goes out
    // of scope. Otherwise a later test on this thread would find a dangling pointer.
    Core::Detail::SetThreadOperationalContext(nullptr);
}

}  // namespace
