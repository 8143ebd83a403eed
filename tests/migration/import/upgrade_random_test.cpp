// The five upgrade handlers over generated objects with values of every kind where they expect
// one kind (stamps included): the only failure allowed is a Common::Error.
#include "migration/copy/store.h"
#include "migration/import/upgrade_import.h"

#include "por/unit/unit_builders.h"
#include "migration/import/recording_tracer.h"
#include "support/dml_stand_ins.h"

#include <gtest/gtest.h>

#include <random>

namespace UpgradeRandomTest {

using namespace PorTest;

// Every choice draws from the one Random engine, so a seed fixes the whole sequence of objects.
// Adding, removing or reordering a draw changes all objects generated after it.
class UpgradeUnitGenerator {
public:
    explicit UpgradeUnitGenerator(uint32_t seed) : Random(seed) {}

    // A value of a random kind; arrays and composites nest up to the depth.
    UnitPtr AnyValue(int depth = 2) {
        // Cases 8 and 9 are the containers. At depth 0 the draw is from 0 to 7, which leaves only
        // scalars and ends the recursion; with the default depth of 2, containers nest at most two
        // levels.
        switch (Pick(depth > 0 ? 10 : 8)) {
            case 0:
                return Nil();
            case 1:
                return Bool(Pick(2) == 1);
            case 2:
                return U32(Pick(3));
            case 3:
                // The cast comes before the subtraction so that the range is -2 to 2; in uint32_t,
                // 0 - 2 would wrap to 4294967294.
                return Factory().CreateInt64(static_cast<int64_t>(Pick(5)) - 2);
            case 4:
                return Str(Pick(2) ? u"A" : u"");
            case 5:
                return Guid(Pick(3));
            case 6:
                return Bytes({1, 2});
            case 7:
                return Dbl(1.5);
            case 8: {
                UnitPtr array = Arr();
                // The length, 0 to 2, is drawn once as the loop starts.
                for (uint32_t i = Pick(3); i > 0; --i)
                    ArrayOf(*array).PushBack(Pick(2) ? AgentEntry(depth - 1) : AnyValue(depth - 1));
                return array;
            }
            default: {
                UnitPtr composite = Comp();
                for (const char* name : {"Id", "Role", "Name", "Agents"})
                    if (Pick(2))
                        Set(*composite, name, AnyValue(depth - 1));
                return composite;
            }
        }
    }

    // Mostly the expected kind, sometimes any other.
    UnitPtr Maybe(UnitPtr expected) {
        // Of the four rolls, 0 gives null, 1 gives any kind and 2 or 3 give the expected value.
        // Null means that the property is to be left out, so callers must test the result before
        // setting it. The expected value is already built by then, so its draws are used up even
        // when it is dropped.
        const uint32_t roll = Pick(4);
        if (roll == 0)
            return nullptr;
        return roll == 1 ? AnyValue() : std::move(expected);
    }

    UnitPtr AgentEntry(int depth) {
        UnitPtr entry = Comp();
        // With only two ids to choose from, a list of agents often holds duplicates; an entry may
        // also have no "Id" at all.
        if (UnitPtr id = Maybe(Str(Pick(2) ? u"B" : u"A")))
            Set(*entry, "Id", std::move(id));
        (void)depth;
        return entry;
    }

    UnitPtr Object() {
        UnitPtr object = Comp();
        // The makers are run one by one in the loop below, so the order of this table is also the
        // order of the draws. "ID" and "HostID" pick from the same three GUIDs, which lets an
        // instance name a machine of the source.
        const std::pair<const char*, std::function<UnitPtr()>> fields[] = {
            {"DmlTimeStamp", [&] { return Factory().CreateInt64(1 + Pick(1000)); }},
            {"ID", [&] { return Guid(Pick(3)); }},
            {"HostID", [&] { return Guid(Pick(3)); }},
            {"Type", [&] { return U32(Pick(5)); }},
            {"Origin", [&] { return U32(Pick(3)); }},
            {"Name", [&] { return Str(u"n"); }},
            {"FullPath", [&] { return Str(u"/p"); }},
            {"Status", [&] { return U32(0); }},
            {"HostInfo", [&] { return Comp(); }},
            {"Info", [&] { return Info(); }},
        };
        for (const auto& [name, make] : fields)
            if (UnitPtr value = Maybe(make()))
                Set(*object, name, std::move(value));
        // An object gets zero, one or two "Is" traits, and a trait's value may be any scalar
        // instead of a class name.
        for (uint32_t i = Pick(3); i > 0; --i)
            object = WithTrait(std::move(object), "Is", Pick(2) ? Str(u"A") : AnyValue(0));
        return object;
    }

    UnitPtr Info() {
        UnitPtr info = Comp();
        if (UnitPtr role = Maybe(U32(Pick(3))))
            Set(*info, "Role", std::move(role));
        if (UnitPtr name = Maybe(Str(u"host")))
            Set(*info, "Name", std::move(name));
        if (UnitPtr settings = Maybe(Comp()))
            Set(*info, "Settings", std::move(settings));
        UnitPtr agents = Arr();
        for (uint32_t i = Pick(4); i > 0; --i)
            ArrayOf(*agents).PushBack(Pick(4) ? AgentEntry(1) : AnyValue(1));
        // The list is put at risk twice: single entries may be of a wrong kind, and here the whole
        // list may be replaced or left out.
        if (UnitPtr value = Maybe(std::move(agents)))
            Set(*info, "Agents", std::move(value));
        return info;
    }

    uint32_t Pick(uint32_t count) {
        // The upper bound is inclusive, so Pick(3) gives 0, 1 or 2. The count must be at least 1,
        // as 0 - 1 wraps to the largest uint32_t.
        return std::uniform_int_distribution<uint32_t>(0, count - 1)(Random);
    }

private:
    static void Set(Por::Construction::Unit& composite, const char* name, UnitPtr value) {
        CompositeOf(composite).Set(Factory().CreateProperty(Por::Title(name), std::move(value)));
    }

    std::mt19937 Random;
};

TEST(UpgradeRandomObjects, OnlyCommonErrorsLeaveTheHandlers) {
    const uint32_t seed = 20261212;
    UpgradeUnitGenerator generate(seed);
    // Machines of the source, some with the IDs the instances name, of any shape.
    auto source =
        std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    // The keys 100 to 111 are distinct, but the "ID" values repeat: n % 3 gives each of the three
    // IDs to four machines.
    for (uint32_t n = 0; n < 12; ++n) {
        UnitPtr machine =
            Comp("Key", WithTrait(Guid(100 + n), "PrimaryKey", Nil()), "ID", Guid(n % 3), "Info",
                 generate.Pick(3) ? generate.Info() : generate.AnyValue());
        source->Put(*WithTrait(std::move(machine), "Is", Str(u"MachineManagement::Machine")));
    }
    const std::shared_ptr<Dml::Migration::Store> sourceStore =
        Dml::Migration::CreateLiveReadOnlyStore(source);
    auto tracer = std::make_shared<UpgradeTest::RecordingTracer>();
    const std::vector<std::shared_ptr<Dml::Migration::ObjectsHandler>> handlers =
        Dml::Migration::CreateUpgradeHandlers(sourceStore, tracer);
    ASSERT_EQ(handlers.size(), 5u);
    size_t accepted = 0, refused = 0, failed = 0;
    for (int round = 0; round < 400; ++round) {
        // The same handlers serve all 400 rounds, so each one meets an object after whatever state
        // the earlier ones left in it.
        for (const auto& handler : handlers) {
            UnitPtr generated = generate.Object();
            // The dump is taken first because the unit is moved from on the next line, and a
            // failure message must show the input as generated.
            const std::string before = Dump(*generated);
            Por::Unit object(std::move(generated));
            try {
                (handler->HandleObject(object) ? accepted : refused)++;
            } catch (const Common::Error&) {
                ++failed;
            } catch (...) {
                ADD_FAILURE() << "seed " << seed << ", round " << round << ", "
                              << Common::ToUtf8(handler->GetName())
                              << ": an exception other than Common::Error for\n"
                              << before;
            }
        }
    }
    // Every road was taken.
    EXPECT_GT(accepted, 0u);
    // Without these counts the test would also pass if every object ended the same way.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(failed, 0u);
}

TEST(UpgradeHandlers, RunInClassOrderAndRefuseObjectsWithoutStamp) {
    auto source =
        std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    auto tracer = std::make_shared<UpgradeTest::RecordingTracer>();
    const std::vector<std::shared_ptr<Dml::Migration::ObjectsHandler>> handlers =
        Dml::Migration::CreateUpgradeHandlers(Dml::Migration::CreateLiveReadOnlyStore(source),
                                              tracer);
    std::vector<std::string> names;
    for (const auto& handler : handlers) {
        names.push_back(Common::ToUtf8(handler->GetName()));
        Por::Unit object(Comp("ID", Guid(7), "Name", Str(u"n")));
        // The text is taken before the call, since the expected error line quotes the object as it
        // was handed in.
        const std::string text = Common::ToUtf8(object.ToText());
        EXPECT_FALSE(handler->HandleObject(object));
        EXPECT_EQ(tracer->Take(),
                  std::vector<std::string>{"ERROR: Failed to process object:\n'" + text + "'"});
        // A stamped object moves the handler's position, accepted or not.
        Por::Unit stamped(Comp("DmlTimeStamp", Factory().CreateInt64(42), "Origin", U32(0)));
        handler->HandleObject(stamped);
        EXPECT_EQ(handler->GetLastTimeStamp(), 42) << names.back();
        // Drops the lines traced for the stamped object, so that the next handler's check finds
        // exactly its own one line.
        tracer->Take();
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "MachineManagement::Machine", "InstanceManagement::Instance",
                         "GroupManagement::Group", "Dovo::Dto::ProtectionPlan",
                         "LocationManagement::CentralizedLocation"}));
}

}  // namespace UpgradeRandomTest
