#include "common/tls.h"

#include "common/assertion.h"
#include "common/error.h"

#include <atomic>
#include <map>
#include <pthread.h>

namespace Common {

uint32_t Tls::Allocate(void (*destructor)(void*)) {
    pthread_key_t key;
    if (pthread_key_create(&key, destructor) != 0)
        return OUT_OF_INDEXES;
    return static_cast<uint32_t>(key);
}

bool Tls::Free(uint32_t key) {
    COMMON_ASSERT(key != Common::Tls::OUT_OF_INDEXES);
    return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

void* Tls::GetValue(uint32_t key) {
    COMMON_ASSERT(key != Common::Tls::OUT_OF_INDEXES);
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool Tls::SetValue(uint32_t key, void* value) {
    COMMON_ASSERT(key != Common::Tls::OUT_OF_INDEXES);
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

namespace {

struct SlotEntry {
    void* Value;
    TlsCleanup Cleanup;
};

// One per thread, touched only by that thread (and by the tear-down when it ends).
struct SlotContainer {
    std::map<uint32_t, SlotEntry*> Slots;  // ascending index: the tear-down order
};

std::atomic<uint32_t> g_nextIndex{0};
// The key every thread keeps its container under; 0 until made (key 0 itself is never used).
std::atomic<uint64_t> g_containerKey{0};
std::atomic<bool> g_deinitialised{false};

void TearDown(void* value) {
    auto* container = static_cast<SlotContainer*>(value);
    for (auto& [index, entry] : container->Slots) {
        if (entry->Value != nullptr && entry->Cleanup != nullptr)
            entry->Cleanup(entry->Value);
        delete entry;
    }
    delete container;
}

// The container key, made on first use; 0 when no key can be had.
uint64_t GetContainerKey() {
    uint64_t key = g_containerKey.load(std::memory_order_acquire);
    if (key != 0)
        return key;
    uint32_t created = Tls::Allocate(&TearDown);
    if (created == Tls::OUT_OF_INDEXES)
        return 0;
    if (created == 0) {
        // 0 marks a key not made yet: take another one and give 0 back.
        uint32_t second = Tls::Allocate(&TearDown);
        Tls::Free(0);
        if (second == Tls::OUT_OF_INDEXES)
            return 0;
        created = second;
    }
    uint64_t expected = 0;
    if (g_containerKey.compare_exchange_strong(expected, created, std::memory_order_acq_rel))
        return created;
    Tls::Free(created);
    return expected;
}

SlotContainer* GetContainer() {
    uint64_t key = GetContainerKey();
    if (key == 0)
        return nullptr;
    auto* container = static_cast<SlotContainer*>(Tls::GetValue(static_cast<uint32_t>(key)));
    if (container == nullptr) {
        container = new SlotContainer;
        Tls::SetValue(static_cast<uint32_t>(key), container);
    }
    return container;
}

bool SetSlot(uint32_t index, void* value, TlsCleanup cleanup) {
    if (g_deinitialised.load(std::memory_order_relaxed))
        return false;
    SlotContainer* container = GetContainer();
    if (!COMMON_ASSERT(container))
        return false;  // nothing was stored: say so, so that callers do not rely on the value
    auto found = container->Slots.find(index);
    if (found != container->Slots.end()) {
        found->second->Value = value;  // the previous value is not cleaned up
        found->second->Cleanup = cleanup;
    } else {
        container->Slots.emplace(index, new SlotEntry{value, cleanup});
    }
    return true;
}

// At process exit (among the static destructors) the main thread's values are cleaned up.
struct ExitHook {
    ~ExitHook() { Detail::DeinitialiseTlsSlots(); }
} g_exitHook;

}  // namespace

void Detail::DeinitialiseTlsSlots() {
    if (g_deinitialised.load(std::memory_order_relaxed))
        return;
    uint64_t key = g_containerKey.load(std::memory_order_acquire);
    if (key != 0) {
        void* container = Tls::GetValue(static_cast<uint32_t>(key));
        Tls::SetValue(static_cast<uint32_t>(key), nullptr);
        if (container != nullptr)
            TearDown(container);
    }
    g_deinitialised.store(true, std::memory_order_relaxed);
}

TlsObject::TlsObject(TlsCleanup cleanup, void* initialValue)
    : Index(g_nextIndex.fetch_add(1, std::memory_order_relaxed)), Cleanup(cleanup) {
    if (!SetSlot(Index, initialValue, Cleanup)) {
        ThrowError(Error(6, LocalizeMessage(u"Creation has failed."), COMMON_LINE_TAG));
    }
}

void* TlsObject::Get() const {
    if (g_deinitialised.load(std::memory_order_relaxed))
        return nullptr;
    SlotContainer* container = GetContainer();
    if (!COMMON_ASSERT(container))
        return nullptr;
    auto found = container->Slots.find(Index);
    return found == container->Slots.end() ? nullptr : found->second->Value;
}

bool TlsObject::Set(void* value) { return SetSlot(Index, value, Cleanup); }

bool TlsObject::Reset() {
    if (g_deinitialised.load(std::memory_order_relaxed))
        return false;
    uint64_t key = g_containerKey.load(std::memory_order_acquire);
    if (key == 0)
        return true;
    auto* container = static_cast<SlotContainer*>(Tls::GetValue(static_cast<uint32_t>(key)));
    if (container == nullptr)
        return true;
    auto found = container->Slots.find(Index);
    if (found != container->Slots.end()) {
        SlotEntry* entry = found->second;
        container->Slots.erase(found);
        if (entry->Value != nullptr && entry->Cleanup != nullptr)
            entry->Cleanup(entry->Value);
        delete entry;
    }
    return true;
}

}  // namespace Common
