#pragma once
// The value constraints with which the migration tool builds its read patterns, marker objects
// and converted keys. Each is handed to Por::Unit::ApplyConstraint of the
// handle naming a location (the caller keeps it; a temporary does); it puts one value, with its
// traits, at that location, making every
// unit with the handle's factory. They raise nothing of their own: the errors are those of the
// handle's operations.
//   CompositeConstraint<std::u16string>  an empty composite when nothing is there, then a String
//                                        trait of the constraint's name
//   IsConstraint                         the same, named "Is" (a class pattern)
//   PKMaker<Guid> / PKMaker<unsigned>    the key value (replacing the unit and its traits), its
//                                        "Type" String trait, then a Nil "PrimaryKey" once
//   UnaryConstraint<long long> / <Guid>  a placeholder 0 (null GUID) carrying one comparison
//                                        trait ("Greater", "GreaterEqual", ...) with the value
#include "common/guid.h"
#include "common/string.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/title.h"

#include <cstdint>
#include <string>

namespace Por::Detail {

template <typename T>
class CompositeConstraint;

template <>
class CompositeConstraint<std::u16string> : public ValueConstraint {
public:
    CompositeConstraint(Title name, Common::String value);
    void Apply(Unit& location) override;
    const Title& GetName() const { return Name; }

private:
    Title Name;
    Common::String Value;
};

class IsConstraint : public CompositeConstraint<std::u16string> {
public:
    explicit IsConstraint(const char* typeName);
    explicit IsConstraint(const Common::String& typeName);
};

template <typename T>
class PKMaker : public ValueConstraint {
public:
    // A null key type name gives an empty "Type".
    PKMaker(const T& value, const char* keyTypeName);
    void Apply(Unit& location) override;
    const Title& GetName() const { return Name; }

private:
    Title Name;
    T Value;
    std::string KeyTypeName;
};

template <typename T>
class UnaryConstraint : public ValueConstraint {
public:
    UnaryConstraint(Title name, const T& value);
    void Apply(Unit& location) override;
    const Title& GetName() const { return Name; }

private:
    Title Name;
    T Value;
};

extern template class PKMaker<Common::GuidTemplate<Common::LittleEndian>>;
extern template class PKMaker<unsigned int>;
extern template class UnaryConstraint<long long>;
extern template class UnaryConstraint<Common::GuidTemplate<Common::LittleEndian>>;

}  // namespace Por::Detail
