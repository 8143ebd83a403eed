#pragma once
// Per-thread storage. Common::Tls is a thin layer over POSIX thread-specific keys.
// Common::TlsObject is a typed slot with its own clean-up: each thread keeps one ordered map of
// slot values under a single key, torn down (clean-ups in ascending slot order) when the thread
// ends and, for the main thread, at process exit; after that every slot operation does nothing.
// Slots are made during start-up; each thread sees only its own values.
#include <cstdint>

namespace Common {

class Tls {
public:
    // Stands for the absence of a key.
    static constexpr uint32_t OUT_OF_INDEXES = 0xFFFFFFFFu;

    // A new key whose destructor runs on a thread's non-null value when it ends;
    // OUT_OF_INDEXES when the system has no key left.
    static uint32_t Allocate(void (*destructor)(void*));
    static bool Free(uint32_t key);
    // The calling thread's value, null when unset.
    static void* GetValue(uint32_t key);
    static bool SetValue(uint32_t key, void* value);
};

using TlsCleanup = void (*)(void* value);

class TlsObject {
public:
    // Takes a new slot index and stores the initial value for the constructing thread only.
    // Raises code 6 "Creation has failed." when the value cannot be stored.
    explicit TlsObject(TlsCleanup cleanup = nullptr, void* initialValue = nullptr);
    TlsObject(const TlsObject&) = delete;
    TlsObject& operator=(const TlsObject&) = delete;

    // The calling thread's value, null when it has none.
    void* Get() const;
    // Stores the value for the calling thread; a previous value is replaced without clean-up.
    // False when the thread's slot storage is unavailable (or after process exit began).
    bool Set(void* value);
    // Removes the calling thread's value, running the clean-up on it.
    bool Reset();

private:
    uint32_t Index;  // unique in the process, handed out in construction order
    TlsCleanup Cleanup;
};

namespace Detail {
// The exit-time step: cleans up the calling thread's values and makes every later slot
// operation inert. Runs among the static destructors; tests call it in a child process.
void DeinitialiseTlsSlots();
}  // namespace Detail

}  // namespace Common
