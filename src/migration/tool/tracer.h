#pragma once
// Dml::Migration::Tracer is where the migration tool reports what it does: information and error
// lines, the start and end of the copy of one group of objects with its elapsed time, and a
// progress bar. The console tracer writes to standard output, the file tracer appends to the
// verbose log, the dual tracer hands every call to a console tracer and then a file tracer.
// Tracers are held by shared pointer; one tracer is used by one thread at a time.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Dml::Migration {

// Every line is "[<time>] INFO: <text>", "[<time>] WARNING: <text>" or "[<time>] ERROR: <text>"
// in UTF-8, ended with a line feed and flushed at once; on the console a line written while a
// progress bar is half drawn starts on a line of its own. A text ends at its first U+0000. No operation throws.
class Tracer : public Common::NonCopyable {
public:
    virtual ~Tracer() = default;

    // The number of objects the next copy will process.
    virtual void SetObjectsCount(uint32_t count) = 0;
    // An error's text spans several lines when it has causes.
    virtual void TraceError(const Common::Error& error) = 0;
    virtual void TraceError(const Common::String& message) = 0;
    virtual void TraceInfo(const Common::String& message) = 0;
    // "[<time>] WARNING: <text>": something the run could not carry or keep, named without
    // stopping the run. A tracer that keeps no such level writes it as an information line.
    virtual void TraceWarning(const Common::String& message) { TraceInfo(u"WARNING: " + message); }
    // Detail for the verbose log only: the console shows nothing of it.
    virtual void TraceVerbose(const Common::String& message) = 0;
    // Starts timing the copy of the named group; FinishCopying reports the elapsed time.
    virtual void StartCopying(const Common::String& name) = 0;
    virtual void FinishCopying() = 0;
    // The console's progress bar: a ruler of 50 dashes, then dashes that grow under it as
    // UpdateProgress reports the objects read so far against the count; FinishProgress
    // completes and closes the bar.
    virtual void StartProgress() = 0;
    virtual void FinishProgress() = 0;
    virtual void UpdateProgress(uint32_t processed) = 0;
};

std::shared_ptr<Tracer> CreateConsoleTracer();
// Appends to the file, creating it when missing (mode 0600: the log holds connection details);
// the file is opened in append mode for every line and closed after it, never through a
// symbolic link, and never emptied. A file that cannot be created or opened loses its lines;
// nothing is reported and the caller runs on.
std::shared_ptr<Tracer> CreateFileTracer(const Common::String& path);
// The verbose log of a run: a file tracer over a file this call creates. An existing file, or a
// link of any kind, at the path is never opened: the next free name among "_2" to "_99" before
// a final ".log" is taken instead. Sets createdPath to the file made; returns null, with the
// system's reason in failure, when none could be created.
std::shared_ptr<Tracer> CreateNewFileTracer(const Common::String& path,
                                            Common::String& createdPath,
                                            Common::String& failure);
// Passes every call first to console, then to file; keeps both alive.
std::shared_ptr<Tracer> CreateDualTracer(std::shared_ptr<Tracer> console,
                                         std::shared_ptr<Tracer> file);
// Hands every call to inner under one lock of its own: a tracer that several threads may use
// at once (the run's one tracer, which the copy engine's threads and the database connections'
// retry reports share).
std::shared_ptr<Tracer> CreateSerialTracer(std::shared_ptr<Tracer> inner);

// True while a console tracer's progress bar is open (started and not finished): a line written
// now from elsewhere begins with a line feed so that it does not follow the dashes.
bool IsProgressBarOpen();

// "[<local time>] ": ICU's short date and medium time of the default locale, computed afresh.
std::string GetTimePrefix();

}  // namespace Dml::Migration
