#pragma once
// Common::DynamicCaster lets a caller ask an object whether it also offers an optional
// interface, by the interface's type-name text, instead of a run-time type cast. The key is the
// mangled name of a pointer to the interface ("PN3Por13Serialization18PorAwareSerializerE").
// DynamicCasterImpl keeps the table; constructors fill it, and it is only read afterwards, so
// DynamicCast may be called from any thread once the object is built.
#include "common/non_copyable.h"

#include <map>
#include <string>

namespace Common {

class DynamicCaster : public NonCopyable {
public:
    // The requested interface of the same object, or null (also for a null name).
    virtual void* DynamicCast(const char* typeName) = 0;
};

// Derive virtually, so a class combining several interfaces holds one table.
class DynamicCasterImpl : public virtual DynamicCaster {
public:
    void* DynamicCast(const char* typeName) override {
        if (typeName == nullptr)
            return nullptr;
        auto found = Interfaces.find(std::string(typeName));
        return found == Interfaces.end() ? nullptr : found->second;
    }

protected:
    // Stores the interface under its name, replacing an earlier entry of that name.
    void RegisterInterface(const char* typeName, void* pointer) {
        Interfaces[std::string(typeName)] = pointer;
    }

private:
    std::map<std::string, void*> Interfaces;
};

}  // namespace Common
