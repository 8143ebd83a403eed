#pragma once
// XmlOutput gathers what the XML writers produce and hands it to the file in large writes, so
// that saving a document costs a few system calls rather than one per piece. Bytes reach the
// file in the order given. A failure is recorded on the file when the bytes are handed over,
// exactly as the file's own exact write records it (a short write without a failure of its own
// becomes 0x40004 "The disk is full."); the writers check the file, not this object. Owned by
// one writer call on one thread; Drain must be called before the file is flushed or dropped.
#include "file/file.h"

#include <cstddef>
#include <string>

class XmlOutput {
public:
    explicit XmlOutput(o_file* file) : File(file) { Bytes.reserve(Capacity); }
    XmlOutput(const XmlOutput&) = delete;
    XmlOutput& operator=(const XmlOutput&) = delete;

    // Where the writers append; Spill hands it over once it has grown past the capacity.
    std::string Bytes;

    void Spill() {
        if (Bytes.size() >= Capacity)
            Drain();
    }
    // Hands everything gathered to the file.
    void Drain() {
        if (!Bytes.empty())
            File->Write(Bytes.data(), Bytes.size());
        Bytes.clear();
    }
    // A failure recorded on the file so far (bytes still gathered here are not yet written).
    bool Bad() const { return File->Bad(); }
    o_file* Target() const { return File; }

private:
    static constexpr size_t Capacity = 0x10000;
    o_file* File;
};
