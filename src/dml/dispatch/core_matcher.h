#pragma once
// Core matchers decide which core serves a request: each is made from what the request names
// (an object or key unit, or a view spec) and asked about every registered core; the one core
// that answers yes serves the request, and the default core serves it when none does. A request
// that names no type gets a matcher that rejects every core. Matchers are immutable and hold no
// locks; the pattern and spec matchers borrow the request's unit or view spec, which the caller
// keeps alive and unchanged while it uses the matcher (one routing call).
#include "common/non_copyable.h"
#include "dml/api/view_spec.h"
#include "dml/dispatch/core_record.h"
#include "por/unit/const_unit.h"

#include <memory>

namespace Dml {

class CoreMatcher : public Common::NonCopyable {
public:
    virtual ~CoreMatcher() = default;
    virtual bool Match(const std::shared_ptr<CoreRecord>& core) const = 0;
};

namespace ViewSpecMatching {
// Whether a request matches the pattern unit of one object identification.
class SingleSpecMatcher : public Common::NonCopyable {
public:
    virtual ~SingleSpecMatcher() = default;
    virtual bool Match(const Por::View::Unit* pattern) const = 0;
};
}  // namespace ViewSpecMatching

// A null pattern rejects every core; a pattern carrying "PrimaryKey" or "ForeignKey" is matched
// by its "Type" trait as CreateCoreMatcherByType does; any other pattern matches a core when it
// matches the pattern of one of the core's identifications.
std::shared_ptr<CoreMatcher> CreateCoreMatcher(const ViewSpec& spec);
// A handle that does not resolve rejects every core; otherwise CreateCoreMatcherByType of its
// unit, which the handle keeps alive.
std::shared_ptr<CoreMatcher> CreateCoreMatcher(const Por::ConstUnit& unit);

namespace Detail {
// By the unit's "Type" trait: none rejects every core; a composite value matches the pattern
// units of the core's identifications; any other value matches their class names exactly (a
// non-text value as the empty text). Two "Type" traits throw 0xFA001C "POR: Trait '{0}' is not
// unique.".
std::shared_ptr<CoreMatcher> CreateCoreMatcherByType(const Por::View::Unit& unit);
}  // namespace Detail

}  // namespace Dml
