/*
 * Compares block descriptions and ties the paired open and close calls of a serializer or
 * deserializer to C++ scopes. Each scope's constructor makes the opening call and its destructor
 * the matching closing one, so nested scopes close innermost first, also while an exception
 * unwinds.
 */
#include "serialize/serializer.h"

#include "common/trace.h"

#include <cstring>

namespace Serialization {

const MetaInfo ClassIdMeta("ClassID");
const MetaInfo ObjectMeta("Object");
const MetaInfoTraits NoTraits;

namespace {

// A null text equals "", and strcmp never receives a null pointer.
bool SameText(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

bool SameTraits(const MetaInfoTraits& a, const MetaInfoTraits& b) {
    // An absent list differs from a present but empty one.
    if (!a || !b)
        return !a && !b;
    if (a->size() != b->size())
        return false;
    for (size_t i = 0; i < a->size(); ++i) {
        const MetaInfoTrait& x = (*a)[i];
        const MetaInfoTrait& y = (*b)[i];
        if (!SameText(x.Name, y.Name) || !SameText(x.Type, y.Type) || !SameText(x.Value, y.Value))
            return false;
    }
    return true;
}

}  // namespace

// Versions and Positional take no part: "item" at version 3 equals "item" at version 0.
bool SameMeta(const MetaInfo& a, const MetaInfo& b) {
    return a.Name == b.Name && SameTraits(a.Traits, b.Traits) &&
           SameTraits(a.ExtraTraits, b.ExtraTraits);
}

MetaScope::MetaScope(Serializer& serializer, const MetaInfo& meta)
    : Target(serializer), Meta(meta) {
    // If this throws, the destructor never runs, so no EndMeta follows a failed BeginMeta.
    Target.BeginMeta(Meta);
}

MetaScope::~MetaScope() {
    if (Dismissed)
        return;
    // Destructors are noexcept by default; an escaping exception would terminate the program.
    try {
        Target.EndMeta(Meta);
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
    } catch (...) {
    }
}

ReadMetaScope::ReadMetaScope(Deserializer& deserializer, const MetaInfo& meta)
    : Source(deserializer), Meta(meta) {
    Source.StartReadMetaInfo(Meta);
}

ReadMetaScope::~ReadMetaScope() {
    if (Dismissed)
        return;
    try {
        Source.FinishReadMetaInfo(Meta);
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
    } catch (...) {
    }
}

ContextScope::ContextScope(Serializer& serializer, void* context)
    : Target(serializer), Saved(serializer.GetContext()) {
    if (context != nullptr && context != Saved) {
        Target.SetContext(context);
        Armed = true;
    }
}

ContextScope::~ContextScope() {
    // When not armed, a context set by other code inside the scope stays in force.
    if (Armed)
        Target.SetContext(Saved);
}

}  // namespace Serialization
