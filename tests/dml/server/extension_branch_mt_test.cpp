/*
 * Stresses an extension branch from three threads, once for a counting clause and once for a
 * reference clause. Apart from the number of branches no result is checked: the race itself is the
 * test, and a fault shows as a crash, a hang or a sanitizer report.
 */
#include "dml/server/count_property.h"
#include "dml/server/resolve_attach.h"

#include "extension_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::WithTrait;

// Child notices arrive on one thread while the pattern is restarted and stopped on another and
// the result is read on a third: the branch keeps them apart.
TEST(ExtensionBranchMtTest, NoticesRaceSetPattern) {
    ExtRecordingOffice office;
    Dml::CounterExtensionConfig counts(office, PorTest::Factory());
    Dml::ResolveAttachConfig attach(office, PorTest::Factory());
    // Builds a fresh copy for each call, so the two holders share no parent unit.
    const auto parent = [] {
        return std::shared_ptr<Por::Construction::Unit>(Por::Util::CopyUnit(
            Parent(100, u"p", RefTo(1)).GetUnit(), PorTest::Factory()));
    };
    auto countClauses = std::make_shared<Dml::ExtensionClauseList>();
    countClauses->push_back(
        {u".Kids", SharedUnit(Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())))});
    auto attachClauses = std::make_shared<Dml::ExtensionClauseList>();
    attachClauses->push_back(
        {u".Ref", SharedUnit(WithTrait(Nil(), "ResolveAttach", WithTrait(Nil(), "Strict", PorTest::Bool(false))))});
    const std::shared_ptr<Dml::ChildHolder> holders[] = {
        counts.CreateChildHolder(nullptr, parent(), countClauses),
        attach.CreateChildHolder(nullptr, parent(), attachClauses),
    };
    for (const auto& holder : holders) {
        ASSERT_EQ(holder->GetBranches().size(), 1u);
        const std::shared_ptr<Dml::ExtensionBranchHolder> branch = holder->GetBranches()[0];
        // Made once, before the first pattern is set, so its notices keep coming across every
        // restart and stop.
        const auto side = branch->MakeSubscriptionHolder();
        const Por::Unit child = Child(1, u"c");
        const Por::Unit key(IdOf(1));
        std::atomic<bool> stop{false};
        std::thread notices([&] {
            while (!stop) {
                side->ReportSide().OnSubject(child.GetUnit());
                side->SubscriptionSide().OnSubjectCreated(child.GetUnit());
            }
        });
        std::thread reader([&] {
            while (!stop) {
                branch->GetResult();
                holder->AnyBranchChanged();
            }
        });
        for (int i = 0; i < 300; ++i) {
            // Every third call passes null, which stops the branch: 0 and 1 set a pattern, 2 stops
            // it. The last index, 299, gives 2 as well, so the loop ends stopped.
            branch->SetPattern(i % 3 == 2 ? nullptr
                                          : std::shared_ptr<Por::Construction::Unit>(
                                                Comp("N", PorTest::I32(i))));
        }
        // Both threads loop until they see this flag, so it must be set before the joins.
        stop = true;
        notices.join();
        reader.join();
    }
}

}  // namespace
