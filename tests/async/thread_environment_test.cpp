// Thread environments: the composite registry, the scope that enters a captured environment,
// and the environment-preserving handler that completes its target inside one.
#include "async/delegating_handler.h"
#include "async/test_service.h"
#include "async/thread_environment.h"
#include "async/thread_environment_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Async::Detail::CompositeThreadEnvironment;
using Async::Detail::CompositeThreadEnvironmentRegistry;

// An accessor for one per-thread value; its environments log what is done to them.
thread_local int t_value = 0;

// Enter and Restore both write the stored value, while Leave only logs and keeps t_value as it is.
// Getting an older value back therefore depends on restoring an environment that was captured
// earlier.
class ValueEnvironment : public Async::ThreadEnvironment {
public:
    ValueEnvironment(std::string name, int value, std::vector<std::string>* log)
        : Name(std::move(name)), Value(value), Log(log) {}
    void Enter() override {
        Record("enter");
        t_value = Value;
    }
    void Leave() override { Record("leave"); }
    void Restore() override {
        Record("restore");
        t_value = Value;
    }
    // The clone shares the name and the log pointer, so its calls appear in the same log and
    // cannot be told from the original's.
    std::shared_ptr<Async::ThreadEnvironment> Clone() override {
        Record("clone");
        return std::make_shared<ValueEnvironment>(Name, Value, Log);
    }
    const std::string Name;
    const int Value;

private:
    void Record(const char* what) {
        // A null log turns recording off. The log is not owned and must outlive the environments
        // and their clones.
        if (Log)
            Log->push_back(Name + ":" + what);
    }
    std::vector<std::string>* Log;
};

class ValueAccessor : public Async::ThreadEnvironmentAccessor {
public:
    ValueAccessor(std::string name, std::vector<std::string>* log) : Name(std::move(name)), Log(log) {}
    std::shared_ptr<Async::ThreadEnvironment> Capture() override {
        // The count lets a test show that a scope made no capture at all, which t_value alone
        // could not reveal.
        ++Captures;
        return std::make_shared<ValueEnvironment>(Name, t_value, Log);
    }
    int Captures = 0;

private:
    const std::string Name;
    std::vector<std::string>* Log;
};

TEST(ThreadEnvironment, EmptyRegistryCapturesAnEnvironmentThatDoesNothing) {
    CompositeThreadEnvironmentRegistry registry;
    t_value = 7;
    auto environment = registry.Capture();
    auto* composite = dynamic_cast<CompositeThreadEnvironment*>(environment.get());
    ASSERT_NE(composite, nullptr);
    EXPECT_TRUE(composite->Members.empty());
    environment->Enter();
    environment->Leave();
    environment->Restore();
    auto clone = std::dynamic_pointer_cast<CompositeThreadEnvironment>(environment->Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), composite);
    EXPECT_TRUE(clone->Members.empty());
    // Capture, Enter, Leave, Restore and Clone of an empty composite must all leave the 7 set
    // above untouched.
    EXPECT_EQ(t_value, 7);
}

TEST(ThreadEnvironment, MembersAreWalkedInRegistrationOrderEveryTime) {
    std::vector<std::string> log;
    CompositeThreadEnvironmentRegistry registry;
    registry.Register(std::make_unique<ValueAccessor>("A", &log));
    registry.Register(std::make_unique<ValueAccessor>("B", &log));
    auto environment = registry.Capture();
    environment->Enter();
    environment->Leave();
    environment->Restore();
    // Cloning is itself logged per member, so A:clone and B:clone come before the two enter lines
    // that the clone adds.
    auto clone = environment->Clone();
    clone->Enter();
    EXPECT_EQ(log, (std::vector<std::string>{"A:enter", "B:enter", "A:leave", "B:leave",
                                             "A:restore", "B:restore", "A:clone", "B:clone",
                                             "A:enter", "B:enter"}));
}

// A registry is also an accessor and can be registered in another one. Its capture stays a single
// member: the outer composite holds A and a composite of X and Y, two members and not three.
TEST(ThreadEnvironment, NestedRegistryYieldsNestedComposite) {
    auto inner = std::make_unique<CompositeThreadEnvironmentRegistry>();
    inner->Register(std::make_unique<ValueAccessor>("X", nullptr));
    inner->Register(std::make_unique<ValueAccessor>("Y", nullptr));
    CompositeThreadEnvironmentRegistry outer;
    outer.Register(std::make_unique<ValueAccessor>("A", nullptr));
    outer.Register(std::move(inner));
    auto environment = std::dynamic_pointer_cast<CompositeThreadEnvironment>(outer.Capture());
    // The size is asserted, not just expected, because the lines below index into Members.
    ASSERT_EQ(environment->Members.size(), 2u);
    EXPECT_EQ(dynamic_cast<ValueEnvironment&>(*environment->Members[0]).Name, "A");
    auto nested = std::dynamic_pointer_cast<CompositeThreadEnvironment>(environment->Members[1]);
    ASSERT_NE(nested, nullptr);
    ASSERT_EQ(nested->Members.size(), 2u);
    EXPECT_EQ(dynamic_cast<ValueEnvironment&>(*nested->Members[0]).Name, "X");
    EXPECT_EQ(dynamic_cast<ValueEnvironment&>(*nested->Members[1]).Name, "Y");
}

TEST(ThreadEnvironmentScope, EmptyEnvironmentNeitherCapturesNorEnters) {
    ValueAccessor accessor("A", nullptr);
    t_value = 3;
    {
        Async::ThreadEnvironmentScope scope(accessor, nullptr);
        EXPECT_EQ(t_value, 3);
    }
    EXPECT_EQ(accessor.Captures, 0);
    EXPECT_EQ(t_value, 3);
}

TEST(ThreadEnvironmentScope, NestedScopesUnwindToTheOuterCapture) {
    ValueAccessor accessor("A", nullptr);
    t_value = 1;
    {
        // The outer scope captures 1 and enters 2; the inner one captures 2 and enters 3. Leaving
        // them restores 2 and then 1, so each scope must restore what it captured itself.
        Async::ThreadEnvironmentScope outer(accessor,
                                            std::make_shared<ValueEnvironment>("A", 2, nullptr));
        EXPECT_EQ(t_value, 2);
        {
            Async::ThreadEnvironmentScope inner(
                accessor, std::make_shared<ValueEnvironment>("A", 3, nullptr));
            EXPECT_EQ(t_value, 3);
        }
        EXPECT_EQ(t_value, 2);
    }
    EXPECT_EQ(t_value, 1);
}

TEST(EnvironmentPreservingHandler, TargetRunsInTheCreatorsEnvironmentOnAnotherThread) {
    AsyncTest::InstalledService installed;
    // The accessor has to be registered before the handler is built, because the handler captures
    // the environment in its constructor and an empty registry would capture nothing.
    installed.Service.RegisterThreadEnvironment(std::make_unique<ValueAccessor>("A", nullptr));
    struct Target : Async::ActionHandler {
        void Completed(const Common::Error& result) override {
            Seen = t_value;
            Code = result.GetCode();
        }
        int Seen = 0;
        uint32_t Code = 0;
    } target;
    // Three values tell the moments apart: 11 while the handler is built, 0 afterwards on this
    // thread, and 22 on the completing thread. Seeing 11 in the target proves capture at
    // construction; finding 22 afterwards proves that the completing thread got its own value
    // back.
    t_value = 11;
    Async::EnvironmentPreservingHandler handler(target);
    t_value = 0;
    int after = 0;
    std::thread other([&] {
        t_value = 22;
        handler.Completed(Common::Error(0x00F90042, COMMON_LINE_TAG));
        after = t_value;
    });
    // Target's fields and after are plain variables written on the other thread, so they may be
    // read only after this join.
    other.join();
    EXPECT_EQ(target.Seen, 11);
    EXPECT_EQ(target.Code, 0x00F90042u);
    EXPECT_EQ(after, 22);
}

}  // namespace
