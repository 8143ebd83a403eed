#pragma once
// Object processing, one job ("DML process object by ID job."): report the objects of a request
// through a Dml::AsyncReport and hand each to a Dml::ObjectProcessor, or tell it nothing was
// found. The processor is called one object at a time, each after the previous call's job has
// completed, so processors keep unguarded state. The office, processor and unit factory are
// borrowed and outlive the job; the caller keeps the job until its handler has been completed.
#include "async/job.h"
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class ObjectProcessor : public Common::NonCopyable {
public:
    virtual ~ObjectProcessor() = default;
    // Called for each object found; the object is valid during the call only.
    virtual std::shared_ptr<Async::Job> ProcessObject(const Por::View::Unit& object,
                                                      Async::ActionHandler& handler) = 0;
    // Called once, after the report, when it found nothing.
    virtual std::shared_ptr<Async::Job> ProcessMissingObject(Async::ActionHandler& handler) = 0;
};

// Starts the job over the view spec at once and answers it. The handler receives the first
// failure (of the report or of a processor call) or success.
std::shared_ptr<Async::Job> MakeObjectProcessingJob(const Core::EntryPoint& entryPoint,
                                                    const ViewSpec& viewSpec, PostOffice& office,
                                                    ObjectProcessor& processor,
                                                    Por::Construction::UnitFactory& factory,
                                                    Async::ActionHandler& handler);

// Processes the object stored under the key: the job reads {pattern: a copy of the key marked
// with a Nil "ObjectID"; no options}.
std::shared_ptr<Async::Job> ProcessObject(const Core::EntryPoint& entryPoint,
                                          const Por::View::Unit& key, PostOffice& office,
                                          ObjectProcessor& processor,
                                          Por::Construction::UnitFactory& factory,
                                          Async::ActionHandler& handler);

// The pattern ProcessObject reads with. The key is taken as it is: a key found as the value of
// a "PrimaryKey" trait carries no key trait of its own, and marking it "PrimaryKey" would make
// it a different key that no store knows.
Por::Construction::UnitPtr MakeObjectIdPattern(const Por::View::Unit& key,
                                               Por::Construction::UnitFactory& factory);

}  // namespace Dml
