#pragma once
// A directory whose every operation opens or finds nothing: the base of the tests' stand-ins
// for the computer browser's directories, which override what they play.
#include "file/dir.h"

class StubDirectory : public i_dir {
public:
    si_file* OpenI(const char16_t*, bool) override { return nullptr; }
    si_file* OpenI(const iterator*, bool) override { return nullptr; }
    si_file* OpenI(const file_identifier*, bool) override { return nullptr; }
    i_dir* OpenDir(const char16_t*) override { return nullptr; }
    i_dir* OpenDir(const iterator*) override { return nullptr; }
    i_dir* OpenDir(const file_identifier*) override { return nullptr; }
    i_dir* OpenParentDir(const char16_t**) override { return nullptr; }
    iterator* GetIterator() override { return nullptr; }
    iterator* GetIterator(const char16_t*) override { return nullptr; }
    iterator* GetIterator(const file_identifier*) override { return nullptr; }
    iterator* GetSelfIterator() override { return nullptr; }
    int Compare(i_dir*) override { return 0; }
    int CompareIdentifiers(const file_identifier*, const file_identifier*) override { return 0; }
};
