#pragma once
// A queue wrapper whose reads complete in the reader's thread environment. It owns nothing: the
// inner queue must outlive it. Consume passes values on unchanged and the reader's consumer is
// called as the inner queue calls it; only the completion handler is wrapped, capturing the
// environment of the thread that calls Read. The returned job handle keeps that wrapper alive.
#include "async/delegating_handler.h"
#include "async/life_cycle_completion.h"
#include "async/object_queue.h"

#include <memory>

namespace Async {

template <typename T>
class EnvironmentPreservingQueue : public ObjectQueue<T> {
public:
    explicit EnvironmentPreservingQueue(ObjectQueue<T>& inner) : Inner(inner) {}

    bool Consume(const T& value) override { return Inner.Consume(value); }

    // The handle refers to the inner read's job (or to none when it completed at once) and
    // owns the wrapping handler, which a waiting read still calls later.
    std::shared_ptr<Job> Read(ObjectConsumer<T>& consumer, ActionHandler& handler) override {
        auto wrapper = std::make_shared<EnvironmentPreservingHandler>(handler);
        const std::shared_ptr<Job> inner = Inner.Read(consumer, *wrapper);
        return Detail::BindLifeCycle(inner, wrapper);
    }

private:
    ObjectQueue<T>& Inner;
};

}  // namespace Async
