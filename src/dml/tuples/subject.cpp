#include "dml/tuples/subject.h"

#include "dml/tuples/query_recipient.h"

#include <cctype>

namespace Dml {

namespace {

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": the parser accepts shorter fields, so the shape is
// checked first; a subject made of anything else must not pass for some object's GUID.
bool StartsWithGuidText(const std::string& text) {
    constexpr size_t GuidLength = 36;
    if (text.size() < GuidLength)
        return false;
    for (size_t i = 0; i < GuidLength; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c))
            return false;
    }
    return true;
}

}  // namespace

Common::Guid Subject::GetObjectId() const {
    Common::Guid id{};
    if (!StartsWithGuidText(Text) || !Common::CharsToGuid(Text.data(), 36, id))
        return Common::Guid{};
    return id;
}

SubjectGuidDecorator::SubjectGuidDecorator(const Common::Guid& object, Tuples::TupleConsumer& inner)
    : RootSubject(MakeRootSubject(object)), Inner(&inner) {}

void SubjectGuidDecorator::Consume(const Tuples::Tuple& tuple) {
    Tuples::Tuple copy = tuple;
    copy.Subject = RootSubject;
    Inner->Consume(copy);
}

}  // namespace Dml
