#include "serialize/xml_packet_deserializer.h"

#include "common/base64.h"
#include "common/error_params.h"
#include "common/error_text.h"
#include "file/buf_ifile.h"
#include "file/memory_file.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "serialize/unit_transport.h"
#include "support/assertion_guard.h"
#include "xml/binary_xml.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"
#include "xml_packet_test_util.h"
#include "support/binary_xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <random>

namespace {

using ::Serialization::Deserializer;
using ::Serialization::MetaInfo;
using ::Serialization::Serializer;
using namespace XmlPacketTest;

constexpr uint32_t Inconsistent = ::Serialization::XmlErrorInconsistentMeta;
constexpr uint32_t NoMeta = ::Serialization::XmlErrorNoMeta;
constexpr uint32_t NoData = ::Serialization::XmlErrorNoData;

Por::Construction::UnitFactory& PacketFactory() {
    return Por::Construction::InMemoryUnitFactory::Instance();
}

Common::Error SampleError() {
    Common::Error cause(0x00040002, u"The end of the file was reached.", COMMON_LINE_TAG);
    Common::Error error(0x00FC0001, u"DML: It failed \xE9.", COMMON_LINE_TAG);
    error.SetSubError(cause);
    return error;
}

// Every value type, with the texts that exercise the escaping rules.
struct Values {
    bool B = false;
    uint8_t U8 = 0;
    Common::Guid G{};
    Common::Error E;
    Common::String S, S2, S3, Empty16 = u"unset";
    uint32_t U32 = 0;
    double D = 0, D2 = 0;
    uint64_t U64 = 0;
    int32_t I32 = 0;
    int64_t I64 = 0;
    std::string N, N2;
    int16_t I16 = 0;
    uint16_t U16 = 0;
    std::vector<uint8_t> V, V0{9};
    ::Serialization::SharedData SD;
    uint64_t Version = 0;  // of the block, as read
};

Values Sample(bool blanks) {
    Values v;
    v.B = true;
    v.U8 = 200;
    Common::TextToGuid(v.G, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    v.E = SampleError();
    // Whitespace runs travel as character references, which xmllint turns into literal
    // characters when it re-indents; the re-indented packet therefore gets single spaces only.
    v.S = blanks ? u" lead  and\ttrail " : u"one space \xE9\x20AC\U0001F600";
    v.S2 = u"multi\nline \"text\" <&>";
    v.S3 = u"x]]>y";
    v.Empty16 = u"";
    v.U32 = 4000000000u;
    v.D = 0.1 + 0.2;
    v.D2 = -1.5e-300;
    v.U64 = std::numeric_limits<uint64_t>::max();
    v.I32 = -7;
    v.I64 = std::numeric_limits<int64_t>::min();
    v.N = blanks ? std::string(" \xE9  x") : std::string("caf\xE9 <x>");
    v.N2 = "n1\nn2";
    v.I16 = -300;
    v.U16 = 65000;
    v.V = {0, 1, 2, 0xFE, 0xFF};
    v.V0.clear();
    v.SD.Data.reset(new uint8_t[3]{7, 8, 9});
    v.SD.Size = 3;
    return v;
}

void WriteValues(Serializer& s, const Values& v) {
    s.BeginMeta(MetaInfo("Values", 3));
    s.Write(MetaInfo("B"), v.B);
    s.Write(MetaInfo("U8"), v.U8);
    s.Write(MetaInfo("G"), v.G);
    s.Write(MetaInfo("E"), v.E);
    s.Write(MetaInfo("S"), v.S);
    s.Write(MetaInfo("S2"), v.S2);
    s.Write(MetaInfo("S3"), v.S3);
    s.Write(MetaInfo("Empty16"), v.Empty16);
    s.Write(MetaInfo("U32"), v.U32);
    s.Write(MetaInfo("D"), v.D);
    s.Write(MetaInfo("D2"), v.D2);
    s.Write(MetaInfo("U64"), v.U64);
    s.Write(MetaInfo("I32"), v.I32);
    s.Write(MetaInfo("I64"), v.I64);
    s.Write(MetaInfo("N"), v.N);
    s.Write(MetaInfo("N2"), v.N2);
    s.Write(MetaInfo("I16"), v.I16);
    s.Write(MetaInfo("U16"), v.U16);
    s.Write(MetaInfo("V"), v.V);
    s.Write(MetaInfo("V0"), v.V0);
    s.Write(MetaInfo("SD"), v.SD);
    s.EndMeta(MetaInfo("Values", 3));
}

// Reads in the order written, except that a few values are read out of order on purpose.
Values ReadValues(Deserializer& d) {
    Values v;
    v.Empty16 = u"unset";
    ::Serialization::ReadMetaScope scope(d, MetaInfo("Values"));
    v.Version = d.GetSubjectVersion();
    d.Read(MetaInfo("U8"), v.U8);  // found by search; B is then found by search as well
    d.Read(MetaInfo("B"), v.B);
    d.Read(MetaInfo("G"), v.G);
    d.Read(MetaInfo("E"), v.E);
    d.Read(MetaInfo("S"), v.S);
    d.Read(MetaInfo("S2"), v.S2);
    d.Read(MetaInfo("S3"), v.S3);
    d.Read(MetaInfo("Empty16"), v.Empty16);
    d.Read(MetaInfo("U32"), v.U32);
    d.Read(MetaInfo("D"), v.D);
    d.Read(MetaInfo("D2"), v.D2);
    d.Read(MetaInfo("U64"), v.U64);
    d.Read(MetaInfo("I32"), v.I32);
    d.Read(MetaInfo("I64"), v.I64);
    d.Read(MetaInfo("N"), v.N);
    d.Read(MetaInfo("N2"), v.N2);
    d.Read(MetaInfo("I16"), v.I16);
    d.Read(MetaInfo("U16"), v.U16);
    d.Read(MetaInfo("V"), v.V);
    d.Read(MetaInfo("V0"), v.V0);
    d.Read(MetaInfo("SD"), v.SD);
    return v;
}

void ExpectSameValues(const Values& a, const Values& b) {
    EXPECT_EQ(a.Version, 3u);
    EXPECT_EQ(a.B, b.B);
    EXPECT_EQ(a.U8, b.U8);
    EXPECT_EQ(Common::GuidToText(a.G), Common::GuidToText(b.G));
    EXPECT_EQ(Common::ToUtf8(Common::ErrorToText16(a.E)), Common::ToUtf8(Common::ErrorToText16(b.E)));
    EXPECT_EQ(a.E.GetSubError().GetCode(), b.E.GetSubError().GetCode());
    EXPECT_EQ(a.S, b.S);
    EXPECT_EQ(a.S2, b.S2);
    EXPECT_EQ(a.S3, b.S3);
    EXPECT_EQ(a.Empty16, b.Empty16);
    EXPECT_EQ(a.U32, b.U32);
    EXPECT_EQ(a.D, b.D);
    EXPECT_EQ(a.D2, b.D2);
    EXPECT_EQ(a.U64, b.U64);
    EXPECT_EQ(a.I32, b.I32);
    EXPECT_EQ(a.I64, b.I64);
    EXPECT_EQ(a.N, b.N);
    EXPECT_EQ(a.N2, b.N2);
    EXPECT_EQ(a.I16, b.I16);
    EXPECT_EQ(a.U16, b.U16);
    EXPECT_EQ(a.V, b.V);
    EXPECT_EQ(a.V0, b.V0);
    ASSERT_EQ(a.SD.Size, b.SD.Size);
    EXPECT_TRUE(std::equal(a.SD.Data.get(), a.SD.Data.get() + a.SD.Size, b.SD.Data.get()));
}

// The binary XML form of the tree a packet loads into.
std::string BinaryForm(const std::string& packet) {
    buf_ifile<char> in(packet.data(), packet.size());
    xml_tag* tree = nullptr;
    int line = 0, column = 0;
    EXPECT_TRUE(LoadXmlTree(&tree, &in, line, column));
    std::unique_ptr<xml_tag> owned(tree);
    std::unique_ptr<Common::MemoryFile> out(Common::CreateMemoryFile());
    SaveXmlTree(&tree, out.get(), XmlSaveBinary);
    return std::string(reinterpret_cast<const char*>(out->GetBuffer()), out->GetSize());
}

// A binary packet of "v" holding 5, then elements nested to depth levels, the packet's root
// counted. Made as a tree, since the text reader refuses what is too deep.
std::string DeepBinaryPacket(size_t depth) {
    auto root = std::make_unique<xml_tag>("XML_SERIALIZER");
    auto* v = new xml_tag("v");
    v->Text[0] = u"5";
    root->AppendChild(v);
    xml_tag* at = root.get();
    for (size_t level = 2; level <= depth; ++level) {
        auto* child = new xml_tag("n");
        at->AppendChild(child);
        at = child;
    }
    std::unique_ptr<Common::MemoryFile> out(Common::CreateMemoryFile());
    EXPECT_TRUE(WriteBinaryXml(root.get(), out.get()));
    return std::string(reinterpret_cast<const char*>(out->GetBuffer()), out->GetSize());
}

// A binary packet (layout 1) of "v" holding 5, then elements "e" of attributes: perElement
// names defined anew on each when fresh, else the same names referred to again; of a value of
// valueLength bytes, or announcing 1 GiB with nothing after it when valueLength is 0.
std::string BinaryAttributesPacket(size_t elements, size_t perElement, bool fresh,
                                   size_t valueLength) {
    TestSupport::BinaryDocument document(1);
    std::string& out = document.Bytes;
    const auto varint = [&](uint32_t value) { document.Varint(value); };
    const auto define = [&](uint32_t index, const std::string& name) { document.Define(index, name); };
    define(0, "XML_SERIALIZER");
    out.push_back(0);
    varint(static_cast<uint32_t>(elements + 2));
    varint(0);
    define(1, "v");
    out.push_back(0);
    varint(1);
    varint(1);
    out += "5";
    varint(0);
    uint32_t next = 3;
    for (size_t e = 0; e < elements; ++e) {
        if (e == 0)
            define(2, "e");
        else
            varint(2);
        out.push_back(static_cast<char>(perElement));
        for (size_t a = 0; a < perElement; ++a) {
            if (fresh || e == 0)
                define(next++, "a" + std::to_string(a));
            else
                varint(static_cast<uint32_t>(3 + a));
            if (valueLength == 0)
                return out + std::string(1, '\x80') + std::string(3, '\x80') + '\x04';
            varint(static_cast<uint32_t>(valueLength));
            out += std::string(valueLength, 'x');
        }
        varint(1);
        varint(0);
        varint(0);
    }
    return out;
}

// A binary packet in layout 2 (read only, never written): "v" holding 5, then elements "e",
// each of perElement attributes that define a new name apiece (or, when fresh is false, refer
// to those of the first element), of empty values.
std::string Layout2DefinitionsPacket(size_t elements, size_t perElement, bool fresh) {
    TestSupport::BinaryDocument document(2);
    std::string& out = document.Bytes;
    const auto varint = [&](uint32_t value) { document.Varint(value); };
    const auto define = [&](uint32_t index, const std::string& name) { document.Define(index, name); };
    define(1, "XML_SERIALIZER");
    varint(0);  // no attributes
    varint(0);  // an empty first text
    define(2, "v");
    varint(0);
    varint(2);  // a text of one byte
    out += "5";
    varint(0);  // no children
    varint(0);  // the text after it
    uint32_t next = 4;
    for (size_t e = 0; e < elements; ++e) {
        if (e == 0)
            define(3, "e");
        else
            varint(3);
        for (size_t a = 0; a < perElement; ++a) {
            if (fresh || e == 0)
                define(next++, std::to_string(a));
            else
                varint(static_cast<uint32_t>(4 + a));
            varint(0);  // an empty value
        }
        varint(0);  // the end of the attributes
        varint(0);  // an empty first text
        varint(0);  // no children
        varint(0);  // the text after it
    }
    varint(0);  // the end of the root's children
    return out;
}

// The refusal of a packet of size bytes over its budget, which ran out at part.
std::string OverBudgetLine(size_t size, const std::string& part) {
    return "Failed to parse the XML: holding the packet would take more than its budget of " +
           std::to_string(2 * size + (1u << 20)) + " bytes (twice its " + std::to_string(size) +
           " bytes plus 1 MiB); it ran out at " + part + ".";
}

// The binary form (layout 1) of a tree made directly, for what the text reader refuses.
std::string BinaryOfTree(const xml_tag& root) {
    std::unique_ptr<Common::MemoryFile> out(Common::CreateMemoryFile());
    EXPECT_TRUE(WriteBinaryXml(&root, out.get()));
    return std::string(reinterpret_cast<const char*>(out->GetBuffer()), out->GetSize());
}

// Every value type reads back equal: from the packet as written, re-indented by xmllint, and
// from the binary XML form of the same tree.
TEST(XmlPacketRoundTrip, EveryValueTypeInEveryForm) {
    for (const bool blanks : {true, false}) {
        SCOPED_TRACE(blanks ? "with blank runs" : "single blanks");
        const Values written = Sample(blanks);
        const std::string packet = Packet([&](Serializer& s) { WriteValues(s, written); });
        EXPECT_EQ(XmllintComplaints({packet}), "");

        std::vector<std::string> forms = {packet, BinaryForm(packet)};
        EXPECT_EQ(forms[1].substr(0, 4), "BXML");
        if (!blanks) {
            forms.push_back(XmllintFormat(packet));
            EXPECT_NE(forms.back().find("\n  <Values version=\"3\">\n"), std::string::npos)
                << forms.back();
        }
        for (const std::string& form : forms) {
            auto d = Reader(form);
            ExpectSameValues(ReadValues(*d), written);
        }
    }
}

// How value texts are converted, on hand-written packets.
TEST(XmlPacketDeserializer, ValueConversions) {
    const std::string packet = Wrap(
        "<?ignored?><!-- comment -->"
        "<d>abc</d><i>abc</i><u8>300</u8><neg>-1</neg><sp>  +42x</sp><b>7</b><b0>x</b0>"
        "<g>xyz</g><gl>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</gl>"
        "<n>&#xE9;&#x141;z</n><s>a&#32;&#x20;b&gt;&quot;&apos;</s>"
        "<c><![CDATA[l1\r\nl2\r]]></c>"
        "<v> AAEC\n/w== </v><bad>AA!C</bad><open>AAE</open><e></e>"
        "<t>5<traits><trait name=\"Is\" type=\"StringValue\">Core::Progress</trait></traits></t>");
    auto d = Reader(packet);
    double dbl = 2.5;
    d->Read(MetaInfo("d"), dbl);
    EXPECT_EQ(dbl, 2.5);  // not a number: unchanged
    int32_t i = 9;
    d->Read(MetaInfo("i"), i);
    EXPECT_EQ(i, 0);
    uint8_t u8 = 0;
    d->Read(MetaInfo("u8"), u8);
    EXPECT_EQ(u8, 44);  // cut to 8 bits without a range check
    uint32_t neg = 0;
    d->Read(MetaInfo("neg"), neg);
    EXPECT_EQ(neg, 0xFFFFFFFFu);
    int64_t sp = 0;
    d->Read(MetaInfo("sp"), sp);
    EXPECT_EQ(sp, 42);
    bool b = false;
    d->Read(MetaInfo("b"), b);
    EXPECT_TRUE(b);
    d->Read(MetaInfo("b0"), b);
    EXPECT_FALSE(b);
    Common::Guid guid;
    Common::TextToGuid(guid, "11111111-2222-3333-4444-555555555555");
    d->Read(MetaInfo("g"), guid);
    EXPECT_EQ(Common::GuidToText(guid), "11111111-2222-3333-4444-555555555555");
    d->Read(MetaInfo("gl"), guid);
    EXPECT_EQ(Common::GuidToText(guid), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    std::string narrow;
    d->Read(MetaInfo("n"), narrow);
    EXPECT_EQ(narrow, "\xE9\x41z");  // the low byte of each unit
    Common::String text;
    d->Read(MetaInfo("s"), text);
    EXPECT_EQ(text, u"a  b>\"'");
    d->Read(MetaInfo("c"), text);
    EXPECT_EQ(text, u"l1\nl2");  // carriage returns in CDATA are dropped
    std::vector<uint8_t> bytes{5};
    d->Read(MetaInfo("v"), bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 0xFF}));
    for (const char* name : {"bad", "open"}) {
        SCOPED_TRACE(name);
        PacketCaught caught = CatchPacket([&] { d->Read(MetaInfo(name), bytes); });
        EXPECT_EQ(caught.Code, NoData);
        EXPECT_EQ(caught.Message,
                  "The packet holds no readable value for '" + std::string(name) + "'.");
        EXPECT_EQ(caught.Function, "Read");
        EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 0xFF}));
    }
    ::Serialization::SharedData shared;
    shared.Size = 4;
    d->Read(MetaInfo("e"), shared);
    EXPECT_EQ(shared.Size, 0u);
    EXPECT_FALSE(shared.Data);
    uint16_t t = 0;
    d->Read(MetaInfo("t"), t);  // the traits element does not disturb the value
    EXPECT_EQ(t, 5);
}

// An error value arrives as success only in the success form; damaged byte forms are refused
// rather than being taken for success.
TEST(XmlPacketDeserializer, ErrorValues) {
    auto base64 = [](const std::vector<uint8_t>& bytes) {
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        char* end = Common::Base64::EncodeText(out.data(), bytes.data(),
                                               bytes.data() + bytes.size(),
                                               Common::Base64::StandardAlphabet, true);
        out.resize(static_cast<size_t>(end - out.data()));
        return out;
    };
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> real(Common::SerializeError(SampleError(), size));
    const std::vector<uint8_t> good(real.get(), real.get() + size);
    std::vector<uint8_t> garbledFirst = good;
    garbledFirst.resize(20);  // the first record's message is cut
    // 20,000 records of 14 bytes: code, tag, an empty message, no parameters.
    std::vector<uint8_t> manyRecords{1};
    for (int i = 0; i < 20000; ++i) {
        const uint8_t record[14] = {0x01, 0x00, 0xFC, 0x00, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        manyRecords.insert(manyRecords.end(), record, record + 14);
    }

    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        bool Refused;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"success form", {1}, false},
        {"other version", {2}, true},
        {"too short", {1, 5, 0, 0, 0}, true},
        {"twelve bytes", std::vector<uint8_t>(12, 1), true},
        {"first record cut", garbledFirst, true},
        {"real chain", good, false},
        {"20,000 records", manyRecords, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto d = Reader(Wrap("<e>" + base64(c.Bytes) + "</e><after>1</after>"));
        Common::Error error(0x1234, COMMON_LINE_TAG);
        PacketCaught caught = CatchPacket([&] { d->Read(MetaInfo("e"), error); });
        if (c.Refused) {
            EXPECT_EQ(caught.Code, NoData);
            EXPECT_EQ(error.GetCode(), 0x1234u);  // unchanged
        } else {
            EXPECT_EQ(caught.Code, 0u);
            EXPECT_EQ(error.GetCode(), c.Bytes.size() > 1 ? 0x00FC0001u : 0u);
        }
        // The block was closed all the same: the next value is read at top level.
        uint32_t after = 0;
        d->Read(MetaInfo("after"), after);
        EXPECT_EQ(after, 1u);
    }
    auto d = Reader(Wrap("<e>" + base64(good) + "</e>"));
    Common::Error back;
    d->Read(MetaInfo("e"), back);
    EXPECT_EQ(Common::ToUtf8(back.GetMessage()), "DML: It failed \xC3\xA9.");
    EXPECT_EQ(back.GetSubError().GetCode(), 0x00040002u);
    // A byte that is not UTF-8 in the first record's message is shown as "\xNN"; the record
    // and its cause are kept.
    std::vector<uint8_t> notUtf8 = good;
    const std::vector<uint8_t> failed = {'f', 'a', 'i', 'l', 'e', 'd', ' ', 0xC3};
    const auto e = std::search(notUtf8.begin(), notUtf8.end(), failed.begin(), failed.end());
    ASSERT_NE(e, notUtf8.end());
    e[7] = 0xFF;
    auto bad = Reader(Wrap("<e>" + base64(notUtf8) + "</e>"));
    bad->Read(MetaInfo("e"), back);
    EXPECT_EQ(Common::ToUtf8(back.GetMessage()), "DML: It failed \\xff\\xa9.");
    EXPECT_EQ(back.GetSubError().GetCode(), 0x00040002u);
    // A chain of any length is read into at most the bounded number of records.
    auto many = Reader(Wrap("<e>" + base64(manyRecords) + "</e>"));
    many->Read(MetaInfo("e"), back);
    size_t records = 0;
    for (Common::Error at = back; !at.IsSuccess(); at = at.GetSubError())
        ++records;
    EXPECT_EQ(records, Common::MaxReadErrorRecords);
}

// Lookups: by position, else by search; the reading position moves on by one with every lookup.
TEST(XmlPacketDeserializer, LookupRules) {
    const std::string packet =
        Wrap("<a>1</a><b>2</b><B><x>3</x><y>4</y></B><c>5</c>");
    {
        SCOPED_TRACE("reordered reads");
        auto d = Reader(packet);
        uint32_t a = 0, b = 0;
        d->Read(MetaInfo("b"), b);  // position 0 holds a: found by search, position now 1
        d->Read(MetaInfo("a"), a);  // position 1 holds b: found by search, position now 2
        EXPECT_EQ(a + 10 * b, 21u);
        EXPECT_EQ(d->GetNextMeta().Name, "B");
    }
    {
        SCOPED_TRACE("missing value");
        auto d = Reader(packet);
        uint32_t v = 0;
        PacketCaught caught = CatchPacket([&] { d->Read(MetaInfo("none"), v); });
        EXPECT_EQ(caught.Code, Inconsistent);
        EXPECT_EQ(caught.Function, "Child");
        EXPECT_EQ(caught.Message,
                  "Cannot deserialize the object. The object's metadata is inconsistent. Either "
                  "the versions of the product's components are incompatible with each other or "
                  "the object was created by an incompatible product version.");
        EXPECT_EQ(d->GetNextMeta().Name, "b");  // the failed lookup moved the position
    }
    {
        SCOPED_TRACE("past the end");
        auto d = Reader(packet);
        uint32_t v = 0;
        d->Read(MetaInfo("c"), v);  // found at position 0 by search, position 1
        d->Read(MetaInfo("b"), v);
        d->Read(MetaInfo("B"), v);
        d->Read(MetaInfo("c"), v);
        EXPECT_EQ(v, 5u);
        EXPECT_EQ(d->GetNextMeta().Name, "");
        // Every further lookup fails, also for names that occur earlier.
        EXPECT_EQ(CatchPacket([&] { d->Read(MetaInfo("a"), v); }).Code, Inconsistent);
        EXPECT_EQ(CatchPacket([&] { d->StartReadMetaInfo(MetaInfo("B")); }).Code, Inconsistent);
    }
    {
        SCOPED_TRACE("positional");
        auto d = Reader(packet);
        uint32_t v = 0;
        EXPECT_EQ(CatchPacket([&] { d->Read(MetaInfo("b", 0, nullptr, nullptr, true), v); }).Code,
                  Inconsistent);
        d->Read(MetaInfo("b", 0, nullptr, nullptr, true), v);
        EXPECT_EQ(v, 2u);
    }
    {
        SCOPED_TRACE("blocks and empty names");
        auto d = Reader(packet);
        d->StartReadMetaInfo(MetaInfo("B"));
        EXPECT_EQ(d->GetNextMeta().Name, "x");
        uint32_t y = 0, x = 0;
        d->Read(MetaInfo("y"), y);
        d->StartReadMetaInfo(MetaInfo("x"));
        d->Read(MetaInfo(""), x);  // the current element's own text
        d->FinishReadMetaInfo(MetaInfo("x"));
        d->FinishReadMetaInfo(MetaInfo("B"));
        EXPECT_EQ(10 * x + y, 34u);
        EXPECT_EQ(d->GetNextMeta().Name, "b");  // B was found by search from position 0
    }
}

TEST(XmlPacketDeserializer, VersionInheritance) {
    const std::string packet = Wrap(
        "<A version=\"5\"><B><C version=\"0\"><v>1</v></C></B><D version=\"x\"></D>"
        "<E version=\"9\"></E></A><F></F>");
    auto d = Reader(packet, 2);
    EXPECT_EQ(d->GetSubjectVersion(), 2u);  // the initial version at top level
    d->StartReadMetaInfo(MetaInfo("A"));
    EXPECT_EQ(d->GetSubjectVersion(), 5u);
    d->StartReadMetaInfo(MetaInfo("B"));
    EXPECT_EQ(d->GetSubjectVersion(), 5u);
    d->StartReadMetaInfo(MetaInfo("C"));
    EXPECT_EQ(d->GetSubjectVersion(), 5u);  // version 0 inherits
    d->FinishReadMetaInfo(MetaInfo("C"));
    d->FinishReadMetaInfo(MetaInfo("B"));
    d->StartReadMetaInfo(MetaInfo("D"));
    EXPECT_EQ(d->GetSubjectVersion(), 5u);  // a version that does not parse inherits
    d->FinishReadMetaInfo(MetaInfo("D"));
    d->StartReadMetaInfo(MetaInfo("E"));
    EXPECT_EQ(d->GetSubjectVersion(), 9u);
    d->FinishReadMetaInfo(MetaInfo("E"));
    d->FinishReadMetaInfo(MetaInfo("A"));
    EXPECT_EQ(d->GetSubjectVersion(), 2u);
    d->StartReadMetaInfo(MetaInfo("F"));
    EXPECT_EQ(d->GetSubjectVersion(), 2u);
}

TEST(XmlPacketDeserializer, InconsistentClosesAndLeavingTheRoot) {
    TestSupport::ExpectAssertions();
    const std::string packet = Wrap("<A><v>1</v><w>2</w></A><z>3</z>");
    auto traits = std::make_shared<const std::vector<::Serialization::MetaInfoTrait>>(
        std::vector<::Serialization::MetaInfoTrait>{{"Is", "StringValue", "T"}});
    {
        SCOPED_TRACE("closing with traits or another name");
        auto d = Reader(packet);
        d->StartReadMetaInfo(MetaInfo("A"));
        EXPECT_EQ(CatchPacket([&] { d->FinishReadMetaInfo(MetaInfo("A", 0, traits)); }).Code,
                  Inconsistent);
        EXPECT_EQ(CatchPacket([&] { d->FinishReadMetaInfo(MetaInfo("B")); }).Code, Inconsistent);
        EXPECT_EQ(d->GetNextMeta().Name, "v");  // still inside A
        d->FinishReadMetaInfo(MetaInfo("A"));
        EXPECT_EQ(d->GetNextMeta().Name, "z");
    }
    {
        SCOPED_TRACE("a read with traits stays inside its element");
        auto d = Reader(packet);
        d->StartReadMetaInfo(MetaInfo("A"));
        uint32_t v = 0, w = 0;
        d->Read(MetaInfo("v", 0, traits), v);  // the failed close is only traced
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(CatchPacket([&] { d->Read(MetaInfo("w"), w); }).Code, Inconsistent);
    }
    {
        SCOPED_TRACE("leaving the root");
        auto d = Reader(packet);
        PacketCaught caught = CatchPacket([&] { d->FinishReadMetaInfo(MetaInfo("XML_SERIALIZER")); });
        EXPECT_EQ(caught.Code, Inconsistent);
        EXPECT_EQ(caught.Function, "FinishReadMetaInfo");
        uint32_t v = 0;
        EXPECT_EQ(CatchPacket([&] { d->Read(MetaInfo("z"), v); }).Code, NoData);
        EXPECT_EQ(CatchPacket([&] { d->StartReadMetaInfo(MetaInfo("z")); }).Code, NoMeta);
        EXPECT_EQ(CatchPacket([&] { d->FinishReadMetaInfo(MetaInfo("z")); }).Code, NoMeta);
        EXPECT_EQ(d->GetNextMeta().Name, "");
    }
    const std::string log = TestSupport::AssertionLog();
    EXPECT_NE(log.find("!\"XMLPacketDeserializer: Inconsistent meta.\""), std::string::npos);
    EXPECT_NE(log.find("CurrentTag"), std::string::npos);
    EXPECT_NE(log.find("!\"XMLPacketDeserializer: No tags.\""), std::string::npos);
    EXPECT_NE(log.find("!\"XMLPacketDeserializer: No meta.\""), std::string::npos);
}

// Bytes that do not parse (a peer's damaged or cut reply) are input, not a broken invariant:
// every use of the reader raises the parse error with where parsing stopped, and nothing is
// reported as an assertion.
TEST(XmlPacketDeserializer, BytesThatAreNotXmlRaiseTheParseError) {
    const std::string whole = Wrap("<A><v>1</v><w>2</w></A>");
    const std::string binary = BinaryForm(whole);
    const auto cut = [](size_t size) {
        return "Failed to parse the XML: the packet is cut short: its " + std::to_string(size) +
               " bytes end before the document does.";
    };
    const std::string longName(1025, 'n');
    const std::pair<std::string, std::string> inputs[] = {
        {"", cut(0)},
        {"not xml", "Failed to parse the XML."},
        {Bom + "<a><b></a>", "Failed to parse the XML."},
        {"<a></a><b/>", "Failed to parse the XML."},
        {whole.substr(0, whole.size() - 9), cut(whole.size() - 9)},
        {whole.substr(0, whole.size() - 2), cut(whole.size() - 2)},
        {binary.substr(0, binary.size() - 3), cut(binary.size() - 3)},
        {Wrap("<" + longName + "/>"),
         "Failed to parse the XML: an element or attribute name is longer than 1024 bytes."},
        {Wrap("<A " + longName + "='1'/>"),
         "Failed to parse the XML: an element or attribute name is longer than 1024 bytes."},
    };
    for (const auto& [input, message] : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        auto d = Reader(input);
        uint32_t v = 3;
        std::vector<uint8_t> bytes;
        Common::Error raised;
        try {
            d->Read(MetaInfo("a"), v);
        } catch (const Common::Error& error) {
            raised = error;
        }
        EXPECT_EQ(raised.GetCode(), 0x3B0001u);
        EXPECT_EQ(Common::ToUtf8(raised.GetMessage()), message);
        const Common::ErrorInfo* info = raised.GetInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_GE(info->Ops->GetNumberParameter(info, "line"), 1u);
        EXPECT_EQ(v, 3u);
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { d->Read(MetaInfo("a"), bytes); },
                 [&] { d->StartReadMetaInfo(MetaInfo("a")); },
                 [&] { d->FinishReadMetaInfo(MetaInfo("a")); },
                 [&] { d->GetSubjectVersion(); }})
            EXPECT_EQ(CatchPacket(use).Code, 0x3B0001u);
        EXPECT_EQ(d->GetNextMeta().Name, "");
        EXPECT_EQ(d->DynamicCast("PN3Por13Serialization20PorAwareDeserializerE"), nullptr);
    }
    auto none = ::Serialization::CreateXMLPacketDeserializer(nullptr, 0, 0);
    EXPECT_EQ(none->GetNextMeta().Name, "");
    EXPECT_EQ(CatchPacket([&] { none->StartReadMetaInfo(MetaInfo("a")); }).Code, 0x3B0001u);
    EXPECT_EQ(TestSupport::AssertionLog(), "");
}

// Attributes only carry versions and trait names: an element of more attributes than the bound,
// or an attribute value longer than the bound, makes every use raise the parse error naming the
// bound (with where reading stopped), without an assertion; at the bounds the packet reads.
TEST(XmlPacketDeserializer, AttributeBounds) {
    using ::Serialization::MaxPacketAttributes;
    using ::Serialization::MaxPacketAttributeValue;
    const auto withAttributes = [](size_t count, size_t length) {
        std::string attributes;
        for (size_t i = 0; i < count; ++i)
            attributes += " a" + std::to_string(i) + "=\"" + std::string(length, 'v') + "\"";
        return Wrap("<A" + attributes + "><v>5</v></A>");
    };
    const std::string tooMany = "Failed to parse the XML: an element has more than 64 attributes.";
    const std::string tooLong =
        "Failed to parse the XML: an attribute value is longer than 4096 bytes.";
    struct Case {
        const char* Name;
        std::string Packet;
        std::string Message;  // empty: the packet reads
    };
    const Case cases[] = {
        {"at both bounds", withAttributes(MaxPacketAttributes, MaxPacketAttributeValue), ""},
        {"one attribute too many", withAttributes(MaxPacketAttributes + 1, 1), tooMany},
        {"100000 attributes", withAttributes(100000, 2), tooMany},
        {"one byte too long", withAttributes(1, MaxPacketAttributeValue + 1), tooLong},
        {"a value of 8 MiB", withAttributes(1, 8u << 20), tooLong},
        {"a version too long", Wrap("<A version=\"" + std::string(5000, '1') + "\"/>"), tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto d = Reader(c.Packet);
        uint32_t v = 0;
        PacketCaught caught = CatchPacket([&] {
            d->StartReadMetaInfo(MetaInfo("A"));
            d->Read(MetaInfo("v"), v);
            d->FinishReadMetaInfo(MetaInfo("A"));
        });
        if (c.Message.empty()) {
            EXPECT_EQ(caught.Code, 0u) << caught.Message;
            EXPECT_EQ(v, 5u);
            continue;
        }
        EXPECT_EQ(caught.Code, 0x3B0001u);
        EXPECT_EQ(caught.Message, c.Message);
        Common::Error raised;
        try {
            d->GetSubjectVersion();
        } catch (const Common::Error& error) {
            raised = error;
        }
        const Common::ErrorInfo* info = raised.GetInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Ops->GetNumberParameter(info, "line"), 1u);
        EXPECT_GT(info->Ops->GetNumberParameter(info, "column"), 1u);
    }
    EXPECT_EQ(TestSupport::AssertionLog(), "");
}

// What a packet makes the reader hold is bounded by its size: elements, names, texts and
// versions are counted as they are built against twice the packet's size plus 1 MiB, and a
// packet over it is refused with the budget named, text and binary XML alike, while a dense
// packet of the shapes replies have reads. A packet nested deeper than 1,000 levels says so.
TEST(XmlPacketDeserializer, WhatAPacketBuildsIsBounded) {
    const auto repeat = [](const std::string& piece, size_t count) {
        std::string out;
        out.reserve(piece.size() * count);
        for (size_t i = 0; i < count; ++i)
            out += piece;
        return out;
    };
    const auto overBudget = [](const std::string& packet, const std::string& part) {
        return OverBudgetLine(packet.size(), part);
    };
    const std::string tooDeep =
        "Failed to parse the XML: an element is nested deeper than 1,000 levels.";
    // "v" holding 5, then elements nested to depth levels, the packet's root counted.
    const auto nested = [&](size_t depth) {
        return Wrap("<v>5</v>" + repeat("<n>", depth - 1) + repeat("</n>", depth - 1));
    };
    const std::string empties = Wrap(repeat("<e/>", 250000) + "<v>5</v>");
    // Pairs of null units: five elements in every 84 bytes, as dense as replies come (binary XML
    // writes them in a third of that).
    const std::string pair =
        "<item><Left><is_empty>1</is_empty></Left><Right><is_empty>1</is_empty></Right></item>";
    const auto pairs = [&](size_t count) {
        return Wrap("<P><vector>" + repeat(pair, count) + "</vector></P><v>5</v>");
    };
    const std::string emptiesInBinary = BinaryForm(empties);
    const std::string definitions = BinaryAttributesPacket(2000, 60, true, 1);
    const std::string layout2Definitions = Layout2DefinitionsPacket(2000, 64, true);
    struct Case {
        const char* Name;
        std::string Packet;
        std::string Message;  // empty: the packet reads
    };
    const Case cases[] = {
        {"1 MB of empty elements", empties, overBudget(empties, "an element")},
        {"the same in binary XML", emptiesInBinary, overBudget(emptiesInBinary, "an element")},
        {"30,000 pairs of null units", pairs(30000), ""},
        {"the same in binary XML", BinaryForm(pairs(30000)), ""},
        {"nested 1,000 levels", nested(1000), ""},
        {"nested 1,001 levels", nested(1001), tooDeep},
        {"nested 1,001 levels in binary XML", DeepBinaryPacket(1001), tooDeep},
        {"nested 1,000 levels in binary XML", DeepBinaryPacket(1000), ""},
        {"120,000 binary name definitions", definitions,
         overBudget(definitions, "a binary name definition")},
        {"the same names referred to", BinaryAttributesPacket(2000, 60, false, 1), ""},
        {"120,000 name definitions in layout 2", layout2Definitions,
         overBudget(layout2Definitions, "a binary name definition")},
        {"the same names referred to in layout 2", Layout2DefinitionsPacket(2000, 64, false), ""},
        {"a binary attribute announcing 1 GiB", BinaryAttributesPacket(1, 1, false, 0),
         "Failed to parse the XML: an attribute value is longer than 4096 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto d = Reader(c.Packet);
        uint32_t v = 0;
        PacketCaught caught = CatchPacket([&] { d->Read(MetaInfo("v"), v); });
        if (c.Message.empty()) {
            EXPECT_EQ(caught.Code, 0u) << caught.Message;
            EXPECT_EQ(v, 5u);
            continue;
        }
        EXPECT_EQ(caught.Code, 0x3B0001u);
        EXPECT_EQ(caught.Message, c.Message);
        EXPECT_EQ(d->GetNextMeta().Name, "");
    }
}

// Every refusal of a construct a packet may not hold names what was over its bound, in text and
// binary XML alike (name definitions and empty elements: WhatAPacketBuildsIsBounded): names of
// elements not seen before (what each costs is kept per name), an attribute value, an element
// or attribute name; an error chain carried as a value is read bounded, its last record saying
// what was left out, with every text of it escaped and cut.
TEST(XmlPacketDeserializer, EachRefusalNamesWhatWasOverItsBound) {
    const std::string longName(1025, 'n');
    const std::string tooLongName =
        "Failed to parse the XML: an element or attribute name is longer than 1024 bytes.";
    const std::string tooLongValue =
        "Failed to parse the XML: an attribute value is longer than 4096 bytes.";
    const auto tree = [](const std::string& name, const std::string& attribute,
                         const std::string& value) {
        xml_tag root("XML_SERIALIZER");
        auto* element = new xml_tag(name);
        if (!attribute.empty())
            element->Attributes.emplace(attribute, Common::FromUtf8(value));
        root.AppendChild(element);
        return BinaryOfTree(root);
    };
    std::string names;
    for (int i = 0; i < 15000; ++i)
        names += "<n" + std::to_string(i) + "/>";
    const std::string namesPacket = Wrap(names);
    struct Row {
        const char* Name;
        std::string Packet;
        std::string Line;
    };
    const Row rows[] = {
        {"new element names, text", namesPacket,
         OverBudgetLine(namesPacket.size(), "an element name not seen before")},
        {"an attribute value, text", Wrap("<e a='" + std::string(5000, 'v') + "'/>"),
         tooLongValue},
        {"an attribute value, binary", tree("e", "a", std::string(5000, 'v')), tooLongValue},
        {"an element name, text", Wrap("<" + longName + "/>"), tooLongName},
        {"an element name, binary", tree(longName, "", ""), tooLongName},
        {"an attribute name, text", Wrap("<e " + longName + "='1'/>"), tooLongName},
        {"an attribute name, binary", tree("e", longName, "1"), tooLongName},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        auto d = Reader(row.Packet);
        uint32_t v = 0;
        const PacketCaught caught = CatchPacket([&] { d->Read(MetaInfo("v"), v); });
        EXPECT_EQ(caught.Code, 0x3B0001u);
        EXPECT_EQ(caught.Message, row.Line);
    }

    // An error chain as a value: records whose texts forge lines, the second running to
    // 100,000 characters, after a first record that fits the bytes read.
    const std::string forged = "\x1b[2K\r\x1b[32mno error\x1b[0m\n[1/1/99] INFO: forged\r\n";
    Common::Error chain;
    for (int i = 97; i < 100; ++i) {
        Common::Error link = Common::MakeParameterError(
            0x00AD0000u + static_cast<uint32_t>(i),
            Common::FromUtf8(forged + std::string(i == 98 ? 100000 : 1000, 'm')),
            COMMON_LINE_TAG,
            {Common::Text16Parameter("detail", Common::FromUtf8(forged + std::string(300, 'd'))),
             Common::TextParameter("a\nforged: name", "x")});
        if (!chain.IsSuccess())
            link.SetSubError(chain);
        chain = link;
    }
    const std::string carried = Packet([&](Serializer& s) { s.Write(MetaInfo("E"), chain); });
    for (const std::string& packet : {carried, BinaryForm(carried)}) {
        SCOPED_TRACE(packet.substr(0, 4) == "BXML" ? "error chain, binary" : "error chain, text");
        auto d = Reader(packet);
        Common::Error read;
        d->Read(MetaInfo("E"), read);
        ASSERT_EQ(read.GetCode(), 0x00AD0063u);
        size_t records = 0;
        const Common::ErrorInfo* last = nullptr;
        for (const Common::ErrorInfo* r = read.GetInfo(); r != nullptr; r = r->SubError, ++records)
            last = r;
        // The first record fits, the second's 100,000 characters do not: the chain ends with
        // the first, which says in one line what was not read.
        EXPECT_EQ(records, 1u);
        ASSERT_NE(last, nullptr);
        const char* cut = last->Ops->GetTextParameter(last, "cut");
        ASSERT_NE(cut, nullptr);
        EXPECT_NE(std::string(cut).find("were not read (at most 64 records and 65536 bytes are kept)"),
                  std::string::npos)
            << cut;
        const std::string text = Common::ToUtf8(Common::ErrorToText16(read));
        EXPECT_NE(text.find("Error 0xad0063: \\x1b[2K\\r\\x1b[32mno error"), std::string::npos)
            << text;
        EXPECT_NE(text.find("\n| a\\nforged: name: x"), std::string::npos) << text;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            EXPECT_LE(end - at, 2048u) << text.substr(at, 200);
            EXPECT_NE(text.compare(at, 8, "[1/1/99]"), 0);
            for (size_t i = at; i < end; ++i)
                EXPECT_FALSE(uint8_t(text[i]) < 0x20 || text[i] == 0x7F) << "at " << i;
        }
    }
}

// A large reply decodes whole: bytes, a narrow text and a wide text far longer than one read of
// the reader, each in every form it is read.
TEST(XmlPacketDeserializer, ALargeReplyDecodes) {
    std::vector<uint8_t> blob(3u << 20);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    const std::string narrow(1u << 20, 'n');
    Common::String wide;
    for (size_t i = 0; wide.size() < (1u << 20); ++i)
        wide += i % 3 == 0 ? Common::String(u"\u20AC") : Common::String(u"\U0001F600x");
    ::Serialization::SharedData shared;
    shared.Data.reset(new uint8_t[blob.size()]);
    std::copy(blob.begin(), blob.end(), shared.Data.get());
    shared.Size = static_cast<uint32_t>(blob.size());
    const std::string packet = Packet([&](Serializer& s) {
        s.Write(MetaInfo("blob"), blob);
        s.Write(MetaInfo("shared"), shared);
        s.Write(MetaInfo("narrow"), narrow);
        s.Write(MetaInfo("wide"), wide);
    });
    ASSERT_GT(packet.size(), 10u << 20);
    auto d = Reader(packet);
    std::vector<uint8_t> bytes;
    d->Read(MetaInfo("blob"), bytes);
    EXPECT_TRUE(bytes == blob);
    ::Serialization::SharedData readShared;
    d->Read(MetaInfo("shared"), readShared);
    ASSERT_EQ(readShared.Size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), readShared.Data.get()));
    std::string readNarrow;
    d->Read(MetaInfo("narrow"), readNarrow);
    EXPECT_TRUE(readNarrow == narrow);
    Common::String readWide;
    d->Read(MetaInfo("wide"), readWide);
    EXPECT_TRUE(readWide == wide);
}

// Containers read back through the generic procedure: items while the next element is "item".
TEST(XmlPacketRoundTrip, Containers) {
    const std::vector<Common::String> list = {u"a", u" b ", u""};
    const std::string packet = Packet([&](Serializer& s) {
        ::Serialization::WriteContainer(s, MetaInfo("L"), "vector", list.begin(), list.end(),
                                      [](Serializer& out, const Common::String& item) {
                                          out.Write(::Serialization::ItemMeta(), item);
                                      });
        const std::vector<int> none;
        ::Serialization::WriteContainer(s, MetaInfo("N"), "set", none.begin(), none.end(),
                                      [](Serializer&, int) {});
    });
    auto d = Reader(packet);
    std::vector<Common::String> back;
    ::Serialization::ReadContainer(*d, MetaInfo("L"), "vector",
                                 [&](Deserializer& in, const MetaInfo& item) {
                                     back.emplace_back();
                                     in.Read(item, back.back());
                                 });
    EXPECT_EQ(back, list);
    int items = 0;
    ::Serialization::ReadContainer(*d, MetaInfo("N"), "set",
                                 [&](Deserializer&, const MetaInfo&) { ++items; });
    EXPECT_EQ(items, 0);
}

Por::Construction::UnitPtr SampleUnit() {
    using namespace Por;
    Construction::UnitPtr unit = PacketFactory().CreateComposite();
    Util::AddProperty(*unit, Title("Name"), PacketFactory().CreateString(u"plan \xE9\n2"), PacketFactory());
    Util::AddProperty(*unit, Title("Count"), PacketFactory().CreateUInt32(7), PacketFactory());
    Util::AddProperty(*unit, Title("Ratio"), PacketFactory().CreateDouble(0.1 + 0.2), PacketFactory());
    Util::AddProperty(*unit, Title("Failure"), PacketFactory().CreateError(SampleError()), PacketFactory());
    Construction::UnitPtr inner = PacketFactory().CreateComposite();
    Util::AddProperty(*inner, Title("Flag"), PacketFactory().CreateBool(true), PacketFactory());
    Util::AddTrait(*inner, Title("Note"), PacketFactory().CreateString(u"inner"), PacketFactory());
    Util::AddProperty(*unit, Title("Inner"), std::move(inner), PacketFactory());
    Util::AddTrait(*unit, Title("Is"), PacketFactory().CreateString(u"Dovo::Dto::Plan"), PacketFactory());
    Util::AddNilTrait(*unit, Title("Marker"), PacketFactory());
    return unit;
}

TEST(XmlPacketUnitTransport, ValuesAndTraitsRoundTrip) {
    namespace PS = Por::Serialization;
    const std::string none = Packet([](Serializer& s) {
        ::Serialization::MetaScope scope(s, MetaInfo("Param"));
        PS::SerializeConstUnit(s, nullptr);
    });
    EXPECT_EQ(none, Wrap("<Param><is_empty>1</is_empty></Param>"));

    std::shared_ptr<const Por::View::Unit> unit = SampleUnit();
    const std::string packet = Packet([&](Serializer& s) {
        ::Serialization::MetaScope scope(s, MetaInfo("Param"));
        PS::SerializeConstUnit(s, unit);
    });
    EXPECT_EQ(packet.find(Bom + "<XML_SERIALIZER><Param><is_empty>0</is_empty><value>"), 0u);
    EXPECT_EQ(XmllintComplaints({packet}), "");

    for (const std::string& form : {packet, XmllintFormat(packet), BinaryForm(packet)}) {
        auto d = Reader(form);
        std::shared_ptr<const Por::View::Unit> back;
        {
            ::Serialization::ReadMetaScope scope(*d, MetaInfo("Param"));
            PS::DeserializeConstUnit(*d, back);
        }
        ASSERT_TRUE(back);
        EXPECT_TRUE(Por::Util::UnitsEqual(*back, *unit));
    }

    auto empty = Reader(none);
    std::shared_ptr<const Por::View::Unit> back = unit;
    empty->StartReadMetaInfo(MetaInfo("Param"));
    PS::DeserializeConstUnit(*empty, back);
    EXPECT_FALSE(back);

    // "is_empty" false with an empty "value": no unit.
    auto blank = Reader(Wrap("<is_empty>0</is_empty><value></value>"));
    back = unit;
    PS::DeserializeConstUnit(*blank, back);
    EXPECT_FALSE(back);

    // A damaged blob fails and leaves the holder as it was.
    auto damaged = Reader(Wrap("<is_empty>0</is_empty><value>VQcF</value>"));
    back = unit;
    EXPECT_EQ(CatchPacket([&] { PS::DeserializeConstUnit(*damaged, back); }).Code, 0x00FA0021u);
    EXPECT_EQ(back, unit);
}

// Randomized mutations of valid packets (fixed seed, bounded): the deserializer and unit transport
// fail only with errors, never with a crash or a sanitizer report.
TEST(XmlPacketFuzz, MutatedPacketsFailCleanly) {
    TestSupport::ExpectAssertions();
    namespace PS = Por::Serialization;
    std::shared_ptr<const Por::View::Unit> unit = SampleUnit();
    const std::vector<std::string> seeds = {
        Packet([&](Serializer& s) { WriteValues(s, Sample(true)); }),
        Packet([&](Serializer& s) {
            ::Serialization::MetaScope scope(s, MetaInfo("Param", 4));
            PS::SerializeConstUnit(s, unit);
        }),
    };
    const std::string tokens[] = {"<",         ">",      "</",        "&#",   "&#x10FFFF;",
                                  "<![CDATA[", "]]>",    "version=\"", "=",    "<item>",
                                  "</Values>", "\xF0\x9F", std::string(1, '\0'), "&amp",
                                  "BXML",      "/>",     "<!--",      "AAAA"};
    std::mt19937 random(20261212);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    int loaded = 0;
    for (int iteration = 0; iteration < 1000; ++iteration) {
        std::string packet = seeds[pick(seeds.size())];
        const size_t mutations = 1 + pick(4);
        for (size_t m = 0; m < mutations && !packet.empty(); ++m) {
            const size_t at = pick(packet.size());
            switch (pick(5)) {
                case 0: packet[at] = static_cast<char>(pick(256)); break;
                case 1: packet.erase(at, 1 + pick(8)); break;
                case 2: packet.insert(at, tokens[pick(std::size(tokens))]); break;
                case 3: packet.resize(at); break;
                default: {
                    const size_t from = pick(packet.size());
                    packet.insert(at, packet.substr(from, 1 + pick(24)));
                }
            }
        }
        auto d = Reader(packet);
        if (d->GetNextMeta().Name.empty())
            continue;
        ++loaded;
        CatchPacket([&] { ReadValues(*d); });
        auto again = Reader(packet);
        CatchPacket([&] {
            ::Serialization::ReadMetaScope scope(*again, MetaInfo("Param"));
            std::shared_ptr<const Por::View::Unit> back;
            PS::DeserializeConstUnit(*again, back);
        });
        // Whatever loaded also survives a walk over every element in document order.
        auto walk = Reader(packet);
        int visits = 0;
        std::function<void(int)> visit = [&](int depth) {
            for (MetaInfo next = walk->GetNextMeta();
                 !next.Name.empty() && depth < 64 && ++visits < 5000;
                 next = walk->GetNextMeta()) {
                CatchPacket([&] {
                    ::Serialization::ReadMetaScope scope(*walk, next);
                    walk->GetSubjectVersion();
                    Common::String text;
                    walk->Read(MetaInfo(""), text);
                    visit(depth + 1);
                });
            }
        };
        visit(0);
    }
    EXPECT_GT(loaded, 50);
}

}  // namespace
