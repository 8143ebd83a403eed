// The security client and core: initialisation once per process, the process token of the POSIX
// account (checked against id(1)), impersonation per thread, views, group membership, the last
// error channel and reference counting. Whatever depends on the process's initialisation runs in
// a forked child.
#include "security/posix_token.h"
#include "security/security_client.h"
#include "security/security_core.h"
#include "security_test_util.h"
#include "security_token_test.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using SecurityTest::CaughtError;
using SecurityTest::ExpectInChild;
using SecurityTest::Function;
using SecurityTest::Message;
using SecurityTest::Shell;

namespace {

// The number is the part that varies, and it shows up again in error messages and in a record's
// QueryTag.
Common::LineTag TagOf(uint64_t tag) { return Common::LineTag{tag, "test", "test", 1}; }

// A failed assertion ends this helper and not its caller, so the checks after it still run and
// fail in their own way.
void InitializeOrFail(uint64_t tag = 0x5ec1) {
    Common::Error error = Security::Initialize(TagOf(tag));
    ASSERT_TRUE(error.IsSuccess()) << Message(error);
}

// Splits at any white space and drops empty words, so an empty text gives an empty list.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A group of the group database that is not among the given names, or empty.
std::string SomeOtherGroup(const std::vector<std::string>& mine) {
    std::string other;
    // Starts the walk at the first entry, wherever an earlier one stopped.
    setgrent();
    while (group* entry = getgrent()) {
        if (std::find(mine.begin(), mine.end(), entry->gr_name) == mine.end()) {
            // Copies the name into a string, because getgrent may reuse its storage on the next
            // call or after endgrent.
            other = entry->gr_name;
            break;
        }
    }
    endgrent();
    return other;
}

// The process token against id(1) for the account the process runs as now.
void CheckProcessTokenAgainstId() {
    InitializeOrFail();
    Security::Token token = Security::GetProcessToken(COMMON_LINE_TAG);
    // The expected values are asked for here, after any change of user the caller has made, so
    // they describe the same account as the token.
    const std::string uid = Shell("id -u");
    const std::string name = Shell("id -un");
    EXPECT_EQ(Common::ToUtf8(token.GetIdentity()), "security-posix-uid-" + uid);
    EXPECT_EQ(Common::ToUtf8(token.GetName()), name);
    EXPECT_EQ(token.GetType(), 2);
    const bool root = getuid() == 0;
    // 58 is 2 + 8 + 16 + 32. Both values have bit 1; root also has bits 3, 4 and 5, and the two
    // privilege checks below ask for bits 3 and 5.
    EXPECT_EQ(token.GetFlags(), root ? 58u : 2u);
    EXPECT_TRUE(token.IsProcessToken());
    EXPECT_FALSE(token.IsExternal());
    EXPECT_EQ(token.HasPrivilegeBit3(), root);
    EXPECT_EQ(token.HasPrivilegeBit5(), root);

    Security::PosixView view = Security::GetPosixView(token);
    EXPECT_EQ(view.uid, getuid());
    EXPECT_EQ(view.gid, getgid());
    // The process token has a POSIX view but no external one. Asking for the wrong kind is an
    // error and not an empty view.
    Common::Error external = CaughtError([&] { Security::GetExternalView(token); });
    EXPECT_EQ(external.GetCode(), 0x26A0005u);
    EXPECT_EQ(Message(external), "Invalid argument is passed to security API.");

    // Membership follows the account's groups as the group database lists them.
    std::vector<std::string> groups = Words(Shell("id -Gn " + name));
    ASSERT_FALSE(groups.empty());
    for (const std::string& group : groups)
        EXPECT_EQ(token.CheckGroupMembership(Common::FromUtf8(group)), 1) << group;
    std::string other = SomeOtherGroup(groups);
    // The account may belong to every group there is; then there is nothing to ask about and the
    // check is left out.
    if (!other.empty()) {
        EXPECT_EQ(token.CheckGroupMembership(Common::FromUtf8(other)), 0) << other;
    }
    // A group that does not exist counts as "not a member" (0) and not as a failure, and so does
    // an empty name below.
    EXPECT_EQ(token.CheckGroupMembership(u"no-such-group-of-merrowick"), 0);
    EXPECT_FALSE(token.IsMemberOf(u""));
}

}  // namespace

TEST(SecurityClient, ProcessTokenMatchesTheAccount) { ExpectInChild(CheckProcessTokenAgainstId); }

TEST(SecurityClient, ProcessTokenOfAnOrdinaryUser) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    // Looked up before the fork, so the child finds the entry in its copy of the memory.
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ExpectInChild([&] {
        // The groups have to go before the user ID. After setuid the process is no longer root and
        // may not change them.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(nobody->pw_gid), 0);
        ASSERT_EQ(setuid(nobody->pw_uid), 0);
        // The same checks as for the account running the tests, now taking the branch without
        // root's flags.
        CheckProcessTokenAgainstId();
    });
}

TEST(SecurityClient, AccountWithoutPasswordEntryFailsInitialisation) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to change the user ID";
    const uid_t uid = 54321;
    // The test needs a number without an account. If this system has one for it, initialisation
    // would succeed.
    if (getpwuid(uid) != nullptr)
        GTEST_SKIP() << "user ID 54321 has an account here";
    ExpectInChild([&] {
        // The kernel lets root take any user ID, with or without a password entry, so the process
        // really does run as a user without a name.
        ASSERT_EQ(setuid(uid), 0);
        Common::Error error = Security::Initialize(TagOf(1));
        EXPECT_EQ(error.GetCode(), 0x26A000Fu);
        EXPECT_EQ(Message(error), "Cannot resolve user name by ID '54321'.");
        EXPECT_EQ(Function(error), "PosixSharedContext");
        // A missing entry is reported as the error itself, with no further cause below it.
        EXPECT_TRUE(error.GetSubError().IsSuccess());
        // Nothing was kept: the next attempt fails the same way instead of being refused.
        EXPECT_EQ(Security::Initialize(TagOf(2)).GetCode(), 0x26A000Fu);
    });
}

TEST(SecurityClient, SecondInitialisationIsRefusedAndNamesBothTags) {
    ExpectInChild([] {
        // The two tags differ, so the message shows which is which: the refused call's tag comes
        // first, then that of the initialisation in force, both as lower-case hex.
        InitializeOrFail(0xABC123);
        Common::Error error = Security::Initialize(TagOf(0xDEF456));
        EXPECT_EQ(error.GetCode(), 0x26A0003u);
        EXPECT_EQ(Message(error),
                  "Security subsystem is already intialized, query tag: '0xdef456', "
                  "ititialization tag: '0xabc123'.");
        EXPECT_EQ(Function(error), "InitializeCore");
    });
}

// Tag zero does the work of an initialisation but does not close the door: a second call with
// another tag is accepted, and only after that one is a further call refused.
TEST(SecurityClient, InitialisationWithTagZeroLeavesTheCoreUninitialised) {
    ExpectInChild([] {
        EXPECT_EQ(Security::Detail::GetScramblerStorage(), nullptr);
        InitializeOrFail(0);
        auto first = Security::Detail::GetScramblerStorage();
        ASSERT_NE(first, nullptr);
        // The 32 bytes are copied because the next initialisation replaces the storage, and the
        // pointer would then not show the old table.
        std::vector<uint8_t> table(Security::Detail::GetScramblerTable(),
                                   Security::Detail::GetScramblerTable() + 32);
        auto context = Security::Detail::GetPosixContext();

        // Accepted in spite of the earlier call, since that one was made with tag 0.
        InitializeOrFail(7);
        auto second = Security::Detail::GetScramblerStorage();
        EXPECT_NE(second, first);
        EXPECT_EQ(Security::Detail::GetPosixContext(), context);  // made once, kept
        // The table comes from a fixed seed: every initialisation gives the same one.
        EXPECT_EQ(std::vector<uint8_t>(Security::Detail::GetScramblerTable(),
                                       Security::Detail::GetScramblerTable() + 32),
                  table);
        // Tag 7 is not zero, so from here on the core counts as initialised.
        EXPECT_EQ(Security::Initialize(TagOf(8)).GetCode(), 0x26A0003u);
    });
}

// The error has two levels. The outer one says which query failed and gives its tag in hex; its
// sub-error says why, and names the function that found the context missing.
TEST(SecurityClient, ProcessTokenBeforeInitialisationFails) {
    ExpectInChild([] {
        Common::Error error = CaughtError([] { Security::GetProcessToken(TagOf(0x2a)); });
        EXPECT_EQ(error.GetCode(), 0x26A0007u);
        EXPECT_EQ(Message(error), "Cannot create new token, query tag: '0x2a'.");
        EXPECT_EQ(Function(error), "QueryPosixProcessToken");
        Common::Error cause = error.GetSubError();
        EXPECT_EQ(cause.GetCode(), 0x26A0002u);
        EXPECT_EQ(Message(cause), "Security subsystem is not intialized.");
        EXPECT_EQ(Function(cause), "GetPosixContext");
    });
}

TEST(SecurityClient, ProcessTokensAreDistinctRecordsWithEqualContent) {
    ExpectInChild([] {
        InitializeOrFail();
        Security::Token a = Security::GetProcessToken(TagOf(1));
        Security::Token b = Security::GetProcessToken(TagOf(2));
        // Each query makes a record of its own, so the pointers differ while identity, name and
        // flags agree.
        EXPECT_NE(a.GetRecord(), b.GetRecord());
        EXPECT_EQ(a.GetIdentity(), b.GetIdentity());
        EXPECT_EQ(a.GetName(), b.GetName());
        EXPECT_EQ(a.GetFlags(), b.GetFlags());
        // The tag of the query is stored in the record, so it tells the two apart although their
        // visible content is equal.
        EXPECT_EQ(a.GetRecord()->QueryTag, 1u);
        // The handle holds the single reference. Asking for the record pointer does not add one.
        EXPECT_EQ(a.GetRecord()->RefCount, 1);
    });
}

TEST(SecurityClient, ImpersonationBelongsToTheThread) {
    ExpectInChild([] {
        InitializeOrFail();
        // Never impersonated: empty source, the effective token is the process token.
        EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());
        EXPECT_TRUE(Security::GetEffectiveToken(COMMON_LINE_TAG).IsProcessToken());

        // The process token records nothing.
        Security::Impersonate(Security::GetProcessToken(COMMON_LINE_TAG));
        EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());

        // A new record comes with one reference, which belongs to the test. The handle takes its
        // own and the test gives up the first, so the handle alone keeps the record alive. Without
        // the release the counts below would be one higher.
        Security::TokenObject* record = SecurityTest::MakeTrackedRecord(2, 0);
        Security::Token other(record);
        Security::ReleaseTokenReference(record);
        Security::Impersonate(other);
        EXPECT_EQ(record->RefCount, 2);  // ours and the thread slot's
        // The source holds a reference of its own, which makes three, so the token stays available
        // after the slot is emptied.
        Security::TokenSource source = Security::GetImpersonationToken(COMMON_LINE_TAG);
        ASSERT_FALSE(source.IsEmpty());
        EXPECT_EQ(source.GetToken().GetRecord(), record);
        EXPECT_EQ(Security::GetEffectiveToken(COMMON_LINE_TAG).GetRecord(), record);

        // Another thread does not see it.
        std::thread([] {
            // The check runs while this thread still impersonates; a slot shared by the process
            // would show the token here.
            EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());
        }).join();

        // The same token is refused too: a thread must drop what it holds before it can
        // impersonate again.
        Common::Error again = CaughtError([&] { Security::Impersonate(other); });
        EXPECT_EQ(again.GetCode(), 0x26A0009u);
        EXPECT_EQ(Message(again), "Cannot impersonate already impersonated thread.");
        // Even the process token is refused while another one is held.
        EXPECT_EQ(CaughtError([] {
                      Security::Impersonate(Security::GetProcessToken(COMMON_LINE_TAG));
                  }).GetCode(),
                  0x26A0009u);

        // The restore pattern: drop, work, impersonate the kept token again.
        Security::ResetImpersonation();
        EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());
        Security::Impersonate(source.GetToken());
        EXPECT_EQ(Security::GetEffectiveToken(COMMON_LINE_TAG).GetRecord(), record);
        Security::ResetImpersonation();
        Security::ResetImpersonation();  // nothing held: succeeds, changes nothing
        // Gives up the source's reference. Otherwise the count below would be 2 and not 1, the
        // handle's own.
        source = Security::TokenSource();
        EXPECT_EQ(record->RefCount, 1);
    });
}

TEST(SecurityClient, EndingThreadReleasesItsImpersonationToken) {
    std::atomic<int> destroyed{0};
    // Nothing here depends on initialisation, so the test runs without a child. The counter shows
    // when the record is destroyed.
    Security::TokenObject* record = SecurityTest::MakeTrackedRecord(2, 0, &destroyed);
    std::thread([record] {
        // The temporary handle is gone at the end of the statement, so until the thread ends its
        // slot holds the reference. join returns after the thread's own objects are destroyed, so
        // the count can be read safely afterwards.
        Security::Impersonate(Security::Token(record));
    }).join();
    // Only our reference remains: the slot's went with the thread.
    EXPECT_EQ(record->RefCount, 1);
    std::thread([record] {
        Security::Token token(record);
        // The handle has taken its reference by now. Releasing first would destroy the record
        // before the handle could hold it.
        Security::ReleaseTokenReference(record);  // ours
        Security::Impersonate(token);
    }).join();
    // With the test's reference given up, the handle's and the slot's were the last two, and both
    // went with the thread, destroying the record exactly once.
    EXPECT_EQ(destroyed.load(), 1);
}

namespace {

// Counts the calls and fails on request. A call is counted before the answer is chosen, so refused
// ones are included in the totals.
class RecordingProvider final : public Security::ExtIdentityProvider {
public:
    Common::Error OnImpersonationSet(Security::AbstractToken* token) override {
        ++Sets;
        // The codes 0x123 and 0x456 differ from each other and from the core's, so a test can
        // recognise them in a sub-error.
        return RefuseSet ? Common::Error(0x123, "refused", COMMON_LINE_TAG) : Common::Success;
    }
    Common::Error OnImpersonationRemoved(Security::AbstractToken* token) override {
        ++Removes;
        return RefuseRemove ? Common::Error(0x456, "refused", COMMON_LINE_TAG) : Common::Success;
    }
    bool RefuseSet = false;
    bool RefuseRemove = false;
    int Sets = 0;
    int Removes = 0;
};

}  // namespace

TEST(SecurityCore, ExternalTokensNeedTheirProvider) {
    Security::TokenObject* record =
        SecurityTest::MakeTrackedRecord(9, Security::TokenFlagExternal);
    Security::Token token(record);
    Security::ReleaseTokenReference(record);
    EXPECT_TRUE(token.IsExternal());

    Common::Error missing = CaughtError([&] { Security::Impersonate(token); });
    EXPECT_EQ(missing.GetCode(), 0x26A000Cu);
    EXPECT_EQ(Message(missing),
              "Cannot find external identity provider responsible for managing tokens of type "
              "'9'.");
    EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());

    // The test keeps its own pointer, so it can change the answers and read the counters while the
    // core uses the same object.
    auto provider = std::make_shared<RecordingProvider>();
    Security::SetExtIdentityProvider(9, provider);
    provider->RefuseSet = true;
    Common::Error refused = CaughtError([&] { Security::Impersonate(token); });
    EXPECT_EQ(refused.GetCode(), 0x26A000Au);
    EXPECT_EQ(Message(refused), "Cannot impersonate current thread.");
    // The provider's own error is kept as the cause, while the outer one says what the core was
    // doing.
    EXPECT_EQ(refused.GetSubError().GetCode(), 0x123u);
    EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());

    provider->RefuseSet = false;
    provider->RefuseRemove = true;
    Security::Impersonate(token);
    EXPECT_FALSE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());
    // A provider that refuses the removal makes the call fail but cannot keep the thread
    // impersonated.
    Common::Error removal = CaughtError([] { Security::ResetImpersonation(); });
    EXPECT_EQ(removal.GetCode(), 0x26A000Bu);
    EXPECT_EQ(Message(removal), "Current thread deimpersonation has failed.");
    EXPECT_EQ(removal.GetSubError().GetCode(), 0x456u);
    // The slot is emptied all the same.
    EXPECT_TRUE(Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty());
    // One refused call and one accepted call make 2. The first attempt found no provider and so is
    // not among them.
    EXPECT_EQ(provider->Sets, 2);
    EXPECT_EQ(provider->Removes, 1);
    // Just the handle's reference is left: neither the refused attempts nor the failed removal
    // kept one.
    EXPECT_EQ(record->RefCount, 1);
    // Providers are registered for the whole process. Left in place, this one would still answer
    // for type 9 in later tests.
    Security::SetExtIdentityProvider(9, nullptr);
}

TEST(SecurityCore, ViewsAndMembershipOfATokenWithoutThem) {
    Security::TokenObject* record = SecurityTest::MakeTrackedRecord(5, 0);
    // The record has no view of any kind, so each number is refused alike, whether or not it names
    // a known kind.
    for (int kind : {0, 1, 2, 3, 4}) {
        Security::PosixView view;
        EXPECT_EQ(SecurityCoreQueryTokenView(record, kind, &view), -1) << kind;
        // Each failure is fetched before the next call, so the error checked here belongs to this
        // kind.
        Common::Error error = Security::MakeCoreError(COMMON_LINE_TAG);
        EXPECT_EQ(error.GetCode(), 0x26A0005u) << kind;
        EXPECT_EQ(Function(error), "QueryTokenView");
    }
    // Starts at 7, which is none of the answers seen here (1, 0 and -2), so -2 must have been
    // written by the call. The call itself returns 0: having no group information is an answer and
    // not a failure.
    int answer = 7;
    EXPECT_EQ(SecurityCoreCheckGroupMembership(record, u"root", &answer), 0);
    EXPECT_EQ(answer, -2);
    Security::Token token(record);
    EXPECT_EQ(token.CheckGroupMembership(u"root"), -2);
    // IsMemberOf turns -2 into false, so a caller who needs to tell "unknown" from "no" has to use
    // CheckGroupMembership.
    EXPECT_FALSE(token.IsMemberOf(u"root"));
    Security::ReleaseTokenReference(record);

    // A null record is refused rather than followed.
    EXPECT_EQ(SecurityCoreImpersonate(nullptr), -1);
    EXPECT_EQ(Security::MakeCoreError(COMMON_LINE_TAG).GetCode(), 0x26A0001u);
}

TEST(SecurityCore, LastErrorIsHandedOverOnce) {
    Security::TokenObject* record = SecurityTest::MakeTrackedRecord(5, 0);
    Security::PosixView view;
    // Leaves one error waiting. It is not fetched until after the successful call below.
    ASSERT_EQ(SecurityCoreQueryTokenView(record, 4, &view), -1);
    // A success does not clear a failure that was not fetched.
    int answer = 0;
    ASSERT_EQ(SecurityCoreCheckGroupMembership(record, u"x", &answer), 0);

    uint8_t* data = nullptr;
    uint32_t size = 0;
    // Hands the error over as bytes that the caller then owns. They are read before delete[] frees
    // them.
    SecurityCoreGetLastError(&data, &size);
    ASSERT_NE(data, nullptr);
    Common::Error error = Common::DeserializeError(data, size);
    delete[] data;
    EXPECT_EQ(error.GetCode(), 0x26A0005u);
    EXPECT_EQ(Message(error), "Invalid argument is passed to security API.");

    // Both are reset because data still points at the freed buffer. The second call has nothing to
    // hand over, so they have to be empty afterwards.
    data = nullptr;
    size = 0;
    SecurityCoreGetLastError(&data, &size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // With nothing kept, the client reports the core's result as invalid.
    Common::Error invalid = Security::MakeCoreError(COMMON_LINE_TAG);
    // This code is made by the client itself, unlike the 0x26A codes that the core leaves behind.
    EXPECT_EQ(invalid.GetCode(), 0x2740004u);
    EXPECT_EQ(Message(invalid), "An invalid operation result is returned from security core.");

    // A later failure replaces an earlier one.
    ASSERT_EQ(SecurityCoreQueryTokenView(record, 4, &view), -1);
    ASSERT_EQ(SecurityCoreImpersonate(nullptr), -1);
    EXPECT_EQ(Security::MakeCoreError(COMMON_LINE_TAG).GetCode(), 0x26A0001u);
    Security::ReleaseTokenReference(record);
}

TEST(SecurityClient, HandlesAndSources) {
    // A handle cannot be made from null, so code that has a Token need not test it. A missing
    // token is expressed by an empty TokenSource.
    Common::Error null = CaughtError([] { Security::Token token(nullptr); });
    EXPECT_EQ(null.GetCode(), 0x2740002u);
    EXPECT_EQ(Message(null), "Invalid security token handle is given.");
    EXPECT_EQ(Function(null), "Token");

    Security::TokenSource empty;
    // Copying an empty source is allowed and gives another empty one; the error comes when its
    // token is asked for.
    Security::TokenSource copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    Common::Error noToken = CaughtError([&] { copy.GetToken(); });
    EXPECT_EQ(noToken.GetCode(), 0x2740003u);
    EXPECT_EQ(Message(noToken), "No security token on source.");
    EXPECT_EQ(Function(noToken), "GetToken");

    std::atomic<int> destroyed{0};
    Security::TokenObject* record = SecurityTest::MakeTrackedRecord(2, 0, &destroyed);
    {
        Security::Token token(record);
        Security::ReleaseTokenReference(record);
        Security::TokenSource source;
        source.Assign(token);
        Security::TokenSource second(source);
        second = *&second;  // assignment to itself
        // One reference each for token, source and second. Assigning second to itself must leave
        // the count as it was, and must not drop the record on the way.
        EXPECT_EQ(record->RefCount, 3);
        // Assigning an empty source releases the reference that second held, which brings the
        // count from 3 to 2.
        second = empty;
        EXPECT_TRUE(second.IsEmpty());
        EXPECT_EQ(record->RefCount, 2);
        Security::Token another = source.GetToken();
        another = token;
        // The new handle made it 3. Assigning a handle of the same record gives up one reference
        // and takes one, so the count stays.
        EXPECT_EQ(record->RefCount, 3);
        EXPECT_EQ(Common::ToUtf8(another.GetIdentity()), "tracked-identity");
        EXPECT_EQ(Common::ToUtf8(another.GetName()), "tracked");
    }
    // The three holders left at the end of the block release the record, which is destroyed once.
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(SecurityCore, FormatQueryTag) {
    // Zero still has a digit, and the largest case uses all 16 without losing the upper half of
    // the 64 bits.
    EXPECT_EQ(Security::FormatQueryTag(0), "0x0");
    EXPECT_EQ(Security::FormatQueryTag(0xABCDEF0123456789ull), "0xabcdef0123456789");
}

TEST(PosixAccounts, NamesAndGroupsComeFromTheUserId) {
    EXPECT_EQ(Security::Detail::ResolveUserName(COMMON_LINE_TAG, 0), u"root");
    if (getpwuid(54321) == nullptr) {
        Common::Error error = CaughtError([] {
            // The tag names a caller of its own, so the check on the function name below shows
            // that the error is attributed to whoever passed the tag.
            Security::Detail::ResolveUserName(Common::LineTag{1, "caller.cpp", "Caller", 9},
                                              54321);
        });
        EXPECT_EQ(error.GetCode(), 0x26A000Fu);
        EXPECT_EQ(Message(error), "Cannot resolve user name by ID '54321'.");
        EXPECT_EQ(Function(error), "Caller");
        EXPECT_TRUE(error.GetSubError().IsSuccess());
    }

    // Membership is decided by the token's user ID, whatever its name field says.
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    group* primary = getgrgid(nobody->pw_gid);
    ASSERT_NE(primary, nullptr);
    // Copied into a string because the group lookups that follow may reuse the storage behind
    // primary.
    const std::string primaryName = primary->gr_name;
    // The name says root while the IDs are nobody's. If membership went by the name, the questions
    // below would be answered for root.
    Security::Detail::PosixToken token(nobody->pw_uid, nobody->pw_gid, 0, u"root", u"x");
    EXPECT_EQ(token.CheckGroupMembership(Common::FromUtf8(primaryName).c_str()), 1);
    std::vector<std::string> groups = Words(Shell("id -Gn nobody"));
    for (const std::string& group : groups)
        EXPECT_EQ(token.CheckGroupMembership(Common::FromUtf8(group).c_str()), 1) << group;
    // Asked only if nobody really is outside the group root. The answer 0 then proves that the
    // name field was not used.
    if (std::find(groups.begin(), groups.end(), "root") == groups.end()) {
        EXPECT_EQ(token.CheckGroupMembership(u"root"), 0);
    }
    // A null name is answered with 0, like a group that does not exist.
    EXPECT_EQ(token.CheckGroupMembership(nullptr), 0);

    // An account without a password entry cannot be asked.
    if (getpwuid(54321) == nullptr) {
        // Making the token looks nothing up, so an ID without an account is accepted here and
        // fails when its groups are needed.
        Security::Detail::PosixToken orphan(54321, 54321, 0, u"", u"");
        Common::Error error = CaughtError([&] { orphan.CheckGroupMembership(u"root"); });
        EXPECT_EQ(error.GetCode(), 0x26A0006u);
        EXPECT_EQ(Message(error), "Platform API error has happened.");
        // Unlike the failed name lookup above, this error carries a cause: the platform's own code
        // is in the sub-error.
        EXPECT_EQ(error.GetSubError().GetCode(), 0xFFF1u);
    }
}
