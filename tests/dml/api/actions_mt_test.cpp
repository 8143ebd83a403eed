/*
 * Runs the store actions one by one against a test office and checks that each still completes
 * when the action object is gone before its result arrives. The steps share one office, so each
 * depends on what the earlier ones left there, and the final checks look at their joint effect. A
 * separate test covers the helper that turns a given error code into success wherever it sits in a
 * chain of nested errors.
 */
#include "dml/api/actions.h"

#include "store_test_util.h"

#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "por/unit/unit_copy.h"

#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

Por::View::SafeUnitHolder Hold(UnitPtr unit) { return Por::View::SafeUnitHolder(std::move(unit)); }

class CountingReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    // Overriding one overload would hide the others of that name, hence the using declaration. The
    // count is a plain int, read by the test after the report has completed.
    void OnSubject(const Por::View::Unit&) override { ++Count; }
    int Count = 0;
};

class ActionsTest : public ModeTest {};

// Each action is destroyed as soon as Perform has returned; only the job handle is kept until
// the completion. On pool threads the office reads the units after that point.
TEST_P(ActionsTest, ActionMayBeReleasedRightAfterPerform) {
    const UnitPtr stored = Thing(1, u"old");
    Office.Put(*stored);
    const Dml::ViewSpec typed = Dml::MakeTypeViewSpec(ThingType, Factory());
    CountingReader reader;
    UnitPtr found;
    using Make = std::function<std::unique_ptr<Async::Action>()>;
    // The order matters. The office starts with 1 "old"; Register adds 2, and RegisterIfAbsent
    // must leave 1 alone, so Find still yields "old" and Report counts two. Overwrite then
    // replaces 1 and adds 3, UnregisterIfFound accepts that 4 is missing, and Unregister removes
    // 2, leaving 1 and 3. The lambdas delay building an action until its step runs.
    const std::vector<std::pair<const char*, Make>> steps = {
        {"Register", [&] { return std::make_unique<Dml::Actions::Register>(Hold(Thing(2, u"two")), Office); }},
        {"RegisterIfAbsent", [&] { return std::make_unique<Dml::Actions::RegisterIfAbsent>(Hold(Thing(1, u"x")), Office); }},
        {"Find", [&] { return std::make_unique<Dml::Actions::Find>(Entry, Hold(ThingKey(1)), found, Office, Factory()); }},
        {"Report", [&] { return std::make_unique<Dml::Actions::Report>(Entry, typed, reader, Office); }},
        {"Overwrite", [&] { return std::make_unique<Dml::Actions::Overwrite>(Entry, Hold(Thing(1, u"new")), Office, Office, Factory()); }},
        {"Overwrite new", [&] { return std::make_unique<Dml::Actions::Overwrite>(Entry, Hold(Thing(3, u"three")), Office, Office, Factory()); }},
        {"UnregisterIfFound", [&] { return std::make_unique<Dml::Actions::UnregisterIfFound>(Hold(ThingKey(4)), Office); }},
        {"Unregister", [&] { return std::make_unique<Dml::Actions::Unregister>(Hold(ThingKey(2)), Office); }},
    };
    for (const auto& [name, make] : steps) {
        SCOPED_TRACE(name);
        std::unique_ptr<Async::Action> action = make();
        Async::WaitingHandler done(1);
        std::shared_ptr<Async::Job> job = action->Perform(done);
        action.reset();
        // Waiting inside the loop keeps the handler and the job alive until completion and lets
        // the next step see the finished result.
        const Common::Error result = done.Wait(nullptr);
        EXPECT_EQ(result, Common::Success) << Common::ToUtf8(result.GetMessage());
        job.reset();
    }
    EXPECT_TRUE(Same(found.get(), *stored));
    EXPECT_EQ(reader.Count, 2);
    EXPECT_EQ(Office.Size(), 2u);
    // The unit asked for has an empty name, so the lookup has to match without it and return the
    // stored name.
    EXPECT_TRUE(Same(Office.GetLike(*Thing(1, u"")).get(), *Thing(1, u"new")));
    EXPECT_TRUE(Same(Office.GetLike(*Thing(3, u"")).get(), *Thing(3, u"three")));
}

// The code sits two levels down, under outer and middle, and the whole error still becomes
// Success. An error without the code must come back with its information unchanged.
TEST(SuppressErrorCodeTest, LooksThroughTheWholeChain) {
    const uint32_t code = Dml::ErrorCode::AlreadyExists;
    Common::Error deep(0x00FC7707, u"outer", COMMON_LINE_TAG);
    Common::Error middle(0x00FC7708, u"middle", COMMON_LINE_TAG);
    middle.SetSubError(Common::Error(code, u"exists", COMMON_LINE_TAG));
    deep.SetSubError(middle);
    const Common::Error other(Dml::ErrorCode::ObjectNotFound, u"missing", COMMON_LINE_TAG);

    EXPECT_EQ(Dml::Actions::Detail::SuppressErrorCode(code, Common::Success), Common::Success);
    EXPECT_EQ(Dml::Actions::Detail::SuppressErrorCode(code, deep), Common::Success);
    EXPECT_EQ(Dml::Actions::Detail::SuppressErrorCode(code, other).GetInfo(), other.GetInfo());
}

DML_INSTANTIATE_MODES(ActionsTest);

}  // namespace
