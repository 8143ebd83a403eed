#include "dml/store/tuple_ledger.h"

#include "common/string.h"
#include "common/trace.h"
#include "dml/api/object_store.h"
#include "dml/relational/relational_errors.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace Dml {

std::string DescribeStoredObject(const Por::ConstUnit& object) {
    constexpr size_t Limit = 300;
    std::string text = object.ToUtf8Text();
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (text.size() > Limit) {
        size_t cut = Limit;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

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
        std::map<Common::Guid, Security::Sha256Digest> written;
        for (; next != Kept.end() && written.size() < KeptReadBatch; ++next)
            written.emplace(next->first, next->second.Digest);
        std::map<Common::Guid, std::optional<std::string>> found;
        try {
            read = Store->ReadBackStored(*begun, written, found);
        } catch (const Common::Error& error) {
            read = error;
        }
        if (!read.IsSuccess()) {
            next = first;
            break;
        }
        for (auto object = first; object != next; ++object) {
            const auto back = found.find(object->first);
            if (back == found.end())
                notKept(object->second, "it did not come back");
            else if (back->second)
                notKept(object->second, Changed + ": " + *back->second);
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
