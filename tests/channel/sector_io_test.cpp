// SPDX-License-Identifier: BSD-3-Clause
#include <string>
#include <vector>

#include "briq.h"
#include "channel/sector_io.h"
#include "frame/registry.h"
#include "support/scripted_io.h"
#include "support/standin.h"

namespace {

// The values run 1, 14, 27 and so on, modulo 256. As 13 is odd, two positions hold the same value
// only when they are a multiple of 256 apart, so data taken from byte 496 instead of 512 would
// show up.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return v;
}

class SectorIoTest : public StandInTest {
  protected:
    void SetUp() override { StartScriptedIo(&io_); }
    ScriptedIo io_;
};

TEST_F(SectorIoTest, FramedWriteLaysAMarkerAtTheStartOfEverySector) {
    // A framed sector carries 16 marker bytes and up to 496 data bytes, yet the source advances by
    // 512 per sector. Two full sectors therefore take a size of 512 + 496 = 1008, not 2 * 496 =
    // 992.
    std::vector<uint8_t> data = Pattern(512 + 496);
    ASSERT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 4096, 1, data.data(), 16), BRIQ_OK);
    ASSERT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 0, 1, data.data(), 496), BRIQ_OK);
    ASSERT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 1024, 1, data.data(), 512 + 496), BRIQ_OK);
    ASSERT_EQ(io_.writes.size(), 3u);

    const ScriptedWrite& small = io_.writes[0];
    EXPECT_EQ(small.offset, 4096u);
    ASSERT_EQ(small.data.size(), 512u);
    EXPECT_EQ(std::string(small.data.begin(), small.data.begin() + 16), "IO*WRITE*HEADER*");
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, small.data.begin() + 16));
    // 16 marker bytes and 16 data bytes leave 480, which must be zero so that nothing left in
    // memory goes out with a short write.
    EXPECT_EQ(std::vector<uint8_t>(small.data.begin() + 32, small.data.end()),
              std::vector<uint8_t>(480, 0));

    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 496, io_.writes[1].data.begin() + 16));

    const ScriptedWrite& two = io_.writes[2];
    EXPECT_EQ(two.offset, 1024u);
    ASSERT_EQ(two.data.size(), 1024u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(std::string(two.data.begin() + 512 * k, two.data.begin() + 512 * k + 16),
                  "IO*WRITE*HEADER*");
    }
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 496, two.data.begin() + 16));
    // Stride bytes 496-511 are not sent; sector 1 carries bytes 512 to 1007.
    EXPECT_TRUE(std::equal(data.begin() + 512, data.begin() + 1008, two.data.begin() + 528));
}

TEST_F(SectorIoTest, RawWriteAndRefusedSizes) {
    std::vector<uint8_t> data = Pattern(1024);
    ASSERT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 512, 0, data.data(), 1024), BRIQ_OK);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].data, data);
    // Raw sizes must be whole sectors, so 1000 is refused. For framed sizes the part in the last
    // sector must be 1 to 496 bytes: 497, 511 and 512 leave too little room behind the marker, and
    // 1024 fails because its second sector would need all 512.
    struct Case {
        int framed;
        uint32_t size;
    } refused[] = {{0, 1000}, {1, 0}, {1, 497}, {1, 511}, {1, 512}, {1, 1024}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 0, c.framed, data.data(), c.size),
                  BRIQ_ERR_INVALID_PARAMETER);
    }
    // Still only the raw write from above: the refused sizes sent nothing.
    EXPECT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(WriteIoArea(nullptr, ACCESS_FILE, 0, 1, data.data(), 16), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(WriteIoArea(INVALID_HANDLE_VALUE, ACCESS_FILE, 0, 1, data.data(), 16),
              BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(SectorIoTest, ReadPositionDependsOnTheAccessMode) {
    // One queued sector serves both reads below, as the last one is repeated.
    io_.reads.push_back(ResponseSector(0x80, 0, 1));
    uint8_t buffer[512];
    uint32_t length = 512;
    ASSERT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 4096, 1, buffer, &length), BRIQ_OK);
    length = 512;
    ASSERT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_VOLUME, 4096, 1, buffer, &length), BRIQ_OK);
    // Both calls passed 4096. File mode read at 0 regardless, and only volume mode used the
    // offset.
    EXPECT_EQ(io_.readOffsets, (std::vector<uint32_t>{0, 4096}));
    EXPECT_EQ(length, 512u);
}

TEST_F(SectorIoTest, MarkerTestIsExactAndKeepsWhatWasRead) {
    struct Case {
        const char* marker;
        int result;
    } cases[] = {{"RESPONSE*FROM*IO", BRIQ_OK},
                 {"IO*WRITE*HEADER*", BRIQ_ERR_BAD_RESPONSE},
                 {"response*from*io", BRIQ_ERR_BAD_RESPONSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        std::vector<uint8_t> sector = Pattern(512);
        // Copies the 16 characters without the terminating zero, so byte 16 onwards keeps the
        // pattern.
        memcpy(sector.data(), c.marker, 16);
        io_.reads.push_back(sector);
        std::vector<uint8_t> buffer(512, 0);
        uint32_t length = 512;
        EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 0, 1, buffer.data(), &length),
                  c.result);
        // The buffer is filled even when the marker is wrong. A caller must go by the result and
        // not by the buffer having changed.
        EXPECT_EQ(buffer, sector);
        EXPECT_EQ(length, 512u);
    }
}

TEST_F(SectorIoTest, ReadFailures) {
    uint8_t buffer[1024];
    uint32_t length = 512;
    // A read call that fails gives BRIQ_ERR_IO, while one that succeeds but delivers no bytes
    // gives BRIQ_ERR_FAILED. The two have to stay distinct.
    io_.failReads = true;
    EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 0, 0, buffer, &length), BRIQ_ERR_IO);
    io_.failReads = false;
    io_.emptyReads = true;
    EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 0, 0, buffer, &length), BRIQ_ERR_FAILED);
    io_.emptyReads = false;
    // 2 GiB and beyond cannot be reached.
    EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_VOLUME, 0x80000000u, 0, buffer, &length),
              BRIQ_ERR_IO);
    // A capacity that is not whole sectors is refused before any I/O.
    length = 100;
    EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 0, 0, buffer, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ReadIoArea(nullptr, ACCESS_FILE, 0, 0, buffer, &length), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(io_.readOffsets.size(), 1u);  // only the empty read reached the medium
    FailAllocationAt(1);
    // Restores a valid capacity. With the 100 from above, the size check would answer before the
    // allocation was tried.
    length = 512;
    EXPECT_EQ(ReadIoArea(ScriptedHandle(), ACCESS_FILE, 0, 0, buffer, &length), BRIQ_ERR_NO_MEMORY);
    FailAllocationAt(1);
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 0, 1, buffer, 16), BRIQ_ERR_NO_MEMORY);
    io_.failWrites = true;
    // Without this the write could fail for lack of memory and never reach the medium, whose
    // failure is wanted here.
    StopAllocationFaults();
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 0, 1, buffer, 16), BRIQ_ERR_IO);
}

TEST_F(SectorIoTest, VolumeWritesStayInsideTheAdmittedArea) {
    // Admits bytes 8192 up to, but not including, 12288. The last sector thus starts at 11776, and
    // a framed write of 528 bytes there needs two sectors and would end at 12800.
    ASSERT_EQ(AdmitVolumeIoArea(ScriptedHandle(), 8192, 4096), BRIQ_OK);
    std::vector<uint8_t> data = Pattern(4096);
    struct Case {
        uint32_t offset;
        int framed;
        uint32_t size;
        bool written;
    } cases[] = {
        {8192, 1, 16, true},                // first sector
        {8192 + 3584, 1, 16, true},         // last sector
        {8192, 0, 4096, true},              // the whole area
        {8192 + 3584, 1, 512 + 16, false},  // runs past the end
        {8192 - 512, 1, 16, false},         // the sector before
        {8192 - 512, 0, 1024, false},       // starts before, ends inside
        {8192 + 4096, 1, 16, false},        // the sector behind
        {0xFFFFFE00u, 1, 16, false},        // far out; its end would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Empties the record so that the count below belongs to this row alone.
        io_.writes.clear();
        EXPECT_EQ(
            WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, c.offset, c.framed, data.data(), c.size),
            c.written ? BRIQ_OK : BRIQ_ERR_IO);
        EXPECT_EQ(io_.writes.size(), c.written ? 1u : 0u);
    }
    // The I/O file is its own area: file-mode positions are not the volume's.
    io_.writes.clear();
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 0, 1, data.data(), 16), BRIQ_OK);
    // 10240 lies inside the admitted volume range and 0 outside it; both succeed, so the range has
    // no say in file mode.
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_FILE, 10240, 1, data.data(), 16), BRIQ_OK);
    EXPECT_EQ(io_.writes.size(), 2u);
    // Admitting again moves the area; without one a volume takes no write.
    ASSERT_EQ(AdmitVolumeIoArea(ScriptedHandle(), 0, 512), BRIQ_OK);
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 8192, 1, data.data(), 16), BRIQ_ERR_IO);
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 0, 1, data.data(), 16), BRIQ_OK);
    RevokeVolumeIoArea(ScriptedHandle());
    io_.writes.clear();
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 0, 1, data.data(), 16), BRIQ_ERR_IO);
    EXPECT_TRUE(io_.writes.empty());
    RevokeVolumeIoArea(ScriptedHandle());  // none left: nothing happens
    FailAllocationAt(1);
    EXPECT_EQ(AdmitVolumeIoArea(ScriptedHandle(), 0, 512), BRIQ_ERR_NO_MEMORY);
    // The failed admission left no area behind, so volume writes are still refused.
    EXPECT_EQ(WriteIoArea(ScriptedHandle(), ACCESS_VOLUME, 0, 1, data.data(), 16), BRIQ_ERR_IO);
}

// The count is in words of four bytes: 2 covers all eight bytes, and 0 must leave them alone.
// Source and target may be the same buffer, so a word has to be read in full before its bytes are
// overwritten.
TEST(SwapWordsTest, ReversesEachWordInPlace) {
    uint8_t bytes[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    SwapWords(bytes, bytes, 0);
    EXPECT_EQ(bytes[0], 0x00);
    SwapWords(bytes, bytes, 2);
    const uint8_t expected[8] = {0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44};
    EXPECT_EQ(memcmp(bytes, expected, 8), 0);
    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t out[4];
    SwapWords(source, out, 1);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
}

}  // namespace
