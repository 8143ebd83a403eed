#pragma once
// Object handlers name one group of objects of a source database for the copy engine: which
// objects belong to it (GetPattern, to count them), how to read the next batch (GetReadSpec) and
// what to do with each object read before it is written (HandleObject). Batches are read in
// ascending "DmlTimeStamp" order; the handler remembers the stamp of the last object handled
// (LastTimeStamp, 0 at first) and the next batch starts after it, so a group of any size is read
// with a bounded request each time and without an offset.
//
// ObjectsHandler covers the objects of one class, or of a pattern given at construction, and
// reads by "Greater" than the last stamp. AllObjectsHandler covers every object of a database,
// reads by "GreaterEqual" the last stamp plus one, and also writes objects that carry no stamp.
// Handlers of other groups derive from ObjectsHandler. A derived handler that keeps the base
// GetReadSpec and replaces HandleObject calls the base HandleObject first, so that its position
// moves on; one that replaces GetReadSpec as well keeps its own position, and then replaces
// GetSamePositionSpec, GetPagingMask and MovePast too, and calls NotePositionMoved whenever it
// moves it.
//
// Besides the three reads above, the engine asks a handler for what keeps a copy whole:
//   GetSamePositionSpec   the objects sharing the position of a full batch's last object, which
//                         a limited read may have cut off (stamps are not unique);
//   GetPagingMask/MovePast  passing over one object that cannot be read;
//   GetUnstampedSpec      the objects of the group without a "DmlTimeStamp", which the
//                         stamp-ordered reads never select;
//   GetPositionMoves      whether HandleObject accepted an object's position before it failed;
//   IsExhausted           the position cannot move further (the last stamp is the largest).
// A handler is used by one thread, for one run of the engine.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/client_interfaces.h"
#include "dml/api/view_spec.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Dml::Migration {

class ObjectsHandler : public Common::NonCopyable {
public:
    // Keeps a deep copy of the pattern.
    ObjectsHandler(const Common::String& name, const Por::Unit& pattern);
    // Named by the class; the pattern is a composite whose "Is" trait is the class name.
    explicit ObjectsHandler(const Common::String& className);
    virtual ~ObjectsHandler();

    virtual Common::String GetName() const;
    // The pattern of all objects of the group.
    virtual Por::ConstUnit GetPattern() const;
    // The next batch: GetPattern() with "DmlTimeStamp" "Greater" LastTimeStamp, sorted ascending
    // by "DmlTimeStamp".
    virtual Dml::ViewSpec GetReadSpec() const;
    // True to write the object (which the handler may change through the handle), false to
    // leave it out; the position moves to its stamp, never back. An object without
    // "DmlTimeStamp" is left out; one whose stamp is not a signed 64-bit scalar raises
    // 0x00FA0018 "Failed to convert unit at '{0}'" with the cause.
    virtual bool HandleObject(Por::Unit& object);

    // The objects of the group stamped exactly as the given stamp, unsorted and unlimited;
    // nothing when the handler's positions are unique.
    virtual std::optional<Dml::ViewSpec> GetSamePositionSpec(int64_t stamp) const;
    // The mask that reads only what positions an object ({"DmlTimeStamp": Nil}).
    virtual Por::ConstUnit GetPagingMask() const;
    // Moves the position past the object (read through the paging mask) without handling it.
    virtual void MovePast(Por::Unit& object);
    // The objects of the group that the stamp-ordered reads never select; nothing when the
    // group never writes them (this base class leaves them out).
    virtual std::optional<Dml::ViewSpec> GetUnstampedSpec() const;
    // The pattern that counts every object of the group whatever its stamp; nothing when the
    // group is the stamped objects only.
    virtual std::optional<Por::ConstUnit> GetAccountingPattern() const;
    // Whether an object read by GetUnstampedSpec is written; the position does not move.
    virtual bool HandleUnstampedObject(Por::Unit& object);
    // The objects of the group stamped from low to high (both included), to count them; nothing
    // when the handler does not page by stamp.
    virtual std::optional<Dml::ViewSpec> GetStampRangeSpec(int64_t low, int64_t high) const;
    // The smallest stamp the next read may deliver; nothing when no stamp is left.
    virtual std::optional<int64_t> GetNextStamp() const;
    // Moves the position after the stamp without handling an object.
    virtual void MovePastStamp(int64_t stamp);
    // How many definitions of DML operations were left out.
    virtual uint64_t GetDefinitionsLeftOut() const { return 0; }
    // True once the position cannot move any further.
    virtual bool IsExhausted() const { return false; }

    int64_t GetLastTimeStamp() const { return LastTimeStamp; }
    // Counts every time the position was set from an object.
    uint64_t GetPositionMoves() const { return PositionMoves; }
    // The pattern given at construction (the group without any stamp condition).
    const Por::Unit& GetStoredPattern() const { return Pattern; }

protected:
    void NotePositionMoved() { ++PositionMoves; }
    // Reads the object's stamp: nothing when it has none; the conversion error for another
    // kind.
    static std::optional<int64_t> ReadTimeStamp(const Por::ConstUnit& object);

    Common::String Name;
    Por::Unit Pattern;
    int64_t LastTimeStamp = 0;

private:
    uint64_t PositionMoves = 0;
};

class AllObjectsHandler : public ObjectsHandler {
public:
    // Every object of the database: an empty pattern.
    explicit AllObjectsHandler(const Common::String& name);
    // The objects the configuration describes by the pattern (a deep copy, default factory).
    AllObjectsHandler(const Common::String& name, const Por::View::Unit& pattern);

    // The stored pattern with "DmlTimeStamp" "AnyValue": every object of it with a stamp.
    Por::ConstUnit GetPattern() const override;
    // The stored pattern with "DmlTimeStamp" "GreaterEqual" LastTimeStamp, sorted ascending.
    Dml::ViewSpec GetReadSpec() const override;
    // Moves LastTimeStamp to the object's stamp + 1 (never back); leaves out the definitions
    // of DML operations ("Is" "Dml::Operation::Definition"); writes objects without a stamp.
    bool HandleObject(Por::Unit& object) override;

    std::optional<Dml::ViewSpec> GetSamePositionSpec(int64_t stamp) const override;
    void MovePast(Por::Unit& object) override;
    // The stored pattern carrying "Not" {"DmlTimeStamp": 0 ^"GreaterEqual" 0}: the objects
    // without a signed 64-bit stamp or with a negative one.
    std::optional<Dml::ViewSpec> GetUnstampedSpec() const override;
    // The stored pattern; an empty one is marked "AnyValue" (every object of the database).
    std::optional<Por::ConstUnit> GetAccountingPattern() const override;
    // Leaves out the definitions of DML operations.
    bool HandleUnstampedObject(Por::Unit& object) override;
    std::optional<Dml::ViewSpec> GetStampRangeSpec(int64_t low, int64_t high) const override;
    std::optional<int64_t> GetNextStamp() const override;
    void MovePastStamp(int64_t stamp) override { MoveAfter(stamp); }
    uint64_t GetDefinitionsLeftOut() const override { return Definitions; }
    bool IsExhausted() const override { return Exhausted; }

private:
    // Moves the position after the stamp; at the largest stamp the handler is exhausted.
    void MoveAfter(int64_t stamp);
    bool IsDefinition(const Por::Unit& object);

    bool Exhausted = false;
    uint64_t Definitions = 0;
};

}  // namespace Dml::Migration

namespace Dml {

// Collects one batch: each reported object is appended to the vector (not owned) as a deep copy
// made with the unit factory, or, when it arrives as a unit handle, shared with the sender. Once
// the report has ended, OwnObjects replaces every shared unit that others still hold by a copy,
// so that each object of the vector is the collector's own.
class ObjectsReader : public ReportReader {
public:
    ObjectsReader(Por::Construction::UnitFactory& factory,
                  std::vector<std::shared_ptr<Por::Construction::Unit>>& objects)
        : Factory(factory), Objects(objects) {}
    void OnSubject(const Por::View::Unit& object) override;
    void OnSubject(const Por::Unit& object) override;
    static void OwnObjects(std::vector<std::shared_ptr<Por::Construction::Unit>>& objects,
                           Por::Construction::UnitFactory& factory);

private:
    Por::Construction::UnitFactory& Factory;
    std::vector<std::shared_ptr<Por::Construction::Unit>>& Objects;
};

}  // namespace Dml
