/*
 * Builds and runs the SQL statements over the image table of one prefix. Calls for a single object
 * bind its GUID as a parameter, while reads of several objects write the ids into the statement as
 * a list of quoted texts. Rows come back through record handlers, which fill the caller's vector,
 * pass each image on at once, or collect the images until the statement has succeeded. The error a
 * statement returns goes back to the caller.
 */
#include "dml/tuple_store/object_image_table.h"

#include "db/data_connection.h"
#include "db/named_parameters.h"
#include "dml/api/errors.h"
#include "dml/tuples/store_names.h"

#include <map>

namespace Dml {

namespace {

class SingleImageReading final : public Data::RecordHandler {
public:
    explicit SingleImageReading(std::vector<uint8_t>& image) : Image(image) {}
    void HandleRecord(const Data::Record& record) override {
        // Each row overwrites the caller's vector, so the last row wins, and without a row the
        // vector is never touched.
        Image = record.GetRawData(record.GetColumnOrdinal("ObjectImage"));
    }

private:
    std::vector<uint8_t>& Image;
};

// Hands each row's image to the reader as it comes.
class PassingImageReading final : public Data::RecordHandler {
public:
    explicit PassingImageReading(ImageDataReader& reader) : Reader(reader) {}
    void HandleRecord(const Data::Record& record) override {
        Reader.OnImage(record.GetGuid(record.GetColumnOrdinal("ObjectID")),
                       record.GetRawData(record.GetColumnOrdinal("ObjectImage")));
    }

private:
    ImageDataReader& Reader;
};

// Every image row of each GUID, in the table's order.
class MultipleImageReading final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        Images[record.GetGuid(record.GetColumnOrdinal("ObjectID"))].push_back(
            record.GetRawData(record.GetColumnOrdinal("ObjectImage")));
    }

    // Keyed by GUID, so that the images can be handed out in the caller's order whatever order the
    // rows came in; the number of keys is the number of distinct ids that had a row.
    std::map<Common::Guid, std::vector<std::vector<uint8_t>>> Images;
};

class DbImageTable final : public ObjectImageTable {
public:
    DbImageTable(Data::Connection& connection, const V1TableNames& names)
        : Connection(connection), Table(names.BusinessObjectImage), Rows(names.BusinessObjects) {}

    // Removes every image row of the id.
    Common::Error Delete(const Common::Guid& id) override {
        auto command = Connection.CreateCommand("DELETE FROM " + Table + " WHERE ObjectID=@object_id");
        Data::NamedParameters(*command).SetGuid("@object_id", id);
        return command->Execute();
    }

    Common::Error Insert(const Common::Guid& id, const std::vector<uint8_t>& image) override {
        auto command = Connection.CreateCommand(
            "INSERT INTO " + Table + "(ObjectID, ObjectImage) VALUES(@object_id, @object_image)");
        Data::NamedParameters(*command).SetGuid("@object_id", id);
        BindImage(*command, image);
        return command->Execute();
    }

    Common::Error Update(const Common::Guid& id, const std::vector<uint8_t>& image) override {
        // Every image row of the id gets the new image, not just one of them.
        auto command = Connection.CreateCommand("UPDATE " + Table +
                                                " SET ObjectImage=@object_image WHERE ObjectID=@object_id");
        Data::NamedParameters(*command).SetGuid("@object_id", id);
        BindImage(*command, image);
        return command->Execute();
    }

    Common::Error Read(const Common::Guid& id, std::vector<uint8_t>& image) override {
        auto command =
            Connection.CreateCommand("SELECT ObjectImage FROM " + Table + " WHERE ObjectID=@object_id");
        Data::NamedParameters(*command).SetGuid("@object_id", id);
        SingleImageReading reading(image);
        return command->Execute(reading);
    }

    Common::Error ReadMultiple(const std::vector<Common::Guid>& ids,
                               ImageDataReader& reader) override {
        auto command = Connection.CreateCommand("SELECT ObjectID, ObjectImage FROM " + Table +
                                                " WHERE ObjectID IN (" + IdList(ids) + ")");
        // Collected first and handed over later, so that the reader has seen nothing when the
        // statement fails or an id turns out to have no image.
        MultipleImageReading reading;
        const Common::Error result = command->Execute(reading);
        if (!result.IsSuccess())
            return result;
        // The map has one key for each distinct id found. Asking for A and B when only A has an
        // image gives 1 against 2; asking for A twice also gives 1 against 2, and so the same
        // error.
        if (reading.Images.size() != ids.size())
            return MakeMultipleObjectsNotFoundError(COMMON_LINE_TAG);
        // Equal sizes mean that each id is distinct and has an entry, so the look-up by index adds
        // no empty one.
        for (const Common::Guid& id : ids)
            for (const std::vector<uint8_t>& image : reading.Images[id])
                reader.OnImage(id, image);
        return Common::Error();
    }

    // One probe of the image index and one of the rows' subject index per id.
    Common::Error ReadWithRows(const std::vector<Common::Guid>& ids,
                               const ImageWithRows& reader) override {
        if (ids.empty())
            return Common::Error();
        // EXISTS gives one flag for each image row however many tuple rows the object has; a join
        // would repeat the image for each of them.
        auto command = Connection.CreateCommand(
            "SELECT image.ObjectID, image.ObjectImage, EXISTS (SELECT 1 FROM " + Rows +
            " WHERE Subject = image.ObjectID || '-0') AS HasRows FROM " + Table +
            " AS image WHERE image.ObjectID IN (" + IdList(ids) + ")");
        // Passes each image on while the statement is still running, so unlike in ReadMultiple the
        // reader may already have been given some images when an error is returned.
        class Reading final : public Data::RecordHandler {
        public:
            explicit Reading(const ImageWithRows& reader) : Reader(reader) {}
            void HandleRecord(const Data::Record& record) override {
                Reader(record.GetGuid(record.GetColumnOrdinal("ObjectID")),
                       record.GetRawData(record.GetColumnOrdinal("ObjectImage")),
                       record.GetInt32(record.GetColumnOrdinal("HasRows")) != 0);
            }

        private:
            const ImageWithRows& Reader;
        } reading(reader);
        return command->Execute(reading);
    }

    // The root subject is the GUID text and "-0" (MakeRootSubject): one probe of the rows'
    // subject index per image id, the ids read from the image index alone, so that no image is
    // read but those without rows.
    Common::Error ReadImagesWithoutRows(ImageDataReader& reader) override {
        auto command = Connection.CreateCommand(
            "SELECT ObjectID, ObjectImage FROM " + Table + " WHERE ObjectID IN (SELECT "
            "image.ObjectID FROM " + Table + " AS image WHERE NOT EXISTS (SELECT 1 FROM " + Rows +
            " WHERE Subject = image.ObjectID || '-0'))");
        // Images are handed over as they are read here too, so an error can follow images already
        // delivered.
        PassingImageReading reading(reader);
        return command->Execute(reading);
    }

private:
    // The ids as the SQL list of their texts. The GUID texts are hex digits and dashes only, so
    // they are safe inside the quotes.
    static std::string IdList(const std::vector<Common::Guid>& ids) {
        std::string list;
        for (const Common::Guid& id : ids) {
            if (!list.empty())
                list += ", ";
            // The database compares these as text, so GuidToText has to spell a GUID just as the
            // ObjectID column holds it. Two ids give two quoted texts with a comma and a space
            // between them.
            list += "'" + Common::GuidToText(id) + "'";
        }
        return list;
    }

    // The data layer binds an empty vector as an empty blob; an absent image is NULL.
    static void BindImage(Data::Command& command, const std::vector<uint8_t>& image) {
        // Insert and Update both bind through here, so that an empty image becomes NULL whichever
        // of them writes it.
        if (image.empty())
            command.BindNull(command.GetParameterIndex("@object_image"));
        else
            Data::NamedParameters(command).SetRawData("@object_image", image);
    }

    Data::Connection& Connection;
    // Copies of the names, so the V1TableNames need not outlive the table. They are joined into
    // the SQL text because a table name cannot be a bound parameter.
    std::string Table;
    std::string Rows;
};

}  // namespace

std::unique_ptr<ObjectImageTable> CreateDbImageTable(Data::Connection& connection,
                                                     const V1TableNames& names) {
    return std::make_unique<DbImageTable>(connection, names);
}

}  // namespace Dml
