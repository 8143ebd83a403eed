#pragma once
// Asynchronous call stacks: for each task handed to a pool, a record of where it was submitted
// from, linked to the record of the task that was running on the submitting thread, so the chain
// of submissions prints as one trace with a marker at each thread hop. The stack service makes
// the records and keeps, per thread, the current stack and whether the thread is delivering a
// completion. Tracing is off unless the service is built with it; the null stack stands in then.
// Stacks never change after construction and may be read from any thread; the per-thread state
// lives in thread-local slots, so the service needs no lock.
#include "common/non_copyable.h"
#include "common/tls.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Test::Stack {

// Receives a captured backtrace.
class StackCollector : public Common::NonCopyable {
public:
    virtual ~StackCollector() = default;
    virtual void Collect(const uint64_t* addresses, uint32_t count) = 0;
};

class SymbolDatabase : public Common::NonCopyable {
public:
    virtual ~SymbolDatabase() = default;
    virtual std::string DescribeAddress(uint64_t address) = 0;
};

class DebugTool : public Common::NonCopyable {
public:
    virtual ~DebugTool() = default;
    virtual SymbolDatabase* GetSymbolDatabase() = 0;
    virtual void CollectStack(uint32_t skipFrames, uint32_t maxFrames, StackCollector& collector) = 0;
};

class InvalidSymbolDataBase : public SymbolDatabase {
public:
    std::string DescribeAddress(uint64_t) override { return "not available"; }
};

// Collects no frames and knows no symbols.
class InvalidDebugTool : public DebugTool {
public:
    SymbolDatabase* GetSymbolDatabase() override { return &Database; }
    void CollectStack(uint32_t, uint32_t, StackCollector& collector) override {
        collector.Collect(nullptr, 0);
    }

private:
    InvalidSymbolDataBase Database;
};

}  // namespace Test::Stack

namespace Async {

class Stack : public Common::NonCopyable {
public:
    virtual ~Stack() = default;
    virtual uint32_t GetFrameCount() const = 0;
    virtual std::string GetFrame(uint32_t index) const = 0;
    virtual std::string GetTrace() const = 0;
    virtual std::shared_ptr<Stack> GetShared() = 0;
    virtual std::shared_ptr<Stack> GetParent() const = 0;
    // True when the stack was made while its thread was delivering a completion.
    virtual bool IsDelivery() const = 0;
};

class StackService : public Common::NonCopyable {
public:
    virtual ~StackService() = default;
    virtual bool IsTracingEnabled() const = 0;
    virtual std::shared_ptr<Stack> CreateStack() = 0;
    virtual Test::Stack::DebugTool* GetDebugTool() = 0;
};

namespace Detail {

class StackService : public Async::StackService {
public:
    // The service of the process runs with tracing off.
    explicit StackService(bool tracingEnabled = false);
    ~StackService() override;

    bool IsTracingEnabled() const override { return TracingEnabled; }
    std::shared_ptr<Stack> CreateStack() override;
    Test::Stack::DebugTool* GetDebugTool() override { return Tool.get(); }

    // Makes the stack current on the calling thread; reports an assertion if one already is.
    void EnterStack(Stack* stack);
    // Clears the calling thread's current stack; reports an assertion if none is set.
    void LeaveStack();
    bool HasCurrentStack() const;
    // The current stack when tracing; empty otherwise.
    std::shared_ptr<Stack> GetCurrentStack() const;
    void BeginDelivery();
    void EndDelivery();
    bool IsDelivering() const;

private:
    std::unique_ptr<Test::Stack::DebugTool> Tool;
    const bool TracingEnabled;
    Common::TlsObject CurrentStack;
    Common::TlsObject Delivering;
};

}  // namespace Detail
}  // namespace Async
