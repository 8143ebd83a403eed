/*
 * Sends before/after messages to presentation endpoints and checks which client callback they turn
 * into. A missing before is a creation, a missing after a deletion, and both together a change.
 * RecordingClient turns its callbacks into text, so expectations are built by dumping equal units
 * with the same printer. One client class serves subscription and report endpoints alike, and
 * Context sets what varies: tracking, full objects and the id of the entry point.
 */
#include "dml/server/gateway/presentation_endpoint.h"

#include "dml/server/gateway/server_test_util.h"

#include "dml/api/options_accessors.h"
#include "por/diff/diff_builder.h"
#include "por/utilities/unit_printer.h"
#include "support/assertion_guard.h"

namespace PresentationEndpointTests {

using namespace ServerTest;
using PorTest::Bool;
using PorTest::Comp;
using PorTest::Factory;
using PorTest::Nil;
using PorTest::U32;
using PorTest::UnitPtr;
using Strings = std::vector<std::string>;

SharedUnit Share(UnitPtr unit) { return SharedUnit(std::move(unit)); }
UnitPtr Key(UnitPtr unit) { return PorTest::WithTrait(std::move(unit), "PrimaryKey", Nil()); }
std::string Dump(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}
// ID carries the key mark, which lets a deletion be reported by the key alone: for Object(1, 2)
// that is Key(U32(1)).
SharedUnit Object(uint32_t id, uint32_t a) { return Share(Comp("ID", Key(U32(id)), "A", U32(a))); }

// The value of the "__linetag" trait, or "-" when there is none.
std::string LineTag(const Por::View::Unit& unit) {
    std::string tag = "-";
    auto find = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
        tag = Dump(trait.GetUnit());
        return true;
    });
    unit.GetTraits().Find(Por::Title("__linetag"), find);
    return tag;
}

// Records every callback as text; throws for callback number ThrowAt (from 1).
class RecordingClient final : public Dml::SubscriptionReader, public Dml::ReportReader {
public:
    Strings Calls;
    // Zero means no throw: the count is compared after the call has been added and is at least 1
    // by then. A callback that throws is therefore recorded too.
    size_t ThrowAt = 0;

    using Dml::ReportReader::OnSubject;
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override {
        Note("created " + Dump(object) + " tag " + LineTag(object));
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        Note("changed " + Dump(before) + " " + Dump(after));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        Note("deleted " + Dump(object));
    }
    void OnSubject(const Por::View::Unit& object) override {
        Note("subject " + Dump(object) + " tag " + LineTag(object));
    }

private:
    void Note(std::string call) {
        Calls.push_back(std::move(call));
        if (Calls.size() == ThrowAt)
            throw Common::Error(0x00FC7704, u"client fails", Common::LineTag());
    }
};

Dml::Detail::EndpointContext Context(bool tracking, bool fullObjects, uint64_t id = 42) {
    Core::EntryPoint entryPoint;
    entryPoint.ID = id;
    entryPoint.File = "caller.cpp";
    entryPoint.Line = 17;
    Dml::ViewSpec spec{Share(Comp("A", U32(1))), nullptr};
    // Without it Options stays null and the client gets keys and diffs.
    if (fullObjects)
        spec.Options = Share(Comp("FullObjectNotifications", Bool(true)));
    return Dml::Detail::EndpointContext(Dml::MakeCallbackMetrics(0, 1, true), entryPoint, spec,
                                        tracking, &Factory());
}

TEST(PresentationEndpointTest, SubscriptionEndpointsCallTheClientPerKind) {
    const std::string key = Dump(*Share(Key(U32(1))));
    const std::string object1 = Dump(*Object(1, 1));
    for (bool fullObjects : {false, true}) {
        RecordingClient client;
        auto endpoint = Dml::Detail::MakePresentationEndpoint(Context(false, fullObjects), client);
        // One object's life: created with A = 1, changed to A = 2, deleted. The false answers mean
        // that the endpoint goes on taking messages.
        EXPECT_FALSE(endpoint->Consume({nullptr, Object(1, 1)}));
        EXPECT_FALSE(endpoint->Consume({Object(1, 1), Object(1, 2)}));
        EXPECT_FALSE(endpoint->Consume({Object(1, 2), nullptr}));
        ASSERT_EQ(client.Calls.size(), 3u);
        EXPECT_EQ(client.Calls[0], "created " + object1 + " tag -");
        if (fullObjects) {
            EXPECT_EQ(client.Calls[1], "changed " + object1 + " " + Dump(*Object(1, 2)));
            EXPECT_EQ(client.Calls[2], "deleted " + Dump(*Object(1, 2)));
        } else {
            // By default a change is told as the key and the packed diff from before to after;
            // with full objects the same callback gets both complete versions.
            const auto diff = Por::MakePackedDiff(*Object(1, 1), *Object(1, 2), Factory());
            EXPECT_EQ(client.Calls[1], "changed " + key + " " + Dump(*diff));
            EXPECT_EQ(client.Calls[2], "deleted " + key);
        }
    }
}

TEST(PresentationEndpointTest, AThrowingClientIsShieldedAndTheNextMessageArrives) {
    RecordingClient client;
    client.ThrowAt = 1;
    auto endpoint = Dml::Detail::MakePresentationEndpoint(Context(false, false), client);
    // The client throws on this change, yet Consume answers as for a success, so the feeding side
    // does not see the failure.
    EXPECT_FALSE(endpoint->Consume({Object(1, 1), Object(1, 2)}));
    EXPECT_FALSE(endpoint->Consume({nullptr, Object(2, 1)}));
    EXPECT_EQ(client.Calls.size(), 2u);

    // What is traced for it: the outer error over the described input over the client's error.
    const Common::Error cause(0x00FC7704, u"client fails", Common::LineTag());
    Core::EntryPoint entryPoint;
    entryPoint.File = "caller.cpp";
    entryPoint.Line = 17;
    const Common::Error traced = Dml::Detail::FormatConsumeError(
        entryPoint, Share(Comp("A", U32(1))), {Object(1, 1), Object(1, 2)}, cause);
    // The two upper errors have the same code, so the levels are told apart by depth and by text.
    EXPECT_EQ(traced.GetCode(), 0x00FC0022u);
    const Common::Error inner = traced.GetSubError();
    EXPECT_EQ(inner.GetCode(), 0x00FC0022u);
    // The data after comes first in the text although the message holds before first, so A = 2 is
    // printed above A = 1.
    const std::u16string expected =
        u"DML: Failed to update the subscriptions with the following input:\ncaller.cpp:17\n"
        u"View specification:\n " + Por::Util::UnitToString(*Share(Comp("A", U32(1)))) +
        u"\nData after:\n " + Por::Util::UnitToString(*Object(1, 2)) + u"\nData before:\n " +
        Por::Util::UnitToString(*Object(1, 1));
    EXPECT_EQ(inner.GetMessage(), expected);
    EXPECT_EQ(inner.GetSubError().GetCode(), 0x00FC7704u);
}

TEST(PresentationEndpointTest, AnEmptyMessageIsReportedAndSkipped) {
    // Called before the message is consumed, since the empty message raises an assertion, which
    // the test then looks up in the log.
    TestSupport::ExpectAssertions();
    RecordingClient client;
    auto endpoint = Dml::Detail::MakePresentationEndpoint(Context(false, false), client);
    EXPECT_FALSE(endpoint->Consume({nullptr, nullptr}));
    EXPECT_TRUE(client.Calls.empty());
    EXPECT_NE(TestSupport::AssertionLog().find("Broken logic. Message is empty"),
              std::string::npos);
}

TEST(PresentationEndpointTest, TrackingTagsCreatedObjectsWithTheEntryPoint) {
    struct Case {
        uint64_t Id;
        // 42 is 2A in hexadecimal and is filled up with leading zeros; the second id has 13 digits
        // and is kept whole.
        const char16_t* Tag;
    } cases[] = {{42, u"_0x0000000002A_"}, {0xABCDEF0123456ull, u"_0xABCDEF0123456_"}};
    for (const Case& c : cases)
        EXPECT_EQ(Dml::Detail::MakeEntryPointTag(c.Id), c.Tag);

    // LineTag returns the trait's value dumped as a unit, so the expected tag has to be dumped as
    // a string unit too.
    const std::string tag = Dump(*Share(Factory().CreateString(u"_0x0000000002A_")));
    RecordingClient client;
    auto endpoint = Dml::Detail::MakePresentationEndpoint(Context(true, false), client);
    endpoint->Consume({nullptr, Object(1, 1)});
    endpoint->Consume({Object(1, 1), nullptr});
    ASSERT_EQ(client.Calls.size(), 2u);
    EXPECT_NE(client.Calls[0].find(" tag " + tag), std::string::npos) << client.Calls[0];
    EXPECT_EQ(client.Calls[1], "deleted " + Dump(*Share(Key(U32(1)))));
}

TEST(PresentationEndpointTest, AReportEndpointDeliversCreatedObjectsOnly) {
    for (bool tracking : {false, true}) {
        auto client = std::make_shared<RecordingClient>();
        auto endpoint = Dml::Detail::MakeReportPresentationEndpoint(Context(tracking, false),
                                                                    client);
        endpoint->Consume({nullptr, Object(1, 1)});
        // Neither this change nor the deletion after it may reach the client, which leaves one
        // call.
        endpoint->Consume({Object(1, 1), Object(1, 2)});
        endpoint->Consume({Object(1, 1), nullptr});
        ASSERT_EQ(client->Calls.size(), 1u) << tracking;
        // rfind from position 0 finds the prefix or nothing, so this is a starts-with check.
        EXPECT_EQ(client->Calls[0].rfind("subject ", 0), 0u);
        // A missing tag is written as "-", so the text " tag -" must be there without tracking and
        // absent with it.
        EXPECT_EQ(client->Calls[0].find(" tag -") == std::string::npos, tracking);
    }
}

}  // namespace PresentationEndpointTests
