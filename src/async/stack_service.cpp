#include "async/stack_service.h"

#include "async/thread_pool_service.h"

#include "common/assertion.h"

#include <algorithm>
#include <array>

namespace Async::Detail {

namespace {

// Limits both the request to the debug tool and the fixed Frames array, so a tool that passes more
// addresses has the surplus cut off.
constexpr uint32_t MaxFrames = 255;

class NullStack : public Stack, public std::enable_shared_from_this<NullStack> {
public:
    uint32_t GetFrameCount() const override { return 0; }
    std::string GetFrame(uint32_t) const override { return "not supported"; }
    std::string GetTrace() const override { return "Stack unwinding is not supported."; }
    std::shared_ptr<Stack> GetShared() override { return shared_from_this(); }
    std::shared_ptr<Stack> GetParent() const override { return {}; }
    bool IsDelivery() const override { return false; }
};

// The recording stack: the native backtrace at creation and the stack of the submitting task.
class StackLogic : public Stack, public std::enable_shared_from_this<StackLogic> {
public:
    // The body runs once all members have their initial values, so nothing BuildTrace stores is
    // overwritten afterwards.
    explicit StackLogic(StackService& service) : Service(&service), Tool(service.GetDebugTool()) {
        BuildTrace();
    }
    uint32_t GetFrameCount() const override { return FrameCount; }
    std::string GetFrame(uint32_t index) const override {
        if (index < FrameCount)
            return Tool->GetSymbolDatabase()->DescribeAddress(Frames[index]);
        return "frame out of range";
    }
    std::string GetTrace() const override {
        std::string trace;
        for (uint32_t i = 0; i < FrameCount; ++i)
            trace += Tool->GetSymbolDatabase()->DescribeAddress(Frames[i]) + "\n";
        if (SkippedDeliveries != 0)
            trace += "<-- Async (" + std::to_string(SkippedDeliveries) +
                     ") completion delivery skipped -->\n";
        // The parent prints its own ancestors in turn, so the newest submission comes first and
        // the oldest last.
        if (Parent)
            trace += "<-- Async action thread detach here -->\n" + Parent->GetTrace();
        return trace;
    }
    // Needs an owning std::shared_ptr, which CreateStack provides through std::make_shared;
    // calling this from the constructor would throw.
    std::shared_ptr<Stack> GetShared() override { return shared_from_this(); }
    std::shared_ptr<Stack> GetParent() const override { return Parent; }
    bool IsDelivery() const override { return InDelivery; }

private:
    void BuildTrace() {
        InDelivery = Service->IsDelivering();
        // GetCurrentStack can report an assertion when the thread has no current stack, so that
        // ordinary case is sorted out first and Parent stays empty.
        if (Service->HasCurrentStack())
            Parent = Service->GetCurrentStack();
        if (InDelivery) {
            // If the current stack D was made in a delivery and its parent is T, Parent ends at T
            // and SkippedDeliveries at 1. D dropped its own delivery parent in the same way, so
            // completions that trigger further completions do not lengthen the chain.
            while (Parent && Parent->IsDelivery()) {
                ++SkippedDeliveries;
                Parent = Parent->GetParent();
            }
        }
        struct BacktraceStore : Test::Stack::StackCollector {
            explicit BacktraceStore(StackLogic& stack) : Owner(stack) {}
            void Collect(const uint64_t* addresses, uint32_t count) override {
                // A tool without frames passes no array at all.
                Owner.FrameCount = addresses != nullptr ? std::min(count, MaxFrames) : 0;
                if (addresses != nullptr)
                    std::copy(addresses, addresses + Owner.FrameCount, Owner.Frames.begin());
            }
            StackLogic& Owner;
        } store(*this);
        // A tool that never calls Collect leaves the stack with no frames. The store lives only in
        // this function, so the tool must call it before CollectStack returns.
        FrameCount = 0;
        Tool->CollectStack(4, MaxFrames, store);
    }

    StackService* Service;
    Test::Stack::DebugTool* Tool;
    uint32_t FrameCount = 0;
    std::array<uint64_t, MaxFrames> Frames{};
    bool InDelivery = false;
    uint32_t SkippedDeliveries = 0;
    std::shared_ptr<Stack> Parent;
};

constexpr const char* EnterText = "ParentStack.Get() == 0 && \"Stack tracking logic is broken.\"";
constexpr const char* LeaveText = "ParentStack.Get() != 0 && \"Stack tracking logic is broken.\"";

// The marker value of the delivering slot.
char g_deliveringMark;

}  // namespace

// With this tool a recording stack has no frames, and its trace consists of the marker lines
// alone.
StackService::StackService(bool tracingEnabled)
    : Tool(std::make_unique<Test::Stack::InvalidDebugTool>()), TracingEnabled(tracingEnabled) {}

StackService::~StackService() = default;

std::shared_ptr<Stack> StackService::CreateStack() {
    if (TracingEnabled)
        return std::make_shared<StackLogic>(*this);
    return std::make_shared<NullStack>();
}

// The slot holds a plain pointer, so the caller must keep the stack alive until LeaveStack.
void StackService::EnterStack(Stack* stack) {
    if (CurrentStack.Get() != nullptr)
        Common::ReportAssertion(EnterText, __FILE__, __LINE__);
    CurrentStack.Set(stack);
}

void StackService::LeaveStack() {
    // Work the exit drain gave up on may leave its stack after the static destructors have torn
    // the thread-local slots down; finding nothing then is no logic error.
    if (CurrentStack.Get() == nullptr && !ExitDrainGaveUp())
        Common::ReportAssertion(LeaveText, __FILE__, __LINE__);
    CurrentStack.Set(nullptr);
}

bool StackService::HasCurrentStack() const { return CurrentStack.Get() != nullptr; }

std::shared_ptr<Stack> StackService::GetCurrentStack() const {
    if (!TracingEnabled)
        return {};
    auto* current = static_cast<Stack*>(CurrentStack.Get());
    if (!current) {
        if (!ExitDrainGaveUp())
            Common::ReportAssertion(LeaveText, __FILE__, __LINE__);
        return {};
    }
    return current->GetShared();
}

// Calls are not counted: a single EndDelivery clears the mark, however many BeginDelivery calls
// came before it.
void StackService::BeginDelivery() { Delivering.Set(&g_deliveringMark); }

void StackService::EndDelivery() { Delivering.Set(nullptr); }

bool StackService::IsDelivering() const { return Delivering.Get() == &g_deliveringMark; }

}  // namespace Async::Detail
