#pragma once
// Data::CommandDelegate is a command that forwards every operation to a shared inner command,
// so that a cache can hand the same prepared statement to callers that each own "their"
// command. Destroying it releases its share. Used by the inner command's thread.
#include "db/data_connection.h"

#include <memory>

namespace Data {

class CommandDelegate final : public Command {
public:
    explicit CommandDelegate(std::shared_ptr<Command> inner) : Inner(std::move(inner)) {}

    void BindInt32(int index, int32_t value) override { Inner->BindInt32(index, value); }
    void BindInt64(int index, int64_t value) override { Inner->BindInt64(index, value); }
    void BindBool(int index, bool value) override { Inner->BindBool(index, value); }
    void BindDouble(int index, double value) override { Inner->BindDouble(index, value); }
    void BindDateTime(int index, const Common::DateTime& value) override {
        Inner->BindDateTime(index, value);
    }
    void BindString(int index, const Common::String& value) override {
        Inner->BindString(index, value);
    }
    void BindNarrowString(int index, const std::string& value) override {
        Inner->BindNarrowString(index, value);
    }
    void BindGuid(int index, const Common::Guid& value) override { Inner->BindGuid(index, value); }
    void BindRawData(int index, const std::vector<uint8_t>& data) override {
        Inner->BindRawData(index, data);
    }
    void BindRawData(int index, const void* data, int size) override {
        Inner->BindRawData(index, data, size);
    }
    void BindNarrowString(int index, const char* data, int length) override {
        Inner->BindNarrowString(index, data, length);
    }
    int GetParameterIndex(const char* name) override { return Inner->GetParameterIndex(name); }
    const char* GetParameterName(int index) override { return Inner->GetParameterName(index); }
    int GetParametersCount() override { return Inner->GetParametersCount(); }
    void BindNull(int index) override { Inner->BindNull(index); }
    void ClearBindings() override { Inner->ClearBindings(); }
    Common::Error Execute() override { return Inner->Execute(); }
    Common::Error Execute(RecordHandler& handler) override { return Inner->Execute(handler); }
    void Reset() override { Inner->Reset(); }

private:
    std::shared_ptr<Command> Inner;
};

}  // namespace Data
