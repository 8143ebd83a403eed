#pragma once
// Reading the core configuration file that a "config://<path>" connection string names: an XML
// document (text or binary) whose root holds one `core` element per database. Each element
// becomes a Dml::CoreConfig with the core's composed connection string, handed to the caller's
// Dml::ConfigReader in document order together with the file's directory. Reading runs on the
// calling thread and keeps nothing after it returns, but that while a run holds its readings
// (FileUtils::UserFileReadings) the file is read and parsed once and every later reading walks
// that document; several may run at once.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/server/core/core_config.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>

namespace Dml {

// Receives the finished records; implemented by the dispatcher.
class ConfigReader : public Common::NonCopyable {
public:
    virtual ~ConfigReader() = default;
    // homeDirectory is the directory of the configuration file, ending with "/".
    virtual void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                              const Common::String& homeDirectory) = 0;
};

// Reads the file at the location of connectionString and calls reader.OnCoreConfig once per
// `core` element, each before the next element is read. factory (may be null) gives each class
// identification its type pattern. Any failure throws 0x00FC0001 "Failed to read DML
// configuration '<connectionString>'." with the failure as cause; the records handed over before
// it stay with the reader. Parameter values (decrypted credentials above all) never appear in a
// message: a value that cannot be written into the connection string unchanged fails the read
// with a cause that names only the parameter.
void ReadCoresConfigs(ConfigReader& reader, const Common::String& connectionString,
                      Por::Construction::UnitFactory* factory);

namespace Detail {
// How many times credential files have been read by this process (a seam for tests).
uint64_t GetCredentialLoadCount();
}  // namespace Detail

}  // namespace Dml
