#pragma once
// The objects and helpers the benchmarks build alike: the default unit factory, GUIDs made from a
// seed, the typical activity object with its subject, and the peak resident memory. Header only,
// included by each benchmark program; nothing here keeps state.
#include "common/guid.h"
#include "por/unit/const_unit.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace BenchObjects {

using Por::Construction::UnitPtr;

inline Por::Construction::UnitFactory& DefaultFactory() { return *Por::GetDefaultUnitFactory(); }

// A GUID whose every part depends on the seed, so that distinct seeds give distinct GUIDs.
inline Common::Guid MakeGuid(uint32_t seed) {
    Common::Guid guid{};
    guid.Data1 = 0x9E3779B9u * seed;
    guid.Data2 = static_cast<uint16_t>(seed * 7);
    guid.Data3 = static_cast<uint16_t>(seed * 13);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(seed + i * 31);
    return guid;
}

// The peak resident set of the process in KB.
inline long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline void AddProperty(Por::Construction::Unit& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(unit, Por::Title(name), std::move(value), DefaultFactory());
}

// An array holding the one item.
inline UnitPtr ArrayOf(UnitPtr item) {
    UnitPtr unit = DefaultFactory().CreateArray();
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        Por::Construction::ArrayValue* Value = nullptr;
        void Visit(Por::Construction::ArrayValue& v) override { Value = &v; }
    } reach;
    unit->Accept(reach);
    reach.Value->PushBack(std::move(item));
    return unit;
}

// An activity as the management server keeps thousands of: a time stamp, state, names, a
// nested part and its type trait; about a dozen tuples.
inline UnitPtr ActivityObject(int i) {
    Por::Construction::UnitFactory& f = DefaultFactory();
    UnitPtr object = f.CreateComposite();
    AddProperty(*object, "DmlTimeStamp", f.CreateUInt64(1700000000000ull + uint64_t(i) * 7919 % 100003));
    AddProperty(*object, "ID", f.CreateString(Common::FromUtf8("activity-" + std::to_string(i))));
    AddProperty(*object, "State", f.CreateInt32(i % 5));
    AddProperty(*object, "Status", f.CreateInt32(i % 3));
    AddProperty(*object, "Name", f.CreateString(u"Backup of the accounting share"));
    AddProperty(*object, "Host", f.CreateString(Common::FromUtf8("host-" + std::to_string(i % 50))));
    UnitPtr details = f.CreateComposite();
    AddProperty(*details, "MachineName", f.CreateString(u"MACHINE-07"));
    AddProperty(*details, "Progress", f.CreateUInt32(uint32_t(i % 100)));
    AddProperty(*details, "Message", f.CreateString(u"Copying files to the vault"));
    AddProperty(*object, "Details", std::move(details));
    Por::Util::AddTrait(*object, Por::Title("Is"), f.CreateString(u"Activity"), f);
    return object;
}

// Activities 0 to 999 as shared units, built on first use; the remote-call benchmarks carry them.
inline const std::vector<std::shared_ptr<const Por::View::Unit>>& SharedActivities() {
    static const std::vector<std::shared_ptr<const Por::View::Unit>> objects = [] {
        std::vector<std::shared_ptr<const Por::View::Unit>> made;
        for (int i = 0; i < 1000; ++i)
            made.emplace_back(ActivityObject(i));
        return made;
    }();
    return objects;
}

// The subject of activity i.
inline Common::Guid ActivitySubject(int i) {
    Common::Guid guid{};
    guid.Data1 = 0xA0000000u + uint32_t(i);
    guid.Data4[7] = 0x77;
    return guid;
}

}  // namespace BenchObjects
