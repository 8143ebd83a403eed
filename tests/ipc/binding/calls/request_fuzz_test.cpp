// Randomized damage to what the request layer reads from a peer or a stored script: request
// bodies (ExtractData), script texts and reply bodies. Nothing may crash, read outside its
// buffer or throw anything but Common::Error. Fixed seed and counts.
#include "ipc/binding/calls/request_adapter.h"
#include "ipc/binding/calls/request_impl.h"
#include "ipc/binding/calls/request_script.h"
#include "ipc/binding/calls/request_test_util.h"

#include "serialize/xml_packet_deserializer.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace RequestTest;
using Binding::Detail::RequestImpl;
using Binding::Detail::RequestInfo;

// Mutate damages a copy of a valid input with one to three random edits, each a byte overwritten,
// a cut, a byte removed or a digit written. The test prepares a request message, a script text and
// a reply body once, then damages each of them in 200 rounds and hands the result to its reader.
// All draws come from one generator in a fixed order, so a change in their number or order shifts
// the later rounds.
template <typename Sequence>
Sequence Mutate(Sequence bytes, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 3);
    // A cut at position 0 leaves nothing, and random() % 0 is undefined, so the loop ends early on
    // an empty sequence.
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 4) {
        case 0:
            bytes[at] = static_cast<typename Sequence::value_type>(random());
            break;
        case 1:
            bytes.resize(at);
            break;
        case 2:
            bytes.erase(bytes.begin() + static_cast<long>(at));
            break;
        default:  // a digit, so numbers and lengths change but stay numbers
            bytes[at] = static_cast<typename Sequence::value_type>('0' + random() % 10);
            break;
        }
    }
    return bytes;
}

TEST(RequestFuzzTest, DamagedBodiesTextsAndRepliesFailOnlyWithErrors) {
    TestSupport::ExpectAssertions();  // damaged XML packets are reported as they load
    std::mt19937 random(1212);
    const RequestInfo info(271, 1, "ViewManager", "OpenDynamicView", 2, 1);
    // The request refers to these variables, and no round resets or checks them: a reply that
    // still parses may overwrite them.
    uint32_t viewId = 0;
    std::vector<UnitPtr> snapshot;
    Common::String note;
    RequestImpl<void(const Common::String&, uint32_t&, std::vector<UnitPtr>&, Common::String&)> request(
        info, {"specification", u"spec"}, {"viewID", viewId}, {"snapshot", snapshot}, {"note", note});
    request.SetParameter("JobID", u"{3}");
    Binding::Server::RequestImpl adapter(request);
    const Bytes message = Of(adapter.CreateMessage().GetPacket(2));

    Binding::RequestScriptImpl script(request);
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    static_cast<const Core::Script&>(script).Serialize(*serializer);
    Bytes textBytes;
    serializer->GetData(textBytes);
    const std::string text(textBytes.begin(), textBytes.end());

    const std::vector<UnitPtr> units = {TextUnit(u"one"), TextUnit(u"two")};
    const Bytes replyBody = LoopbackPeer::ReplyBody("ViewManager", "OpenDynamicView", Common::Success,
                                                    [&](Serialization::Serializer& s) {
                                                        s.Write(Serialization::MetaInfo("viewID"), uint32_t(5));
                                                        Serialization::Generated::WriteField(s, "snapshot", units);
                                                        s.Write(Serialization::MetaInfo("note"), Common::String(u"n"));
                                                    });

    for (int i = 0; i < 200; ++i) {
        // Cutting and erasing keep the vector's old capacity, where a read past the end could go
        // unnoticed; hence the second copy.
        const Bytes damaged = Mutate(message, random);
        const Bytes exact(damaged);  // its own allocation of exactly that size
        Core::ParametersMap map;
        std::unique_ptr<Binding::Server::ParametersPacket> out;
        try {
            Binding::Server::RestoreRequestMessage(Binding::Server::StubPacket(exact.data(), exact.size()), 2, map, out);
        } catch (const Common::Error&) {
        }

        // A new script each round, since Deserialize changes it and a half-read text must not
        // carry over.
        Binding::RequestScriptImpl target(request);
        const std::string damagedText = Mutate(text, random);
        try {
            auto reader = Serialization::CreateXMLPacketDeserializer(damagedText.data(), damagedText.size(), 0);
            static_cast<Core::Script&>(target).Deserialize(*reader);
            // For texts that still read, the message built from them must hold up as well.
            target.CreateMessage();
        } catch (const Common::Error&) {
        }

        const Bytes damagedReply = Mutate(replyBody, random);
        // Stands outside the try blocks: HandleReply has to answer damage as a returned error, and
        // an exception here fails the test.
        adapter.HandleReply(*Reply(LoopbackPeer::ReplyMessage(Common::Success, damagedReply)));
    }
}

}  // namespace
