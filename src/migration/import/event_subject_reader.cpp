/*
 * Each override wraps the unit it receives in a Por::ConstUnit and passes it on within the same
 * call, with no queue or state between notices. The test before each call is needed because
 * calling an empty std::function throws std::bad_function_call.
 */
#include "migration/import/event_subject_reader.h"

#include <utility>

namespace Dml {

// Callbacks are moved in and kept until the reader is destroyed, so anything a lambda captures by
// reference must outlive the last notice.
EventSubjectReader::EventSubjectReader(SubjectCallback onSubject, SubjectCallback onCreated,
                                       ChangedCallback onChanged, SubjectCallback onDeleted)
    : Subject(std::move(onSubject)),
      Created(std::move(onCreated)),
      Changed(std::move(onChanged)),
      Deleted(std::move(onDeleted)) {}

EventSubjectReader::~EventSubjectReader() = default;

void EventSubjectReader::OnSubjectCreated(const Por::View::Unit& object) {
    if (Created)
        Created(Por::ConstUnit(object));
}

void EventSubjectReader::OnSubjectChanged(const Por::View::Unit& before,
                                          const Por::View::Unit& after) {
    if (Changed)
        Changed(Por::ConstUnit(before), Por::ConstUnit(after));
}

void EventSubjectReader::OnSubjectDeleted(const Por::View::Unit& object) {
    if (Deleted)
        Deleted(Por::ConstUnit(object));
}

void EventSubjectReader::OnSubject(const Por::View::Unit& object) {
    if (Subject)
        Subject(Por::ConstUnit(object));
}

}  // namespace Dml
