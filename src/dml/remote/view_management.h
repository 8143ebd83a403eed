#pragma once
// The structures the view manager's remote calls carry: a view specification (Dml::ViewSpec, the
// pattern and options pair of the DML API), the updates of a view, subscriptions, topics and
// their contents, each written field by field into any serializer and read back tolerantly.
// Plain values that share their units; the eight trait lists are built before main and only
// read afterwards, so any thread may use them.
#include "dml/api/view_spec.h"
#include "serialize/generated/fields.h"
#include "serialize/generated/type_table.h"
#include "serialize/serializer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Dml::ViewManagement {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

// One change of a view: Type 0 created, 1 changed, 2 deleted. Key is the object handed to the
// reader; PackedUpdate is handed over as well for a change.
struct ViewUpdate {
    static constexpr uint64_t NestedVersion = 2;

    uint32_t Type = 0;
    UnitPtr Key;
    UnitPtr PackedUpdate;

    // {"Is", "StringValue", "Dml::ViewManagement::ViewUpdate"}; also attached to the items of
    // the view manager's vector-of-updates parameters.
    static const ::Serialization::MetaInfoTraits& GetTraits();
};

// A subscription request without fields: its parameter node stays empty.
struct SubscriptionSpec {};

struct Subscription {
    uint32_t ID = 0;
};

struct TopicSpec {
    uint32_t Subscription = 0;
    Dml::ViewSpec Interest;
};

struct TopicID {
    static constexpr uint64_t NestedVersion = 2;

    uint32_t Subscriber = 0;
    uint32_t Interest = 0;

    // {"Is", "StringValue", "Dml::ViewManagement::TopicID"}
    static const ::Serialization::MetaInfoTraits& GetTraits();
};

struct Topic {
    TopicID ID;
    std::vector<UnitPtr> Content;
};

struct SubscriptionContent {
    std::vector<ViewUpdate> TopicUpdates;
};

// Writers of every type, readers of the types that come back in replies.
void WriteValue(::Serialization::Serializer& serializer, const ViewUpdate& value);
void ReadValue(::Serialization::Deserializer& deserializer, ViewUpdate& value);
void WriteValue(::Serialization::Serializer& serializer, const SubscriptionSpec& value);
void WriteValue(::Serialization::Serializer& serializer, const Subscription& value);
void ReadValue(::Serialization::Deserializer& deserializer, Subscription& value);
void WriteValue(::Serialization::Serializer& serializer, const TopicSpec& value);
void WriteValue(::Serialization::Serializer& serializer, const TopicID& value);
void ReadValue(::Serialization::Deserializer& deserializer, TopicID& value);
void WriteValue(::Serialization::Serializer& serializer, const Topic& value);
void ReadValue(::Serialization::Deserializer& deserializer, Topic& value);
void WriteValue(::Serialization::Serializer& serializer, const SubscriptionContent& value);
void ReadValue(::Serialization::Deserializer& deserializer, SubscriptionContent& value);

// The eight view-management types in registration order, Dml::ViewSpec first.
const ::Serialization::Generated::TypeTable& ViewManagementTypes();

}  // namespace Dml::ViewManagement

namespace Dml {

// Writes "Pattern" and "Options"; a view specification is only ever sent, never read back.
void WriteValue(::Serialization::Serializer& serializer, const ViewSpec& value);

}  // namespace Dml

// Dml::ViewSpec belongs to the DML API, which knows nothing of how structures are written, so its
// trait list ({"Is", "StringValue", "Dml::ViewSpec"}) and nested version are given here.
template <>
struct Serialization::Generated::NestedForm<Dml::ViewSpec> {
    static const ::Serialization::MetaInfoTraits& GetTraits();
    static constexpr uint64_t NestedVersion = 2;
};
