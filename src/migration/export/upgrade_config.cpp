/*
 * Creates the temporary configuration file from a built-in template and adapts it by replacing
 * text in the file. The template has to be written first; each setter then reads the whole file,
 * replaces one attribute text and writes everything back. All writes go through
 * WriteUpgradeConfigBytes, which holds the mutex shared with RemoveUpgradeConfigForGood. That
 * removal takes the mutex and keeps it, so no later write in the process can bring the file back.
 */
#include "migration/export/upgrade_config.h"

#include "common/mutex.h"
#include "common/replace_all.h"
#include "file/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Dml::Migration {
namespace {

// The setters find their places by the exact text of these attributes, including the single blanks
// and the order within a core. Only the first core has the "sqlite-v2", "default_db_location" and
// "default" values, which is why a plain replacement leaves the other eight alone. A change to the
// wording here needs the same change in the setters.
constexpr std::string_view UpgradeConfigTemplate = R"UPGRADE(<?xml version="1.0" encoding="UTF-8" ?>
      <dml>
        <core db_name="dml_objects.db3" db_path="default_db_location" protocol="sqlite-v2" role="default"/>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Machine
          </parameter>
          <class_id object_id_path=".ID">
            MachineManagement::Machine
          </class_id>
        </core>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Instance
          </parameter>
          <class_id object_id_path=".ID">
            InstanceManagement::Instance
          </class_id>
        </core>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            InstanceAspect
          </parameter>
          <class_id object_id_path=".Key">
            InstanceManagement::InstanceAspect
          </class_id>
        </core>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Group
          </parameter>
          <class_id object_id_path=".ID">
            GroupManagement::Group
          </class_id>
        </core>
        <core db_name="corvane_cms_archives" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Archive
          </parameter>
          <class_id object_id_path=".Key">
            ArchiveManagement::Archive
          </class_id>
        </core>
        <core db_name="corvane_cms_archives" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Slice
          </parameter>
          <class_id object_id_path=".Key">
            ArchiveManagement::Slice
          </class_id>
        </core>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Location
          </parameter>
          <class_id object_id_path=".LocationID">
            LocationManagement::CentralizedLocation
          </class_id>
        </core>
        <core db_name="corvane_cms" db_path="" protocol="external-sql" role="migration-source">
          <parameter name="ColumnMapping">
            Task
          </parameter>
          <class_id object_id_path=".ID">
            TaskManagement::DeployedTask
          </class_id>
        </core>
      </dml>)UPGRADE";

// Held while a configuration file is created or written, and for good by a clean-up that
// removed it.
Mutex Writing;

// Creates or truncates the file and writes the bytes; a symbolic link at the path is refused.
void WriteUpgradeConfigBytes(const Common::String& path, std::string_view bytes) {
    const std::string narrow = Common::ToUtf8(path);
    // Held until the function returns or throws, so a removal waits for the file to be closed and
    // then deletes it. After a removal for good, a write stops here and does not go on.
    MutexLock held(Writing);
    // O_TRUNC matters because a patch can shorten the text: dropping the default db_path attribute
    // saves 29 bytes, and that many old bytes would otherwise remain after the closing tag.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int descriptor =
        ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        // The system error goes into a cause, and the error thrown around it adds the path.
        Common::Error cause(FileUtils::ErrorCreateFile, u"Cannot create file.", COMMON_LINE_TAG);
        cause.AddPosixError(errno, COMMON_LINE_TAG);
        Common::ThrowError(FileUtils::MakeFileError(COMMON_LINE_TAG, path,
                                                    FileUtils::ErrorCreateFile,
                                                    u"Cannot create file.", cause));
    }
    // A single write may take fewer bytes than asked for, so the loop continues from the count
    // reached. Empty content skips the loop and leaves an empty file.
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        // Interrupted by a signal before anything was written: the same range is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is treated as a failure too, since retrying it could loop without end. It
        // sets no errno, hence EIO as the reported reason.
        if (count <= 0) {
            Common::Error cause(FileUtils::ErrorWriteFile, u"Cannot write file.", COMMON_LINE_TAG);
            cause.AddPosixError(count < 0 ? errno : EIO, COMMON_LINE_TAG);
            ::close(descriptor);
            Common::ThrowError(FileUtils::MakeFileError(COMMON_LINE_TAG, path,
                                                        FileUtils::ErrorWriteFile,
                                                        u"Cannot write file.", cause));
        }
        written += static_cast<size_t>(count);
    }
    // Some file systems report a failed write only on close, so the result is checked before the
    // file counts as written.
    if (::close(descriptor) != 0) {
        Common::Error cause(FileUtils::ErrorWriteFile, u"Cannot write file.", COMMON_LINE_TAG);
        cause.AddPosixError(errno, COMMON_LINE_TAG);
        Common::ThrowError(FileUtils::MakeFileError(COMMON_LINE_TAG, path,
                                                    FileUtils::ErrorWriteFile,
                                                    u"Cannot write file.", cause));
    }
}

// Reads the file, replaces every occurrence of find and writes the result back.
void PatchUpgradeConfig(const Common::String& path, const std::string& find,
                        const std::string& replacement) {
    // The read takes no lock; only the write does. Patches therefore have to run one after another
    // on one thread, or one could write back text that lacks the other's change.
    const FileUtils::SizedBuffer content = FileUtils::ReadBinaryFile(path);
    const std::string text(reinterpret_cast<const char*>(content.Data.get()),
                           static_cast<size_t>(content.Size));
    // When the searched text does not occur, the same content is written again and nothing here
    // reports it. A setter called twice with different values thus keeps the first one.
    WriteUpgradeConfigBytes(path, Common::ReplaceAll(text, find, replacement));
}

}  // namespace

// The view refers to a constant with static lifetime, so it may be kept.
std::string_view GetUpgradeConfigTemplate() { return UpgradeConfigTemplate; }

void WriteUpgradeConfigTemplate(const Common::String& path) {
    WriteUpgradeConfigBytes(path, UpgradeConfigTemplate);
}

void SetUpgradeConfigProtocol(const Common::String& path, const Common::String& protocol) {
    PatchUpgradeConfig(path, "protocol=\"sqlite-v2\"",
                       "protocol=\"" + Common::ToUtf8(protocol) + "\"");
}

void SetUpgradeConfigDbPath(const Common::String& path, const Common::String& directory) {
    // The eight external cores have db_path="" and do not match, so only the default core moves.
    // With an empty directory the whole attribute goes, not just its value.
    PatchUpgradeConfig(path, "db_path=\"default_db_location\"",
                       directory.empty() ? std::string()
                                         : "db_path=\"" + Common::ToUtf8(directory) + "\"");
}

void DisableUpgradeConfigDefaultCore(const Common::String& path) {
    PatchUpgradeConfig(path, "role=\"default\"", "role=\"disabled\"");
}

void RemoveUpgradeConfigForGood(const char* path) {
    // Deliberately has no matching unlock: releasing the mutex would let a waiting write create
    // the file again.
    Writing.Lock();
    struct stat status {};
    // lstat looks at the link itself, where stat would follow it and report the regular file
    // behind it. Failures are ignored, as nobody is left to handle them.
    if (::lstat(path, &status) == 0 && S_ISREG(status.st_mode))
        ::unlink(path);
}

void DisableUpgradeConfigArchivesCores(const Common::String& path) {
    // The search text spans three attributes because role="migration-source" alone stands in all
    // eight external cores. This way only the two archive cores, for Archive and Slice, change.
    PatchUpgradeConfig(
        path,
        "db_name=\"corvane_cms_archives\" db_path=\"\" protocol=\"external-sql\" "
        "role=\"migration-source\"",
        "db_name=\"corvane_cms_archives\" db_path=\"\" protocol=\"external-sql\" "
        "role=\"disabled\"");
}

}  // namespace Dml::Migration
