/*
 * Routes reports and subscriptions to the office of a matching zone, and changes the zone table,
 * through small step jobs. A public call builds a job and starts it; the job waits for a passage
 * and then calls back into GetRecord, InsertRecord or ReleaseRecord, which take no passage
 * themselves and rely on the job holding the right one. The central gateway guards Table and
 * NextIndex, while the gateway in each record tells a release when the requests using that record
 * are done. Errors thrown by a lookup or an insertion are caught in the job and become its result.
 */
#include "dml/server/core/central_post_office.h"

#include "async/action_adaptor.h"
#include "async/step_control.h"
#include "common/error.h"
#include "por/utilities/pattern_match.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"

#include <functional>

namespace Dml::Server {

namespace {

using CentralRecordPtr = std::shared_ptr<CentralPostOffice::RegistrationRecord>;

Common::Error CentralOfficeError(uint32_t code, const char16_t* text, const Common::LineTag& tag) {
    return Common::MakeTraceLevelError(code, Common::LocalizeMessage(text), 1, tag);
}

// The routing of one request: a shared central passage, the lookup, a shared passage of the
// chosen record (taken before the central one is given back), the delegate's operation; every
// passage is given back before the client hears the outcome.
class CentralRoutingJob final : public Async::JobComposition<CentralRoutingJob> {
public:
    using Operation = std::function<std::shared_ptr<Async::Job>(PostOffice&, Async::ActionHandler&)>;

    // Request is a copy because the lookup runs only once the central passage is granted, when the
    // caller's view spec may be gone.
    CentralRoutingJob(CentralPostOffice& owner, const ViewSpec& request, Operation operation)
        : Owner(&owner),
          Request(request),
          DelegateCall(std::move(operation)),
          Counters(owner.GetCounters()) {}

    void Begin(Async::ActionHandler& client) {
        auto lock = [this](Async::ActionHandler& handler) {
            return Owner->GetCentralGateway().GetSharedPassage(CentralPassage, handler);
        };
        Async::ActionRefAdaptor<decltype(lock)> adaptor(lock);
        StartUndescribed(client, adaptor, &CentralRoutingJob::CentralGranted);
    }

private:
    // Last step for failure and success alike: gives back what is held and returns the given
    // result unchanged. Record goes last, because its RecordGateway granted RecordPassage and a
    // record already removed from Table lives only through the jobs that point to it.
    Common::Error Fail(const Common::Error& error) {
        RecordPassage.reset();
        CentralPassage.reset();
        Record.reset();
        return error;
    }

    Common::Error CentralGranted(const Common::Error& result) {
        if (!result.IsSuccess())
            return Fail(result);
        // An error thrown by the pattern match becomes an ordinary result here, so it too goes
        // through Fail and the central passage is given back.
        Common::Error found;
        try {
            found = Owner->GetRecord(Request.Pattern.get(), Record);
        } catch (const Common::Error& error) {
            found = error;
        }
        if (!found.IsSuccess())
            return Fail(found);
        // CentralPassage stays held across this wait. A release needs the exclusive central
        // passage to take the record out of Table, so it cannot start draining the record between
        // the lookup and the grant of RecordPassage.
        RegistrationRecordLock();
        return Common::Success;
    }

    void RegistrationRecordLock() {
        auto lock = [this](Async::ActionHandler& handler) {
            return Record->RecordGateway.GetSharedPassage(RecordPassage, handler);
        };
        Async::ActionRefAdaptor<decltype(lock)> adaptor(lock);
        Perform(adaptor, &CentralRoutingJob::RecordGranted);
    }

    Common::Error RecordGranted(const Common::Error& result) {
        if (!result.IsSuccess())
            return Fail(result);
        // From here RecordPassage alone protects the record, so registrations and releases can go
        // on while the delegate works. If the central passage were given back before this grant, a
        // release could complete while this request was still about to call the office.
        CentralPassage.reset();
        auto operation = [this](Async::ActionHandler& handler) {
            return DelegateCall(*Record, handler);
        };
        Async::ActionRefAdaptor<decltype(operation)> adaptor(operation);
        Perform(adaptor, &CentralRoutingJob::OperationDone);
        return Common::Success;
    }

    Common::Error OperationDone(const Common::Error& result) { return Fail(result); }

    CentralPostOffice* const Owner;
    const ViewSpec Request;
    const Operation DelegateCall;
    const std::shared_ptr<Core::Counters::CountersHolder> Counters;
    CentralRecordPtr Record;
    Async::Gateway::FlagHolder CentralPassage;
    Async::Gateway::FlagHolder RecordPassage;
};

// Registration: the exclusive central passage, then InsertRecord.
class CentralInsertJob final : public Async::JobComposition<CentralInsertJob> {
public:
    // Office and Index are kept as references, so both must stay valid until the job completes.
    // The office must live on beyond that, until its release has completed, because the record
    // refers to it too.
    CentralInsertJob(CentralPostOffice& owner, const ViewSpec& zone, PostOffice& office,
                     uint32_t& index)
        : Owner(&owner), Zone(zone), Office(office), Index(index) {}

    void Begin(Async::ActionHandler& client) {
        auto lock = [this](Async::ActionHandler& handler) {
            return Owner->GetCentralGateway().GetExclusivePassage(CentralPassage, handler);
        };
        Async::ActionRefAdaptor<decltype(lock)> adaptor(lock);
        StartUndescribed(client, adaptor, &CentralInsertJob::Granted);
    }

private:
    Common::Error Granted(const Common::Error& result) {
        // Starts as the result of the grant, so a failed grant is passed on and the table stays
        // untouched. Errors thrown by the insertion are caught so that the passage is still given
        // back below.
        Common::Error inserted = result;
        if (result.IsSuccess()) {
            try {
                inserted = Owner->InsertRecord(Zone, Office, Index);
            } catch (const Common::Error& error) {
                inserted = error;
            }
        }
        CentralPassage.reset();
        return inserted;
    }

    CentralPostOffice* const Owner;
    const ViewSpec Zone;
    PostOffice& Office;
    uint32_t& Index;
    Async::Gateway::FlagHolder CentralPassage;
};

// Release: the exclusive central passage, ReleaseRecord, then the exclusive passage of the
// removed record, granted once every request using it has finished.
class CentralReleaseJob final : public Async::JobComposition<CentralReleaseJob> {
public:
    CentralReleaseJob(CentralPostOffice& owner, uint32_t index) : Owner(&owner), Index(index) {}

    void Begin(Async::ActionHandler& client) {
        auto lock = [this](Async::ActionHandler& handler) {
            return Owner->GetCentralGateway().GetExclusivePassage(CentralPassage, handler);
        };
        Async::ActionRefAdaptor<decltype(lock)> adaptor(lock);
        StartUndescribed(client, adaptor, &CentralReleaseJob::Granted);
    }

private:
    Common::Error Granted(const Common::Error& result) {
        if (!result.IsSuccess())
            return result;
        const Common::Error released = Owner->ReleaseRecord(Index, Record);
        // Given back before the drain: the record is out of Table, so no new request can find it,
        // and holding on would make lookups for other zones wait for the slowest request still
        // using this one.
        CentralPassage.reset();
        if (!released.IsSuccess())
            return released;
        auto drain = [this](Async::ActionHandler& handler) {
            return Record->RecordGateway.GetExclusivePassage(RecordPassage, handler);
        };
        Async::ActionRefAdaptor<decltype(drain)> adaptor(drain);
        Perform(adaptor, &CentralReleaseJob::Drained);
        return Common::Success;
    }

    Common::Error Drained(const Common::Error& result) {
        RecordPassage.reset();
        return result;
    }

    CentralPostOffice* const Owner;
    const uint32_t Index;
    CentralRecordPtr Record;
    Async::Gateway::FlagHolder CentralPassage;
    Async::Gateway::FlagHolder RecordPassage;
};

// The missing pattern is thrown and caught in the same function, so it reaches the handler like an
// error raised while the job is built or started. GetRecord would not refuse such a request:
// without a pattern it skips the whole table and picks the default record.
std::shared_ptr<Async::Job> StartCentralRouting(CentralPostOffice& owner, const ViewSpec& spec,
                                                CentralRoutingJob::Operation operation,
                                                Async::ActionHandler& handler) {
    try {
        if (!spec.Pattern)
            throw CentralOfficeError(0x00FC0025, u"DML: Invalid view specification: No pattern.",
                                     COMMON_LINE_TAG);
        auto job = std::make_shared<CentralRoutingJob>(owner, spec, std::move(operation));
        job->Begin(handler);
        return job;
    } catch (const Common::Error& error) {
        handler.Completed(error);
        return nullptr;
    }
}

}  // namespace

CentralPostOffice::CentralPostOffice(std::unique_ptr<PostOffice> defaultOffice,
                                     Por::Construction::UnitFactory& factory,
                                     std::shared_ptr<Core::Counters::CountersHolder> counters)
    : DefaultOffice(std::move(defaultOffice)), Factory(factory), Counters(std::move(counters)) {
    if (!DefaultOffice)
        throw CentralOfficeError(0x00FC0027, u"DML: Default Office must be valid.",
                                 COMMON_LINE_TAG);
    // The default record has index 0 and no zone, and it is not put into Table. Since NextIndex
    // starts at 1, Unregister(0) finds nothing and fails with 0x00FC002B, so the default office
    // cannot be released.
    DefaultRecord = std::make_shared<RegistrationRecord>(nullptr, *DefaultOffice, 0);
}

CentralPostOffice::~CentralPostOffice() {
    Counters.reset();
    Table.clear();
    DefaultRecord.reset();
}

std::shared_ptr<Async::Job> CentralPostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    // The lambda copies its other captures because the delegate may be called after Subscribe has
    // returned. The slot must be the caller's own variable, so it travels as a pointer.
    std::unique_ptr<Subscription>* slot = &subscription;
    auto operation = [entryPoint, viewSpec, reader, slot](PostOffice& office,
                                                          Async::ActionHandler& inner) {
        return office.Subscribe(entryPoint, viewSpec, reader, *slot, inner);
    };
    return StartCentralRouting(*this, viewSpec, operation, handler);
}

std::shared_ptr<Async::Job> CentralPostOffice::Report(const Core::EntryPoint& entryPoint,
                                                      const ViewSpec& viewSpec,
                                                      const std::shared_ptr<ReportReader>& reader,
                                                      Async::ActionHandler& handler) {
    auto operation = [entryPoint, viewSpec, reader](PostOffice& office,
                                                    Async::ActionHandler& inner) {
        return office.Report(entryPoint, viewSpec, reader, inner);
    };
    return StartCentralRouting(*this, viewSpec, operation, handler);
}

std::shared_ptr<Async::Job> CentralPostOffice::Register(const ViewSpec& zone, PostOffice& office,
                                                        uint32_t& index,
                                                        Async::ActionHandler& handler) {
    // Checked before a job exists, because InsertRecord dereferences the pattern when it copies
    // it.
    if (!zone.Pattern) {
        handler.Completed(CentralOfficeError(0x00FC0028, u"DML: Invalid zone of responsibility.",
                                             COMMON_LINE_TAG));
        return nullptr;
    }
    auto job = std::make_shared<CentralInsertJob>(*this, zone, office, index);
    job->Begin(handler);
    return job;
}

std::shared_ptr<Async::Job> CentralPostOffice::Unregister(uint32_t index,
                                                          Async::ActionHandler& handler) {
    auto job = std::make_shared<CentralReleaseJob>(*this, index);
    job->Begin(handler);
    return job;
}

Common::Error CentralPostOffice::GetRecord(const Por::View::Unit* pattern,
                                           std::shared_ptr<RegistrationRecord>& record) const {
    std::shared_ptr<RegistrationRecord> best;
    uint32_t bestScore = 0;
    for (const auto& candidate : Table) {
        if (!pattern || !candidate->Zone.Pattern)
            continue;
        const Por::View::Unit& zonePattern = *candidate->Zone.Pattern;
        if (!Por::MatchUnit(*pattern, zonePattern))
            continue;
        // Worked cases in table order: scores 1 then 10 pick the second zone; 10 then 1 keep the
        // first, as neither branch below applies; 1 then 1 fail at the second. The caller's record
        // is written only on success.
        const uint32_t score = Por::Util::HasProperty(zonePattern, "__source_machine") ? 10 : 1;
        if (!best || score > bestScore) {
            best = candidate;
            bestScore = score;
        } else if (score == bestScore) {
            Common::Error error = CentralOfficeError(0x00FC002A, u"DML: Cannot determine delegate.",
                                                     COMMON_LINE_TAG);
            error.SetSubError(CentralOfficeError(0x00FC0026,
                                                 u"DML: Logic Error: More than one match found.",
                                                 COMMON_LINE_TAG));
            return error;
        }
    }
    record = best ? best : DefaultRecord;
    return Common::Success;
}

Common::Error CentralPostOffice::InsertRecord(const ViewSpec& zone, PostOffice& office,
                                             uint32_t& index) {
    // Only equal patterns are refused. Overlapping zones may both be registered; a request that
    // matches both is decided by score in GetRecord, or fails there when the scores are equal.
    for (const auto& registered : Table)
        if (registered->Zone.Pattern && zone.Pattern &&
            Por::Util::UnitsEqual(*registered->Zone.Pattern, *zone.Pattern))
            return CentralOfficeError(0x00FC0029,
                                      u"DML: Office for the same zone is already registered.",
                                      COMMON_LINE_TAG);
    // The copy and push_back can throw, so NextIndex and index change only after both have
    // succeeded. On the first registration taken is 1, the record gets 1, NextIndex becomes 2 and
    // the caller sees 1; after a throw NextIndex would still be 1.
    std::shared_ptr<const Por::View::Unit> copy(Por::Util::CopyUnit(*zone.Pattern, Factory));
    const uint32_t taken = NextIndex;
    Table.push_back(std::make_shared<RegistrationRecord>(std::move(copy), office, taken));
    ++NextIndex;
    index = taken;
    return Common::Success;
}

Common::Error CentralPostOffice::ReleaseRecord(uint32_t index,
                                              std::shared_ptr<RegistrationRecord>& record) {
    for (auto it = Table.begin(); it != Table.end(); ++it)
        if ((*it)->Index == index) {
            // Copied out before erase drops the table's reference, because the release job still
            // needs the record's gateway for the drain.
            record = *it;
            Table.erase(it);
            return Common::Success;
        }
    return CentralOfficeError(0x00FC002B, u"DML: No Office is registered for given index.",
                              COMMON_LINE_TAG);
}

}  // namespace Dml::Server
