/*
 * Drives the XML packet serializer through its Serializer interface and compares whole packets
 * byte for byte with expected text. In most tests a lambda issues the writes, Packet runs it on a
 * fresh serializer and returns the bytes, and Wrap puts the byte order mark and root tags around
 * the expected body. Cases expected to be well-formed are also collected and handed to xmllint.
 * The hand-over test keeps one serializer across calls instead, because the order of blocks, raw
 * appends and hand-overs is what it checks.
 */
#include "serialize/xml_packet_serializer.h"

#include "common/error_text.h"
#include "support/assertion_guard.h"
#include "xml_packet_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using ::Serialization::MetaInfo;
using ::Serialization::MetaInfoTrait;
using ::Serialization::Serializer;
using namespace XmlPacketTest;

::Serialization::MetaInfoTraits Traits(std::vector<MetaInfoTrait> entries) {
    // An empty list still gives a non-null pointer, which is how packet Q below gets an empty
    // traits element while metas without a list get none.
    return std::make_shared<const std::vector<MetaInfoTrait>>(std::move(entries));
}

MetaInfo ComponentMeta(const char* name, uint64_t version, uint32_t component,
                       uint64_t componentObjectVersion) {
    MetaInfo meta(name, version);
    meta.ComponentVersion = component;
    meta.ComponentObjectVersion = componentObjectVersion;
    return meta;
}

struct GoldenCase {
    const char* Name;
    std::function<void(Serializer&)> Body;
    std::string Expected;  // the packet body between the root tags
    bool WellFormed = true;  // false: references XML 1.0 has no character for
};

// Exact bytes of every value type and text rule. Each packet but those holding references to
// characters XML 1.0 cannot carry must also pass xmllint.
TEST(XmlPacketSerializer, GoldenBytes) {
    Common::Guid guid;
    // The text is lower case here but the packet is expected to hold upper case digits, so the
    // case change is the serializer's work. The guid is declared outside the table because one
    // body captures it by reference.
    ASSERT_TRUE(Common::TextToGuid(guid, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
    const std::vector<GoldenCase> cases = {
        {"nothing", [](Serializer&) {}, ""},
        {"request",
         [](Serializer& s) {
             s.BeginMeta(MetaInfo("Request"));
             s.Write(MetaInfo("Count"), uint32_t(5));
             // Of two blanks in a row the first stays literal and the second becomes a reference.
             s.Write(MetaInfo("Text"), Common::String(u"a  b"));
             s.EndMeta(MetaInfo("Request"));
         },
         "<Request><Count>5</Count><Text>a &#32;b</Text></Request>"},
        {"versioned request",
         [](Serializer& s) {
             // A nonzero version becomes an attribute of the start tag; the unversioned request
             // above has none.
             s.BeginMeta(MetaInfo("Request", 2));
             s.Write(MetaInfo("Count"), uint32_t(5));
             s.EndMeta(MetaInfo("Request", 2));
         },
         "<Request version=\"2\"><Count>5</Count></Request>"},
        {"blank runs",
         [](Serializer& s) {
             // A blank at either end of the text is written as a reference, even when it stands
             // alone.
             s.Write(MetaInfo("A"), Common::String(u" x "));
             s.Write(MetaInfo("B"), Common::String(u"a\tb"));
             // After a reference the next blank may be literal again, so four blanks alternate:
             // literal, &#32;, literal, &#32;.
             s.Write(MetaInfo("C"), Common::String(u"a    b"));
             s.Write(MetaInfo("D"), Common::String(u" "));
             s.Write(MetaInfo("E"), Common::String(u"a b c"));
         },
         "<A>&#32;x&#32;</A><B>a&#9;b</B><C>a &#32; &#32;b</C><D>&#32;</D><E>a b c</E>"},
        {"escapes",
         [](Serializer& s) {
             s.Write(MetaInfo("A"), Common::String(u"1<2&3"));
             s.Write(MetaInfo("B"), Common::String(u"\"q\" 'a' x>y"));
             // A greater-than sign stays literal, as in B, except where it would complete ]]>,
             // which XML forbids in character data.
             s.Write(MetaInfo("C"), Common::String(u"a]]>b"));
         },
         "<A>1&lt;2&amp;3</A><B>\"q\" 'a' x>y</B><C>a]]&gt;b</C>"},
        {"cdata",
         [](Serializer& s) {
             // Text with a line feed goes into a CDATA section with the line end written as CR LF.
             // An XML parser turns that pair back into a single line feed, so the text survives.
             s.Write(MetaInfo("A"), Common::String(u"line1\nline2"));
             // A carriage return in the text rules out CDATA, since the parser would drop it; both
             // characters become references instead.
             s.Write(MetaInfo("B"), Common::String(u"line1\r\nline2"));
             // The text contains the CDATA terminator, so this too falls back to references, for
             // the line feed as well.
             s.Write(MetaInfo("C"), Common::String(u"x]]>\ny"));
             // Inside CDATA the tab and the blank stay as they are, because references are not
             // recognised there.
             s.Write(MetaInfo("D"), Common::String(u"\t \n\xE9\U0001F600"));
         },
         "<A><![CDATA[line1\r\nline2]]></A><B>line1&#13;&#10;line2</B>"
         "<C>x]]&gt;&#10;y</C><D><![CDATA[\t \r\n\xC3\xA9\xF0\x9F\x98\x80]]></D>"},
        {"utf-16",
         [](Serializer& s) {
             s.Write(MetaInfo("A"), Common::String(u"\xE9\x20AC\U0001F600"));
             s.Write(MetaInfo("B"), Common::String(u"x\U0001F600 "));
         },
         "<A>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</A><B>x\xF0\x9F\x98\x80&#32;</B>"},
        {"utf-16 without xml characters",
         [](Serializer& s) {
             // Both surrogates are unpaired: 0xD800 is followed by a letter and 0xDC00 follows
             // one. They are written as decimal references (0xD800 is 55296) rather than as
             // invalid UTF-8. The final 0 ends the string and does not appear in the packet.
             const char16_t broken[] = {u'a', 0xD800, u'b', 0xDC00, 0xFFFE, 0xFFFF, 1, 0};
             s.Write(MetaInfo("A"), Common::String(broken));
             // The control character needs a reference, which CDATA cannot hold, so the line feed
             // is written as one too.
             s.Write(MetaInfo("B"), Common::String(u"\x1\nx"));
         },
         "<A>a&#55296;b&#56320;&#65534;&#65535;&#1;</A><B>&#1;&#10;x</B>", false},
        {"latin-1",
         [](Serializer& s) {
             s.Write(MetaInfo("A"), std::string("\xE9"));
             // Narrow strings are read as Latin-1, so byte 0xFF becomes the two bytes C3 BF; the
             // blank and escape rules match those for UTF-16 text.
             s.Write(MetaInfo("B"), std::string(" a  \xFF<&"));
             s.Write(MetaInfo("C"), std::string("l1\nl\xE9"));
             s.Write(MetaInfo("D"), std::string(""));
         },
         "<A>\xC3\xA9</A><B>&#32;a &#32;\xC3\xBF&lt;&amp;</B>"
         "<C><![CDATA[l1\r\nl\xC3\xA9]]></C><D></D>"},
        {"numbers",
         [](Serializer& s) {
             s.Write(MetaInfo("b1"), true);
             s.Write(MetaInfo("b0"), false);
             // An 8-bit value must come out as digits, not as a character.
             s.Write(MetaInfo("u8"), uint8_t(255));
             s.Write(MetaInfo("i16"), int16_t(-32768));
             s.Write(MetaInfo("u16"), uint16_t(65535));
             s.Write(MetaInfo("i32"), std::numeric_limits<int32_t>::min());
             s.Write(MetaInfo("u32"), std::numeric_limits<uint32_t>::max());
             s.Write(MetaInfo("i64"), std::numeric_limits<int64_t>::min());
             s.Write(MetaInfo("u64"), std::numeric_limits<uint64_t>::max());
         },
         "<b1>1</b1><b0>0</b0><u8>255</u8><i16>-32768</i16><u16>65535</u16>"
         "<i32>-2147483648</i32><u32>4294967295</u32><i64>-9223372036854775808</i64>"
         "<u64>18446744073709551615</u64>"},
        {"doubles",
         [](Serializer& s) {
             // Doubles use the shortest digits that read back as the same value, hence 0.1 here
             // but 17 digits for the next one.
             s.Write(MetaInfo("a"), 0.1);
             s.Write(MetaInfo("b"), 0.1 + 0.2);  // 16 digits would read back as 0.3
             s.Write(MetaInfo("c"), -2.5e-300);
             s.Write(MetaInfo("d"), std::numeric_limits<double>::infinity());
             s.Write(MetaInfo("e"), 0.0);
         },
         "<a>0.1</a><b>0.30000000000000004</b><c>-2.5e-300</c><d>inf</d><e>0</e>"},
        {"guid, error and bytes",
         [&](Serializer& s) {
             s.Write(MetaInfo("g"), guid);
             s.Write(MetaInfo("ok"), Common::Success);
             // Four bytes make one full base64 group and one byte left over, hence the two padding
             // signs.
             s.Write(MetaInfo("v"), std::vector<uint8_t>{0, 1, 2, 0xFF});
             s.Write(MetaInfo("e"), std::vector<uint8_t>{});
             ::Serialization::SharedData shared;
             shared.Data.reset(new uint8_t[4]{'a', 'b', 'c', 'd'});
             // Size is smaller than the buffer on purpose: the fourth byte must not reach the
             // packet.
             shared.Size = 3;
             s.Write(MetaInfo("s"), shared);
             s.Write(MetaInfo("z"), ::Serialization::SharedData{});
         },
         "<g>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9</g><ok>AQ==</ok><v>AAEC/w==</v><e></e>"
         "<s>YWJj</s><z></z>"},
        {"bare value and traits",
         [](Serializer& s) {
             s.BeginMeta(MetaInfo("Request"));
             // An empty name writes the value without tags of its own, straight into the enclosing
             // block.
             s.Write(MetaInfo(""), uint32_t(7));
             s.EndMeta(MetaInfo("Request"));
             // The two trait lists end up in one traits element, in argument order, after the
             // value and before the end tag. Trait text is escaped like other text.
             MetaInfo progress("P", 0, Traits({{"Is", "StringValue", "Core::Progress"}}),
                               Traits({{"Nil", "NilValue", "a<b"}}));
             s.Write(progress, uint32_t(1));
             s.Write(MetaInfo("Q", 0, Traits({})), uint32_t(2));
         },
         "<Request>7</Request>"
         "<P>1<traits><trait name=\"Is\" type=\"StringValue\">Core::Progress</trait>"
         "<trait name=\"Nil\" type=\"NilValue\">a&lt;b</trait></traits></P>"
         "<Q>2<traits></traits></Q>"},
        {"containers",
         [](Serializer& s) {
             const std::vector<Common::String> list = {u"a", u"b"};
             ::Serialization::WriteContainer(
                 s, MetaInfo("L"), "vector", list.begin(), list.end(),
                 [](Serializer& out, const Common::String& item) {
                     out.Write(::Serialization::ItemMeta(), item);
                 });
             // The map iterates in key order, so key 1 is expected first although it is listed
             // second.
             const std::map<uint32_t, std::string> map = {{2, "two"}, {1, "one"}};
             ::Serialization::WriteContainer(
                 s, MetaInfo("M"), "map", map.begin(), map.end(), [](Serializer& out, auto& item) {
                     ::Serialization::MetaScope scope(out, ::Serialization::ItemMeta());
                     // The scope opened above keeps the item element open until the lambda
                     // returns, so both writes nest inside it.
                     out.Write(MetaInfo("first"), item.first);
                     out.Write(MetaInfo("second"), item.second);
                 });
             // With no elements the callback does not run, yet the container element is still
             // written. Its name is the string passed in, not derived from the C++ type.
             const std::vector<int> none;
             ::Serialization::WriteContainer(s, MetaInfo("N"), "set", none.begin(), none.end(),
                                           [](Serializer&, int) {});
         },
         "<L><vector><item>a</item><item>b</item></vector></L>"
         "<M><map><item><first>1</first><second>one</second></item>"
         "<item><first>2</first><second>two</second></item></map></M>"
         "<N><set></set></N>"},
    };
    // Checked together in one xmllint run after the loop. Its complaints name files by position in
    // this list, not in the table: the skipped case has index 7, so p7.xml is "latin-1".
    std::vector<std::string> wellFormed;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string packet = Packet(c.Body);
        EXPECT_EQ(packet, Wrap(c.Expected));
        if (c.WellFormed)
            wellFormed.push_back(packet);
    }
    // Spelled out without Wrap, so that a mistake in that helper cannot hide in both sides of the
    // comparison.
    EXPECT_EQ(Packet([](Serializer&) {}),
              std::string("\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>"));
    EXPECT_EQ(XmllintComplaints(wellFormed), "");
}

// The words are lower case nan and inf, unlike the NaN and INF of XML Schema, so readers of the
// format depend on this spelling.
TEST(XmlPacketSerializer, NanAndInfinityUseTheFormatsWords) {
    const std::string packet = Packet([](Serializer& s) {
        s.Write(MetaInfo("n"), std::numeric_limits<double>::quiet_NaN());
        s.Write(MetaInfo("m"), -std::numeric_limits<double>::infinity());
    });
    EXPECT_EQ(packet, Wrap("<n>nan</n><m>-inf</m>"));
}

// A serializer for component version 3 leaves out what belongs to component 5 (a value, or a
// whole block with everything inside it) and versions blocks of component 3 with their
// component object version; one for version 0 ignores both fields.
TEST(XmlPacketSerializer, ComponentFilter) {
    auto body = [](Serializer& s) {
        s.Write(ComponentMeta("Five", 0, 5, 9), uint32_t(1));
        // Component 0 belongs to no particular component and passes the filter; the object version
        // 9 leaves no trace on a plain value.
        s.Write(ComponentMeta("Any", 0, 0, 9), uint32_t(2));
        // Carries both versions: 7 is expected for component version 3, and 1 for version 0.
        s.BeginMeta(ComponentMeta("Three", 1, 3, 7));
        s.Write(MetaInfo("x"), uint32_t(3));
        s.EndMeta(ComponentMeta("Three", 1, 3, 7));
        // Version 0 means no attribute, even though an object version of 7 is given.
        s.BeginMeta(ComponentMeta("Unversioned", 0, 3, 7));
        s.EndMeta(ComponentMeta("Unversioned", 0, 3, 7));
        s.BeginMeta(ComponentMeta("Block5", 1, 5, 7));
        s.Write(MetaInfo("inner"), uint32_t(4));
        // This meta has no component of its own and is dropped only because Block5 is. Its end
        // must not stop the skipping, which lasts until Block5 itself ends.
        s.BeginMeta(MetaInfo("nested"));
        s.Write(MetaInfo(""), uint32_t(5));
        s.EndMeta(MetaInfo("nested"));
        s.EndMeta(ComponentMeta("Block5", 1, 5, 7));
        s.Write(MetaInfo("After"), uint32_t(6));
    };
    EXPECT_EQ(Packet(body, 3), Wrap("<Any>2</Any><Three version=\"7\"><x>3</x></Three>"
                                    "<Unversioned></Unversioned><After>6</After>"));
    EXPECT_EQ(Packet(body, 0),
              Wrap("<Five>1</Five><Any>2</Any><Three version=\"1\"><x>3</x></Three>"
                   "<Unversioned></Unversioned><Block5 version=\"1\"><inner>4</inner>"
                   "<nested>5</nested></Block5><After>6</After>"));
}

TEST(XmlPacketSerializer, HandOverRawAppendAndInterfaces) {
    auto s = ::Serialization::CreateXMLPacketSerializer(3, 0);
    EXPECT_EQ(s->DynamicCast(nullptr), nullptr);
    EXPECT_EQ(s->DynamicCast(::Serialization::ContainerAwareSerializerName), nullptr);
    EXPECT_EQ(s->DynamicCast("PN3Por13Serialization18PorAwareSerializerE"), nullptr);

    int context = 0;
    EXPECT_EQ(s->GetContext(), nullptr);
    s->SetContext(&context);
    EXPECT_EQ(s->GetContext(), &context);

    EXPECT_EQ(s->GetCurrentMeta().Name, "");
    s->BeginMeta(MetaInfo("Outer", 4));
    s->BeginMeta(MetaInfo("Inner"));
    EXPECT_EQ(s->GetCurrentMeta().Name, "Inner");
    EXPECT_EQ(s->GetCurrentMeta().Version, 0u);
    s->EndMeta(MetaInfo("Inner"));
    // The current meta follows the nesting: ending Inner brings Outer back.
    EXPECT_EQ(s->GetCurrentMeta().Name, "Outer");

    // The body of an earlier packet copied verbatim.
    const std::string earlier = Packet([](Serializer& w) { w.Write(MetaInfo("a"), true); });
    // Cuts between the end of the root start tag and the start of the root end tag, leaving
    // <a>1</a> without byte order mark or root.
    const size_t from = earlier.find('>') + 1;
    const size_t to = earlier.rfind('<');
    // AppendRaw is called on the concrete class, so the interface pointer is cast first; the
    // assertion stops the test before a null pointer is used.
    auto* xml = dynamic_cast<::Serialization::XMLPacketSerializer*>(s.get());
    ASSERT_NE(xml, nullptr);
    xml->AppendRaw(earlier.data() + from, to - from);
    // A null pointer adds nothing, whatever the length says.
    xml->AppendRaw(nullptr, 5);
    s->EndMeta(MetaInfo("Outer", 4));

    ::Serialization::SharedData shared = s->GetSharedData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shared.Data.get()), shared.Size),
              Wrap("<Outer version=\"4\"><Inner></Inner><a>1</a></Outer>"));
    // The packet has ended: a second hand-over holds only the end tag.
    std::vector<uint8_t> again{1, 2, 3};
    // The three bytes already in the vector are replaced, not appended to.
    s->GetData(again);
    EXPECT_EQ(std::string(again.begin(), again.end()), "</XML_SERIALIZER>");
}

TEST(XmlPacketSerializer, UnbalancedEndAndTraitWithoutTextAreReported) {
    TestSupport::ExpectAssertions();
    const std::string packet = Packet([](Serializer& s) {
        s.EndMeta(MetaInfo("Stray"));
        // The trait with the null type is left out whole, while the valid one after it is still
        // written.
        s.Write(MetaInfo("T", 0, Traits({{"Is", nullptr, "x"}, {"Is", "StringValue", "y"}})),
                uint32_t(1));
    });
    EXPECT_EQ(packet, Wrap("<T>1<traits><trait name=\"Is\" type=\"StringValue\">y</trait>"
                           "</traits></T>"));
    // The packet shows just that the bad input was dropped; the log shows that it was also
    // reported.
    EXPECT_NE(TestSupport::AssertionLog().find("Assertion failed"), std::string::npos);
}

}  // namespace
