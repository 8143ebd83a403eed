#pragma once
// Shared pieces of the DML API tests: the unit builders of the POR tests, error inspection and
// a handler that records the one result it gets.
#include "por/unit/unit_builders.h"

#include "async/job.h"
#include "common/error.h"
#include "por/unit/mutable_unit.h"

#include <gtest/gtest.h>

#include <memory>
#include <cstdio>
#include <optional>
#include <string>

namespace DmlTest {

using namespace PorTest;

inline std::shared_ptr<const Por::View::Unit> Share(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

inline Common::Guid MakeGuid(uint32_t seed) {
    Common::Guid guid{};
    guid.Data1 = 0xA1B2C3D4u ^ seed;
    guid.Data2 = 0x1122;
    guid.Data3 = 0x3344;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0x50 + i + seed);
    return guid;
}

inline UnitPtr GuidUnit(const Common::Guid& guid) {
    return Factory().CreateGuid(guid);
}

// A unit carrying a Nil "PrimaryKey".
inline UnitPtr Key(UnitPtr unit) {
    return WithTrait(std::move(unit), "PrimaryKey", Nil());
}

inline uint64_t NumberParameter(const Common::Error& error, const char* name) {
    Common::ErrorInfo* record = error.GetInfo();
    return record ? record->Ops->GetNumberParameter(record, name) : 0;
}

// A reader's answer as text: its value, or "error <code> cause <code>" when it raised.
template <typename F>
std::string Answer(F read) {
    try {
        return std::to_string(read());
    } catch (const Common::Error& error) {
        char code[48];
        std::snprintf(code, sizeof code, "error %08X cause %08X", error.GetCode(),
                      error.GetSubError().GetCode());
        return code;
    }
}

// Records the single completion it receives.
class RecordingHandler final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        EXPECT_FALSE(Result.has_value()) << "completed twice";
        Result = result;
    }
    std::optional<Common::Error> Result;
};

}  // namespace DmlTest
