#include "dml/relational/store_operations.h"

#include "db/data_connection.h"
#include "dml/api/options_accessors.h"
#include "dml/api/raw_sql_query.h"
#include "dml/relational/command_factories.h"
#include "dml/relational/record_to_unit.h"
#include "dml/relational/relational_errors.h"

#include <functional>

namespace Dml::Relational::Detail {
namespace {

class ObjectReporter final : public Data::RecordHandler {
public:
    ObjectReporter(Por::Unit& target, const ObjectTableSchema& schema)
        : Target(target), Schema(schema) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit object = ConvertRecordToObject(record, Schema);
        Target.Assign(object);
    }

private:
    Por::Unit& Target;
    const ObjectTableSchema& Schema;
};

class ObjectsReporter final : public Data::RecordHandler {
public:
    ObjectsReporter(ObjectConsumer& consumer, const ObjectTableSchema& schema)
        : Consumer(consumer), Schema(schema) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit object = ConvertRecordToObject(record, Schema);
        Consumer.OnObject(object);
    }

private:
    ObjectConsumer& Consumer;
    const ObjectTableSchema& Schema;
};

class UnitsReporter final : public Data::RecordHandler {
public:
    explicit UnitsReporter(ObjectConsumer& consumer) : Consumer(consumer) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit unit = ConvertRecordToUnit(record);
        Consumer.OnObject(unit);
    }

private:
    ObjectConsumer& Consumer;
};

class ObjectCounter final : public Data::RecordHandler {
public:
    uint32_t Count = 0;
    void HandleRecord(const Data::Record& record) override {
        Count = static_cast<uint32_t>(record.GetInt32(0));
    }
};

void Check(const Common::Error& error) {
    if (!error.IsSuccess())
        Common::ThrowError(error);
}

// Runs the body; a raised error comes back wrapped with the operation's text, key path and table.
Common::Error Framed(const char* operation, const ObjectTableSchema& schema, Common::LineTag tag,
                     const std::function<void()>& body) {
    try {
        body();
        return Common::Error();
    } catch (const Common::Error& cause) {
        return MakeRelationalError(tag, cause,
                                   std::string("SQL ") + operation +
                                       " execution failed, PK: " + schema.GetPrimaryKey() +
                                       ", table: " + schema.GetTableName());
    }
}

// Raw queries name their own statement; deleting or counting by them is not offered.
void RefuseRawSql(const ReportSpecification& specification) {
    const auto& pattern = specification.GetPatternView();
    if (IsObjectSqlQuery(pattern) || IsGeneralSqlQuery(pattern)) {
        const Common::Error reason =
            MakeOperationNotSupportedError(COMMON_LINE_TAG, "wrong specification type");
        Common::ThrowError(MakeInvalidRequestError(specification, COMMON_LINE_TAG, reason));
    }
}

}  // namespace

Common::Error ReadObject(const Por::ConstUnit& key, Por::Unit& target,
                         const ObjectTableSchema& schema, const QueryCreator& creator,
                         Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    std::shared_ptr<Data::Command> command;
    const Common::Error built = Framed("ReadObject", schema, COMMON_LINE_TAG,
                                       [&] { command = MakeReadCommand(context, key); });
    if (!built.IsSuccess())
        return built;
    ObjectReporter reporter(target, schema);
    const Common::Error error = command->Execute(reporter);
    return error.IsSuccess() ? Common::Error() : error;
}

Common::Error Create(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection, bool withBlob) {
    const CommandContext context{connection, schema, creator};
    return Framed("Create", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeCreateCommand(context, object, withBlob)->Execute()); });
}

Common::Error Update(const Por::ConstUnit& key, const Por::ConstUnit& object,
                     const ObjectTableSchema& schema, const QueryCreator& creator,
                     Data::Connection& connection, bool withBlob) {
    const CommandContext context{connection, schema, creator};
    return Framed("Update", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeUpdateCommand(context, key, object, withBlob)->Execute()); });
}

Common::Error Delete(const Por::ConstUnit& key, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("Delete", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeDeleteCommand(context, key)->Execute()); });
}

Common::Error SelectObjectsBy(const ReportSpecification& specification, ObjectConsumer& consumer,
                              const ObjectTableSchema& schema, const QueryCreator& creator,
                              Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("SelectObjectsBy", schema, COMMON_LINE_TAG, [&] {
        const auto& pattern = specification.GetPatternView();
        if (IsGeneralSqlQuery(pattern)) {
            UnitsReporter reporter(consumer);
            Check(
                MakeGeneralRawSqlCommand(context, GetGeneralSqlQuery(pattern))->Execute(reporter));
            return;
        }
        const std::shared_ptr<Data::Command> command =
            IsObjectSqlQuery(pattern) ? MakeObjectRawSqlCommand(context, GetObjectSqlQuery(pattern))
                                      : MakeSelectByCommand(context, specification);
        ObjectsReporter reporter(consumer, schema);
        Check(command->Execute(reporter));
    });
}

Common::Error DeleteBy(const ReportSpecification& specification, const ObjectTableSchema& schema,
                       const QueryCreator& creator, Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("DeleteBy", schema, COMMON_LINE_TAG, [&] {
        RefuseRawSql(specification);
        Check(MakeDeleteCommand(context, specification)->Execute());
    });
}

Common::Error CountObjects(const ReportSpecification& specification, ObjectConsumer& consumer,
                           const ObjectTableSchema& schema, const QueryCreator& creator,
                           Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("CountObjects", schema, COMMON_LINE_TAG, [&] {
        RefuseRawSql(specification);
        ObjectCounter counter;
        Check(MakeCountCommand(context, specification)->Execute(counter));
        Por::Unit counterObject = Query::SetCounterValue(
            Query::GetCounterObjectTemplate(specification.GetOptions()), counter.Count);
        consumer.OnObject(counterObject);
    });
}

}  // namespace Dml::Relational::Detail
