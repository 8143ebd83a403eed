/*
 * Resolves each name to an index through the command and binds the value at that index, one
 * parameter per call. No index is kept between calls, so a name set twice is looked up twice. When
 * a lookup throws, its own bind is not made, but those earlier in the chain already have been.
 */
#include "db/named_parameters.h"

namespace Data {

NamedParameters& NamedParameters::SetInt32(const char* name, int32_t value) {
    Target.BindInt32(Target.GetParameterIndex(name), value);
    return *this;
}

NamedParameters& NamedParameters::SetString(const char* name, const Common::String& value) {
    Target.BindString(Target.GetParameterIndex(name), value);
    return *this;
}

NamedParameters& NamedParameters::SetNarrowString(const char* name, const std::string& value) {
    Target.BindNarrowString(Target.GetParameterIndex(name), value);
    return *this;
}

NamedParameters& NamedParameters::SetNarrowString(const char* name, const char* data, int length) {
    // Pointer and length go on unchanged; what lengths are accepted is up to the command.
    Target.BindNarrowString(Target.GetParameterIndex(name), data, length);
    return *this;
}

NamedParameters& NamedParameters::SetGuid(const char* name, const Common::Guid& value) {
    Target.BindGuid(Target.GetParameterIndex(name), value);
    return *this;
}

NamedParameters& NamedParameters::SetRawData(const char* name, const std::vector<uint8_t>& data) {
    Target.BindRawData(Target.GetParameterIndex(name), data);
    return *this;
}

NamedParameters& NamedParameters::SetRawData(const char* name, const void* data, int size) {
    Target.BindRawData(Target.GetParameterIndex(name), data, size);
    return *this;
}

}  // namespace Data
