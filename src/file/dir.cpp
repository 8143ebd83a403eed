// Default bodies of the directory interfaces and their iterators, the identifier record and the
// reference counting of change callbacks.
#include "file/dir.h"

#include "file/file_errors.h"
#include "file/file_identifier.h"

#include <cstring>
#include <new>

file_identifier::~file_identifier() = default;

dir_notification::~dir_notification() = default;

// Relaxed order is enough because the caller must already hold a reference, so the object cannot
// go away during the increment.
void dir_notification::AddRef() { __atomic_add_fetch(&RefCount, 1, __ATOMIC_RELAXED); }

void dir_notification::Release() {
    // The fetch answers the count before the decrement, so 1 means this was the last reference.
    // Acquire-release order makes the other threads' writes visible before the delete; the object
    // must therefore come from new.
    if (__atomic_fetch_sub(&RefCount, 1, __ATOMIC_ACQ_REL) == 1)
        delete this;
}

// ---- iterator defaults

const char16_t* i_dir::iterator::GetAlternateName() { return nullptr; }
const char16_t* i_dir::iterator::GetDisplayName() { return GetName(); }
uint64_t i_dir::iterator::GetReservedValue() { return 0; }
uint64_t i_dir::iterator::GetAllocatedSize() { return GetSize(); }
int64_t i_dir::iterator::GetModificationTime() { return 0; }
int64_t i_dir::iterator::GetChangeTime() { return 0; }
int64_t i_dir::iterator::GetCreationTime() { return 0; }
int64_t i_dir::iterator::GetAccessTime() { return 0; }
// All bits set rather than 0 here and for mode, owner and group, since 0 can be a real value: user
// id 0 is root.
uint32_t i_dir::iterator::GetDOSAttributes() { return 0xFFFFFFFF; }
uint32_t i_dir::iterator::GetUnixMode() { return 0xFFFFFFFF; }
bool i_dir::iterator::IsHidden() { return false; }
uint32_t i_dir::iterator::GetUnixOwner() { return 0xFFFFFFFF; }
uint32_t i_dir::iterator::GetUnixGroup() { return 0xFFFFFFFF; }
int i_dir::iterator::GetReservedFlags() { return 0; }
uint32_t i_dir::iterator::GetLinkCount() { return 1; }
uint32_t i_dir::iterator::GetDeviceMajor() { return 0; }
uint32_t i_dir::iterator::GetDeviceMinor() { return 0; }
int i_dir::iterator::GetEntryClass() { return 1; }
uint64_t i_dir::iterator::GetInode() { return 0; }
const char16_t* i_dir::iterator::GetSymLinkTarget() { return nullptr; }

// ---- i_dir defaults (none of them sticky)

namespace {
// Only builds the error; each caller stores it in its own LastError and passes its own line tag,
// so the error names the method that was called.
Common::Error NotSupported(Common::LineTag tag, const char* function) {
    return MakeFileError(FileError::NotSupported, FileTag(tag, function));
}
}  // namespace

// Answers null without touching LastError, so a caller has to test the pointer.
i_dir* i_dir::Duplicate() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(unsigned) {
    LastError = NotSupported(COMMON_LINE_TAG, "OpenSpecialDir");
    return nullptr;
}

si_dir* si_dir::OpenSpecialDir(unsigned) {
    LastError = NotSupported(COMMON_LINE_TAG, "OpenSpecialDir");
    return nullptr;
}

ri_dir* ri_dir::OpenSpecialDir(unsigned) {
    LastError = NotSupported(COMMON_LINE_TAG, "OpenSpecialDir");
    return nullptr;
}

const char16_t* i_dir::GetFullPath() { return nullptr; }
int i_dir::GetDirKind() { return 137; }

// The three results are zeroed before the error is set, so a caller that ignores the error reads
// zeros. None of the pointers may be null.
void i_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
    *total = 0;
    *free = 0;
    *available = 0;
    LastError = NotSupported(COMMON_LINE_TAG, "GetDriveSize");
}

void i_dir::GetVolumeLabel(char16_t* buffer, size_t capacity) {
    // With capacity 0 there is no room even for the terminator, so the buffer is left untouched.
    if (capacity != 0)
        buffer[0] = 0;
    LastError = NotSupported(COMMON_LINE_TAG, "GetVolumeLabel");
}

bool i_dir::IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
char16_t i_dir::GetSeparator() { return u'\\'; }
int i_dir::IsPosixStyle() { return 0; }

void i_dir::IOCTL(ioctl_request*) { LastError = NotSupported(COMMON_LINE_TAG, "IOCTL"); }

void i_dir::EnableNotification(dir_notification*) {
    LastError = NotSupported(COMMON_LINE_TAG, "EnableNotification");
}

void i_dir::ResumeNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
    // Opening "." gives a second object for this same directory, which goes to the caller together
    // with the cloned identifier. A null id is accepted and gives a null clone without an error.
    i_dir* dir = OpenDir(u".");
    if (Bad())
        return {dir, nullptr};
    file_identifier* clone = nullptr;
    if (id) {
        clone = id->Clone();
        if (!clone) {
            // The caller gets a pair of nulls on this path, so the directory just opened has to be
            // deleted here or it would leak.
            delete dir;
            LastError = MakeFileError(FileError::OutOfMemory,
                                      FileTag(COMMON_LINE_TAG, "ResolveSymLinks"));
            return {nullptr, nullptr};
        }
    }
    return {dir, clone};
}

uint64_t i_dir::ReservedA() { return 0; }
std::pair<uint64_t, uint64_t> i_dir::ReservedB() { return {0, 0}; }
uint64_t i_dir::ReservedC() { return 0; }

// ---- o_dir defaults

void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
    // The void methods of this group have no result to test; LastError is the only sign that
    // nothing was done.
    LastError = NotSupported(COMMON_LINE_TAG, "CreateHardLink");
}
void o_dir::CreateSymLink(const char16_t*, const char16_t*) {
    LastError = NotSupported(COMMON_LINE_TAG, "CreateSymLink");
}
void o_dir::SetAccessRights(const char16_t*, const access_rights*) {
    LastError = NotSupported(COMMON_LINE_TAG, "SetAccessRights");
}
void o_dir::SetDOSAttributes(const char16_t*, uint32_t) {
    LastError = NotSupported(COMMON_LINE_TAG, "SetDOSAttributes");
}
void o_dir::SetUnixPermissions(const char16_t*, uint32_t) {
    LastError = NotSupported(COMMON_LINE_TAG, "SetUnixPermissions");
}
void o_dir::SetUnixOwner(const char16_t*, uint32_t, uint32_t) {
    LastError = NotSupported(COMMON_LINE_TAG, "SetUnixOwner");
}
void o_dir::CreateDeviceNode(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    LastError = NotSupported(COMMON_LINE_TAG, "CreateDeviceNode");
}
void o_dir::IOCTL(ioctl_request*) { LastError = NotSupported(COMMON_LINE_TAG, "IOCTL"); }

// ---- rio_dir

rio_dir* rio_dir::OpenSpecialDir(unsigned) {
    LastError = NotSupported(COMMON_LINE_TAG, "OpenSpecialDir");
    return nullptr;
}

// Unlike the i_dir default, which answers null, this one opens the same directory again.
rio_dir* rio_dir::Duplicate() { return OpenDir(u"."); }

void rio_dir::IOCTL(ioctl_request*) { LastError = NotSupported(COMMON_LINE_TAG, "IOCTL"); }

// ---- the_identifier and raw_data

namespace {
// The record shared by every identifier with an empty name and no raw bytes. Its first
// reference is never given up, so it is never freed.
struct EmptyIdentifierRecord {
    the_identifier::Record Header;
    char16_t Terminator;
};
// The count starts at 1 for the reference that is never given up; identifiers add and remove their
// own on top of it.
EmptyIdentifierRecord EmptyRecord = {{1, nullptr}, 0};
static_assert(offsetof(EmptyIdentifierRecord, Terminator) == sizeof(the_identifier::Record),
              "the empty name follows the header words");
}  // namespace

the_identifier::the_identifier(const char16_t* name, const void* raw, size_t rawCount) {
    size_t n = name ? std::char_traits<char16_t>::length(name) : 0;
    // Both parts must be empty to share the record; an empty name with raw bytes still gets its
    // own block. A null name counts as empty.
    if (n == 0 && rawCount == 0) {
        // Balances the decrement in the destructor. Without it the count would reach 0 and
        // delete[] would run on a static object.
        __atomic_add_fetch(&EmptyRecord.Header.RefCount, 1, __ATOMIC_RELAXED);
        Data = &EmptyRecord.Header;
        return;
    }
    // One block holds the header, the name with its terminator, and the raw bytes. For the name
    // "ab" and 3 raw bytes that is sizeof(Record) + 6 + 3.
    size_t size = sizeof(Record) + sizeof(char16_t) * (n + 1) + rawCount;
    Data = reinterpret_cast<Record*>(new char[size]);
    Data->RefCount = 1;
    char16_t* units = Data->Name();
    if (n != 0)
        std::memcpy(units, name, sizeof(char16_t) * n);
    units[n] = 0;
    if (rawCount != 0) {
        // The raw bytes start right after the name's terminator and get no terminator of their
        // own. RawName points into the same block, so it must not be freed separately.
        char* bytes = reinterpret_cast<char*>(units + n + 1);
        std::memcpy(bytes, raw, rawCount);
        Data->RawName = bytes;
    } else {
        Data->RawName = nullptr;
    }
}

the_identifier::~the_identifier() {
    // The last identifier frees the block as a char array, the type it was allocated with; name
    // and raw bytes go with it.
    if (__atomic_fetch_sub(&Data->RefCount, 1, __ATOMIC_ACQ_REL) == 1)
        delete[] reinterpret_cast<char*>(Data);
}

file_identifier* the_identifier::Clone() const {
    // The copy shares the record instead of duplicating the bytes. The count is raised only once
    // the allocation has succeeded, so a failed clone leaves it unchanged and answers null; this
    // object's own reference keeps the record alive meanwhile.
    auto* copy = new (std::nothrow) the_identifier(Data);
    if (copy)
        __atomic_add_fetch(&Data->RefCount, 1, __ATOMIC_RELAXED);
    return copy;
}

// The pointer leads into the shared record, so it stays valid only while some identifier still
// holds that record.
const char16_t* the_identifier::GetName() const { return Data->Name(); }
const char* the_identifier::GetRawName() const { return Data->RawName; }

// The buffer is owned here and must come from new[] or be null.
raw_data::~raw_data() { delete[] Buffer; }
