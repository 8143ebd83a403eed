// Typed requests: their request element and body as a serving peer reads them, versions, the
// parameter modes, and the reading of replies into the caller's variables.
#include "ipc/binding/calls/request_adapter.h"
#include "ipc/binding/calls/request_impl.h"
#include "ipc/binding/calls/request_test_util.h"

#include "serialize/obscurer.h"
#include "serialize/xml_packet_deserializer.h"
#include "support/assertion_guard.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace RequestTest;
using Binding::Detail::ParameterHolder;
using Binding::Detail::RequestImpl;
using Binding::Detail::RequestInfo;

// Requests go out through Send, which wraps a typed request in an adapter, makes a message and
// lets LoopbackPeer read it as a serving peer; XPath then questions the XML with xmllint. Replies
// come in the other way: ReplyWith or ReplyMessage builds one, and HandleReply on an adapter
// stores its values in the variables the request's parameters refer to. The adapter only borrows
// the request, and the request its output variables, so both must outlive the call. Errors in a
// reply come back as the returned value.
LoopbackPeer::ReceivedRequest Send(Binding::Detail::RequestBase& typed, int connectivityVersion = 2) {
    Binding::Server::RequestImpl adapter(typed);
    const Bytes bytes = Of(adapter.CreateMessage().GetPacket(static_cast<uint8_t>(connectivityVersion)));
    LoopbackPeer::ReceivedRequest received;
    std::string why;
    // EXPECT and not ASSERT: ASSERT_TRUE returns without a value, which a function with a result
    // does not allow.
    EXPECT_TRUE(LoopbackPeer::ReadRequest(bytes, connectivityVersion, received, why)) << why;
    return received;
}

std::string XPath(const std::string& file, const std::string& expression) {
    int status = -1;
    // Both strings stand in single quotes on a shell command line, so neither may contain one.
    // Standard error is merged in, so a failure shows xmllint's own message.
    const std::string out = TestSupport::RunCommand(
        "xmllint --xpath '" + expression + "' '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // Takes off one newline only if there is one; an empty output is returned as it is, since
    // back() needs a character.
    return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
}

TEST(TypedRequestTest, RequestElementIsWellFormedAndCarriesTheValuesWritten) {
    TestSupport::TempDir dir;
    const Common::Guid id{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Markup characters and a non-ASCII letter, which must be escaped or encoded for the XML to
    // stay well-formed.
    std::vector<std::u16string> names = {u"a<b", u"\u00e9&"};
    RequestImpl<void(const Common::String&, uint32_t, int64_t, Common::Guid,
                     const std::vector<std::u16string>&)>
        request(UnregisterInfo, {"objectId", u"obj \"1\" <&>"}, {"flags", 7u}, {"delta", -5},
                {"subject", id}, {"names", names});
    request.SetParameter("JobID", u"{42}");
    const LoopbackPeer::ReceivedRequest received = Send(request);
    EXPECT_EQ(received.ComponentId, 274u);
    EXPECT_EQ(received.MethodIndex, 3u);
    // No version was set, so the all-ones starting value is sent.
    EXPECT_EQ(received.Version, ~uint64_t(0));
    EXPECT_EQ(received.FormatterVersion, 1);
    EXPECT_EQ(received.FormatterRevision, 1);
    EXPECT_EQ(received.Parameters, (Core::ParametersMap{{"JobID", u"{42}"}}));

    const std::string file = dir.Path() + "/request.xml";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before xmllint opens it.
    std::ofstream(file, std::ios::binary) << received.RequestXml;
    int status = -1;
    const std::string lint = TestSupport::RunCommand("xmllint --noout '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;
    const std::string root = "/XML_SERIALIZER/request_ObjectManager_UnregisterObject/";
    EXPECT_EQ(XPath(file, "string(" + root + "objectId)"), "obj \"1\" <&>");
    EXPECT_EQ(XPath(file, "string(" + root + "flags)"), "7");
    EXPECT_EQ(XPath(file, "string(" + root + "delta)"), "-5");
    EXPECT_EQ(XPath(file, "count(" + root + "names/vector/item)"), "2");
    EXPECT_EQ(XPath(file, "string(" + root + "names/vector/item[1])"), "a<b");
    EXPECT_EQ(XPath(file, "count(/XML_SERIALIZER/*)"), "1");
}

TEST(TypedRequestTest, ReplyIsReadFromItsOwnElementOnly) {
    Common::String name = u"before";
    auto make = [&] {
        return std::make_unique<RequestImpl<void(Common::String&)>>(
            UnregisterInfo, ParameterHolder<Common::String&>("name", name));
    };
    auto request = make();
    Binding::Server::RequestImpl adapter(*request);
    auto write = [](Serialization::Serializer& s) { s.Write(Serialization::MetaInfo("name"), Common::String(u"after")); };
    // The values are the same in both replies; only the method in the element's name differs, and
    // that alone makes the reading fail and leaves name untouched.
    EXPECT_NE(adapter.HandleReply(*ReplyWith("ObjectManager", "Other", Common::Success, write)).GetCode(), 0u);
    EXPECT_EQ(name, u"before");
    EXPECT_TRUE(adapter.HandleReply(*ReplyWith("ObjectManager", "UnregisterObject", Common::Success, write)).IsSuccess());
    EXPECT_EQ(name, u"after");
}

TEST(TypedRequestTest, VersionsStayBetweenSinceAndClientVersion) {
    // Client version 2 and since version 1: 1 and 2 are accepted, 0 and 3 fall just outside.
    RequestInfo info(271, 1, "ViewManager", "OpenDynamicView", 2, 1);
    info.SetVersion(~uint64_t(0));  // the version held: nothing happens
    EXPECT_EQ(info.GetVersion(), ~uint64_t(0));
    for (uint64_t version : {uint64_t(1), uint64_t(2)}) {
        info.SetVersion(version);
        EXPECT_EQ(info.GetVersion(), version);
    }
    TestSupport::ExpectAssertions();
    // A refusal throws and stores nothing: the 2 accepted last in the loop above stays.
    for (uint64_t refused : {uint64_t(0), uint64_t(3)}) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { info.SetVersion(refused); }, &message), 0x00AD0017u);
        EXPECT_EQ(message, "The component version is not supported. The server or client is out of date.");
        EXPECT_EQ(info.GetVersion(), 2u);
    }
    EXPECT_NE(TestSupport::AssertionLog().find("Invalid version requested."), std::string::npos);
}

TEST(TypedRequestTest, ParameterModesDecideWhatIsWrittenReadAndObscured) {
    TestSupport::ExpectAssertions();
    Common::String sent = u"secret", returned = u"old", onlySent = u"s1", onlyRead = u"r1",
                   never = u"n1", hidden = u"h1";
    uint32_t number = 5;
    // The number after a variable is its mode. As checked below, 4 is written and read obscured, 1
    // only written, 2 only read, 6 only read and obscured, 9 neither. 5 asks for obscuring a value
    // that is no string, so number is reported, left out of the request and not read.
    RequestImpl<void(Common::String&, Common::String&, Common::String&, Common::String&,
                     Common::String&, uint32_t&)>
        request(UnregisterInfo, {"sent", sent, 4}, {"onlySent", onlySent, 1},
                {"onlyRead", onlyRead, 2}, {"never", never, 9}, {"hidden", hidden, 6},
                {"number", number, 5});
    const std::string xml = Send(request).RequestXml;
    EXPECT_NE(xml.find("<sent>" + Common::ToUtf8(Serialization::Obscure(u"secret")) + "</sent>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("secret"), std::string::npos);
    EXPECT_NE(xml.find("<onlySent>s1</onlySent>"), std::string::npos);
    for (const char* absent : {"onlyRead", "never", "hidden", "number"})
        EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
    EXPECT_NE(TestSupport::AssertionLog().find("Value is not encryptable but encyption was requested"),
              std::string::npos);

    Binding::Server::RequestImpl adapter(request);
    auto reply = ReplyWith("ObjectManager", "UnregisterObject", Common::Success,
                           [](Serialization::Serializer& s) {
                               using Serialization::MetaInfo;
                               // What the peer returns, then values it should not have.
                               s.Write(MetaInfo("sent"), Serialization::Obscure(u"back"));
                               s.Write(MetaInfo("onlyRead"), Common::String(u"r2"));
                               s.Write(MetaInfo("hidden"), Serialization::Obscure(u"h2"));
                               s.Write(MetaInfo("onlySent"), Common::String(u"s2"));
                               s.Write(MetaInfo("never"), Common::String(u"n2"));
                               s.Write(MetaInfo("number"), uint32_t(9));
                           });
    // The three values after hidden are ignored, not refused: the reply succeeds though it carries
    // them.
    EXPECT_TRUE(adapter.HandleReply(*reply).IsSuccess());
    EXPECT_EQ(sent, u"back");
    EXPECT_EQ(onlySent, u"s1");
    EXPECT_EQ(onlyRead, u"r2");
    EXPECT_EQ(never, u"n1");
    EXPECT_EQ(hidden, u"h2");
    EXPECT_EQ(number, 5u);
}

// The shape of a view-opening call: a structure sent, a number and a snapshot of units returned,
// then a note.
struct OpenCall {
    // Old values that differ from those the replies carry, so a variable left alone can be told
    // from one that was filled.
    uint32_t ViewId = 1;
    std::vector<UnitPtr> Snapshot = {TextUnit(u"old")};
    Common::String Note = u"old note";
    // Declared last, because its parameters refer to the three members above. A copied OpenCall
    // would still write to the original's members, so it is used in place.
    RequestImpl<void(const Common::String&, uint32_t&, std::vector<UnitPtr>&, Common::String&)> Request{
        RequestInfo(271, 1, "ViewManager", "OpenDynamicView", 2, 1),
        {"specification", u"spec"}, {"viewID", ViewId}, {"snapshot", Snapshot}, {"note", Note}};
};

TEST(TypedRequestTest, RepliesFillWhatTheyCarryAndFailWhatTheyCannotRead) {
    const std::vector<UnitPtr> fresh = {TextUnit(u"one"), TextUnit(u"two")};
    using Serialization::MetaInfo;
    auto writeId = [](Serialization::Serializer& s) { s.Write(MetaInfo("viewID"), uint32_t(77)); };
    auto writeSnapshot = [&](Serialization::Serializer& s) {
        Serialization::Generated::WriteField(s, "snapshot", fresh);
    };
    auto writeNote = [](Serialization::Serializer& s) { s.Write(MetaInfo("note"), Common::String(u"new")); };
    // Builds the nesting of a vector with one item by hand: not empty, but with four bytes that
    // are no unit. The scopes close in reverse order when the function ends.
    auto corruptSnapshot = [](Serialization::Serializer& s) {
        Serialization::MetaScope field(s, MetaInfo("snapshot"));
        Serialization::MetaScope kind(s, MetaInfo("vector"));
        Serialization::MetaScope item(s, MetaInfo("item"));
        s.Write(MetaInfo("is_empty"), false);
        s.Write(MetaInfo("value"), std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04});
    };
    // What reading that corrupt blob raises on its own.
    const uint32_t blobError = CodeOf([&] {
        auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
        corruptSnapshot(*serializer);
        Bytes bytes;
        serializer->GetData(bytes);
        auto reader = Serialization::CreateXMLPacketDeserializer(bytes.data(), bytes.size(), 0);
        std::vector<UnitPtr> units;
        Serialization::Generated::ReadField(*reader, MetaInfo("snapshot"), units);
    });
    // A code of 0 would turn the corrupt case into one that expects success.
    ASSERT_NE(blobError, 0u);
    const Common::Error remoteFailure(0x00FC0009, u"DML: the view cannot be opened.", COMMON_LINE_TAG);

    using Writer = std::function<void(Serialization::Serializer&)>;
    struct Case {
        const char* Name;
        std::vector<Writer> Results;
        Common::Error Result;
        uint32_t Answer;
        bool Id, Snapshot, Note;  // which variables change
    };
    // A missing element leaves its variable alone and is no error. Parameters are read in their
    // declared order up to the first failure: with the corrupt blob the id is already 77, the
    // snapshot stays old and the note after it is not reached. A failed result is answered with
    // its code, and the values next to it are not stored.
    const Case cases[] = {
        {"all present", {writeId, writeSnapshot, writeNote}, Common::Success, 0, true, true, true},
        {"first missing", {writeSnapshot, writeNote}, Common::Success, 0, false, true, true},
        {"middle missing", {writeId, writeNote}, Common::Success, 0, true, false, true},
        {"last missing", {writeId, writeSnapshot}, Common::Success, 0, true, true, false},
        {"corrupt unit blob", {writeId, corruptSnapshot, writeNote}, Common::Success, blobError, true, false, false},
        {"failure only in result", {writeId, writeSnapshot, writeNote}, remoteFailure, 0x00FC0009, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenCall call;
        // Taken before the reply is read. The units are held by pointer, so contents are compared
        // through their written text.
        const std::string oldSnapshot = FieldText(call.Snapshot);
        Binding::Server::RequestImpl adapter(call.Request);
        auto reply = ReplyWith("ViewManager", "OpenDynamicView", c.Result, [&](Serialization::Serializer& s) {
            for (const Writer& w : c.Results)
                w(s);
        });
        const Common::Error answer = adapter.HandleReply(*reply);
        EXPECT_EQ(answer.GetCode(), c.Answer);
        EXPECT_EQ(call.ViewId, c.Id ? 77u : 1u);
        EXPECT_EQ(FieldText(call.Snapshot), c.Snapshot ? FieldText(fresh) : oldSnapshot);
        EXPECT_EQ(call.Note, c.Note ? u"new" : u"old note");
    }
}

// A reply body that does not parse (a damaged or cut reply) fails the call with the parse error,
// with no assertion report.
TEST(TypedRequestTest, BodyThatIsNotAnXmlPacketAnswersTheParseErrorAndTouchesNothing) {
    OpenCall call;
    Binding::Server::RequestImpl adapter(call.Request);
    const Bytes junk = {'n', 'o', 't', ' ', '<', 'x', 'm', 'l'};
    // The message reports success and only the body is bad, so the code can come from the parse
    // alone. It is returned, not thrown.
    const Common::Error answer = adapter.HandleReply(*Reply(LoopbackPeer::ReplyMessage(Common::Success, junk)));
    EXPECT_EQ(answer.GetCode(), 0x3B0001u);
    EXPECT_EQ(Common::ToUtf8(answer.GetMessage()), "Failed to parse the XML.");
    EXPECT_EQ(call.ViewId, 1u);
    EXPECT_EQ(call.Note, u"old note");
}

TEST(TypedRequestTest, ParametersAndReaderOfTheRequestItself) {
    RequestImpl<void(uint32_t)> request(UnregisterInfo, {"count", 3u});
    request.SetParameter("a", u"1");
    const Core::ParametersMap before = request.GetParameters();
    request.SetParameter("a", u"2");
    EXPECT_EQ(before.at("a"), u"1");
    // Setting a key again overwrites its value; the copy taken before keeps the old one.
    EXPECT_EQ(request.GetParameters(), (Core::ParametersMap{{"a", u"2"}}));
    EXPECT_EQ(request.DynamicCast(Binding::RequestBaseName),
              static_cast<Binding::Detail::RequestBase*>(&request));

    // Reads the request's own element without an adapter or message being made.
    auto reader = request.CreateReader(0);
    Serialization::ReadMetaScope element(*reader, Serialization::MetaInfo("request_ObjectManager_UnregisterObject"));
    uint32_t count = 0;
    reader->Read(Serialization::MetaInfo("count"), count);
    EXPECT_EQ(count, 3u);
}

}  // namespace
