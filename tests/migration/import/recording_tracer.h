#pragma once
// A tracer for the import tests that keeps every line as "ERROR: ", "INFO: " or "VERBOSE: "
// followed by its text (an error's text with its causes), and the copy starts as "START: ";
// OnLine, when set, sees each line as it is kept.
#include "common/error_text.h"
#include "migration/tool/tracer.h"

#include <functional>
#include <string>
#include <vector>

namespace UpgradeTest {

class RecordingTracer final : public Dml::Migration::Tracer {
public:
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error& error) override {
        Keep("ERROR: " + Common::ToUtf8(Common::ErrorToText16(error)));
    }
    void TraceError(const Common::String& message) override {
        Keep("ERROR: " + Common::ToUtf8(message));
    }
    void TraceInfo(const Common::String& message) override {
        Keep("INFO: " + Common::ToUtf8(message));
    }
    void TraceVerbose(const Common::String& message) override {
        Keep("VERBOSE: " + Common::ToUtf8(message));
    }
    void StartCopying(const Common::String& name) override {
        Keep("START: " + Common::ToUtf8(name));
    }
    void FinishCopying() override {}
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override {}

    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        lines.swap(Lines);
        return lines;
    }

    std::vector<std::string> Lines;
    std::function<void(const std::string&)> OnLine;

private:
    void Keep(std::string line) {
        Lines.push_back(std::move(line));
        if (OnLine)
            OnLine(Lines.back());
    }
};

}  // namespace UpgradeTest
