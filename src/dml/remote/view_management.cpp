/*
 * Writes the view manager's structures as named fields and reads the returned ones back by the
 * same names. Each reader sets up a FieldReader with its structure's list of names and then takes
 * the fields in the order the writer put them out. Structures that sit inside others also need a
 * trait list naming their type; those lists live in one shared table, which the GetTraits
 * functions index by position.
 */
#include "dml/remote/view_management.h"

#include <utility>

namespace Dml::ViewManagement {
namespace {

using ::Serialization::Generated::FieldReader;
using ::Serialization::Generated::TypeTable;
using ::Serialization::Generated::WriteField;

// Indexes into the table below of the types whose trait lists are attached to nodes.
constexpr size_t ViewSpecIndex = 0;
constexpr size_t ViewUpdateIndex = 1;
// A zero-based position in the name list below: with Dml::ViewSpec as 0,
// Dml::ViewManagement::TopicID comes out at 5. A name inserted ahead of it without changing this
// constant would attach another type's traits.
constexpr size_t TopicIDIndex = 5;

const TypeTable& ViewTable() {
    // A function-local static is built by whichever call comes first, so a caller running during
    // static initialization still finds a complete table.
    static const TypeTable table(
        ::Serialization::Generated::TypeGroup::ViewManagement,
        {"Dml::ViewSpec", "Dml::ViewManagement::ViewUpdate",
         "Dml::ViewManagement::SubscriptionSpec", "Dml::ViewManagement::Subscription",
         "Dml::ViewManagement::TopicSpec", "Dml::ViewManagement::TopicID",
         "Dml::ViewManagement::Topic", "Dml::ViewManagement::SubscriptionContent"});
    return table;
}

// Registered before main, whoever asks first.
const TypeTable& ViewTypesAtStartUp = ViewTable();

// These lists repeat the names and order used by the writers, so a new or renamed field has to
// change in writer, list and reader together. Types that are only sent have no list.
constexpr const char* const ViewUpdateFields[] = {"Type", "Key", "PackedUpdate"};
constexpr const char* const SubscriptionFields[] = {"ID"};
constexpr const char* const TopicIDFields[] = {"Subscriber", "Interest"};
constexpr const char* const TopicFields[] = {"ID", "Content"};
constexpr const char* const SubscriptionContentFields[] = {"TopicUpdates"};

}  // namespace

const ::Serialization::MetaInfoTraits& ViewUpdate::GetTraits() {
    return ViewTable().Traits(ViewUpdateIndex);
}

const ::Serialization::MetaInfoTraits& TopicID::GetTraits() {
    return ViewTable().Traits(TopicIDIndex);
}

const TypeTable& ViewManagementTypes() { return ViewTable(); }

void WriteValue(::Serialization::Serializer& serializer, const ViewUpdate& value) {
    WriteField(serializer, "Type", value.Type);
    WriteField(serializer, "Key", value.Key);
    WriteField(serializer, "PackedUpdate", value.PackedUpdate);
}

// An update's units are handed to subscription readers, so a unit that is there but cannot be
// read fails the update (a null written as null is kept): dropped quietly, it would reach a
// reader as a missing object.
void ReadValue(::Serialization::Deserializer& deserializer, ViewUpdate& value) {
    FieldReader fields(deserializer, ViewUpdateFields);
    fields.Read("Type", value.Type);
    // Key is handled before PackedUpdate because the test below looks only at the next node, so
    // the loop has to follow the order in which the writer put the fields out.
    for (auto [name, unit] : {std::pair<const char*, UnitPtr*>("Key", &value.Key),
                              std::pair<const char*, UnitPtr*>("PackedUpdate", &value.PackedUpdate)}) {
        // The name of the next node tells a field that is present from one that was left out. If
        // PackedUpdate comes next but its unit cannot be read, ReadOrRaise fails the update; if
        // another node comes next, the tolerant Read deals with the absence.
        if (deserializer.GetNextMeta().Name == name)
            fields.ReadOrRaise(name, *unit);
        else
            fields.Read(name, *unit);
    }
}

void WriteValue(::Serialization::Serializer&, const SubscriptionSpec&) {}

void WriteValue(::Serialization::Serializer& serializer, const Subscription& value) {
    WriteField(serializer, "ID", value.ID);
}

void ReadValue(::Serialization::Deserializer& deserializer, Subscription& value) {
    FieldReader fields(deserializer, SubscriptionFields);
    fields.Read("ID", value.ID);
}

void WriteValue(::Serialization::Serializer& serializer, const TopicSpec& value) {
    WriteField(serializer, "Subscription", value.Subscription);
    WriteField(serializer, "Interest", value.Interest);
}

void WriteValue(::Serialization::Serializer& serializer, const TopicID& value) {
    WriteField(serializer, "Subscriber", value.Subscriber);
    WriteField(serializer, "Interest", value.Interest);
}

void ReadValue(::Serialization::Deserializer& deserializer, TopicID& value) {
    FieldReader fields(deserializer, TopicIDFields);
    fields.Read("Subscriber", value.Subscriber);
    fields.Read("Interest", value.Interest);
}

void WriteValue(::Serialization::Serializer& serializer, const Topic& value) {
    WriteField(serializer, "ID", value.ID);
    WriteField(serializer, "Content", value.Content);
}

void ReadValue(::Serialization::Deserializer& deserializer, Topic& value) {
    FieldReader fields(deserializer, TopicFields);
    fields.Read("ID", value.ID);
    fields.Read("Content", value.Content);
}

void WriteValue(::Serialization::Serializer& serializer, const SubscriptionContent& value) {
    WriteField(serializer, "TopicUpdates", value.TopicUpdates);
}

// The items are ViewUpdates, so the rule that an unreadable unit fails its update holds for
// subscription contents too.
void ReadValue(::Serialization::Deserializer& deserializer, SubscriptionContent& value) {
    FieldReader fields(deserializer, SubscriptionContentFields);
    fields.Read("TopicUpdates", value.TopicUpdates);
}

}  // namespace Dml::ViewManagement

namespace Dml {

// Stands in Dml beside ViewSpec so that argument-dependent lookup finds it when the specification
// is written as a parameter or as the Interest of a TopicSpec.
void WriteValue(::Serialization::Serializer& serializer, const ViewSpec& value) {
    ::Serialization::Generated::WriteField(serializer, "Pattern", value.Pattern);
    ::Serialization::Generated::WriteField(serializer, "Options", value.Options);
}

}  // namespace Dml

// The table function has internal linkage, so this definition has to stay in the same translation
// unit as the table.
const ::Serialization::MetaInfoTraits&
Serialization::Generated::NestedForm<Dml::ViewSpec>::GetTraits() {
    return Dml::ViewManagement::ViewTable().Traits(Dml::ViewManagement::ViewSpecIndex);
}
