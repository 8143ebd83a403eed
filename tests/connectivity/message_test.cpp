// Request and reply messages against the byte layouts of the wire: building, converting between
// connectivity versions in place, restoring received bytes, and refusing what cannot be read.
#include "connectivity/message.h"

#include "common/error_params.h"
#include "common/error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Communication::CreateMessageFactory;

// Null data becomes an empty vector, so an empty packet compares equal to Bytes().
Bytes Of(const Connectivity::Packet& packet) {
    const auto* data = static_cast<const uint8_t*>(packet.GetData());
    return data ? Bytes(data, data + packet.GetSize()) : Bytes();
}

class BytePacket final : public Connectivity::Packet {
public:
    explicit BytePacket(Bytes bytes) : Data(std::move(bytes)) {}
    size_t GetSize() const override { return Data.size(); }
    const void* GetData() const override { return Data.data(); }

private:
    Bytes Data;
};

const Bytes Body = {0xB0, 0xB1, 0xB2, 0xB3};
// Sixteen bytes: component 7, method 3 and version 5 as little-endian numbers, with the last four
// bytes zero.
const Bytes HeaderV2 = {7, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
// The same first eight bytes with no place for the version number, so a message received in this
// layout cannot tell its version.
const Bytes HeaderV1 = {7, 0, 0, 0, 3, 0, 0, 0};

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RequestMessageTest, LayoutsOfBothVersionsAndConversionsInPlace) {
    auto message = CreateMessageFactory()->CreateRequestMessage({7, 3, 5}, Body.data(), Body.size());
    // Taken before the first conversion and compared after each one, so a conversion that moved
    // the body to another address would fail even if the bytes stayed right.
    const auto* bodyPlace = message->GetBody().GetData();
    struct Step {
        uint8_t Version;
        Bytes Expected;
    };
    // 2, 1, back to 2, and 2 again (no rewrite): the body never moves.
    for (const Step& step : {Step{2, Join(HeaderV2, Body)}, Step{1, Join(HeaderV1, Body)},
                             Step{2, Join(HeaderV2, Body)}, Step{2, Join(HeaderV2, Body)}}) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(step.Version));
        EXPECT_EQ(Of(message->GetPacket(step.Version)), step.Expected);
        EXPECT_EQ(message->GetBody().GetData(), bodyPlace);
        EXPECT_EQ(Of(message->GetBody()), Body);
    }
    EXPECT_EQ(message->GetComponentID(), 7u);
    EXPECT_EQ(message->GetMethodIndex(), 3u);
    // The version 1 header has no room for the 5, yet the number must survive the passage through
    // that layout, both here and in the later version 2 packets.
    EXPECT_EQ(message->GetVersion(), 5u);
}

// Covers growing and shrinking the header after a restore. A version 1 packet restores with
// version 1, and that 1 is what appears in the third field once the message is converted to
// version 2.
TEST(RequestMessageTest, RestoredVersionOneMessageGainsVersionOneHeader) {
    auto message = CreateMessageFactory()->CreateRequestMessage();
    ASSERT_TRUE(message->RestoreMessage(BytePacket(Join(HeaderV1, Body)), 1).IsSuccess());
    EXPECT_EQ(message->GetVersion(), 1u);
    EXPECT_EQ(Of(message->GetBody()), Body);
    EXPECT_EQ(Of(message->GetPacket(1)), Join(HeaderV1, Body));
    EXPECT_EQ(Of(message->GetPacket(2)),
              Join({7, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, Body));

    auto restored = CreateMessageFactory()->CreateRequestMessage();
    // The opposite direction: the sixteen-byte header gives version 5, and converting to version 1
    // drops the last eight header bytes while the body stays the same.
    ASSERT_TRUE(restored->RestoreMessage(BytePacket(Join(HeaderV2, Body)), 2).IsSuccess());
    EXPECT_EQ(restored->GetVersion(), 5u);
    EXPECT_EQ(Of(restored->GetPacket(1)), Join(HeaderV1, Body));
}

// Each case starts from a fully built message, so a restore that changed fields or bytes before
// finding the problem would show up in the checks after it.
TEST(RequestMessageTest, RefusedRestoresLeaveTheMessageAsItWas) {
    struct Case {
        const char* Name;
        Bytes Packet;
        uint8_t Version;
        uint32_t Code;
    };
    // The first two packets are well formed for version 2, so only the version number can cause
    // the refusal. The next two sit just under the limits: 15 bytes against a header of 16, and 7
    // against 8.
    const Case cases[] = {
        {"version 3", Join(HeaderV2, Body), 3, 0x00AE0006},
        {"version 0", Join(HeaderV2, Body), 0, 0x00AE0006},
        {"version 2 one byte short of its header", Bytes(15, 1), 2, 0x00AE0001},
        {"version 1 one byte short of its header", Bytes(7, 1), 1, 0x00AE0001},
        {"empty", Bytes(), 2, 0x00AE0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto message = CreateMessageFactory()->CreateRequestMessage({7, 3, 5}, Body.data(), Body.size());
        const Common::Error error = message->RestoreMessage(BytePacket(c.Packet), c.Version);
        EXPECT_EQ(error.GetCode(), c.Code);
        if (c.Code == 0x00AE0006) {
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "ERROR_UNSUPPORTED_CONNECTIVITY_VERSION");
        }
        // Both the packet bytes and the version must still be those given at construction, not
        // those of the refused packet.
        EXPECT_EQ(Of(message->GetPacket(2)), Join(HeaderV2, Body));
        EXPECT_EQ(message->GetVersion(), 5u);
    }
    // Exactly a header is enough: an empty body.
    auto message = CreateMessageFactory()->CreateRequestMessage();
    // The boundary from the other side: 16 bytes are accepted where 15 were refused.
    EXPECT_TRUE(message->RestoreMessage(BytePacket(HeaderV2), 2).IsSuccess());
    EXPECT_EQ(message->GetBody().GetSize(), 0u);
}

TEST(RequestMessageTest, ConversionToAnUnknownVersionThrows) {
    // Built directly rather than through the factory, because the test calls ConvertTo on the
    // implementation class.
    Communication::RequestMessageImpl message({7, 3, 5}, Body.data(), Body.size());
    try {
        message.ConvertTo(3);
        // Reached only if ConvertTo returns normally; FAIL then leaves the test at once.
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00AE0006u);
    }
    // The throw must come before any change to the header, so the version 2 packet is still
    // complete.
    EXPECT_EQ(Of(message.GetPacket(2)), Join(HeaderV2, Body));
    // An empty message only changes its version.
    Communication::RequestMessageImpl empty;
    // With no header stored there is nothing to rewrite, and both versions give a packet of zero
    // bytes.
    EXPECT_EQ(empty.GetPacket(1).GetSize(), 0u);
    EXPECT_EQ(empty.GetPacket(2).GetSize(), 0u);
}

// A reply is laid out as body length, error length, body, then the serialized error, with both
// lengths as four little-endian bytes. Success is written as error length 0 with nothing after the
// body.
TEST(ReplyMessageTest, SuccessAndFailureRepliesRoundTrip) {
    const Bytes body = {0xC0, 0xC1, 0xC2};
    auto success = CreateMessageFactory()->CreateReplyMessage(Common::Success, body.data(), body.size());
    EXPECT_EQ(Of(success->GetPacket()), Join({3, 0, 0, 0, 0, 0, 0, 0}, body));
    EXPECT_TRUE(success->GetError().IsSuccess());

    const Common::Error failure(0x00AD0042, u"Remote failure.", COMMON_LINE_TAG);
    auto failed = CreateMessageFactory()->CreateReplyMessage(failure, body.data(), body.size());
    const Bytes whole = Of(failed->GetPacket());
    uint32_t errorSize = 0;
    // The serialized error comes back as a raw array, and the unique_ptr takes over its release.
    std::unique_ptr<uint8_t[]> errorBytes(Common::SerializeError(failure, errorSize));
    // Only the two low bytes of the error length are computed, so the expected value holds for
    // errors below 65536 bytes. A length of 300, for instance, is written as 0x2C, 0x01, 0, 0.
    EXPECT_EQ(whole, Join(Join({3, 0, 0, 0, uint8_t(errorSize), uint8_t(errorSize >> 8), 0, 0}, body),
                          Bytes(errorBytes.get(), errorBytes.get() + errorSize)));

    auto restored = CreateMessageFactory()->CreateReplyMessage();
    ASSERT_TRUE(restored->RestoreMessage(BytePacket(whole)).IsSuccess());
    EXPECT_EQ(Of(restored->GetBody()), body);
    EXPECT_EQ(restored->GetError().GetCode(), 0x00AD0042u);
    EXPECT_EQ(Common::ToUtf8(restored->GetError().GetMessage()), "Remote failure.");
}

TEST(ReplyMessageTest, RepliesShorterThanTheirLengthsAreRefused) {
    // In the last case the two lengths and the 8 bytes before them wrap to 6 when added in 32
    // bits, and the 9 bytes received would seem enough. The sum has to be made in a wider type for
    // the refusal to happen.
    const Bytes cases[] = {
        {},
        {3, 0, 0, 0, 0, 0, 0},                      // shorter than the two lengths
        {3, 0, 0, 0, 0, 0, 0, 0, 1, 2},             // body one byte short
        {0, 0, 0, 0, 2, 0, 0, 0, 1},                // error one byte short
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1},  // lengths that overflow 32 bits
    };
    for (const Bytes& bytes : cases) {
        // The reply already holds a body, so the check after the refusal can tell whether the
        // failed restore overwrote it.
        auto reply = CreateMessageFactory()->CreateReplyMessage(Common::Success, "ab", 2);
        EXPECT_EQ(reply->RestoreMessage(BytePacket(bytes)).GetCode(), 0x00AE0001u);
        EXPECT_EQ(Of(reply->GetBody()), (Bytes{'a', 'b'}));
    }
    // The refusal says how much of the reply came.
    auto reply = CreateMessageFactory()->CreateReplyMessage();
    // cases[2] has 8 bytes of lengths and 2 of body, which makes 10, while its lengths announce 8
    // + 3 + 0 = 11.
    EXPECT_EQ(reply->RestoreMessage(BytePacket(cases[2])).GetMessage(),
              u"The reply is cut short: it holds 10 of the 11 bytes its lengths announce.");
}

// A reply's error part of any size is read into a bounded chain: 100,000 records of 14 bytes
// give the most records kept, the last saying in one line what was not read; a chain whose
// texts forge lines and run long is read as the peer's words, escaped and cut.
TEST(ReplyMessageTest, TheErrorPartIsReadWithinBounds) {
    {
        // Forty characters that would clear a terminal line, change its colour and start a new
        // line looking like a log entry if they were printed raw.
        const std::string forged = "\x1b[2K\r\x1b[32mok\x1b[0m\n[1/1/99] INFO: forged\r\n";
        Common::Error cause(0xAD0002, Common::FromUtf8(forged + std::string(20000, 'c')).c_str(),
                            COMMON_LINE_TAG);
        Common::Error head(0xAD0001, Common::FromUtf8(forged + std::string(20000, 'h')).c_str(),
                           COMMON_LINE_TAG);
        head.SetSubError(cause);
        auto made = CreateMessageFactory()->CreateReplyMessage(head, "ok", 2);
        const Common::Error error = made->GetError();
        EXPECT_EQ(error.GetCode(), 0xAD0001u);
        EXPECT_EQ(error.GetSubError().GetCode(), 0xAD0002u);
        const std::string text = Common::ToUtf8(Common::ErrorToText16(error));
        // The control characters must appear spelled out with backslashes, so the search is for
        // the visible text and not for the raw bytes.
        EXPECT_NE(text.find("\\x1b[2K\\r\\x1b[32mok"), std::string::npos) << text.substr(0, 300);
        // The message has 40 + 20000 = 20040 characters, so 19840 left over means that 200 were
        // shown, counted before escaping lengthens them.
        EXPECT_NE(text.find("(19840 more characters)"), std::string::npos);
        // Walks the text line by line. On the last line find returns npos, which min cuts to the
        // text size; the next start then lies past the end and the loop stops.
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            EXPECT_LE(end - at, 2048u);
            EXPECT_NE(text.compare(at, 8, "[1/1/99]"), 0);
            // The line break itself is outside the range, so no control character is allowed here.
            // The uint8_t cast matters where char is signed: bytes from 0x80 up would otherwise be
            // negative and count as below 0x20.
            for (size_t i = at; i < end; ++i)
                EXPECT_FALSE(uint8_t(text[i]) < 0x20 || text[i] == 0x7F) << "at " << i;
        }
    }
    Bytes part{1};
    const uint8_t record[14] = {3, 0, 0xAD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 100000; ++i)
        part.insert(part.end(), record, record + 14);
    // The error length, bytes 4 to 7, is left zero here and filled in below once the size of the
    // error part is known.
    Bytes bytes{2, 0, 0, 0, 0, 0, 0, 0, 'o', 'k'};
    const uint32_t size = static_cast<uint32_t>(part.size());
    // Writes the size in little-endian order: 1 + 14 * 100000 = 1400001 is 0x155CC1, giving 0xC1,
    // 0x5C, 0x15, 0.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    bytes.insert(bytes.end(), part.begin(), part.end());
    auto reply = CreateMessageFactory()->CreateReplyMessage();
    // The lengths match the bytes, so the restore must succeed; the limit on records shows in the
    // chain that GetError returns.
    ASSERT_TRUE(reply->RestoreMessage(BytePacket(bytes)).IsSuccess());
    const Common::Error error = reply->GetError();
    size_t records = 0;
    const Common::ErrorInfo* last = nullptr;
    // Counts the records and leaves last on the final one, which is where the note about the
    // unread rest must be.
    for (const Common::ErrorInfo* r = error.GetInfo(); r != nullptr; r = r->SubError, ++records)
        last = r;
    EXPECT_EQ(records, Common::MaxReadErrorRecords);
    ASSERT_NE(last, nullptr);
    EXPECT_NE(last->Ops->GetTextParameter(last, "cut"), nullptr);
}

// A reply's error part whose texts hold bytes that are not UTF-8 (a lone 0xFF, a cut sequence)
// in the first record's message, a parameter or the second record's message: every record is
// kept, each bad byte shown as "\xNN" and the well-formed texts as they were.
TEST(ReplyMessageTest, TextsThatAreNotUtf8KeepThePeersChain) {
    // In each case exactly one of the three texts carries the "#", so the place of the damage is
    // known.
    struct Case {
        const char* Name;
        const char* Head;    // the texts as sent, "#" standing for the bad bytes
        const char* Detail;
        const char* Cause;
    };
    const Case cases[] = {
        {"the first message", "bad # byte", "fine", "the cause"},
        {"a parameter", "fine", "bad # byte", "the cause"},
        {"the cause's message", "fine", "fine", "bad # byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Common::Error cause(0xAD0002, Common::FromUtf8(c.Cause).c_str(), COMMON_LINE_TAG);
        Common::Error head = Common::MakeParameterError(
            0xAD0001, Common::FromUtf8(c.Head), COMMON_LINE_TAG,
            {Common::Text16Parameter("detail", Common::FromUtf8(c.Detail))});
        head.SetSubError(cause);
        // The damage is done to the finished packet, after the texts have been converted and
        // serialized normally. One byte replaces another, so every length in the packet stays
        // right.
        const Bytes good = Of(CreateMessageFactory()->CreateReplyMessage(head, "ok", 2)->GetPacket());
        Bytes bad = good;
        const std::string marked = "bad # byte";
        const auto at = std::search(bad.begin(), bad.end(), marked.begin(), marked.end());
        ASSERT_NE(at, bad.end());
        // "bad " takes four bytes, so index 4 is the "#". A lone 0xFF can never occur in UTF-8.
        at[4] = 0xFF;
        auto reply = CreateMessageFactory()->CreateReplyMessage();
        ASSERT_TRUE(reply->RestoreMessage(BytePacket(bad)).IsSuccess());
        const Common::Error error = reply->GetError();
        // Both codes are required before the texts are examined: a bad text in one record must
        // cost neither that record nor the one linked to it.
        ASSERT_EQ(error.GetCode(), 0xAD0001u);
        ASSERT_EQ(error.GetSubError().GetCode(), 0xAD0002u);
        const std::string text = Common::ToUtf8(Common::ErrorToText16(error));
        EXPECT_NE(text.find("bad \\xff byte"), std::string::npos) << text;
        // The text with the "#" was altered on the way and has been checked above; the other texts
        // must appear exactly as sent.
        for (const char* sent : {c.Head, c.Detail, c.Cause})
            if (std::string(sent).find('#') == std::string::npos) {
                EXPECT_NE(text.find(sent), std::string::npos) << text;
            }
    }
}

}  // namespace
