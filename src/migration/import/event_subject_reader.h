#pragma once
// Dml::EventSubjectReader is a report and subscription reader that hands every object it
// receives to a callback of the caller's: one for the objects of a report, one each for the
// created, changed (before, after) and deleted objects of a subscription. An empty callback
// ignores its notices. A handle given to a callback borrows the received unit and is valid only
// during the call, so a callback that keeps data copies it. Calls come one at a time, on
// whatever thread the post office delivers on; the reader adds no lock of its own.
#include "dml/api/client_interfaces.h"
#include "por/unit/const_unit.h"

#include <functional>

namespace Dml {

class EventSubjectReader : public SubscriptionReader, public ReportReader {
public:
    using SubjectCallback = std::function<void(Por::ConstUnit)>;
    using ChangedCallback = std::function<void(Por::ConstUnit, Por::ConstUnit)>;

    EventSubjectReader(SubjectCallback onSubject, SubjectCallback onCreated,
                       ChangedCallback onChanged, SubjectCallback onDeleted);
    ~EventSubjectReader() override;

    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override;
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override;
    void OnSubjectDeleted(const Por::View::Unit& object) override;

    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override;

private:
    SubjectCallback Subject;
    SubjectCallback Created;
    ChangedCallback Changed;
    SubjectCallback Deleted;
};

}  // namespace Dml
