#include "por/unit/static_instance.h"

namespace Por::Util {

StaticInstance::~StaticInstance() { delete Instance.load(std::memory_order_acquire); }

StaticInstance::Object* StaticInstance::Get() {
    for (;;) {
        Object* current = Instance.load(std::memory_order_acquire);
        if (current)
            return current;
        std::unique_ptr<Object> created = Create();
        Object* expected = nullptr;
        // Release publishes the new object's construction to every thread that loads it.
        if (Instance.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            return created.release();
        // Another thread installed its instance first; ours goes and the loop returns theirs.
    }
}

}  // namespace Por::Util
