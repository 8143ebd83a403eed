/*
 * Tests delivery that carries on when a reader throws: the exception is contained and the
 * remaining items still arrive. Recording readers fail at a chosen point, and the gaps in their
 * lists show which deliveries failed or were skipped. Further tests cover the error built to trace
 * such an exception and the inherited handling that passes handle-form calls on to the view forms.
 */
#include "dml/api/safe_invoke.h"

#include "dml/api/errors.h"
#include "dml_test_util.h"

#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// Records what it receives as text; throws on the call whose number is `throwAt` (1-based).
class ThrowingReportReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    // Passing 0 means never throw, because the counter is raised before it is compared and so
    // starts at 1.
    explicit ThrowingReportReader(int throwAt) : ThrowAt(throwAt) {}
    void OnSubject(const Por::View::Unit& object) override {
        // A throwing call is counted in Calls but leaves no entry in Seen.
        if (++Calls == ThrowAt)
            Common::ThrowError(Common::Error(0x12340001, u"reader failed", COMMON_LINE_TAG));
        Seen.push_back(Dump(object));
    }
    int ThrowAt;
    int Calls = 0;
    std::vector<std::string> Seen;
};

// Overriding the view forms would hide the inherited handle overloads of the same names; the using
// declarations keep them callable on this type.
class RecordingSubscriptionReader final : public Dml::NullSubscriptionReader {
public:
    using Dml::NullSubscriptionReader::OnSubjectChanged;
    using Dml::NullSubscriptionReader::OnSubjectCreated;
    using Dml::NullSubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override {
        Seen.push_back("created " + Dump(object));
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        // A "before" value of 66 is the trigger for failure, and it is checked before anything is
        // recorded.
        if (Dump(before) == Dump(*U32(66)))
            Common::ThrowError(Common::Error(0x12340002, u"reader failed", COMMON_LINE_TAG));
        Seen.push_back("changed " + Dump(before) + " -> " + Dump(after));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        Seen.push_back("deleted " + Dump(object));
    }
    std::vector<std::string> Seen;
};

}  // namespace

TEST(SafeReplay, AThrowingReaderStillReceivesTheRest) {
    std::vector<std::shared_ptr<const Por::View::Unit>> objects{Share(U32(1)), Share(U32(2)),
                                                                Share(U32(3))};
    ThrowingReportReader reader(2);
    Dml::Detail::DeliverObjectsSafely(objects, reader);
    // Three calls but only two entries: unit 2 reached the reader and failed there, and unit 3 was
    // still delivered.
    EXPECT_EQ(reader.Calls, 3);
    EXPECT_EQ(reader.Seen, (std::vector<std::string>{Dump(*U32(1)), Dump(*U32(3))}));
}

TEST(SafeReplay, ANullUnitInABatchIsSkippedNotDereferenced) {
    std::vector<std::shared_ptr<const Por::View::Unit>> objects{nullptr, Share(U32(7))};
    ThrowingReportReader reader(0);
    Dml::Detail::DeliverObjectsSafely(objects, reader);
    EXPECT_EQ(reader.Seen, (std::vector<std::string>{Dump(*U32(7))}));

    RecordingSubscriptionReader subscriber;
    // Kind 1 is a change and needs both units, so the missing second one causes a skip. Kind 2 is
    // a deletion and uses only the first, so its null is harmless.
    Dml::Detail::DeliverNotificationsSafely({{1, Share(U32(1)), nullptr}, {2, Share(U32(2)), {}}},
                                            subscriber);
    EXPECT_EQ(subscriber.Seen, (std::vector<std::string>{"deleted " + Dump(*U32(2))}));
}

TEST(SafeReplay, NotificationsFollowTheirKindAndSkipUnknownOnes) {
    // Kinds 0, 1 and 2 mean created, changed and deleted, and 3 is unknown. Of the five notes, one
    // is skipped and one throws, leaving three entries in their original order.
    std::vector<Dml::ChangeNotification> notes{
        {0, Share(U32(1)), nullptr},         {3, Share(U32(9)), Share(U32(9))},
        {1, Share(U32(66)), Share(U32(67))},  // the reader throws on this one
        {1, Share(U32(2)), Share(U32(3))},   {2, Share(U32(4)), nullptr},
    };
    RecordingSubscriptionReader reader;
    Dml::Detail::DeliverNotificationsSafely(notes, reader);
    EXPECT_EQ(reader.Seen,
              (std::vector<std::string>{"created " + Dump(*U32(1)),
                                        "changed " + Dump(*U32(2)) + " -> " + Dump(*U32(3)),
                                        "deleted " + Dump(*U32(4))}));
}

TEST(SafeReplay, TheTracedErrorIsTheBaseErrorCausedByTheThrownOne) {
    const Common::Error thrown(0x12340001, u"reader failed", COMMON_LINE_TAG);
    const Common::Error traced = Dml::Detail::MakeCallbackExceptionError(thrown);
    EXPECT_EQ(traced.GetCode(), 0x00FC0001u);
    EXPECT_EQ(traced.GetMessage(), u"Exception from callback.");
    EXPECT_EQ(NumberParameter(traced, "TraceLevel"), 1u);
    // Matching info shows that the thrown error itself is attached as the cause.
    EXPECT_EQ(traced.GetSubError().GetInfo(), thrown.GetInfo());
    // Checked after a traced error has been built: attaching a cause must not alter the base
    // error, which still has none.
    EXPECT_EQ(Dml::Detail::GetBaseError().GetSubError().GetCode(), 0u);
    Dml::Detail::LogCallbackException(thrown);  // returns quietly
}

TEST(ClientInterfaces, UnitFormsReachReadersThatImplementOnlyViews) {
    ThrowingReportReader reader(0);
    Dml::ReportReader& asInterface = reader;
    // The reader implements only the view form, so the handle overload it inherits must pass the
    // unit on to it.
    asInterface.OnSubject(Por::Unit(U32(5)));
    EXPECT_EQ(reader.Seen, (std::vector<std::string>{Dump(*U32(5))}));

    RecordingSubscriptionReader subscriber;
    Dml::SubscriptionReader& subscription = subscriber;
    subscription.OnSubjectCreated(Por::Unit(U32(1)));
    subscription.OnSubjectChanged(Por::Unit(U32(2)), Por::Unit(U32(3)));
    subscription.OnSubjectDeleted(Por::Unit(U32(4)));
    EXPECT_EQ(subscriber.Seen.size(), 3u);

    Dml::NullSubscriptionReader nothing;
    // There is nothing to compare here; the test passes if the call returns without throwing.
    nothing.OnSubjectChanged(*U32(1), *U32(2));
}
