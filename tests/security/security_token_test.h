#pragma once
// A token of the tests' own kind: chosen type and flags, and a counter of its destructions so
// that tests can see when the core deletes a record.
#include "security/security_core.h"

#include <atomic>
#include <memory>

namespace SecurityTest {

class TrackedToken final : public Security::AbstractToken {
public:
    TrackedToken(uint8_t type, uint32_t flags, std::atomic<int>* destroyed = nullptr)
        : Type(type), Flags(flags), Destroyed(destroyed) {}
    ~TrackedToken() override {
        if (Destroyed)
            Destroyed->fetch_add(1);
    }
    uint8_t GetType() const override { return Type; }
    const char16_t* GetIdentity() const override { return u"tracked-identity"; }
    const char16_t* GetName() const override { return u"tracked"; }
    uint32_t GetFlags() const override { return Flags; }

private:
    uint8_t Type;
    uint32_t Flags;
    std::atomic<int>* Destroyed;
};

// A new record (one reference, the caller's) over a tracked token.
inline Security::TokenObject* MakeTrackedRecord(uint8_t type, uint32_t flags,
                                                std::atomic<int>* destroyed = nullptr) {
    return Security::MakeTokenObject(0x1234, 0,
                                     std::make_unique<TrackedToken>(type, flags, destroyed));
}

}  // namespace SecurityTest
