#pragma once
// `the_identifier` names one directory entry of the POSIX directories by its text name and its
// exact name bytes. Clones share one immutable, reference-counted record, so identifiers may be
// cloned and destroyed on different threads. `raw_data` is the owned byte block that the backup
// stream writers hand out.
#include "file/dir.h"

#include <cstddef>
#include <cstdint>

class the_identifier : public file_identifier {
public:
    // name null counts as empty. raw/rawCount: the exact name bytes (the POSIX iterators pass
    // them with their terminating NUL), copied; a count of 0 means none.
    the_identifier(const char16_t* name, const void* raw, size_t rawCount);
    ~the_identifier() override;
    file_identifier* Clone() const override;

    // The UTF-16 name (never null, possibly empty).
    const char16_t* GetName() const;
    // The name bytes, null when none were given.
    const char* GetRawName() const;

    // The shared record, laid out as one heap block freed with array delete when the count
    // drops to 0:
    //   RefCount  signed 64-bit, changed only atomically
    //   RawName   points at the raw bytes further inside the block, or null
    //   Name      UTF-16 units with a 0 unit, directly after the two header words
    //   raw bytes directly after the 0 unit of Name
    // Identifiers with an empty name and no raw bytes share one static record that is never
    // freed.
    struct Record {
        int64_t RefCount;
        const char* RawName;
        char16_t* Name() { return reinterpret_cast<char16_t*>(this + 1); }
        const char16_t* Name() const { return reinterpret_cast<const char16_t*>(this + 1); }
    };
    const Record* GetRecord() const { return Data; }

private:
    explicit the_identifier(Record* shared) : Data(shared) {}
    Record* Data;
};

class raw_data {
public:
    raw_data() = default;
    raw_data(const raw_data&) = delete;
    raw_data& operator=(const raw_data&) = delete;
    // Frees Buffer with array delete.
    virtual ~raw_data();

    unsigned char* Buffer = nullptr;  // owned, may be null
    uint64_t Size = 0;                // payload bytes
    uint64_t Offset = 0;              // where the payload begins inside Buffer
};
