/*
 * Checks that an event reader built from four callbacks passes each notice on to the matching one,
 * and that a reader built from null callbacks takes the same notices quietly. Each callback
 * appends a line to one shared list, which is compared whole at the end.
 */
#include "migration/import/event_subject_reader.h"

#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace EventSubjectReaderTest {

using namespace PorTest;

TEST(EventSubjectReader, HandsEachNoticeToItsCallbackAndIgnoresEmptyOnes) {
    std::vector<std::string> seen;
    const auto name = [](const Por::ConstUnit& unit) {
        return Common::ToUtf8(Por::Util::GetValue<Common::String>(unit.Child("Name")));
    };
    Dml::EventSubjectReader all(
        [&](Por::ConstUnit object) { seen.push_back("subject " + name(object)); },
        [&](Por::ConstUnit object) { seen.push_back("created " + name(object)); },
        [&](Por::ConstUnit before, Por::ConstUnit after) {
            seen.push_back("changed " + name(before) + " " + name(after));
        },
        [&](Por::ConstUnit object) { seen.push_back("deleted " + name(object)); });
    const Por::Unit a(Comp("Name", Str(u"a")));
    const Por::Unit b(Comp("Name", Str(u"b")));

    // Calling through the two base interfaces checks the dispatch that a holder of only the
    // interface gets.
    Dml::ReportReader& report = all;
    Dml::SubscriptionReader& subscription = all;
    report.OnSubject(a.GetUnit());
    report.OnSubject(b);  // the unit form passes the view on
    subscription.OnSubjectCreated(a.GetUnit());
    subscription.OnSubjectChanged(a, b);
    subscription.OnSubjectDeleted(b.GetUnit());
    // Five calls must leave exactly five entries, so a notice delivered twice or to the wrong
    // callback fails here, as does "changed b a".
    EXPECT_EQ(seen, (std::vector<std::string>{"subject a", "subject b", "created a",
                                              "changed a b", "deleted b"}));

    // No expectation follows: the check is that these four calls return without throwing.
    Dml::EventSubjectReader none(nullptr, nullptr, nullptr, nullptr);
    none.OnSubject(a.GetUnit());
    none.OnSubjectCreated(a);
    none.OnSubjectChanged(a.GetUnit(), b.GetUnit());
    none.OnSubjectDeleted(a);
}

}  // namespace EventSubjectReaderTest
