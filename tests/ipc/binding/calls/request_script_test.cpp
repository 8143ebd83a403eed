// Request scripts: the text form written and read back, texts of older versions and damaged
// texts, the stored request element, replies, and the narrow base64 decoder the text form uses.
#include "ipc/binding/calls/request_script.h"
#include "ipc/binding/calls/request_test_util.h"

#include "common/base64.h"
#include "serialize/xml_packet_deserializer.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

using namespace RequestTest;
using Binding::Detail::RequestImpl;
using Binding::Detail::RequestInfo;
using Serialization::MetaInfo;

// TextOf writes a script's text form through Core::Script, ReadText reads one back into an
// existing script, and Replace swaps or cuts single elements to make older and damaged texts from
// a good one. Scripts are built from the request in Typed, which has a startup parameter so the
// map is not empty. Reading changes the script it is given, so tests that read use a new script
// for each text. The last test calls the base64 decoder alone.
std::string TextOf(const Binding::RequestScriptImpl& script) {
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    // The class inherits a Serialize from Core::Script and one from Binding::Request; the cast
    // chooses the script's text form.
    static_cast<const Core::Script&>(script).Serialize(*serializer);
    Bytes bytes;
    serializer->GetData(bytes);
    return std::string(bytes.begin(), bytes.end());
}

void ReadText(Binding::RequestScriptImpl& script, const std::string& text) {
    auto reader = Serialization::CreateXMLPacketDeserializer(text.data(), text.size(), 0);
    static_cast<Core::Script&>(script).Deserialize(*reader);
}

// Replaces the first element named name (with its content) by replacement.
std::string Replace(std::string text, const std::string& name, const std::string& replacement) {
    // The tag is searched with its closing bracket, so packet_body does not find packet_body_size.
    // The element must be there, without attributes: otherwise begin is npos and replace throws
    // std::out_of_range.
    const size_t begin = text.find("<" + name + ">");
    const size_t end = text.find("</" + name + ">") + name.size() + 3;
    return text.replace(begin, end - begin, replacement);
}

struct Typed {
    RequestImpl<void(const Common::String&)> Request{UnregisterInfo, {"objectId", u"object-1"}};
    Typed() { Request.SetParameter("JobID", u"{1}"); }
};

TEST(RequestScriptTest, TextFormListsItsKeysInOrderAndReadsBackEqual) {
    Typed typed;
    Binding::RequestScriptImpl script(typed.Request);
    EXPECT_TRUE(script.HasXmlData());
    const std::string text = TextOf(script);
    size_t position = 0;
    // Each search starts where the last key was found, so keys that are present but out of order
    // fail.
    for (const char* key : {"<component_id>274<", "<component_name>ObjectManager<", "<method_id>3<",
                            "<method_name>UnregisterObject<", "<startup_info><map><item><first>JobID<",
                            "<xml_data>", "<packet_body_size>", "<packet_body>",
                            "<interface_client_version>1<", "<interface_since_version>1<",
                            "<interface_version>"}) {
        const size_t found = text.find(key, position);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        position = found;
    }

    Typed other;
    // An entry the text does not have: the parameters equal the source's afterwards only if
    // reading replaces the map instead of adding to it.
    other.Request.SetParameter("extra", u"e");
    Binding::RequestScriptImpl read(other.Request);
    ReadText(read, text);
    const RequestInfo info = read.GetRequestInfo();
    EXPECT_EQ(info.ComponentId, 274u);
    EXPECT_EQ(info.MethodName, "UnregisterObject");
    EXPECT_EQ(info.InterfaceVersion, script.GetRequestInfo().InterfaceVersion);
    EXPECT_EQ(read.GetParameters(), script.GetParameters());
    EXPECT_EQ(Of(*read.GetPacket()), Of(*script.GetPacket()));
    EXPECT_EQ(TextOf(read), text);

    auto clone = script.Clone();
    EXPECT_EQ(Of(*clone->GetPacket()), Of(*script.GetPacket()));
}

TEST(RequestScriptTest, OlderAndDamagedTexts) {
    TestSupport::ExpectAssertions();  // the refused version below is reported
    Typed typed;
    Binding::RequestScriptImpl source(typed.Request);
    source.SetVersion(1);
    const std::string text = TextOf(source);
    auto without = [&](std::string t, const char* name) { return Replace(std::move(t), name, ""); };
    {
        // Without any of the three version elements, reading succeeds and client, since and plain
        // version all answer 1.
        std::string old = without(without(without(text, "interface_client_version"), "interface_since_version"),
                                  "interface_version");
        Binding::RequestScriptImpl script(typed.Request);
        ReadText(script, old);
        EXPECT_EQ(script.GetClientVersion(), 1u);
        EXPECT_EQ(script.GetSinceVersion(), 1u);
        EXPECT_EQ(script.GetVersion(), 1u);
    }
    {
        // Version 5 lies above the client version even as the text states it. Reading does not
        // fail: the refusal is reported, and both versions answer 1.
        std::string refused = Replace(Replace(text, "interface_client_version", "<interface_client_version>2</interface_client_version>"),
                                      "interface_version", "<interface_version>5</interface_version>");
        Binding::RequestScriptImpl script(typed.Request);
        ReadText(script, refused);
        EXPECT_EQ(script.GetClientVersion(), 1u);
        EXPECT_EQ(script.GetVersion(), 1u);
    }
    {
        Binding::RequestScriptImpl script(typed.Request);
        const Bytes before = Of(*script.GetPacket());
        // An empty packet_body keeps the packet the script was built with, although
        // packet_body_size still states a length.
        ReadText(script, Replace(text, "packet_body", "<packet_body></packet_body>"));
        EXPECT_EQ(Of(*script.GetPacket()), before);
    }
    struct Refused {
        const char* Name;
        std::string Text;
        uint32_t Code;
    };
    // The size element is required, and it may not exceed what was decoded. In the last case 20
    // base64 characters with one pad make 14 bytes, which agrees with the size, so the refusal
    // comes from the missing body header.
    const Refused cases[] = {
        {"no packet_body_size", without(text, "packet_body_size"), 0x009C0002},
        {"size beyond the decoded bytes", Replace(text, "packet_body_size", "<packet_body_size>100000</packet_body_size>"), 0x00AD0001},
        {"body without the body header",
         Replace(Replace(text, "packet_body_size", "<packet_body_size>14</packet_body_size>"), "packet_body",
                 "<packet_body>AQAAAAIAAAB4eHh4eHg=</packet_body>"),
         0x00AD0001},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.Name);
        Binding::RequestScriptImpl script(typed.Request);
        EXPECT_EQ(CodeOf([&] { ReadText(script, c.Text); }), c.Code);
    }
}

TEST(RequestScriptTest, RequestSerializeAppendsTheStoredElementWithoutTheRoot) {
    Typed typed;
    Binding::RequestScriptImpl script(typed.Request);
    auto serializer = Serialization::CreateXMLPacketSerializer(2, 0);
    static_cast<Binding::Request&>(script).Serialize(*serializer);
    Bytes bytes;
    serializer->GetData(bytes);
    // The text opens with the UTF-8 byte order mark and has one root; had the stored packet's root
    // been copied too, XML_SERIALIZER would be nested.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "\xEF\xBB\xBF<XML_SERIALIZER><request_ObjectManager_UnregisterObject>"
              "<objectId>object-1</objectId></request_ObjectManager_UnregisterObject></XML_SERIALIZER>");

    auto reader = script.CreateReader(0);
    Serialization::ReadMetaScope element(*reader, MetaInfo("request_ObjectManager_UnregisterObject"));
    Common::String id;
    reader->Read(MetaInfo("objectId"), id);
    EXPECT_EQ(id, u"object-1");
}

TEST(RequestScriptTest, RepliesAnswerTheMessageErrorOrTheResult) {
    Typed typed;
    Binding::RequestScriptImpl script(typed.Request);
    const Common::Error messageError(0x00AE0010, u"Lost.", COMMON_LINE_TAG);
    const Common::Error result(0x00FC0003, u"DML: no such object.", COMMON_LINE_TAG);
    // A message error goes before the result: both are set here and 0x00AE0010 is answered.
    // Without one, the result's code comes back.
    EXPECT_EQ(script.HandleReply(*ReplyWith("ObjectManager", "UnregisterObject", result, nullptr, messageError)).GetCode(),
              0x00AE0010u);
    EXPECT_EQ(script.HandleReply(*ReplyWith("ObjectManager", "UnregisterObject", result, nullptr)).GetCode(), 0x00FC0003u);
    EXPECT_TRUE(script.HandleReply(*ReplyWith("ObjectManager", "UnregisterObject", Common::Success, nullptr)).IsSuccess());
}

TEST(Base64DecodeTest, StrictNarrowDecoding) {
    struct Case {
        const char* Text;
        bool Valid;
        Bytes Expected;
    };
    // Padding must complete a group of four characters, so TWE and TQ= are refused. Blanks are
    // skipped; characters after the pad and non-ASCII bytes are not accepted.
    const Case cases[] = {
        {"TWFu", true, {0x4D, 0x61, 0x6E}}, {"TWE=", true, {0x4D, 0x61}}, {"TW E=", true, {0x4D, 0x61}},
        {"TQ==", true, {0x4D}},             {"TWE", false, {}},          {"TWE=x", false, {}},
        {"TQ=", false, {}},                 {"TW\xC3\xA9", false, {}},   {"", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::string text = c.Text;
        // Room for 3 bytes per 4 characters, and never zero: the empty text gives 6 / 4 = 1, so
        // data() is not null and its valid end differs from the null of a refusal.
        Bytes out((3 * text.size() + 6) / 4);
        const uint8_t* end = Common::Base64::DecodeText(out.data(), text.data(), text.data() + text.size(),
                                                        Common::Base64::StandardDecodeTable.data(), true);
        ASSERT_EQ(end != nullptr, c.Valid);
        if (end) {
            EXPECT_EQ(Bytes(out.data(), out.data() + (end - out.data())), c.Expected);
        }
    }
}

}  // namespace
