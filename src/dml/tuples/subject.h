#pragma once
// Subject texts of the v1 rows: an object's GUID as upper-case text without braces, "-" and a
// suffix ("0" for the object's root, Dml::MakeRootSubject). Dml::Subject reads the object GUID
// back from such a text; Dml::SubjectGuidDecorator gives every row of one object its root
// subject on the way to another consumer (borrowed, one thread).
#include "common/guid.h"
#include "dml/tuples/tuple_producing_walker.h"

#include <string>

namespace Dml {

class Subject {
public:
    explicit Subject(std::string text) : Text(std::move(text)) {}

    const std::string& GetText() const { return Text; }
    // The GUID the text starts with (exactly the 36-character form, hex digits of either case);
    // the all-zero GUID when it does not start with one. What follows the GUID is ignored.
    Common::Guid GetObjectId() const;

private:
    std::string Text;
};

class SubjectGuidDecorator final : public Tuples::TupleConsumer {
public:
    SubjectGuidDecorator(const Common::Guid& object, Tuples::TupleConsumer& inner);
    // Passes a copy of the row whose subject is the object's root subject.
    void Consume(const Tuples::Tuple& tuple) override;

private:
    std::string RootSubject;
    Tuples::TupleConsumer* Inner;
};

}  // namespace Dml
