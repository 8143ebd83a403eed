#pragma once
// The temporary upgrade configuration: a core-configuration file ("dml_ext_upgrade.config" in
// the working directory) that describes a previous-generation server's databases to a core
// dispatcher for the export. It is written from a fixed template of nine cores (the server's own
// object database as the default core, then eight "external-sql" cores that read one class each
// out of "corvane_cms" or "corvane_cms_archives") and patched by plain text replacement: values
// go in as they are, without XML escaping. Files are written through a descriptor opened with
// O_NOFOLLOW, so a symbolic link planted at the path is refused rather than its target
// overwritten. Failures are thrown as Common::Error. Main thread only, but for the removal
// of a clean-up that ends the process.
#include "common/string.h"

#include <string_view>

namespace Dml::Migration {

inline constexpr const char16_t* UpgradeConfigFileName = u"dml_ext_upgrade.config";
// The databases of the "external-sql" cores, relative to the working directory.
inline constexpr const char16_t* CmsDatabaseName = u"corvane_cms";
inline constexpr const char16_t* CmsArchivesDatabaseName = u"corvane_cms_archives";

// The 2630 bytes of the template (68 lines, no line feed after the last).
std::string_view GetUpgradeConfigTemplate();

// Creates the file or replaces its content with the template.
void WriteUpgradeConfigTemplate(const Common::String& path);
// protocol="sqlite-v2" becomes protocol="<protocol>".
void SetUpgradeConfigProtocol(const Common::String& path, const Common::String& protocol);
// db_path="default_db_location" becomes db_path="<directory>"; an empty directory removes the
// attribute (the blanks around it stay).
void SetUpgradeConfigDbPath(const Common::String& path, const Common::String& directory);
// role="default" becomes role="disabled".
void DisableUpgradeConfigDefaultCore(const Common::String& path);
// The role of the cores over "corvane_cms_archives" becomes "disabled": they are never opened,
// and reads of their classes find nothing.
void DisableUpgradeConfigArchivesCores(const Common::String& path);

// For a clean-up that ends the process: removes the file at the path when it is a regular file (a
// link of that name stays) and keeps every later write of a configuration in this process
// waiting, so that a write running on another thread cannot make the file again before the
// process ends. Waits for a write in flight; meant for a signal handler run on a thread that
// holds no lock, or on the thread of that write.
void RemoveUpgradeConfigForGood(const char* path);

}  // namespace Dml::Migration
