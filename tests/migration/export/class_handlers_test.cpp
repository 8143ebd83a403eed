/*
 * Checks the per-class handlers directly, without a store: which class each one selects and how
 * its reading position moves. Objects are built by hand and given to HandleObject or MovePast, and
 * then the last key and the next read spec are inspected. The key is taken before the conversion,
 * so an object that is left out or fails still moves the position and the next read starts behind
 * it. Aspects need more than one key, because several of them can share an ID; their handler also
 * counts how many it has handled under the current one.
 */
#include "migration/export/class_handlers.h"

#include "common/error.h"
#include "dml/api/options_accessors.h"
#include "por/unit/const_unit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Dml::Migration;

// Only byte 15 is set and the rest stays zero, so the number appears as the last digits of the
// printed GUID: 7 ends in 0007. The dumps below can therefore be matched by eye.
Common::Guid HandlersGuid(uint8_t last) {
    Common::Guid guid{};
    reinterpret_cast<uint8_t*>(&guid)[15] = last;
    return guid;
}

// Takes makers rather than finished units and calls them while building, so every object gets
// units of its own. Missing composites along a path are created on the way.
Por::Unit HandlersObject(std::initializer_list<std::pair<const char16_t*, Por::Construction::UnitPtr (*)()>> fields) {
    Por::Unit object(Por::CompositeUnit);
    for (const auto& field : fields) {
        Por::Construction::UnitPtr value = field.second();
        object.ChildByPath(field.first).PutUnit(value);
    }
    return object;
}

// Plain functions, since HandlersObject takes function pointers and a maker has no place to carry
// its value in.
Por::Construction::UnitPtr Guid7() { return Por::GetDefaultUnitFactory()->CreateGuid(HandlersGuid(7)); }
Por::Construction::UnitPtr Guid9() { return Por::GetDefaultUnitFactory()->CreateGuid(HandlersGuid(9)); }
Por::Construction::UnitPtr Type14() { return Por::GetDefaultUnitFactory()->CreateUInt32(14); }
Por::Construction::UnitPtr Type4() { return Por::GetDefaultUnitFactory()->CreateUInt32(4); }

std::string HandlersDump(const std::shared_ptr<const Por::View::Unit>& unit) {
    return Por::ConstUnit(unit).ToUtf8Text();
}

TEST(ClassHandlersTest, NamesPatternsAndFirstReads) {
    GroupsHandler groups;
    InstancesHandler instances;
    MachinesHandler machines;
    LocationsHandler locations;
    InstancesAspectsHandler aspects;
    // The pointers refer to the handlers on the stack above, which stay alive for the whole test.
    const std::pair<ObjectsHandler*, const char*> all[] = {
        {&groups, "GroupManagement::Group"},
        {&instances, "InstanceManagement::Instance"},
        {&machines, "MachineManagement::Machine"},
        {&locations, "LocationManagement::CentralizedLocation"},
        {&aspects, "InstanceManagement::InstanceAspect"}};
    for (const auto& [handler, name] : all) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Common::ToUtf8(handler->GetName()), name);
        // The pattern holds the class and nothing about the key. The key condition is added only
        // when a read spec is made.
        EXPECT_EQ(handler->GetPattern().ToUtf8Text(),
                  std::string(" Root (Composite)\n   [Is (Common::String) = ") + name + "]\n");
        EXPECT_FALSE(handler->GetSamePositionSpec(0).has_value());
        EXPECT_FALSE(handler->GetUnstampedSpec().has_value());
    }
    // The very first read already carries the Greater condition, with the handler's starting key
    // as its bound, so first and later reads have the same form.
    EXPECT_NE(HandlersDump(locations.GetReadSpec().Pattern).find(
                  "LocationID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
                  "     [Greater (Common::Guid) = 00000000-0000-0000-0000-000000000000]"),
              std::string::npos);
    // The mask names just the fields that identify an object. That is enough for MovePast, which
    // has to take a key from an object read this way; for aspects both parts of the key are
    // needed.
    EXPECT_EQ(locations.GetPagingMask().ToUtf8Text(), " Root (Composite)\n   LocationID (NIL)\n");
    EXPECT_EQ(aspects.GetPagingMask().ToUtf8Text(),
              " Root (Composite)\n   Key (Composite)\n     HostID (NIL)\n     ID (NIL)\n");
}

TEST(ClassHandlersTest, PositionMovesBeforeTheConversion) {
    InstancesHandler instances;
    // The type 14 is left out, yet the next batch starts after it.
    Por::Unit server = HandlersObject({{u".ID", Guid7}, {u".Type", Type14}});
    // False means that the object is not to be written; it is not an error.
    EXPECT_FALSE(instances.HandleObject(server));
    EXPECT_EQ(instances.GetLastKey(), HandlersGuid(7));
    // An instance without HostID fails, after its key was taken.
    Por::Unit noHost = HandlersObject({{u".ID", Guid9}, {u".Type", Type4}});
    // Taken before the throwing call, so the check below proves that the failed object moved the
    // position exactly once.
    const uint64_t moves = instances.GetPositionMoves();
    // If the key were taken after the conversion, the last key would still be 7 here and the next
    // read would return the same failing object again.
    EXPECT_THROW(instances.HandleObject(noHost), Common::Error);
    EXPECT_EQ(instances.GetLastKey(), HandlersGuid(9));
    EXPECT_EQ(instances.GetPositionMoves(), moves + 1);
    // The next read spec is built from the new position, so it asks for keys greater than 9.
    EXPECT_NE(HandlersDump(instances.GetReadSpec().Pattern)
                  .find("[Greater (Common::Guid) = 00000000-0000-0000-0000-000000000009]"),
              std::string::npos);

    // A location without Host is written unchanged and moves the position.
    LocationsHandler locations;
    Por::Unit hostless = HandlersObject({{u".LocationID", Guid7}});
    const std::string before = hostless.ToUtf8Text();
    // True although nothing was converted: the object is still to be written, just as it was read.
    EXPECT_TRUE(locations.HandleObject(hostless));
    EXPECT_EQ(hostless.ToUtf8Text(), before);
    EXPECT_EQ(locations.GetLastKey(), HandlersGuid(7));

    // Passing over an object read through the paging mask moves the position too.
    GroupsHandler groups;
    Por::Unit masked = HandlersObject({{u".ID", Guid9}});
    groups.MovePast(masked);
    EXPECT_EQ(groups.GetLastKey(), HandlersGuid(9));
    // Moving past an object does not by itself end the reading; more may follow.
    EXPECT_FALSE(groups.IsExhausted());
}

TEST(ClassHandlersTest, AspectsCountWhatWasHandledUnderOneId) {
    InstancesAspectsHandler aspects;
    const Dml::ViewSpec first = aspects.GetReadSpec();
    // The first read has nothing to skip, so it carries no offset option at all.
    EXPECT_FALSE(Dml::Query::HasOffsetOptions(*first.Options));
    auto aspect = [](uint8_t id, uint8_t host) {
        Por::Unit object(Por::CompositeUnit);
        Por::Construction::UnitPtr a = Por::GetDefaultUnitFactory()->CreateGuid(HandlersGuid(id));
        Por::Construction::UnitPtr h = Por::GetDefaultUnitFactory()->CreateGuid(HandlersGuid(host));
        Por::Construction::UnitPtr type = Por::GetDefaultUnitFactory()->CreateUInt32(1);
        object.ChildByPath(u".Key.ID").PutUnit(a);
        object.ChildByPath(u".Key.HostID").PutUnit(h);
        object.Child("Type").PutUnit(type);
        return object;
    };
    // The count starts again when the ID changes: (1,9) gives 1, (2,3) gives 1 again, (2,5) gives
    // 2 and (2,8) gives 3.
    for (auto [id, host] : {std::pair<uint8_t, uint8_t>{1, 9}, {2, 3}, {2, 5}, {2, 8}}) {
        Por::Unit object = aspect(id, host);
        EXPECT_TRUE(aspects.HandleObject(object));
    }
    EXPECT_EQ(aspects.GetLastKey(), HandlersGuid(2));
    EXPECT_EQ(aspects.GetLastHostKey(), HandlersGuid(8));
    const Dml::ViewSpec next = aspects.GetReadSpec();
    // The bound is GreaterEqual, not Greater, because more aspects with ID 2 may follow. With
    // Greater they would be lost whenever a batch ends in the middle of an ID.
    EXPECT_NE(HandlersDump(next.Pattern)
                  .find("[GreaterEqual (Common::Guid) = 00000000-0000-0000-0000-000000000002]"),
              std::string::npos);
    // The three aspects already handled under ID 2 match the pattern again, and the offset of 3
    // skips them. The one under ID 1 is not counted, since the bound already leaves it out.
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(Por::ConstUnit(next.Options).Child("OffsetOptions")), 3u);
}

}  // namespace
