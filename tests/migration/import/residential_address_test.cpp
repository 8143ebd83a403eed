#include "migration/import/residential_address.h"

#include "common/error_text.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/operation_objects.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_builders.h"
#include "support/dml_stand_ins.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ResidentialAddressTest {

using namespace PorTest;

// The texts of every "Parameters" key of a patch; an array without "Searchable" fails the test.
std::map<std::string, std::vector<std::string>> ReadPatchParameters(const Por::ConstUnit& patch) {
    // The map gets an entry for every key present, even one with an empty array, so a comparison
    // tells a missing family from a family without values.
    std::map<std::string, std::vector<std::string>> keys;
    // "Parameters" has to be there as a composite even when the machine has no addresses; the
    // result is then an empty map.
    const Por::ConstUnit parameters = patch.Child("Parameters");
    EXPECT_TRUE(parameters.IsComposite()) << Common::ToUtf8(patch.ToText());
    for (auto items = parameters.IterateProperties(); items.IsValid(); items.Next()) {
        const auto& [name, values] = items.Get();
        EXPECT_TRUE(Por::Util::IsSearchableArray(values.GetUnit())) << name.GetText();
        std::vector<std::string>& texts = keys[std::string(name.GetText())];
        // Elements are read by index path ('.0', '.1' and so on), so the texts keep the order of
        // the array.
        for (uint64_t i = 0; i < values.GetArraySize(); ++i)
            texts.push_back(Common::ToUtf8(Por::Util::GetValue<Common::String>(
                values.ChildByPath(u"." + Common::FromUtf8(std::to_string(i))))));
    }
    return keys;
}

UnitPtr Key(UnitPtr unit) {
    return WithTrait(std::move(unit), "PrimaryKey", Nil());
}

// Null addresses give a machine with an "ID" and no "Info" at all, which is a different case from
// an empty address array.
Por::Unit Machine(const Common::Guid& id, UnitPtr addresses) {
    UnitPtr machine =
        addresses ? Comp("ID", Key(Factory().CreateGuid(id)), "Info",
                         Comp("Name", Str(u"m"), "ResidentialAddresses", std::move(addresses)))
                  : Comp("ID", Key(Factory().CreateGuid(id)));
    return Por::Unit(WithTrait(std::move(machine), "Is", Str(u"MachineManagement::Machine")));
}

// Only Data1 is set, so the order of the IDs follows n.
Common::Guid MakeId(uint32_t n) {
    Common::Guid id{};
    id.Data1 = n;
    return id;
}

TEST(ResidentialAddressPatch, HexAddressesByFamilyInListOrder) {
    using Keys = std::map<std::string, std::vector<std::string>>;
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Addresses;  // null: no list
        Keys Expected;
    };
    const std::vector<Case> cases = {
        {"mixed families",
         [] { return Arr(Str(u"10.1.2.3"), Str(u"fe80::1"), Str(u"192.168.0.7")); },
         Keys{{"ResidentialAddressV4", {"0a010203", "c0a80007"}},
              {"ResidentialAddressV6", {"fe800000000000000000000000000001"}}}},
        {"mapped IPv4 counts as IPv6", [] { return Arr(Str(u"::ffff:10.0.0.1")); },
         Keys{{"ResidentialAddressV6", {"00000000000000000000ffff0a000001"}}}},
        {"refused texts keep an empty value",
         [] { return Arr(Str(u"10.0.0.256"), Str(u"fe80::1%eth0"), Str(u"")); },
         Keys{{"ResidentialAddressV4", {"", ""}}, {"ResidentialAddressV6", {""}}}},
        {"empty list", [] { return Arr(); }, Keys{}},
        {"no list", nullptr, Keys{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A case without a builder passes a default-constructed unit, the same situation as a
        // machine whose list is absent.
        const Por::Unit addresses = c.Addresses ? Por::Unit(c.Addresses()) : Por::Unit();
        const Por::Unit patch = Dml::Migration::Instance::MakeResidentialAddressPatch(addresses);
        EXPECT_EQ(ReadPatchParameters(patch), c.Expected) << Common::ToUtf8(patch.ToText());
    }
}

TEST(ResidentialAddressPatch, AnElementThatIsNoTextFailsWithItsPath) {
    const Por::Unit machine(
        Comp("Info", Comp("ResidentialAddresses", Arr(Str(u"10.1.2.3"), U32(7)))));
    // The list is reached through the machine, so the reported path starts at the machine's root
    // and not at the list. The index is zero-based: the number 7 is element 1.
    const Common::Error error = CatchError([&] {
        Dml::Migration::Instance::MakeResidentialAddressPatch(
            machine.Child("Info").Child("ResidentialAddresses"));
    });
    EXPECT_EQ(error.GetCode(), 0x00FA0018u);
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
              "Failed to convert unit at '.Info.ResidentialAddresses.1'");
    // The conversion error wraps the underlying cause, which has to stay reachable as its
    // sub-error.
    EXPECT_NE(error.GetSubError().GetCode(), 0u);
}

class ResidentialAddressUpgrade : public ::testing::TestWithParam<TestSupport::Completion> {
protected:
    void Upgrade() {
        Dml::SynchronousDataStore store(&Target, &Target);
        Dml::Migration::Instance::UpgradeResidentialAddresses(store);
    }

    // The operation units of the one batch registered.
    std::vector<Por::ConstUnit> RegisteredOperations() {
        std::vector<Por::ConstUnit> operations;
        const auto calls = Target.Calls();
        std::vector<TestSupport::ObjectStoreStandIn::Call> registers;
        for (const auto& call : calls)
            if (call.Operation == "Register")
                registers.push_back(call);
        EXPECT_EQ(registers.size(), 1u);
        // EXPECT_EQ only records the failure; this return keeps registers[0] from being read when
        // there is no such call.
        if (registers.size() != 1)
            return operations;
        const Por::ConstUnit batch(registers[0].First);
        EXPECT_TRUE(Dml::Operation::IsBatchOperation(batch)) << Common::ToUtf8(batch.ToText());
        const Por::ConstUnit list = batch.Child("Operations");
        for (uint64_t i = 0; i < list.GetArraySize(); ++i)
            operations.push_back(list.ChildByPath(u"." + Common::FromUtf8(std::to_string(i))));
        return operations;
    }

    TestSupport::ObjectStoreStandIn Target{GetParam()};
};

// The store holds an instance but no machine. The upgrade still registers its one batch, with an
// empty operation list, and the instance by itself causes no operation.
TEST_P(ResidentialAddressUpgrade, NoMachineGivesABatchWithoutOperations) {
    Target.Put(*Por::Unit(WithTrait(Comp("ID", Key(Guid(9)), "HostID", Guid(1)), "Is",
                                    Str(u"InstanceManagement::Instance")))
                    .ShareUnit());
    Upgrade();
    EXPECT_TRUE(RegisteredOperations().empty());
}

// Operations follow the machine IDs and not the order of delivery: 2, 1, 3 goes in and 1, 2, 3
// comes out. Machine 1 has no address list and still gets an update, whose "Parameters" is empty.
TEST_P(ResidentialAddressUpgrade, OneUpdateByHostPerMachineInIdOrder) {
    // Delivered out of ID order; machine 1 has no "Info".
    Target.Put(*Machine(MakeId(2), Arr(Str(u"10.0.0.1"))).ShareUnit());
    Target.Put(*Machine(MakeId(1), nullptr).ShareUnit());
    Target.Put(*Machine(MakeId(3), Arr(Str(u"fe80::1"), Str(u"10.1.2.3"))).ShareUnit());
    Upgrade();

    const std::vector<Por::ConstUnit> operations = RegisteredOperations();
    // Has to stop the test on a mismatch, because the loop below indexes expected by operation
    // number.
    ASSERT_EQ(operations.size(), 3u);
    using Keys = std::map<std::string, std::vector<std::string>>;
    const std::vector<std::pair<uint32_t, Keys>> expected = {
        {1, Keys{}},
        {2, Keys{{"ResidentialAddressV4", {"0a000001"}}}},
        {3, Keys{{"ResidentialAddressV4", {"0a010203"}},
                 {"ResidentialAddressV6", {"fe800000000000000000000000000001"}}}},
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        const Por::ConstUnit& operation = operations[i];
        EXPECT_TRUE(Dml::Operation::IsKind(operation, Dml::Operation::TypeName::UpdateByPattern));
        const Por::ConstUnit pattern = operation.Child("Pattern");
        // The pattern names the instance class and the host's ID, not one instance, so a single
        // operation reaches every instance of that machine.
        EXPECT_EQ(Por::Util::GetIsTraitsText(pattern.GetUnit()), u"InstanceManagement::Instance");
        EXPECT_EQ(Por::Util::GetValue<Common::Guid>(pattern.Child("HostID")),
                  MakeId(expected[i].first));
        EXPECT_EQ(ReadPatchParameters(operation.Child("Patch")), expected[i].second);
    }
}

// One bad machine fails the whole upgrade: although a good machine is in the store as well, no
// batch may be registered. A list of the wrong kind fails with another code than an element or an
// "ID" that cannot be converted.
TEST_P(ResidentialAddressUpgrade, BadMachinesStopBeforeTheBatch) {
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Machine;
        uint32_t Code;
    };
    const std::vector<Case> cases = {
        {"a number among the addresses",
         [] {
             return Comp("ID", Key(Guid(5)), "Info",
                         Comp("ResidentialAddresses", Arr(Str(u"10.0.0.1"), U32(7))));
         },
         0x00FA0018},
        {"no ID",
         [] { return Comp("Other", Key(Guid(7)), "Info", Comp("ResidentialAddresses", Arr())); },
         0x00FA0018},
        {"an ID that is no GUID", [] { return Comp("ID", Key(Str(u"x"))); }, 0x00FA0018},
        {"addresses that are no array",
         [] {
             return Comp("ID", Key(Guid(6)), "Info",
                         Comp("ResidentialAddresses", Str(u"10.0.0.1")));
         },
         0x00FA0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestSupport::ObjectStoreStandIn target(GetParam());
        target.Put(*Machine(MakeId(1), Arr(Str(u"10.0.0.1"))).ShareUnit());
        // The cases build bare objects; the class is added here so that the upgrade picks them up
        // as machines.
        target.Put(*WithTrait(c.Machine(), "Is", Str(u"MachineManagement::Machine")));
        Dml::SynchronousDataStore store(&target, &target);
        const Common::Error error =
            CatchError([&] { Dml::Migration::Instance::UpgradeResidentialAddresses(store); });
        EXPECT_EQ(error.GetCode(), c.Code) << Common::ToUtf8(Common::ErrorToText16(error));
        EXPECT_EQ(target.CountCalls("Register"), 0u);
    }
}

// Runs the registered batch for real. Instance 11 is hosted by machine 1, which has two addresses,
// instance 12 by machine 2, whose list is empty, and instance 13 by ID 9, for which there is no
// machine.
TEST_P(ResidentialAddressUpgrade, TheBatchGivesHostedInstancesTheirMachineAddresses) {
    Target.Put(*Machine(MakeId(1), Arr(Str(u"10.1.2.3"), Str(u"fe80::1"))).ShareUnit());
    Target.Put(*Machine(MakeId(2), Arr()).ShareUnit());
    Upgrade();
    const auto registered = Target.Calls();
    ASSERT_FALSE(registered.empty());
    const Por::ConstUnit batch(registered.back().First);

    // The batch runs against a store holding instances of both machines and of none.
    std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
    // patterns is declared before store and so is destroyed after it; the store is created with a
    // reference to it.
    std::unique_ptr<Dml::ObjectStore> store =
        Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*patterns, "ignored_");
    const auto instance = [](uint32_t id, uint32_t host, UnitPtr parameters) {
        UnitPtr unit = Comp("ID", Key(Guid(id)), "HostID", Factory().CreateGuid(MakeId(host)));
        if (parameters)
            CompositeOf(*unit).Set(
                Factory().CreateProperty(Por::Title("Parameters"), std::move(parameters)));
        return Por::Unit(WithTrait(std::move(unit), "Is", Str(u"InstanceManagement::Instance")));
    };
    {
        // The block ends this transaction's life before the batch is executed against the same
        // store.
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_EQ(store->BeginTransaction(transaction).GetCode(), 0u);
        UnitPtr other = WithTrait(Arr(Str(u"x")), "Searchable", Nil());
        ASSERT_EQ(
            transaction->CreateObject(instance(11, 1, Comp("Other", std::move(other))), nullptr)
                .GetCode(),
            0u);
        ASSERT_EQ(transaction->CreateObject(instance(12, 2, nullptr), nullptr).GetCode(), 0u);
        ASSERT_EQ(transaction->CreateObject(instance(13, 9, nullptr), nullptr).GetCode(), 0u);
        ASSERT_EQ(transaction->Commit().GetCode(), 0u);
    }
    Dml::ObjectStoreOperations operations = Dml::Operation::MakeOperations(batch);
    ASSERT_EQ(Dml::ExecuteObjectStoreBatch(operations, *store).GetCode(), 0u);

    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_EQ(store->BeginTransaction(transaction).GetCode(), 0u);
    // An instance without "Parameters" is dumped as a marker composite, so that it cannot be
    // confused with one whose "Parameters" is empty.
    const auto parametersOf = [&](uint32_t id) {
        Dml::SingleObjectConsumer consumer;
        EXPECT_EQ(transaction->ReadObject(Por::Unit(Key(Guid(id))), consumer).GetCode(), 0u);
        return Dump(consumer.GetObject().Child("Parameters").IsValid()
                        ? consumer.GetObject().Child("Parameters").GetUnit()
                        : *Comp("absent", Nil()));
    };
    const auto searchable = [](UnitPtr array) {
        return WithTrait(std::move(array), "Searchable", Nil());
    };
    // The patch merges into the existing composite: "Other" survives beside the two new keys.
    EXPECT_EQ(parametersOf(11),
              Dump(*Comp("Other", searchable(Arr(Str(u"x"))), "ResidentialAddressV4",
                         searchable(Arr(Str(u"0a010203"))), "ResidentialAddressV6",
                         searchable(Arr(Str(u"fe800000000000000000000000000001"))))));
    // Machine 2's update creates an empty "Parameters" on instance 12, while instance 13, matched
    // by no pattern, stays without one.
    EXPECT_EQ(parametersOf(12), Dump(*Comp()));
    EXPECT_EQ(parametersOf(13), Dump(*Comp("absent", Nil())));
}

INSTANTIATE_TEST_SUITE_P(Modes, ResidentialAddressUpgrade,
                         ::testing::Values(TestSupport::Completion::InCall,
                                           TestSupport::Completion::OnPool),
                         [](const auto& info) { return TestSupport::CompletionName(info.param); });

}  // namespace ResidentialAddressTest
