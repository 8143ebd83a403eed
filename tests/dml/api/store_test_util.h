#pragma once
// Shared pieces of the tests that run DML operations against the object store stand-in: test
// objects, running an action to its completion, and the fixture that runs a test once per
// completion mode of the stand-in.
#include "dml_test_util.h"

#include "async/error.h"
#include "async/job_control.h"
#include "async/waiting_handler.h"
#include "dml/api/entry_point.h"
#include "por/utilities/unit_equality.h"
#include "support/dml_stand_ins.h"

#include <gtest/gtest.h>

namespace DmlTest {

using TestSupport::Completion;
using TestSupport::ObjectStoreStandIn;

inline constexpr const char16_t* ThingType = u"Test::Thing";

// The key of test object `seed`: its GUID with a Nil "PrimaryKey".
inline UnitPtr ThingKey(uint32_t seed) { return Key(GuidUnit(MakeGuid(seed))); }

// {"ID": key, "Name": name} of type "Test::Thing".
inline UnitPtr Thing(uint32_t seed, const char16_t* name) {
    return WithTrait(Comp("ID", ThingKey(seed), "Name", Str(name)), "Is", Str(ThingType));
}

// An object whose key is the value of its root's "PrimaryKey" trait.
inline UnitPtr TraitKeyed(uint32_t seed, const char16_t* name) {
    return WithTrait(Comp("Name", Str(name)), "PrimaryKey", GuidUnit(MakeGuid(seed)));
}

inline bool Same(const Por::View::Unit* a, const Por::View::Unit& b) {
    return a && Por::Util::UnitsEqual(*a, b);
}

// Performs the action under a job control and waits for its result.
inline Common::Error RunAction(Async::Action& action) {
    Async::JobControl control;
    Async::WaitingHandler waiting(1);
    control.Perform(action, &waiting);
    return waiting.Wait(nullptr);
}

inline bool HasCode(const Common::Error& error, uint32_t code) {
    return Async::ChainHasCode(error, code);
}

// A caller's place as the migration tool passes it.
inline Core::EntryPoint TestEntryPoint() {
    Core::EntryPoint entry;
    entry.ID = 0x5E57C0DE00000000ull + 42;
    entry.File = "tests/dml/api/store_test_util.h";
    entry.Line = 42;
    return entry;
}

// A test that runs once with completions inside the call and once on pool threads.
class ModeTest : public ::testing::TestWithParam<Completion> {
protected:
    ObjectStoreStandIn Office{GetParam()};
    Core::EntryPoint Entry = TestEntryPoint();
};

inline std::string ModeName(const ::testing::TestParamInfo<Completion>& info) {
    return TestSupport::CompletionName(info.param);
}

}  // namespace DmlTest

#define DML_INSTANTIATE_MODES(Suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(Modes, Suite,                                                     \
                             ::testing::Values(TestSupport::Completion::InCall,                \
                                               TestSupport::Completion::OnPool),               \
                             DmlTest::ModeName)
