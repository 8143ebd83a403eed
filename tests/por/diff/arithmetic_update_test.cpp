// The four state updates: wrapping integer arithmetic at every width, bitwise operations on
// signed kinds, doubles, and the refusal of every pair but same-kind numbers.
#include "por/diff/arithmetic_update.h"
#include "por/unit/module_error.h"
#include "por/unit/value_kind.h"
#include "por/diff/diff_test_support.h"

#include <limits>

using namespace PorTest;

namespace {

using Update = void (*)(Por::Modification::Unit&, const Por::View::Unit&);

// One row of the table below. The units are given as builder functions, which captureless lambdas
// convert to, so each run makes its own target; the operation writes into that target, and a unit
// kept in the table would carry the change along.
struct ArithmeticCase {
    const char* Name;
    Update Operation;
    UnitPtr (*Target)();
    UnitPtr (*Operand)();
    UnitPtr (*Expected)();
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ArithmeticCase& c, std::ostream* out) { *out << c.Name; }


// Results wrap modulo two to the width and are then read in the kind's own signedness: for uint8,
// 250 + 10 = 260 and 260 - 256 = 4; for uint32, 7 - 10 = -3, which is 4294967293. The bitwise rows
// work on the two's complement pattern: int8 -128 is 0x80, or 1 gives 0x81, which is -127. Doubles
// don't wrap; max + max becomes infinity.
const ArithmeticCase CaseTable[] = {
    {"uint8 increment wraps", Por::Util::Increment, [] { return U8(250); }, [] { return U8(10); },
     [] { return U8(4); }},
    {"uint8 decrement wraps", Por::Util::Decrement, [] { return U8(10); }, [] { return U8(250); },
     [] { return U8(16); }},
    {"int8 increment wraps", Por::Util::Increment, [] { return I8(127); }, [] { return I8(1); },
     [] { return I8(-128); }},
    {"int16 decrement wraps", Por::Util::Decrement, [] { return I16(-32768); }, [] { return I16(1); },
     [] { return I16(32767); }},
    {"uint16 increment wraps", Por::Util::Increment, [] { return U16(65535); }, [] { return U16(2); },
     [] { return U16(1); }},
    {"uint32 decrement wraps", Por::Util::Decrement, [] { return U32(7); }, [] { return U32(10); },
     [] { return U32(4294967293u); }},
    {"int32 increment wraps", Por::Util::Increment, [] { return I32(INT32_MAX); }, [] { return I32(2); },
     [] { return I32(INT32_MIN + 1); }},
    {"uint64 decrement wraps", Por::Util::Decrement, [] { return U64(0); }, [] { return U64(1); },
     [] { return U64(UINT64_MAX); }},
    {"int64 increment wraps", Por::Util::Increment, [] { return I64(INT64_MAX); }, [] { return I64(1); },
     [] { return I64(INT64_MIN); }},
    {"int64 decrement wraps", Por::Util::Decrement, [] { return I64(INT64_MIN); }, [] { return I64(1); },
     [] { return I64(INT64_MAX); }},
    {"int8 or", Por::Util::BitwiseOr, [] { return I8(-128); }, [] { return I8(1); },
     [] { return I8(-127); }},
    {"int16 and", Por::Util::BitwiseAnd, [] { return I16(-1); }, [] { return I16(255); },
     [] { return I16(255); }},
    {"uint64 and", Por::Util::BitwiseAnd, [] { return U64(0xF0F0); }, [] { return U64(0xFF00); },
     [] { return U64(0xF000); }},
    {"int64 or", Por::Util::BitwiseOr, [] { return I64(INT64_MIN); }, [] { return I64(1); },
     [] { return I64(INT64_MIN + 1); }},
    {"double increment", Por::Util::Increment, [] { return Dbl(0.5); }, [] { return Dbl(0.25); },
     [] { return Dbl(0.75); }},
    {"double decrement", Por::Util::Decrement, [] { return Dbl(1.0); }, [] { return Dbl(3.0); },
     [] { return Dbl(-2.0); }},
    {"double overflow to infinity", Por::Util::Increment,
     [] { return Dbl(std::numeric_limits<double>::max()); },
     [] { return Dbl(std::numeric_limits<double>::max()); },
     [] { return Dbl(std::numeric_limits<double>::infinity()); }},
};

// Fixture for the table rows only. The plain TEST with the same suite name further down doesn't
// use it, and the two don't clash because the instantiated suite is registered as
// Cases/Arithmetic.
class Arithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

// Both inputs carry a trait, but the expected unit has only the target's "k". An operation that
// merged the operand's traits, or rebuilt the target without its own, would fail here.
TEST_P(Arithmetic, UpdatesTheTargetInPlaceAndKeepsItsTraits) {
    const ArithmeticCase& c = GetParam();
    UnitPtr target = WithTrait(c.Target(), "k", Str(u"kept"));
    UnitPtr operand = WithTrait(c.Operand(), "ignored", Nil());
    c.Operation(*target, *operand);
    EXPECT_TRUE(SameUnit(target, WithTrait(c.Expected(), "k", Str(u"kept"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, Arithmetic, ::testing::ValuesIn(CaseTable),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameterized test name, so "int8 or" becomes int8_or. Names must
                             // stay unique after this replacement.
                             std::string name;
                             // The cast matters where char is signed: isalnum is undefined for
                             // negative values other than EOF.
                             for (const char* p = info.param.Name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// One unit of each of the 17 kinds.
UnitPtr OfKind(uint32_t kind) {
    switch (kind) {
    case Por::KindNil: return Nil();
    case Por::KindBool: return Bool(true);
    case Por::KindUInt8: return U8(1);
    case Por::KindInt8: return I8(1);
    case Por::KindUInt16: return U16(1);
    case Por::KindInt16: return I16(1);
    case Por::KindUInt32: return U32(1);
    case Por::KindInt32: return I32(1);
    case Por::KindUInt64: return U64(1);
    case Por::KindInt64: return I64(1);
    case Por::KindDouble: return Dbl(1);
    case Por::KindBlob: return Bytes({1});
    case Por::KindGuid: return Guid(1);
    case Por::KindString: return Str(u"1");
    case Por::KindError: return Err(Common::Error(0x00FA0001, u"e", COMMON_LINE_TAG));
    case Por::KindArray: return Arr(U32(1));
    // Composite has no case of its own, so a kind number added later would also end up here until
    // it gets one.
    default: return Comp("a", U32(1));
    }
}

// Runs each operation on all 17 x 17 = 289 ordered pairs of kinds. A pair either succeeds because
// it is supported or must fail with one fixed error and an untouched target.
TEST(Arithmetic, EveryOtherPairFailsBeforeWriting) {
    // The flag tells whether the operation also accepts two doubles; the bitwise ones don't.
    const std::pair<Update, bool> operations[] = {{Por::Util::Increment, true},
                                                  {Por::Util::Decrement, true},
                                                  {Por::Util::BitwiseAnd, false},
                                                  {Por::Util::BitwiseOr, false}};
    uint32_t failures[4] = {};
    for (size_t op = 0; op < 4; ++op) {
        for (uint32_t left = 0; left < 17; ++left) {
            for (uint32_t right = 0; right < 17; ++right) {
                // Relies on the eight integer kinds having consecutive numbers from KindUInt8 to
                // KindInt64.
                const bool integer = left >= Por::KindUInt8 && left <= Por::KindInt64;
                const bool supported =
                    left == right && (integer || (left == Por::KindDouble && operations[op].second));
                UnitPtr target = OfKind(left);
                // Built separately from the target, so it still shows the old state if a refused
                // operation has written something.
                UnitPtr before = OfKind(left);
                UnitPtr operand = OfKind(right);
                try {
                    operations[op].first(*target, *operand);
                    EXPECT_TRUE(supported) << op << ": " << left << " with " << right;
                } catch (const Por::ModuleError&) {
                    // Handlers are tried in order, so this one has to stand before the
                    // Common::Error handler, which would also take a derived type.
                    ADD_FAILURE() << "raised as a module error";
                } catch (const Common::Error& error) {
                    ++failures[op];
                    EXPECT_FALSE(supported) << op << ": " << left << " with " << right;
                    EXPECT_EQ(error.GetCode(), 0x00FA000Cu);
                    EXPECT_EQ(error.GetMessage(), u"POR: Failed to merge object update.");
                    EXPECT_TRUE(SameUnit(target, before));
                }
            }
        }
    }
    // The totals guard against a wrong support rule in the loop: 289 pairs less 8 integer kinds
    // and double leave 280 refusals, and 289 less the 8 integer kinds leave 281 for the bitwise
    // operations.
    EXPECT_EQ(failures[0], 280u);
    EXPECT_EQ(failures[1], 280u);
    EXPECT_EQ(failures[2], 281u);
    EXPECT_EQ(failures[3], 281u);
}

}  // namespace
