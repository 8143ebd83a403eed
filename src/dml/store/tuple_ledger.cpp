#include "dml/store/tuple_ledger.h"

#include "common/string.h"
#include "common/trace.h"
#include "dml/api/object_store.h"
#include "dml/relational/relational_errors.h"

#include <iterator>

namespace Dml {

void TupleLedger::Detach() {
    const std::lock_guard<std::mutex> guard(Lock);
    Store = nullptr;
}

void TupleLedger::Forget() {
    const std::lock_guard<std::mutex> guard(Lock);
    Kept.clear();
}

uint64_t TupleLedger::CountNoted() {
    const std::lock_guard<std::mutex> guard(Lock);
    return Store ? Kept.size() : 0;
}

void TupleLedger::Merge(NotedTuples& noted) {
    const std::lock_guard<std::mutex> guard(Lock);
    for (auto& [subject, kept] : noted) {
        if (kept)
            Kept[subject] = std::move(*kept);
        else
            Kept.erase(subject);
    }
    noted.clear();
}

void TupleLedger::ReadBack(Relational::KeptReport& report) {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Store || Kept.empty())
        return;
    const auto group = [&](const KeptTuples& kept) {
        return "Tuple table '" + Table + "' of class '" + kept.Class + "'";
    };
    const auto notKept = [&](const KeptTuples& kept, const std::string& how) {
        report.NotKept(group(kept),
                       Common::Error(Relational::ErrorNotKept,
                                     Common::FromUtf8("tuple table '" + Table + "' of class '" +
                                                      kept.Class +
                                                      "' did not keep the object of key " +
                                                      kept.Key + ": " + how),
                                     COMMON_LINE_TAG));
    };
    std::unique_ptr<ObjectStoreTransaction> begun;
    Common::Error read;
    try {
        read = Store->BeginReadingBack(begun);
    } catch (const Common::Error& error) {
        read = error;
    }
    auto next = Kept.begin();
    while (read.IsSuccess() && next != Kept.end()) {
        const auto first = next;
        std::set<Common::Guid> subjects;
        for (; next != Kept.end() && subjects.size() < KeptReadBatch; ++next)
            subjects.insert(next->first);
        std::map<Common::Guid, Security::Sha256Digest> digests;
        try {
            read = Store->DigestStored(*begun, subjects, digests);
        } catch (const Common::Error& error) {
            read = error;
        }
        if (!read.IsSuccess()) {
            next = first;
            break;
        }
        for (auto object = first; object != next; ++object) {
            const auto found = digests.find(object->first);
            if (found == digests.end())
                notKept(object->second, "it did not come back");
            else if (found->second != object->second.Digest)
                notKept(object->second, Changed);
        }
    }
    // What could not be read (the file at the path gone, say) is one line for the table, its
    // cause naming the database.
    if (!read.IsSuccess())
        report.Unreadable("Tuple table '" + Table + "'", read,
                          static_cast<uint64_t>(std::distance(next, Kept.end())));
    if (begun) {
        const Common::Error ended = begun->Rollback();
        if (!ended.IsSuccess())
            Common::TraceError(4, ended);
    }
}

}  // namespace Dml
