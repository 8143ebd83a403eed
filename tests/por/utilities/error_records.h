/*
 * Lets tests build error values whose parameters are looked up by name. A builder allocates a
 * record, fills in the defaults, lets the caller's function add parameters and hands the record to
 * a Common::Error. From then on the record is read, cloned and deleted through a table of
 * functions that cast it back to its real type, so that table belongs only on records of this
 * kind.
 */
#pragma once
// Error values with named parameters for the error-order tests: a record kind of this test
// program (any layer may define one) holding text, UTF-16 text and number parameters.
#include "common/error.h"

#include <cstring>
#include <map>
#include <string>

namespace PorTest {

struct ParameterRecord : Common::ErrorInfo {
    Common::String Message;
    // Kept apart from the maps: a parameter added to a map is not listed unless its name is added
    // here too.
    std::string Names;  // "a,b,$module"
    std::map<std::string, Common::String> Text16;
    std::map<std::string, std::string> Text;
    std::map<std::string, uint64_t> Numbers;
};

inline const Common::ErrorInfoOps& ParameterRecordOps() {
    static const Common::ErrorInfoOps ops{
        [](Common::ErrorInfo* r) { delete static_cast<ParameterRecord*>(r); },
        [](const Common::ErrorInfo* r) -> Common::ErrorInfo* {
            auto* copy = new ParameterRecord(*static_cast<const ParameterRecord*>(r));
            // The copy constructor also copied the source's count and cause. The clone starts with
            // one holder and no cause of its own.
            copy->RefCount = 1;
            copy->SubError = nullptr;
            return copy;
        },
        [](const Common::ErrorInfo* r, Common::String& out) {
            out = static_cast<const ParameterRecord*>(r)->Message;
        },
        [](const Common::ErrorInfo* r, const char* name) -> uint64_t {
            auto& numbers = static_cast<const ParameterRecord*>(r)->Numbers;
            auto it = numbers.find(name);
            // An absent number reads as 0, the same as a stored 0, while absent texts give null.
            return it == numbers.end() ? 0 : it->second;
        },
        [](const Common::ErrorInfo* r, const char* name) -> const char* {
            // Answered before the map is searched, so an entry of this name in Text is not
            // returned.
            if (std::strcmp(name, "$module") == 0)
                return Common::ModuleTag;
            auto& texts = static_cast<const ParameterRecord*>(r)->Text;
            auto it = texts.find(name);
            return it == texts.end() ? nullptr : it->second.c_str();
        },
        [](const Common::ErrorInfo* r, const char* name) -> const char16_t* {
            auto& texts = static_cast<const ParameterRecord*>(r)->Text16;
            auto it = texts.find(name);
            return it == texts.end() ? nullptr : it->second.c_str();
        },
        [](const Common::ErrorInfo* r) -> const char* {
            return static_cast<const ParameterRecord*>(r)->Names.c_str();
        },
    };
    return ops;
}

// An error of that code whose record carries the parameters the setup function gives it.
template <typename F>
Common::Error MakeParameterError(uint32_t code, F setup, const Common::Error& cause = {}) {
    auto* record = new ParameterRecord();
    record->RefCount = 1;
    record->Code = code;
    record->SubError = nullptr;
    record->Ops = &ParameterRecordOps();
    record->Size = sizeof(ParameterRecord);
    record->Names = "$module";
    // Runs after the defaults, so it can extend or replace them, for example turning Names into
    // "$module,a".
    setup(*record);
    Common::Error error(record);
    // Gives up the reference counted by RefCount = 1 above, which leaves the record to the error
    // object.
    Common::ErrorInfo::Release(record);
    if (!cause.IsSuccess())
        error.SetSubError(cause);
    return error;
}

inline Common::Error MakeParameterError(uint32_t code) {
    return MakeParameterError(code, [](ParameterRecord&) {});
}

}  // namespace PorTest
