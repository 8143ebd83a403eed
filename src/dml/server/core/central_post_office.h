#pragma once
// Dml::Server::CentralPostOffice: the read front of a core dispatcher. As a post office it hands
// every Report and Subscribe, unchanged, to one delegate: the office registered for the zone
// (a pattern) that matches the request's pattern best, or the default office when no zone
// matches. A zone scores 10 when its pattern names "__source_machine" at its top level, else 1;
// the highest score wins, and a tie with the best so far fails the request with 0x00FC002A
// (cause 0x00FC0026) at once. As a registry it registers offices for zones (indices from 1,
// never reused) and releases them.
// Nothing blocks: routing, registration and release are step-driven jobs that take passages of
// two gateways, the central one over the table (shared for lookups, exclusive for changes) and
// one per registration, held shared by a request from before it gives up the central passage
// until its delegate's job has completed; a release removes the record first and then waits for
// the exclusive record passage, so it completes only after every request using the record has
// finished. Jobs refer to the office by plain pointer: it must outlive every job it started.
// The unit factory outlives the office; registered offices are never deleted here.
#include "async/gateway.h"
#include "common/counters.h"
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Dml::Server {

class CentralPostOffice : public PostOffice, public PostOfficeRegistry {
public:
    class RegistrationRecord;

    // Throws 0x00FC0027 "DML: Default Office must be valid." when the default office is empty.
    CentralPostOffice(std::unique_ptr<PostOffice> defaultOffice,
                      Por::Construction::UnitFactory& factory,
                      std::shared_ptr<Core::Counters::CountersHolder> counters);
    ~CentralPostOffice() override;

    // A view spec without pattern completes the handler at once with 0x00FC0025 and returns an
    // empty job. The subscription slot stays valid until the job completes.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

    // A zone without pattern completes the handler at once with 0x00FC0028 (empty job); a zone
    // whose pattern equals a registered one fails the job with 0x00FC0029, index untouched.
    std::shared_ptr<Async::Job> Register(const ViewSpec& zone, PostOffice& office,
                                         uint32_t& index, Async::ActionHandler& handler) override;
    // An index not registered fails the job with 0x00FC002B.
    std::shared_ptr<Async::Job> Unregister(uint32_t index, Async::ActionHandler& handler) override;

    // Used by the jobs. GetRecord: the best-matching record, the default record when none
    // matches. Only under a shared central passage.
    Common::Error GetRecord(const Por::View::Unit* pattern,
                            std::shared_ptr<RegistrationRecord>& record) const;
    // Only under the exclusive central passage.
    Common::Error InsertRecord(const ViewSpec& zone, PostOffice& office, uint32_t& index);
    Common::Error ReleaseRecord(uint32_t index, std::shared_ptr<RegistrationRecord>& record);
    Async::Gateway& GetCentralGateway() { return CentralGateway; }
    const std::shared_ptr<Core::Counters::CountersHolder>& GetCounters() const { return Counters; }

private:
    std::unique_ptr<PostOffice> DefaultOffice;
    std::shared_ptr<RegistrationRecord> DefaultRecord;
    Por::Construction::UnitFactory& Factory;
    Async::Gateway CentralGateway;
    std::vector<std::shared_ptr<RegistrationRecord>> Table;
    uint32_t NextIndex = 1;
    std::shared_ptr<Core::Counters::CountersHolder> Counters;
};

// One registration: its gateway, a private copy of the zone's pattern, the office (not owned)
// and the index; Report and Subscribe forward to the office.
class CentralPostOffice::RegistrationRecord : public PostOffice {
public:
    RegistrationRecord(std::shared_ptr<const Por::View::Unit> zonePattern, PostOffice& office,
                       uint32_t index)
        : Office(office), Index(index) {
        Zone.Pattern = std::move(zonePattern);
    }

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        return Office.Subscribe(entryPoint, viewSpec, reader, subscription, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        return Office.Report(entryPoint, viewSpec, reader, handler);
    }

    Async::Gateway RecordGateway;
    ViewSpec Zone;
    PostOffice& Office;
    const uint32_t Index;
};

}  // namespace Dml::Server
