/*
 * Turns what a request names, a unit handle or a view spec, into one of four matchers that test a
 * core by walking its object identifications until one accepts. Unit handles and patterns with a
 * key trait go through CreateCoreMatcherByType, where the shape of the "Type" value decides
 * between comparing class names and comparing patterns. Any other pattern is compared whole. The
 * class name matcher owns its text, while the two pattern matchers keep raw pointers into the
 * request.
 */
#include "dml/dispatch/core_matcher.h"

#include "dml/api/object_key.h"
#include "por/utilities/pattern_match.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/value_kind.h"

namespace Dml {
namespace Detail {
namespace {

const Por::Title TypeTrait("Type");

// The identifications of a core, in configuration order.
const std::vector<std::shared_ptr<ObjectIdentification>>& ClassIdsOf(
    const std::shared_ptr<CoreRecord>& core) {
    // The static empty list gives a null core or a core without a config something to return by
    // reference, so the matchers' loops run zero times and reject it.
    static const std::vector<std::shared_ptr<ObjectIdentification>> none;
    return core && core->Config ? core->Config->ClassIds : none;
}

const Por::View::Unit* PatternOf(const ObjectIdentification& identification) {
    return identification.GetViewSpec().Pattern.get();
}

class Rejector final : public CoreMatcher {
public:
    bool Match(const std::shared_ptr<CoreRecord>&) const override { return false; }
};

class CoreByClassIDMatcher final : public CoreMatcher {
public:
    explicit CoreByClassIDMatcher(Common::String classId) : ClassId(std::move(classId)) {}

    bool Match(const std::shared_ptr<CoreRecord>& core) const override {
        for (const auto& identification : ClassIdsOf(core))
            if (identification && identification->GetClassName() == ClassId)
                return true;
        return false;
    }

private:
    const Common::String ClassId;
};

class CoreByPatternMatcher : public CoreMatcher {
public:
    // type is the value unit of the request's "Type" trait; the request keeps it alive.
    explicit CoreByPatternMatcher(const Por::View::Unit& type) : Type(&type) {}

    bool Match(const std::shared_ptr<CoreRecord>& core) const override {
        for (const auto& identification : ClassIdsOf(core))
            if (identification && MatchPattern(PatternOf(*identification)))
                return true;
        return false;
    }

    // The request's type is the first argument of MatchUnit and the core's pattern the second, the
    // same order as in CoreBySpecMatcher; keep both alike.
    virtual bool MatchPattern(const Por::View::Unit* pattern) const {
        return pattern != nullptr && Por::MatchUnit(*Type, *pattern);
    }

private:
    const Por::View::Unit* Type;
};

class CoreBySpecMatcher final : public ViewSpecMatching::SingleSpecMatcher, public CoreMatcher {
public:
    // The caller keeps the view spec alive.
    explicit CoreBySpecMatcher(const ViewSpec& spec) : Spec(&spec) {}

    // Overloads Match for a single pattern; the loop below reaches it because PatternOf yields a
    // unit pointer, not a core record.
    bool Match(const Por::View::Unit* pattern) const override {
        return Spec->Pattern != nullptr && pattern != nullptr &&
               Por::MatchUnit(*Spec->Pattern, *pattern);
    }

    bool Match(const std::shared_ptr<CoreRecord>& core) const override {
        for (const auto& identification : ClassIdsOf(core))
            if (identification && Match(PatternOf(*identification)))
                return true;
        return false;
    }

private:
    const ViewSpec* Spec;
};

}  // namespace

std::shared_ptr<CoreMatcher> CreateCoreMatcherByType(const Por::View::Unit& unit) {
    const Por::View::Unit* type = Por::Util::FindUniqueTrait(unit, TypeTrait);
    if (type == nullptr)
        return std::make_shared<Rejector>();
    if (Por::Util::IsComposite(*type))
        return std::make_shared<CoreByPatternMatcher>(*type);
    // Stays empty for a value that is not a string, so such a request can only match an
    // identification whose class name is empty too.
    Common::String classId;
    if (Por::Util::GetValueTypeIndex(*type) == Por::KindString)
        Por::Util::ValueToString(*type, classId);
    return std::make_shared<CoreByClassIDMatcher>(std::move(classId));
}

}  // namespace Detail

std::shared_ptr<CoreMatcher> CreateCoreMatcher(const ViewSpec& spec) {
    if (!spec.Pattern)
        return std::make_shared<Detail::Rejector>();
    // Tested before the whole-pattern matcher, so a pattern with a key trait is judged by its
    // "Type" alone and its other traits play no part.
    if (HasKeyTrait(*spec.Pattern))
        return Detail::CreateCoreMatcherByType(*spec.Pattern);
    return std::make_shared<Detail::CoreBySpecMatcher>(spec);
}

std::shared_ptr<CoreMatcher> CreateCoreMatcher(const Por::ConstUnit& unit) {
    if (!unit.IsValid())
        return std::make_shared<Detail::Rejector>();
    return Detail::CreateCoreMatcherByType(unit.GetUnit());
}

}  // namespace Dml
