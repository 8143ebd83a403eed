// The security client over the core's entry points: references are counted here, and every -1
// from the core is turned into the error the core kept for this thread.
#include "security/security_client.h"

#include "common/error_text.h"

namespace Security {
namespace {

// Keeps one reference on a record for the duration of a core call.
class CallReference {
public:
    // The constructor and destructor pair one add with one release, so the reference is dropped on
    // every way out of the enclosing block.
    explicit CallReference(TokenObject* record) : Record(record) { AddTokenReference(Record); }
    ~CallReference() { ReleaseTokenReference(Record); }
    // A copy would release the record a second time without having added a reference, so copying
    // is ruled out.
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;

private:
    TokenObject* Record;
};

// A Token over a record whose reference the core handed to us: the Token takes its own and the
// core's is dropped.
Token AdoptRecord(TokenObject* record) {
    try {
        // If the record arrives with a count of 1, the Token raises it to 2 and the release below
        // brings it back to 1, now owned by the Token.
        Token token(record);
        ReleaseTokenReference(record);
        return token;
    } catch (...) {
        // A null record makes the Token constructor raise 0x2740002, so this path can also pass
        // null to the release.
        ReleaseTokenReference(record);
        throw;
    }
}

}  // namespace

Common::Error MakeCoreError(Common::LineTag site) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // On return, data is an array this function must free with delete[]. If it is still null, the
    // core left no error and the 0x2740004 fallback below applies.
    SecurityCoreGetLastError(&data, &size);
    if (data != nullptr) {
        Common::Error error;
        // Deserialising can throw, so the array is freed on both the failing and the normal path.
        try {
            error = Common::DeserializeError(data, size);
        } catch (...) {
            delete[] data;
            throw;
        }
        delete[] data;
        return error;
    }
    return Common::Error(
        0x2740004,
        Common::LocalizeMessage(u"An invalid operation result is returned from security core."),
        site);
}

Token::Token(TokenObject* record) : Record(record) {
    if (record == nullptr) {
        Common::ThrowError(Common::Error(
            0x2740002, Common::LocalizeMessage(u"Invalid security token handle is given."),
            COMMON_LINE_TAG));
    }
    AddTokenReference(Record);
}

Token::Token(const Token& other) : Record(other.Record) { AddTokenReference(Record); }

Token& Token::operator=(const Token& other) {
    // Equal records need no change of count, which also covers self-assignment. Otherwise the new
    // reference is taken before the old one is dropped.
    if (Record != other.Record) {
        AddTokenReference(other.Record);
        ReleaseTokenReference(Record);
        Record = other.Record;
    }
    return *this;
}

Token::~Token() { ReleaseTokenReference(Record); }

Common::String Token::GetIdentity() const {
    return Record->Identity != nullptr ? Common::String(Record->Identity) : Common::String();
}

Common::String Token::GetName() const {
    return Record->Name != nullptr ? Common::String(Record->Name) : Common::String();
}

int Token::CheckGroupMembership(const Common::String& group) const {
    int answer = 0;
    // The return value tells whether the call failed, while the membership result comes back in
    // answer. A -1 in answer is therefore passed on and not thrown, and an answer of 7 would
    // become -2.
    if (SecurityCoreCheckGroupMembership(Record, group.c_str(), &answer) == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
    if (answer == 1 || answer == 0 || answer == -1)
        return answer;
    return -2;
}

TokenSource::TokenSource(const TokenSource& other) {
    if (!other.IsEmpty())
        Assign(other.GetToken());
}

TokenSource& TokenSource::operator=(const TokenSource& other) {
    if (this == &other)
        return *this;
    if (other.IsEmpty()) {
        ReleaseTokenReference(Record);
        Record = nullptr;
    } else {
        // The temporary Token keeps the record referenced until Assign has taken its own
        // reference.
        Assign(other.GetToken());
    }
    return *this;
}

TokenSource::~TokenSource() { ReleaseTokenReference(Record); }

// The old reference goes last, so assigning the record already held takes its count from, say, 2
// to 3 and back to 2.
void TokenSource::Assign(const Token& token) {
    TokenObject* previous = Record;
    Record = token.GetRecord();
    AddTokenReference(Record);
    ReleaseTokenReference(previous);
}

Token TokenSource::GetToken() const {
    if (Record == nullptr) {
        Common::ThrowError(Common::Error(
            0x2740003, Common::LocalizeMessage(u"No security token on source."), COMMON_LINE_TAG));
    }
    return Token(Record);
}

Common::Error Initialize(Common::LineTag caller) {
    if (SecurityCoreInitialize(caller.Tag) == -1)
        return MakeCoreError(COMMON_LINE_TAG);
    return Common::Success;
}

Token GetProcessToken(Common::LineTag caller) {
    TokenObject* record = nullptr;
    if (SecurityCoreQueryProcessToken(caller.Tag, &record) == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
    return AdoptRecord(record);
}

TokenSource GetImpersonationToken(Common::LineTag caller) {
    TokenObject* record = nullptr;
    if (SecurityCoreQueryThreadToken(caller.Tag, &record) == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
    TokenSource source;
    // Null here means no impersonation and leaves the source empty. It must be tested first
    // because AdoptRecord would raise 0x2740002 for it.
    if (record != nullptr)
        source.Assign(AdoptRecord(record));
    return source;
}

Token GetEffectiveToken(Common::LineTag caller) {
    TokenSource source = GetImpersonationToken(caller);
    // The returned Token takes its own reference before the local source gives up its one.
    if (!source.IsEmpty())
        return source.GetToken();
    return GetProcessToken(caller);
}

void Impersonate(const Token& token) {
    // Declared outside the block because the call reference is already released when the result is
    // tested.
    int result;
    {
        CallReference reference(token.GetRecord());
        result = SecurityCoreImpersonate(token.GetRecord());
    }
    if (result == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
}

void ResetImpersonation() {
    if (SecurityCoreRevertImpersonation() == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
}

PosixView GetPosixView(const Token& token) {
    PosixView view;
    int result;
    {
        CallReference reference(token.GetRecord());
        // The view constant must match the type of the view passed, since the same entry point
        // fills both kinds.
        result = SecurityCoreQueryTokenView(token.GetRecord(), TokenViewPosix, &view);
    }
    if (result == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
    return view;
}

ExternalView GetExternalView(const Token& token) {
    ExternalView view;
    int result;
    {
        CallReference reference(token.GetRecord());
        result = SecurityCoreQueryTokenView(token.GetRecord(), TokenViewExternal, &view);
    }
    if (result == -1)
        Common::ThrowError(MakeCoreError(COMMON_LINE_TAG));
    return view;
}

}  // namespace Security
