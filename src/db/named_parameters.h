#pragma once
// Data::NamedParameters binds the values of one statement by parameter name ("@subject"): each
// setter asks the command for the name's index and binds there, and returns the binder so that
// a statement's binding reads as one chain. It refers to the command without owning it, lives
// on the stack for one binding, adds no checks (whatever the command throws passes through) and
// is used by the command's thread. Commands that cannot look names up refuse the first setter.
#include "db/data_connection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Data {

class NamedParameters {
public:
    explicit NamedParameters(Command& command) : Target(command) {}

    NamedParameters& SetInt32(const char* name, int32_t value);
    NamedParameters& SetString(const char* name, const Common::String& value);
    NamedParameters& SetNarrowString(const char* name, const std::string& value);
    NamedParameters& SetNarrowString(const char* name, const char* data, int length);
    NamedParameters& SetGuid(const char* name, const Common::Guid& value);
    NamedParameters& SetRawData(const char* name, const std::vector<uint8_t>& data);
    NamedParameters& SetRawData(const char* name, const void* data, int size);

private:
    Command& Target;
};

}  // namespace Data
