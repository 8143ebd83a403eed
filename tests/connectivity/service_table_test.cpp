// The service table: component ids, protocol names, pipe words and the registry-pinned versions,
// read from a registry under a temporary root.
#include "connectivity/service_table.h"

#include "common/trace.h"
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ServiceTableTest : public TestSupport::RegistryTest {};

// The message is compared with its {0} still in place: the error carries the template text, not
// the id that was looked up.
void ExpectUnknownComponent(const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0xAF0002u);
    EXPECT_EQ(error.GetMessage(), u"Cannot find a component with ID '{0}'.");
}

TEST_F(ServiceTableTest, ComponentIdsAndPipeNames) {
    // An id's position here is its expected index, and the order is not numeric: 35 has index 1
    // and 34 has index 2.
    const int ids[] = {33, 35, 34, 39, 42, 43, 45, 46, 49};
    for (unsigned expected = 0; expected < 9; ++expected) {
        // 99 lies outside the nine expected indexes, so a lookup that left the output unset would
        // show.
        unsigned index = 99;
        EXPECT_TRUE(Connectivity::GetProtocolIndex(ids[expected], index).IsSuccess());
        EXPECT_EQ(index, expected) << ids[expected];
        // Goes back from index to id, so the two directions of the table must agree.
        EXPECT_EQ(Connectivity::GetServiceTableRow(index).ComponentId, ids[expected]);
    }
    // Gaps between the known ids, plus 0 and 50, the number just past the last one. A failed
    // lookup must also leave index at 99.
    for (int unknown : {36, 40, 44, 47, 48, 0, 50}) {
        SCOPED_TRACE(unknown);
        unsigned index = 99;
        ExpectUnknownComponent(Connectivity::GetProtocolIndex(unknown, index));
        EXPECT_EQ(index, 99u);
        Common::String name;
        ExpectUnknownComponent(Connectivity::GetProtocolName(unknown, name));
        uint16_t version = 0;
        ExpectUnknownComponent(Connectivity::GetProtocolVersion(unknown, version));
    }
    Common::String name;
    ASSERT_TRUE(Connectivity::GetProtocolName(46, name).IsSuccess());
    EXPECT_EQ(name, u"DML");
    ASSERT_TRUE(Connectivity::GetProtocolName(49, name).IsSuccess());
    EXPECT_EQ(name, u"GuestServiceProtocol");

    // The deciding word may stand anywhere in the pipe name, as in "my_zold_pipe". When a name
    // holds two of them, the order of the search decides.
    const std::pair<const char*, int> pipes[] = {
        {"session_pipe", 34},  // holds "ss"
        {"cms_and_vov", 35},   // "vov" is looked for first
        {"dml_host", 46},
        {"my_zold_pipe", 45},
        {"srv_proc", 43},
        {"guest_service", 49},
    };
    for (const auto& [pipe, expected] : pipes) {
        int id = 0;
        EXPECT_TRUE(Connectivity::GetServiceIdFromPipeName(pipe, id).IsSuccess()) << pipe;
        EXPECT_EQ(id, expected) << pipe;
    }
    int id = 0;
    ExpectUnknownComponent(Connectivity::GetServiceIdFromPipeName("agent", id));

    const Common::Error current = Connectivity::AcquireCurrentServiceID(id);
    // The code is the same as for an unknown component and only the text differs, so the shared
    // helper can't be used here.
    EXPECT_EQ(current.GetCode(), 0xAF0002u);
    EXPECT_EQ(current.GetMessage(), u"Can't detect service module type");
}

TEST_F(ServiceTableTest, VersionsFromTheRegistry) {
    const char16_t* zold = u"Software\\Corvane\\ZOLD\\Settings";
    struct Case {
        const char* Pipe;
        const char16_t* Text;  // the ZOLD and DML pipe values; null: none written
        uint16_t Expected;
    };
    // Order matters: registry values written by one row stay for the next, so the rows without a
    // value come first. For "zold", 7 gives 3, the same as no value, while 1 is kept, "x2" gives 0
    // and the leading space in " 2" is skipped.
    const Case cases[] = {
        {"zold", nullptr, 3},   {"yukt", nullptr, 2}, {"zold", u"7", 3},
        {"zold", u"1", 1},      {"zold", u"x2", 0},   {"zold", u" 2", 2},
        {"dml_host", u"1", 2},  // never read for "dml_host"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Pipe) + " " + (c.Text ? Common::ToUtf8(c.Text) : "none"));
        if (c.Text) {
            SetText(zold, u"ZOLDPipeVersion", c.Text);
            // Both values get the same text, so the "dml_host" row has a stored 1 to ignore when
            // it still expects 2.
            SetText(u"Software\\Corvane\\Tallowbrook\\Settings", u"DMLPipeVersion", c.Text);
        }
        uint16_t version = 99;
        EXPECT_TRUE(Connectivity::GetPipeVersion(c.Pipe, version).IsSuccess());
        EXPECT_EQ(version, c.Expected);
    }
    uint16_t version = 99;
    ExpectUnknownComponent(Connectivity::GetPipeVersion("agent", version));

    {
        // Must run before the loop below writes KRVProtocolVersion, since only a missing value
        // leads to the default and its single trace.
        Common::TraceCapture traces;
        ASSERT_TRUE(Connectivity::GetProtocolVersion(33, version).IsSuccess());
        EXPECT_EQ(version, 1);
        const std::vector<Common::CapturedTrace> kept = traces.GetTraces();
        // Fatal, so that kept[0] is not read from an empty list.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].Level, 1);
        EXPECT_EQ(kept[0].Module, 0xAFu);
        EXPECT_EQ(kept[0].Code, 0u);
        EXPECT_EQ(Common::ToUtf8(kept[0].Text),
                  "Version not found at Software\\Corvane\\KRV\\Settings\\KRVProtocolVersion. "
                  "Using default '1' version.");
    }
    // 70000 does not fit in 16 bits and is held at 65535; plain truncation would give 70000 -
    // 65536 = 4464.
    const std::pair<const char16_t*, uint16_t> protocol[] = {{u"2", 2}, {u"70000", 65535}};
    for (const auto& [text, expected] : protocol) {
        SetText(u"Software\\Corvane\\KRV\\Settings", u"KRVProtocolVersion", text);
        // The second pass must see the new text, so a version kept from the first call would fail
        // here.
        ASSERT_TRUE(Connectivity::GetProtocolVersion(33, version).IsSuccess());
        EXPECT_EQ(version, expected);
    }
}

}  // namespace
