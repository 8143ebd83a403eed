#include "por/platform.h"

#if __has_include("common/trace.h")
#include "common/trace.h"
#define POR_HAVE_TRACE 1
#endif

namespace Por::Detail {

Common::Error CopyErrorChain(const Common::Error& error) {
    // Rebuilds the chain record by record: each record is cloned (a self-contained byte copy
    // with count 1 and no cause) and the clones are linked in the same order.
    const Common::ErrorInfo* source = error.GetInfo();
    if (!source)
        return Common::Error();
    Common::ErrorInfo* head = source->Ops->Clone(source);
    if (!head)
        return Common::Error(Common::ErrorInfo::GetFallback());
    Common::ErrorInfo* tail = head;
    for (const Common::ErrorInfo* cause = source->SubError; cause; cause = cause->SubError) {
        Common::ErrorInfo* copy = cause->Ops->Clone(cause);
        if (!copy) {
            copy = Common::ErrorInfo::GetFallback();
            copy->AddRef();
        }
        tail->SubError = copy;
        tail = copy;
        if (copy == Common::ErrorInfo::GetFallback())
            break;
    }
    Common::Error result(head);
    Common::ErrorInfo::Release(head);  // the value holds its own reference now
    return result;
}

void Trace(uint32_t level, const Common::String& text) {
#ifdef POR_HAVE_TRACE
    Common::TraceMessage(level, 0, 0, text.c_str());
#else
    (void)level;
    (void)text;
#endif
}

// The trace dispatch has no sink registration in this program, so nothing listens.
bool TraceAdmits(uint32_t) { return false; }

}  // namespace Por::Detail
