#pragma once
// The v1 image table (BusinessObjectImage of one prefix): one POR blob per object, keyed by the
// object's GUID (stored as its upper-case text, the text its rows' root subject starts with).
// Reads of several images hand them to an ImageDataReader in the order asked. A table borrows
// the connection of one store transaction and serves that transaction's thread; statement
// failures are returned unchanged, statements that cannot be prepared throw.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Data {
class Connection;
}

namespace Dml {

struct V1TableNames;

class ImageDataReader : public Common::NonCopyable {
public:
    virtual ~ImageDataReader() = default;
    // True when the image could not be used; the table does not look at the answer.
    virtual bool OnImage(const Common::Guid& id, const std::vector<uint8_t>& image) = 0;
};

class ObjectImageTable : public Common::NonCopyable {
public:
    virtual ~ObjectImageTable() = default;
    virtual Common::Error Delete(const Common::Guid& id) = 0;
    // An empty image is stored as NULL.
    virtual Common::Error Insert(const Common::Guid& id, const std::vector<uint8_t>& image) = 0;
    // No row: nothing changes, success.
    virtual Common::Error Update(const Common::Guid& id, const std::vector<uint8_t>& image) = 0;
    // No row: the image is left as it was (callers pass an empty one); several rows: the last.
    virtual Common::Error Read(const Common::Guid& id, std::vector<uint8_t>& image) = 0;
    // All images in one statement; the reader gets each id in list order (an id of several
    // image rows once for each, in the table's order), or nothing at all and the "multiple"
    // not-found error when any id has no image (an id listed twice included).
    virtual Common::Error ReadMultiple(const std::vector<Common::Guid>& ids,
                                       ImageDataReader& reader) = 0;
    // The image of each id that has an image row, with whether a row of the prefix's tuple table
    // stands under its object (its root subject), in one statement; an id of several image rows
    // is handed each, in the table's order.
    using ImageWithRows =
        std::function<void(const Common::Guid& id, const std::vector<uint8_t>& image, bool rows)>;
    virtual Common::Error ReadWithRows(const std::vector<Common::Guid>& ids,
                                       const ImageWithRows& reader) = 0;
    // Each image under whose object no row of the prefix's tuple table stands (another program
    // deleted the rows and left the image), in no set order; the reader's answer is not looked
    // at.
    virtual Common::Error ReadImagesWithoutRows(ImageDataReader& reader) = 0;
};

// The connection is borrowed and must outlive the table.
std::unique_ptr<ObjectImageTable> CreateDbImageTable(Data::Connection& connection,
                                                     const V1TableNames& names);

}  // namespace Dml
