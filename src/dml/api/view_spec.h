#pragma once
// The two request values that travel between post offices. Dml::ViewSpec is what to read: the
// object pattern and the request options unit, each a shared immutable unit; the options may be
// absent (a request without options), and copies share both units. Dml::Message is one change of
// one object in a data stream: the object before and after it, either absent (no "before": a
// created object; no "after": a deleted one). Both are plain values; the units they share are
// never changed, so copies may be read on any thread.
#include "por/unit/unit.h"

#include <memory>

namespace Dml {

struct ViewSpec {
    // Serialised under the member names "Pattern" and "Options".
    std::shared_ptr<const Por::View::Unit> Pattern;
    std::shared_ptr<const Por::View::Unit> Options;
};

struct Message {
    std::shared_ptr<const Por::View::Unit> Before;
    std::shared_ptr<const Por::View::Unit> After;
};

}  // namespace Dml
