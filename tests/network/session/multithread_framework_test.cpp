// The start/stop framework: the default state machine, its hooks and their roll-backs.
#include "network/session/multithread_framework.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Recorded : public Network::MultithreadFramework {
public:
    ~Recorded() override = default;
    std::string Calls;
    bool AfterStartAnswer = true;
    bool AfterStopAnswer = true;

protected:
    bool BeforeStart(uint64_t) override { Calls += "B+"; return true; }
    bool AfterStart(uint64_t) override { Calls += "A+"; return AfterStartAnswer; }
    bool BeforeStop(uint64_t) override { Calls += "B-"; return true; }
    bool AfterStop(uint64_t) override { Calls += "A-"; return AfterStopAnswer; }
};

TEST(MultithreadFramework, StartStopAndRollBacks) {
    {
        Recorded twice;
        EXPECT_TRUE(twice.Start(0));
        EXPECT_FALSE(twice.Start(0));
        EXPECT_EQ(twice.Calls, "B+A+B+");
        EXPECT_EQ(twice.GetState(), 1u);
    }
    {
        Recorded fresh;
        EXPECT_FALSE(fresh.Stop(0));
        EXPECT_EQ(fresh.Calls, "B-");
        EXPECT_EQ(fresh.GetState(), 0u);
    }
    {
        Recorded failing;
        failing.AfterStartAnswer = false;
        EXPECT_FALSE(failing.Start(0));
        EXPECT_EQ(failing.GetState(), 0u);
        failing.AfterStartAnswer = true;
        failing.AfterStopAnswer = false;
        ASSERT_TRUE(failing.Start(0));
        EXPECT_FALSE(failing.Stop(0));
        EXPECT_EQ(failing.GetState(), 1u);
        failing.AfterStopAnswer = true;  // the base destructor must not call the hooks anyway
    }
    {
        Recorded states;
        EXPECT_TRUE(states.SetState(1));
        EXPECT_EQ(states.GetState(), 1u);
        EXPECT_FALSE(states.SetState(5));
        EXPECT_EQ(states.GetState(), 1u);
    }
}

// Destroying a running object stops it with the base's hooks only.
TEST(MultithreadFramework, DestroyingARunningObjectCallsNoDerivedHook) {
    std::string calls;
    struct Tracked : Network::MultithreadFramework {
        explicit Tracked(std::string& calls) : Calls(calls) {}
        std::string& Calls;
        bool AfterStop(uint64_t) override { Calls += "A-"; return true; }
        bool BeforeStop(uint64_t) override { Calls += "B-"; return true; }
    };
    auto* object = new Tracked(calls);
    ASSERT_TRUE(object->Start(0));
    Network::MultithreadFramework* base = object;
    delete base;
    EXPECT_EQ(calls, "");
    // The base's own stop ran: a base object left running by a derived start stops too.
    Network::MultithreadFramework plain;
    EXPECT_TRUE(plain.Start(0));
    EXPECT_TRUE(plain.CompareExchangeState(1, 0));
    EXPECT_FALSE(plain.CompareExchangeState(1, 0));
}

}  // namespace
