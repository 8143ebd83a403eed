/*
 * Checks how a key is found inside an object, how it becomes a GUID identity, and how masks,
 * patterns and views build on it. Expected identities come from the md5sum command run over the
 * unit's blob, so the hash is held against a separate implementation. Units are compared through
 * their Dump text, and by address where the result must be the very same unit. Failures are
 * compared by code and message, and mostly also by the function that raised them, which shows that
 * several entry points share one search.
 */
#include "dml/api/object_key.h"

#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "dml_test_util.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_equality.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// The identity md5sum gives for the unit's blob: the digest's 16 bytes in memory order, so the
// first field is the first four digest bytes read little-endian.
Common::Guid Md5sumIdentity(const Por::View::Unit& unit) {
    // The blob holds the bytes that are hashed. The tests expect a key's traits to count, so the
    // unit is written whole and callers leave out beforehand whatever should not be hashed.
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(unit, blob);
    // The directory object lives until the function returns, so the file is still there when the
    // command reads it.
    TestSupport::TempDir dir;
    const std::string path = dir.Write("key.blob", std::string(blob.begin(), blob.end()));
    // Starts at a value that fails the check below, in case the command never sets it.
    int status = -1;
    const std::string out = TestSupport::RunCommand("md5sum '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_GE(out.size(), 32u);
    // md5sum prints 32 hex digits before the file name. Output shorter than that leaves the digest
    // zero and skips the parsing, so the size check reports the problem instead of an exception
    // from substr or stoi. For output starting "0a1f", byte 0 is 10 and byte 1 is 31.
    uint8_t digest[16] = {};
    for (size_t i = 0; i < 16 && out.size() >= 32; ++i)
        digest[i] = static_cast<uint8_t>(std::stoi(out.substr(i * 2, 2), nullptr, 16));
    Common::Guid guid;
    // The bytes are copied unchanged, so Data1 gets its value from the machine's byte order.
    // Digest bytes 01 02 03 04 must read as 0x04030201, which the next check confirms. There the
    // last byte is widened before the shift, as 0x80 or more moved up by 24 would not fit a signed
    // int.
    std::memcpy(&guid, digest, sizeof guid);
    EXPECT_EQ(guid.Data1, static_cast<uint32_t>(digest[0] | digest[1] << 8 | digest[2] << 16 |
                                                static_cast<uint32_t>(digest[3]) << 24));
    return guid;
}

Common::Error ErrorOf(const std::function<void()>& call) {
    return CatchError(call);
}

Por::ConstUnit Handle(UnitPtr unit) {
    return Por::ConstUnit(Share(std::move(unit)));
}

}  // namespace

// Goes through the identity rules: a GUID without traits is its own identity, while the other keys
// here are identified by the MD5 of their blob.
TEST(ObjectKeyIdentity, AgreesWithMd5sumAndTheKeyRules) {
    const Common::Guid g = MakeGuid(1);

    // A key marked with a Nil "PrimaryKey": the unit itself, hashed with its trait.
    const Por::ConstUnit object = Handle(Comp("ID", Key(GuidUnit(g)), "Name", Str(u"plan")));
    Common::String path;
    const Por::ConstUnit key = Dml::FindObjectKey(object, path);
    EXPECT_EQ(path, u".ID");
    // Compares addresses: the handle search and the view search must both lead to the unit inside
    // the object, not to a copy.
    EXPECT_EQ(&key.GetUnit(), &Dml::GetObjectKey(object.GetUnit()));
    const Common::Guid identity = Dml::ComputeObjectKeyGuid(object);
    EXPECT_EQ(identity, Md5sumIdentity(key.GetUnit()));
    // The key's value is g, but its "PrimaryKey" trait makes it more than a bare GUID, so the
    // identity is the hash and not g.
    EXPECT_NE(identity, g);

    // A root "PrimaryKey" valued g: the key is the bare GUID g, which is its own identity.
    const Por::ConstUnit valued =
        Handle(WithTrait(Comp("Name", Str(u"x")), "PrimaryKey", GuidUnit(g)));
    // Filled beforehand to prove that the search overwrites the path even when the key belongs to
    // the root, whose path is empty.
    path = u"unchanged?";
    const Por::ConstUnit bare = Dml::FindObjectKey(valued, path);
    EXPECT_EQ(path, u"");
    EXPECT_EQ(Dump(bare.GetUnit()), Dump(*GuidUnit(g)));
    EXPECT_EQ(Dml::ComputeObjectKeyGuid(valued), g);

    // A composite key hashes without its own "DmlTimeStamp" (only at its top level).
    UnitPtr stamped = Key(Comp("DmlTimeStamp", U32(77), "ID", GuidUnit(g)));
    // The same key without the time stamp. Hashing it with md5sum gives the identity the stamped
    // key must have.
    UnitPtr plain = Key(Comp("ID", GuidUnit(g)));
    EXPECT_EQ(Dml::ComputeKeyGuid(*stamped), Md5sumIdentity(*plain));
    // One level further down the time stamp is ordinary content, so the expected hash covers the
    // unit unchanged.
    UnitPtr nested = Key(Comp("Inner", Comp("DmlTimeStamp", U32(77))));
    EXPECT_EQ(Dml::ComputeKeyGuid(*nested), Md5sumIdentity(*nested));

    // A GUID carrying "ForeignKey" is hashed, not taken as it is.
    UnitPtr foreign = WithTrait(GuidUnit(g), "ForeignKey", Nil());
    EXPECT_EQ(Dml::ComputeKeyGuid(*foreign), Md5sumIdentity(*foreign));

    // An empty handle gives the zero GUID here, whereas FindObjectKey answers an empty handle with
    // an error.
    EXPECT_EQ(Dml::ComputeKeyGuid(Por::ConstUnit()), Common::Guid{});
}

TEST(ObjectKeySearch, AShallowerKeyWinsOverOneADepthFirstWalkMeetsFirst) {
    // "A" sorts before "Z": a depth-first walk meets A.Inner (depth 2) before Z (depth 1).
    const Por::ConstUnit object = Handle(Comp("A", Comp("Inner", Key(U32(2))), "Z", Key(U32(1))));
    // The search goes level by level. Depth 1 holds A and Z, and Z is marked, so the search is
    // over before A.Inner at depth 2 counts.
    Common::String path;
    const Por::ConstUnit key = Dml::FindObjectKey(object, path);
    EXPECT_EQ(path, u".Z");
    EXPECT_EQ(Dump(key.GetUnit()), Dump(*Key(U32(1))));
    // Keys inside arrays are found too, and trait values are never searched.
    const Por::ConstUnit inArray =
        Handle(WithTrait(Comp("List", Arr(U32(0), Key(U32(5)))), "Meta", Key(U32(9))));
    // Array positions count from 0, so the second element of List is ".List.1". The value of the
    // root's "Meta" trait is marked as a key as well and sits closer to the root, yet it is passed
    // over.
    EXPECT_EQ(Dump(Dml::FindObjectKey(inArray, path).GetUnit()), Dump(*Key(U32(5))));
    EXPECT_EQ(path, u".List.1");
}

TEST(ObjectKeySearch, ObjectsWithoutKeysAndUnresolvedHandles) {
    // "ForeignKey" marks a reference to another object, so the search does not accept it as this
    // object's own key.
    UnitPtr keyless = Comp("Name", Str(u"n"), "Other", WithTrait(U32(1), "ForeignKey", Nil()));
    const Por::ConstUnit handle(*keyless);
    auto mask = Share(Comp("Name", Nil()));
    const Dml::KeyAttentiveMask viewMask(mask, &Factory());
    const Dml::KeyAttentiveMask handleMask{Por::ConstUnit(mask)};

    // The expected function name is optional: null leaves it unchecked.
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t code;
        const char* message;
        const char* function;
    };
    // Computing the identity and masking through a handle both name FindObjectKey as the failing
    // function: they pass on the search's error and raise none of their own. The last row fails
    // for another reason, as the mask was built without a factory and the view form needs one to
    // create its result.
    const std::vector<Case> cases{
        {"GetObjectKey", [&] { Dml::GetObjectKey(*keyless); }, 0x00FC000A,
         "DML: Object identification cannot be found.", "GetObjectKey"},
        {"FindObjectKey", [&] { Dml::FindObjectKey(handle); }, 0x00FC000A,
         "DML: Object identification cannot be found.", "FindObjectKey"},
        {"FindObjectKey of nothing", [&] { Dml::FindObjectKey(Por::ConstUnit()); }, 0x00AC0003,
         "Pointer is null.", "FindObjectKey"},
        {"ComputeObjectKeyGuid", [&] { Dml::ComputeObjectKeyGuid(handle); }, 0x00FC000A,
         "DML: Object identification cannot be found.", "FindObjectKey"},
        {"handle form of the mask", [&] { handleMask.ApplyTo(handle); }, 0x00FC000A,
         "DML: Object identification cannot be found.", "FindObjectKey"},
        {"view form without a factory", [&] { handleMask.ApplyTo(*keyless); }, 0x00AC0003,
         "Pointer is null.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Common::Error error = ErrorOf(c.call);
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), c.message);
        if (c.function) {
            EXPECT_STREQ(error.GetInfo()->Function, c.function);
        }
    }
    // Asking whether there is a key answers false instead of failing.
    EXPECT_FALSE(Dml::HasObjectKey(*keyless));
    // The view form applies the plain mask when no key exists, so only "Name" is left. The handle
    // form refuses the same object in the table above.
    EXPECT_EQ(Dump(*viewMask.ApplyTo(*keyless)), Dump(*Comp("Name", Str(u"n"))));
}

TEST(KeyAttentiveMask, PutsTheKeyBackAtItsPath) {
    const Common::Guid g = MakeGuid(3);
    // Makes a new object on each call, because Handle takes over the unit it is given.
    auto object = [&] { return Comp("ID", Key(GuidUnit(g)), "Name", Str(u"n"), "Size", U32(10)); };
    // The mask names only "Name", so "Size" goes, while "ID" stays because it is the key.
    const std::string expected = Dump(*Comp("ID", Key(GuidUnit(g)), "Name", Str(u"n")));
    auto mask = Share(Comp("Name", Nil()));

    const Dml::KeyAttentiveMask viewMask(mask, &Factory());
    UnitPtr source = object();
    EXPECT_EQ(Dump(*viewMask.ApplyTo(*source)), expected);

    const Dml::KeyAttentiveMask handleMask{Por::ConstUnit(mask)};
    const Por::Unit masked = handleMask.ApplyTo(Handle(object()));
    EXPECT_EQ(Dump(masked.GetUnit()), expected);

    // A key kept deeper down comes back with the composites on its way.
    UnitPtr deep = Comp("Body", Comp("Ref", Key(U32(4)), "Data", U32(1)), "Name", Str(u"n"));
    // "Body" is not in the mask and returns only as the way to the key: it holds "Ref" but not
    // "Data".
    EXPECT_EQ(Dump(*viewMask.ApplyTo(*deep)),
              Dump(*Comp("Body", Comp("Ref", Key(U32(4))), "Name", Str(u"n"))));
    // The unit is moved away here, so this must remain its last use.
    EXPECT_EQ(Dump(handleMask.ApplyTo(Handle(std::move(deep))).GetUnit()),
              Dump(*Comp("Body", Comp("Ref", Key(U32(4))), "Name", Str(u"n"))));
}

// "ObjectID" is added in every case, "PrimaryKey" only when the unit has neither key trait. A
// foreign key therefore stays foreign, and a "PrimaryKey" with a value counts as present.
TEST(KeyPatterns, KeyTraitsAreAddedOnlyWhenMissing) {
    struct Case {
        const char* name;
        std::function<UnitPtr()> make;
        // Compared element by element, so the order of the names matters.
        std::vector<std::string> traits;
    };
    const std::vector<Case> cases{
        {"primary key", [] { return Key(U32(1)); }, {"ObjectID", "PrimaryKey"}},
        {"foreign key",
         [] { return WithTrait(U32(1), "ForeignKey", Nil()); },
         {"ForeignKey", "ObjectID"}},
        {"valued primary key",
         [] { return WithTrait(Comp(), "PrimaryKey", U32(3)); },
         {"ObjectID", "PrimaryKey"}},
        {"neither",
         [] { return WithTrait(U32(1), "Is", Str(u"T")); },
         {"Is", "ObjectID", "PrimaryKey"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPtr source = c.make();
        const std::string before = Dump(*source);
        UnitPtr pattern = Dml::MakeObjectKeyPattern(*source, Factory());
        EXPECT_EQ(TraitNames(*pattern), c.traits);
        EXPECT_EQ(Dump(*source), before) << "the given unit is not changed";
        // The trait lists differ by now, so this comparison covers the values alone.
        EXPECT_TRUE(Por::Util::AreValuesEqual(*pattern, *source));
    }
}

TEST(ObjectPatterns, AnObjectIdPatternMatchesExactlyTheObjectWithThatKey) {
    auto factory = Dml::CreateUnitMatchPatternFactory();
    UnitPtr first = Comp("ID", Key(GuidUnit(MakeGuid(1))), "Name", Str(u"a"));
    UnitPtr second = Comp("ID", Key(GuidUnit(MakeGuid(2))), "Name", Str(u"a"));
    // The pattern carries "ObjectID", so it is compared with the key found in the object. The
    // equal names of the two objects play no part.
    auto byKey =
        factory->Create(Share(Dml::MakeObjectKeyPattern(Dml::GetObjectKey(*first), Factory())));
    EXPECT_TRUE(byKey->Matches(*first));
    EXPECT_FALSE(byKey->Matches(*second));
    // An object without a key cannot be compared by identity, so matching raises the search's
    // error and does not answer false.
    EXPECT_EQ(ErrorOf([&] { byKey->Matches(*Comp("Name", Str(u"a"))); }).GetCode(), 0x00FC000Au);

    // Without "ObjectID" the pattern asks for similarity: only the properties it names are
    // compared, and the differing IDs do not matter.
    auto similar = factory->Create(Share(Comp("Name", Str(u"a"))));
    EXPECT_TRUE(similar->Matches(*first));
    EXPECT_TRUE(similar->Matches(*second));
    EXPECT_FALSE(similar->Matches(*Comp("Name", Str(u"b"))));
    EXPECT_TRUE(factory->Create(Share(Nil()))->Matches(*U32(1))) << "an empty Nil matches all";
    // A null pattern is refused when the matcher is created, not when it is first used.
    EXPECT_EQ(ErrorOf([&] { factory->Create(nullptr); }).GetCode(), 0x00AC0003u);
}

TEST(KeyViews, SwapTheKeyTraitWithoutCopying) {
    UnitPtr plain = U32(1);
    const auto foreign = Dml::MakeForeignKeyView(*plain);
    EXPECT_EQ(TraitNames(foreign), (std::vector<std::string>{"ForeignKey"}));
    // The "Is" trait must survive the swap: only the key trait is exchanged.
    UnitPtr primary = WithTrait(Key(U32(1)), "Is", Str(u"T"));
    EXPECT_EQ(TraitNames(Dml::MakeForeignKeyView(*primary)),
              (std::vector<std::string>{"ForeignKey", "Is"}));
    // A view can be laid over another view. Going back removes "ForeignKey" again, so the two key
    // traits never stand together.
    const auto back = Dml::MakePrimaryKeyView(foreign);
    EXPECT_EQ(TraitNames(back), (std::vector<std::string>{"PrimaryKey"}));
    // Either key trait counts, so a foreign key passes as well.
    EXPECT_TRUE(Dml::HasKeyTrait(foreign));
    EXPECT_FALSE(Dml::HasKeyTrait(*plain));
}

TEST(ObjectIdentification, HoldsTheClassAndItsTypeViewSpec) {
    // The class name is used twice: as it is, and as the value of the "Is" trait on an empty
    // composite, which is the pattern for objects of that type.
    auto identification =
        Dml::Detail::MakeObjectIdentification(u"EventManagement::Event", u".ID", Factory());
    EXPECT_EQ(identification->GetClassName(), u"EventManagement::Event");
    EXPECT_EQ(identification->GetObjectIdPath(), u".ID");
    const Dml::ViewSpec& spec = identification->GetViewSpec();
    ASSERT_NE(spec.Pattern, nullptr);
    EXPECT_EQ(spec.Options, nullptr);
    EXPECT_EQ(Dump(*spec.Pattern), Dump(*WithTrait(Comp(), "Is", Str(u"EventManagement::Event"))));

    // This variant keeps the class and the path but leaves the view specification's pattern null,
    // so users of the pattern must check it first.
    auto bare = Dml::Detail::MakeObjectIdentificationWithoutPattern(u"T", u".Key");
    EXPECT_EQ(bare->GetViewSpec().Pattern, nullptr);
    EXPECT_EQ(bare->GetObjectIdPath(), u".Key");

    const Dml::ViewSpec empty = Dml::MakeTypeViewSpec(u"", Factory());
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*empty.Pattern, Por::Title("Is"), Common::String()));
}
