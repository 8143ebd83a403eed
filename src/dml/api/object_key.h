#pragma once
// Object keys. An object (a unit tree) is identified by its key: the first unit met, depth by
// depth from the root (each depth in depth-first order, trait values never entered), that carries
// the trait "PrimaryKey"; a Nil trait value makes that unit the key, any other value is the key
// itself. The key is hashed into the 16-byte identity under which stores keep the object (a bare
// GUID is its own identity; anything else is the MD5 of its POR blob with a top-level
// "DmlTimeStamp" left out). Also here: the mask that keeps the key of what it masks, the views
// between primary and foreign keys, the per-class identification records and the pattern factory
// that matches objects by "ObjectID" key or by similarity. Everything reads units it is given
// without changing them and keeps no shared state; callable from any thread on unchanged trees.
#include "common/guid.h"
#include "dml/api/view_spec.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/positive_mask.h"
#include "por/unit/view_decorator.h"

#include <memory>

namespace Dml {

namespace KeyNames {
inline const Por::Title PrimaryKey("PrimaryKey");
inline const Por::Title ForeignKey("ForeignKey");
inline const Por::Title ObjectID("ObjectID");
inline const Por::Title Is("Is");
inline const Por::Title DmlTimeStamp("DmlTimeStamp");
}  // namespace KeyNames

// ---- key search --------------------------------------------------------------------------------

// The object's class: the first value of its "Is" trait; empty when it has none (or one that is
// no text).
Common::String ReadObjectClassName(const Por::ConstUnit& object);

// The key (a unit inside the object); 0xFC000A "DML: Object identification cannot be found."
// (call site "GetObjectKey") when there is none.
const Por::View::Unit& GetObjectKey(const Por::View::Unit& object);
bool HasObjectKey(const Por::View::Unit& object);
// The key as a handle: for a key that is a trait value, a standalone copy of it; otherwise the
// object's child at the key path (the object itself for the empty path). keyPath receives the
// dotted path of the unit carrying "PrimaryKey". An object that does not resolve raises
// 0xAC0003 "Pointer is null."; one without a key 0xFC000A (call site "FindObjectKey").
Por::ConstUnit FindObjectKey(const Por::ConstUnit& object, Common::String& keyPath);
Por::ConstUnit FindObjectKey(const Por::ConstUnit& object);
// The unit itself carries "PrimaryKey" or "ForeignKey".
bool HasKeyTrait(const Por::View::Unit& unit);

// The object's key as a line names it: a GUID key's text, a text key in single quotes, any
// other key its identity ("identity <GUID>", ComputeKeyGuid). Raises as FindObjectKey.
Common::String DescribeObjectKey(const Por::ConstUnit& object);

// ---- key views (nothing copied; the unit must outlive the view) --------------------------------

// The unit without "PrimaryKey" and with a Nil "ForeignKey", whether or not it had the first.
Por::View::ReplaceTraitUnit MakeForeignKeyView(const Por::View::Unit& unit);
// The unit without "ForeignKey" and with a Nil "PrimaryKey".
Por::View::ReplaceTraitUnit MakePrimaryKeyView(const Por::View::Unit& unit);

// ---- key identity ------------------------------------------------------------------------------

// A GUID value without key traits is its own identity; otherwise the MD5 digest of the key's
// blob without its own property "DmlTimeStamp", its 16 bytes taken as the GUID's bytes in order.
Common::Guid ComputeKeyGuid(const Por::View::Unit& key);
// The all-zero GUID when the handle does not resolve.
Common::Guid ComputeKeyGuid(const Por::ConstUnit& key);
// ComputeKeyGuid of FindObjectKey of the object (raising as FindObjectKey does).
Common::Guid ComputeObjectKeyGuid(const Por::ConstUnit& object);

// ---- key-keeping mask --------------------------------------------------------------------------

// A positive mask that puts the object's key back at its path after masking, so a masked object
// can still be addressed. Immutable after construction; the factory is borrowed.
class KeyAttentiveMask : public Por::PositiveMask {
public:
    // No factory: only the handle form of ApplyTo works. 0xAC0003 when the mask is missing.
    explicit KeyAttentiveMask(const Por::ConstUnit& mask);
    KeyAttentiveMask(std::shared_ptr<const Por::View::Unit> mask,
                     Por::Construction::UnitFactory* factory);

    // An object without a key gives the plain masked unit; 0xAC0003 without a factory.
    Por::Construction::UnitPtr ApplyTo(const Por::View::Unit& unit) const override;
    // Finds the key first: an object without one raises 0xFC000A, one that does not resolve
    // 0xAC0003.
    Por::Unit ApplyTo(const Por::ConstUnit& unit) const override;

private:
    // The same factory the base masks with (the base keeps its own copy private).
    Por::Construction::UnitFactory* Factory;
};

// ---- identification of object classes ---------------------------------------------------------

// How the objects of one class are recognised: the class name, the path of the object id inside
// its objects, and the type view spec selecting the class (both pointers null when made without
// a unit factory). Immutable; held by std::shared_ptr.
class ObjectIdentification : public Common::NonCopyable {
public:
    virtual ~ObjectIdentification() = default;
    virtual const Common::String& GetClassName() const = 0;
    virtual const Common::String& GetObjectIdPath() const = 0;
    virtual const ViewSpec& GetViewSpec() const = 0;
};

namespace Detail {
std::shared_ptr<ObjectIdentification> MakeObjectIdentification(
    const Common::String& className, const Common::String& objectIdPath,
    Por::Construction::UnitFactory& factory);
std::shared_ptr<ObjectIdentification> MakeObjectIdentificationWithoutPattern(
    const Common::String& className, const Common::String& objectIdPath);
}  // namespace Detail

// ---- object patterns ---------------------------------------------------------------------------

class ObjectPattern : public Common::NonCopyable {
public:
    virtual ~ObjectPattern() = default;
    virtual bool Matches(const Por::View::Unit& object) const = 0;
};

class PatternFactory : public Common::NonCopyable {
public:
    virtual ~PatternFactory() = default;
    // The pattern is shared by the result. A null pattern raises 0xAC0003.
    virtual std::unique_ptr<ObjectPattern> Create(
        const std::shared_ptr<const Por::View::Unit>& pattern) const = 0;
};

// Patterns whose root carries "ObjectID" match the object whose key equals the pattern without
// that trait (an object without a key raises 0xFC000A); any other pattern matches by Por's
// pattern rules.
std::unique_ptr<PatternFactory> CreateUnitMatchPatternFactory();

}  // namespace Dml
