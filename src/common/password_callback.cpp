#include "common/password_callback.h"

#include "common/tls.h"

#include <atomic>

namespace Common {

namespace {

// The thread's slot holds the complement of its callback, so that an empty slot (0) means "no
// setting of its own" while an explicit setting of no callback is stored as all bits set.
// The key lives until process exit; the stored word needs no clean-up.
class ThreadSettingSlot {
public:
    ThreadSettingSlot() : Key(Tls::Allocate(nullptr)) {}
    ~ThreadSettingSlot() {
        if (Key != Tls::OUT_OF_INDEXES) Tls::Free(Key);
    }
    ThreadSettingSlot(const ThreadSettingSlot&) = delete;
    ThreadSettingSlot& operator=(const ThreadSettingSlot&) = delete;

    bool Valid() const { return Key != Tls::OUT_OF_INDEXES; }
    uint64_t Read() const { return reinterpret_cast<uintptr_t>(Tls::GetValue(Key)); }
    void Write(uint64_t word) const {
        Tls::SetValue(Key, reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
    }

private:
    const uint32_t Key;
};

// Made on first use, so that callers running during static initialisation find it ready.
const ThreadSettingSlot& ThreadSetting() {
    static const ThreadSettingSlot slot;
    return slot;
}

std::atomic<uint64_t> ProcessWideCallback{0};

}  // namespace

uint64_t SetPasswordCallback(uint64_t callback, bool processWide) {
    if (processWide) return ProcessWideCallback.exchange(callback, std::memory_order_relaxed);
    if (!ThreadSetting().Valid()) return ~uint64_t{0};
    const uint64_t previous = ThreadSetting().Read();
    ThreadSetting().Write(~callback);
    return ~previous;
}

uint64_t GetPasswordCallback() {
    if (ThreadSetting().Valid()) {
        const uint64_t stored = ThreadSetting().Read();
        if (stored != 0) return ~stored;
    }
    return ProcessWideCallback.load(std::memory_order_relaxed);
}

}  // namespace Common
