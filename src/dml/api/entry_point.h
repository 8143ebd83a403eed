#pragma once
// Core::EntryPoint names the place in the caller's code that started a DML request: the call-site
// tag (the same kind of value as Common::LineTag::Tag), the source file and the line, plus an
// opaque buffer that travels with it. It is a plain value copied whole into every request and
// action that reads; the buffer is shared between copies and never looked into by this layer.
// Copies may be made and read on any thread; one value is not changed from two threads at once.
#include "common/error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core {

struct EntryPoint {
    EntryPoint() = default;
    // The place of a raise-site tag (COMMON_LINE_TAG at the caller).
    explicit EntryPoint(const Common::LineTag& tag)
        : ID(tag.Tag), File(tag.File ? tag.File : ""), Line(tag.Line) {}

    uint64_t ID = 0;
    // UTF-8; empty when the caller gave no file.
    std::string File;
    uint32_t Line = 0;
    // Copied along with the entry point, never read here.
    std::shared_ptr<const uint8_t[]> Buffer;
    uint32_t BufferLength = 0;
};

}  // namespace Core
