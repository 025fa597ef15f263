// SPDX-License-Identifier: BSD-3-Clause
// One APDU script through the transmit exports on every IO type and variant,
// in file mode and in volume mode: the answers must be the same everywhere.
#include <map>
#include <string>
#include <vector>

#include "briq.h"
#include "frame/registry.h"
#include "support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::MakeCardState;

// The state byte combines the active flag, the variant and the raw type code, so the last three
// entries share code 6 and differ in their variant: 0, 0x10 and 0x20.
struct Family {
    const char* name;
    uint8_t state;
    uint32_t maxEcho;  // longest echo data the family carries
};

const Family kFamilies[] = {
    {"type1", MakeCardState(true, 0, 0), 256},
    {"type2", MakeCardState(true, 0, 1), 256},
    {"type3", MakeCardState(true, 0, 3), 256},
    {"type4", MakeCardState(true, 0, 6), 4000},
    {"type4v10", MakeCardState(true, 0x10, 6), 4000},
    {"type4v20", MakeCardState(true, 0x20, 6), 4000},
};

// Order matters here. The first read sees the file before the update writes DE AD BE EF at offset
// 4, and the second read sees it afterwards. The closing checks of the test use positions 2 (the
// 16-byte read) and 7 (the unknown instruction), so a new line belongs after them or those indexes
// must move.
std::vector<Bytes> Script(uint32_t maxEcho) {
    Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x08};
    select.insert(select.end(), std::begin(briqsim::kDefaultAid), std::end(briqsim::kDefaultAid));
    std::vector<Bytes> script = {
        select,
        {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01},
        {0x00, 0xB0, 0x00, 0x00, 0x10},
        {0x00, 0xD6, 0x00, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF},
        {0x00, 0xB0, 0x00, 0x00, 0x08},
        {0x00, 0x84, 0x00, 0x00, 0x08},
        {0x00, 0xB0, 0x7F, 0x00, 0x01},  // beyond the file
        {0x00, 0xCA, 0x00, 0x00, 0x00},  // unknown instruction
    };
    // Echoes go last, in rising size, so a family with a lower limit just lacks the tail and
    // script positions stay comparable. With maxEcho 256 the echoes fill positions 8 to 10; with
    // 4000 they fill 8 to 13.
    for (uint32_t n : {1u, 255u, 256u, 480u, 1000u, 4000u}) {
        if (n <= maxEcho) {
            script.push_back(EchoApdu(n));
        }
    }
    return script;
}

class AllTypesTest : public SimDeviceTest {};

TEST_F(AllTypesTest, SameScriptSameAnswersOnEveryTypeAndMode) {
    // The first family to reach a script position supplies its reference, and later runs are
    // compared with it. Type1 in file mode fills positions 0 to 10, and type4 in file mode adds 11
    // to 13.
    std::map<size_t, Bytes> reference;  // script line -> data + status word
    for (const Family& f : kFamilies) {
        for (bool volume : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (volume ? " volume" : " file"));
            briqsim::MediumConfig config = SimConfig(f.state);
            config.card.primed = true;
            config.writeProtected = false;
            SimDrive* d = Attach('E', config);
            if (volume) {
                // No I/O file: the connect goes to the raw volume.
                briqsim::SetWriteProtected(d->medium, true);
            }
            BRIQ_HANDLE h = nullptr;
            ASSERT_EQ(BRIQConnectDev("E:", &h), BRIQ_OK);
            int32_t mode = 0;
            uint32_t offset = 0;
            uint32_t ioType = 0;
            ASSERT_EQ(GetDeviceChannel(h, &mode, &offset, &ioType), BRIQ_OK);
            EXPECT_EQ(mode, volume ? ACCESS_VOLUME : ACCESS_FILE);
            std::vector<Bytes> script = Script(f.maxEcho);
            for (size_t i = 0; i < script.size(); ++i) {
                SCOPED_TRACE(i);
                Bytes response(8704);
                uint32_t length = static_cast<uint32_t>(response.size());
                uint32_t sw = 0;
                ASSERT_EQ(BRIQTransmit(h, script[i].data(), static_cast<uint32_t>(script[i].size()),
                                       0, response.data(), &length, &sw),
                          BRIQ_OK);
                response.resize(length);
                // The status word joins the data high byte first, so 0x6D00 becomes 6D 00 and one
                // comparison covers both.
                response.push_back(static_cast<uint8_t>(sw >> 8));
                response.push_back(static_cast<uint8_t>(sw));
                auto known = reference.find(i);
                if (known == reference.end()) {
                    reference[i] = response;
                } else {
                    EXPECT_EQ(response, known->second);
                }
                if (script[i][0] == briqsim::kEchoCla) {
                    EXPECT_EQ(sw, 0x9000u);
                    // A nonzero fifth byte is a short length: data starts at 5 and one length byte
                    // follows it. Zero marks the extended form, used from 256 bytes up: 00 01 00
                    // puts the data at 7, with two bytes after it.
                    size_t start = script[i][4] != 0 ? 5 : 7;
                    Bytes data(script[i].begin() + start,
                               script[i].end() - (script[i][4] != 0 ? 1 : 2));
                    EXPECT_EQ(Bytes(response.begin(), response.end() - 2), data);
                }
            }
            EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
            // The drive leaves the fixture's list before it is detached by hand, and the next
            // round can attach to the same letter.
            drives_.pop_back();
            DetachSimCard(d);
        }
    }
    EXPECT_EQ(reference[2].size(), 18u);  // 16 bytes and 90 00
    EXPECT_EQ(reference[7], (Bytes{0x6D, 0x00}));
}

// One connection serves all rounds of a family, so an export that runs out of memory must also
// leave the handle usable for the next call.
TEST_F(AllTypesTest, EveryAllocationFailureInTheTransmitExports) {
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    for (const Family& f : kFamilies) {
        briqsim::MediumConfig config = SimConfig(f.state);
        config.card.primed = true;
        SimDrive* d = Attach('E', config);
        BRIQ_HANDLE h = nullptr;
        ASSERT_EQ(BRIQConnectDev("E:", &h), BRIQ_OK);
        for (int which = 0; which < 4; ++which) {
            // Fails the nth allocation for rising n until a call succeeds, which means it made
            // fewer than n. A call with three allocations fails for n = 1, 2 and 3 and ends the
            // loop at 4.
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(f.name) + " export " + std::to_string(which) +
                             " allocation " + std::to_string(n));
                int handles = PosixHandleCount();
                FailAllocationAt(n);
                Bytes response(8704);
                uint32_t length = static_cast<uint32_t>(response.size());
                uint32_t sw = 0;
                int32_t rc;
                switch (which) {
                    case 0:
                        rc = BRIQTransmit(h, apdu.data(), 5, 0, response.data(), &length, &sw);
                        break;
                    case 1:
                        rc = BRIQTransmitEx(h, apdu.data(), 5, 0, response.data(), &length);
                        break;
                    case 2:
                        rc = BRIQTransmitSpecial(h, apdu.data(), 5, 0, response.data(), &length,
                                                 &sw);
                        break;
                    default:
                        rc = BRIQTransmitSpecialEx(h, apdu.data(), 5, 0, response.data(), &length);
                        break;
                }
                // The response vector is still alive at this point, so the expected count of 0
                // relies on the hook leaving vector storage out.
                int live = LiveAllocations();
                StopAllocationFaults();
                EXPECT_EQ(live, 0);
                EXPECT_EQ(PosixHandleCount(), handles);
                if (rc == BRIQ_OK) {
                    break;
                }
                EXPECT_EQ(rc, BRIQ_ERR_NO_MEMORY);
                // Stops the loop if the export still fails at n = 30.
                ASSERT_LT(n, 30);
            }
        }
        EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        drives_.pop_back();
        DetachSimCard(d);
    }
}

}  // namespace
