#pragma once
// Por::Util::StaticInstance is a process-wide instance of a polymorphic object, created on first
// use without a lock: threads that race may each create one, but exactly one is installed and
// returned to all of them; the others are destroyed at once. Normally a static object of the
// program; the instance is destroyed with it. Get may be called from any thread.
#include "common/non_copyable.h"

#include <atomic>
#include <functional>
#include <memory>

namespace Por::Util {

class StaticInstance : public Common::NonCopyable {
public:
    // The base of the objects a StaticInstance keeps.
    class Object {
    public:
        virtual ~Object() = default;
    };
    using CreateFunction = std::function<std::unique_ptr<Object>()>;

    // Creates nothing yet.
    explicit StaticInstance(CreateFunction create) : Create(std::move(create)) {}
    ~StaticInstance() override;

    // The installed instance, created on first use; null only when the creation function gave
    // null (and then the next call tries again). Exceptions of the creation function propagate
    // and install nothing.
    Object* Get();

private:
    CreateFunction Create;
    std::atomic<Object*> Instance{nullptr};
};

}  // namespace Por::Util
