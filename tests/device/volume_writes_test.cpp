// SPDX-License-Identifier: BSD-3-Clause
// What a connected card in volume mode writes to the raw volume: command
// sectors inside the I/O file's clusters and nothing else, and on a volume
// whose geometry breaks the FAT rules nothing at all.
#include <string>
#include <vector>

#include "briq.h"
#include "support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::FatKind;
using briqsim::MakeCardState;

// Drives a simulated card through connect and transmit and compares the simulator's own log of raw
// volume writes with the place where the I/O file's data lies. Write protection steers the library
// to the raw volume; the file-mode test leaves it off and expects an empty log. Most cases run in
// a loop on the same letter E:, so each one detaches its card before the next attaches.
class VolumeWritesTest : public SimDeviceTest {
  protected:
    // A card whose I/O file cannot be created, so that connecting falls back
    // to the raw volume.
    SimDrive* AttachVolumeCard(briqsim::MediumConfig config) {
        config.writeProtected = true;
        return Attach('E', config);
    }

    static std::vector<SimVolumeWrite> Writes(SimDrive* d) {
        // The copy is made while the lock is held, so callers can walk it while the drive goes on
        // logging.
        std::lock_guard<std::mutex> hold(d->writesLock);
        return d->volumeWrites;
    }

    // Every logged write lies wholly inside SMART_IO.CRD's data.
    static void ExpectWritesInsideTheIoFile(SimDrive* d) {
        uint64_t start = 0;
        uint64_t size = 0;
        // A failed assertion here leaves only this helper, not the calling test. An empty log
        // passes, so a test that needs writes must check for them itself.
        ASSERT_EQ(briqsim::MailboxOffsetInVolume(d->medium, &start, &size), briqsim::kOk);
        // The end is exclusive: a write whose last byte is the file's last byte passes.
        for (const SimVolumeWrite& w : Writes(d)) {
            EXPECT_TRUE(w.offset >= start && w.offset + w.size <= start + size)
                << "write of " << w.size << " bytes at " << w.offset << ", I/O file at " << start
                << " (" << size << " bytes)";
        }
    }
};

TEST_F(VolumeWritesTest, CommandSectorsStayInsideTheIoFile) {
    struct Case {
        const char* what;
        FatKind fat;
        bool partitioned;
        uint16_t rootEntries;
        uint8_t state;
    } cases[] = {
        // 500 entries fill 31.25 sectors: the root directory takes 32.
        {"FAT16, 500 root entries", FatKind::kFat16, false, 500, MakeCardState(true, 0, 0)},
        {"FAT16, 500 root entries, partitioned, priming", FatKind::kFat16, true, 500,
         MakeCardState(true, 0x20, 6)},
        {"FAT16, 17 root entries, priming", FatKind::kFat16, false, 17,
         MakeCardState(true, 0x10, 6)},
        {"FAT32, priming", FatKind::kFat32, false, 0, MakeCardState(true, 0x20, 6)},
    };
    // Root entries take 32 bytes, so 17 of them fill 544 bytes and occupy two 512-byte sectors.
    // Rounding down would place the data area, and with it each command sector, one sector too
    // early.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        briqsim::MediumConfig config = SimConfig(c.state, c.fat, c.partitioned);
        config.volume.rootEntryCount = c.rootEntries;
        SimDrive* d = AttachVolumeCard(config);
        ASSERT_NE(d, nullptr);
        BRIQ_HANDLE h = nullptr;
        int32_t connected = BRIQConnectDev("E:", &h);
        // Checked before the connect result is asserted, so that a stray write is reported even
        // when the connect fails.
        ExpectWritesInsideTheIoFile(d);
        ASSERT_EQ(connected, BRIQ_OK);
        std::vector<briqsim::CommandRecord> log = Log(d);
        ASSERT_FALSE(log.empty());
        // Proves that the fallback to the raw volume took place.
        EXPECT_EQ(log[0].mailbox, briqsim::MailboxKind::kVolume);
        // The card answers an APDU sent through the same area.
        const Bytes echo = {0x80, 0x10, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
        uint8_t response[16] = {0};
        // Goes in as the buffer's capacity and comes back as the data length, here 3; the status
        // word is returned separately.
        uint32_t length = sizeof response;
        uint32_t status = 0;
        EXPECT_EQ(BRIQTransmit(h, echo.data(), static_cast<uint32_t>(echo.size()), 0, response,
                               &length, &status),
                  BRIQ_OK);
        EXPECT_EQ(status, 0x9000u);
        EXPECT_EQ(Bytes(response, response + length), (Bytes{0x01, 0x02, 0x03}));
        EXPECT_FALSE(Writes(d).empty());
        ExpectWritesInsideTheIoFile(d);
        EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        // The fixture must not keep a pointer to a card that is detached here.
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(VolumeWritesTest, PrimingThatWouldLeaveASmallIoFileFails) {
    // Each pair brackets the smallest file that priming accepts: 5632 bytes for 0x10 and 10752 for
    // 0x20. The file-mode test below shows the last 0x20 command at offset 10240; a 512-byte
    // sector there ends at 10752, so a file of 10240 bytes has no room for it.
    struct Case {
        uint8_t variant;
        uint32_t fileSize;
        int32_t result;
    } cases[] = {{0x10, 11 * 512, BRIQ_OK},
                 {0x10, 10 * 512, BRIQ_ERR_IO},
                 {0x20, 10 * 1024 + 512, BRIQ_OK},
                 {0x20, 10 * 1024, BRIQ_ERR_IO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + " " + std::to_string(c.fileSize));
        briqsim::MediumConfig config = SimConfig(MakeCardState(true, c.variant, 6));
        config.volume.ioFileSize = c.fileSize;  // one sector per cluster, all in a row
        SimDrive* d = AttachVolumeCard(config);
        ASSERT_NE(d, nullptr);
        BRIQ_HANDLE h = nullptr;
        EXPECT_EQ(BRIQConnectDev("E:", &h), c.result);
        // Holds for the failing sizes too: a refused or broken-off priming run must not have
        // written past the file's end.
        ExpectWritesInsideTheIoFile(d);
        if (h != nullptr) {
            EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        }
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(VolumeWritesTest, FileModeWritesNothingToTheVolume) {
    SimDrive* d = Attach('E', SimConfig(MakeCardState(true, 0x20, 6), FatKind::kFat16));
    BRIQ_HANDLE h = nullptr;
    ASSERT_EQ(BRIQConnectDev("E:", &h), BRIQ_OK);
    std::vector<briqsim::CommandRecord> log = Log(d);
    // The count also guards the index 11 used below.
    ASSERT_EQ(log.size(), 12u);  // the probe and the priming run
    EXPECT_EQ(log[0].mailbox, briqsim::MailboxKind::kFile);
    EXPECT_EQ(log[11].offset, 10u * 1024);
    EXPECT_TRUE(Writes(d).empty());
    EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
}

TEST_F(VolumeWritesTest, VolumeThatBreaksTheFatRulesIsNotWritten) {
    // Each case overwrites one little-endian boot sector field: {0x00, 0x10} at 11 reads as 4096,
    // and {80, 0} at 19 as a total of 80 sectors. Six sectors per cluster fails because the count
    // must be a power of two.
    struct Case {
        const char* what;
        size_t at;  // in the FAT16 boot sector
        Bytes bytes;
    } cases[] = {
        {"4096 bytes per sector", 11, {0x00, 0x10}},
        {"6 sectors per cluster", 13, {6}},
        {"no reserved sector", 14, {0, 0}},
        {"no FAT", 16, {0}},
        {"volume ends inside the root directory", 19, {80, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Attached writable, unlike AttachVolumeCard, so that the boot sector is patched before
        // protection goes on. Protection is still needed to send the connect to the raw volume.
        SimDrive* d = Attach('E', SimConfig(MakeCardState(true, 0, 0), FatKind::kFat16));
        ASSERT_NE(d, nullptr);
        size_t done = 0;
        ASSERT_EQ(briqsim::VolumeWrite(d->medium, c.at, c.bytes.data(), c.bytes.size(), &done),
                  briqsim::kOk);
        briqsim::SetWriteProtected(d->medium, true);
        {
            // Empties the log so that the check below judges the connect alone.
            std::lock_guard<std::mutex> hold(d->writesLock);
            d->volumeWrites.clear();
        }
        BRIQ_HANDLE h = nullptr;
        EXPECT_EQ(BRIQConnectDev("E:", &h), BRIQ_ERR_FAILED);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(Writes(d).empty());
        // No command reached the card at all, so the geometry was refused before the first probe.
        EXPECT_TRUE(Log(d).empty());
        drives_.pop_back();
        DetachSimCard(d);
    }
}

}  // namespace
