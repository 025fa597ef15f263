// SPDX-License-Identifier: BSD-3-Clause
// The senders of IO types 1 to 3 and the type-3 answer poll over a scripted
// mailbox.
#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "transmit/single_sector.h"
#include "transmit/transmit_fixture.h"

namespace {

// A type-3 answer sector: 0x9F at byte 32, the claimed length (data's unless
// claimed is given) at 33-34, data from 35.
Bytes TypeThreeAnswer(uint16_t sequence, const Bytes& data, uint8_t state = 0x83,
                      uint8_t status = 0, uint32_t processId = 0, int claimed = -1) {
    Bytes s = ResponseSector(state, status, sequence, {}, processId);
    uint16_t n = static_cast<uint16_t>(claimed >= 0 ? claimed : static_cast<int>(data.size()));
    s[32] = 0x9F;
    s[33] = static_cast<uint8_t>(n >> 8);
    s[34] = static_cast<uint8_t>(n);
    std::copy(data.begin(), data.end(), s.begin() + 35);
    return s;
}

class SingleSectorTest : public TransmitTest {
  protected:
    // The command block as written: the framed sector minus its marker.
    Bytes Block(size_t i = 0) const {
        // at() throws when nothing was written, so a missing write fails the test instead of
        // reading past the vector.
        const Bytes& sector = io_.writes.at(i).data;
        // Dropping the 16 marker bytes of a 512-byte sector leaves a 496-byte block, so block
        // offset n is sector offset n + 16.
        return Bytes(sector.begin() + 16, sector.end());
    }

    int Send(uint32_t ioType, const Bytes& apdu, uint8_t* response, uint32_t* length,
             int longCommand = 0) {
        return SendWith(ioType == 3 ? SendTypeThree : SendSingleSector, ioType, apdu, response,
                        length, longCommand);
    }
};

TEST_F(SingleSectorTest, TypeOneFrameCarriesTheApduAsItIs) {
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint16_t seq = NextSeq();
    io_.reads.push_back(ResponseSector(0x80, 0, seq, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}));
    uint8_t response[16];
    uint32_t length = sizeof response;
    ASSERT_EQ(Send(1, apdu, response, &length), BRIQ_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(response[8], 0x90);
    Bytes block = Block();
    Bytes header = CommandHeader(0, 0, 0x08, 5, seq);
    header.insert(header.end(), 4, 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16), header);
    EXPECT_EQ(Bytes(block.begin() + 16, block.begin() + 21), apdu);
    EXPECT_EQ(block[21], 0);
}

TEST_F(SingleSectorTest, TypeTwoCommandCodeAndDeclaredLength) {
    // declared counts 0xFF, five header bytes and a zero, which makes 7 for APDUs of four or five
    // bytes. A longer APDU adds its remaining bytes and a closing zero: 7 bytes give 7 + 2 + 1 =
    // 10. The last case announces five data bytes but has one, and the bytes present decide: 7 + 1
    // + 1 = 9. Code 0x46 goes with a nonzero fifth byte that ends the APDU, or with a byte
    // following the announced data.
    struct Case {
        Bytes apdu;
        uint8_t code;
        uint16_t declared;
    } cases[] = {
        {{0x00, 0xA4, 0x04, 0x00}, 0x45, 7},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, 0x46, 7},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, 0x45, 7},
        {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 0x45, 10},
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 0x46, 11},
        {{0x00, 0xD6, 0x00, 0x00, 0x05, 0xAA}, 0x45, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu.size());
        io_.writes.clear();
        io_.reads.clear();
        io_.reads.push_back(ResponseSector(0x81, 0, NextSeq(), {0x90, 0x00}));
        uint32_t length = 0;
        ASSERT_EQ(Send(2, c.apdu, nullptr, &length), BRIQ_OK);
        Bytes b = Block();
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[3], c.code);
        EXPECT_EQ(ReadBe16(&b[4]), c.declared);
        EXPECT_EQ(b[16], 0xFF);
        // A four-byte APDU has no fifth byte to compare.
        size_t header = std::min<size_t>(c.apdu.size(), 5);
        EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 17 + header),
                  Bytes(c.apdu.begin(), c.apdu.begin() + header));
        EXPECT_EQ(b[22], 0);
        if (c.apdu.size() > 5) {
            // Past its header the APDU sits 18 bytes further on: 16 for the block header, one for
            // 0xFF and one for the zero at 22. Bytes 5 and 6 of a 7-byte APDU land at 23 and 24,
            // and the closing zero at 25.
            EXPECT_EQ(Bytes(b.begin() + 23, b.begin() + 18 + c.apdu.size()),
                      Bytes(c.apdu.begin() + 5, c.apdu.end()));
            EXPECT_EQ(b[18 + c.apdu.size()], 0);
        }
        // Nothing beyond the declared length plus the header.
        for (size_t i = 16 + c.declared; i < b.size(); ++i) {
            ASSERT_EQ(b[i], 0) << i;
        }
    }
}

TEST_F(SingleSectorTest, TypeThreeFrameIsAWholeSector) {
    Bytes apdu = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    uint16_t seq = NextSeq();
    io_.reads.push_back(TypeThreeAnswer(seq, {0x90, 0x00}));
    uint8_t response[4];
    uint32_t length = sizeof response;
    ASSERT_EQ(Send(3, apdu, response, &length), BRIQ_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(response[0], 0x90);
    ASSERT_EQ(io_.writes.size(), 1u);
    Bytes b = Block();
    EXPECT_EQ(b.size(), 496u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 0x48);
    EXPECT_EQ(ReadBe16(&b[4]), 0);
    EXPECT_EQ(b[16], 0x9F);
    EXPECT_EQ(ReadBe16(&b[17]), apdu.size());
    EXPECT_EQ(Bytes(b.begin() + 19, b.begin() + 19 + apdu.size()), apdu);
}

TEST_F(SingleSectorTest, LengthLimitsPerFamily) {
    struct Case {
        uint32_t ioType;
        uint32_t length;
        bool accepted;
    } cases[] = {{1, 480, true}, {1, 481, false}, {2, 477, true}, {2, 478, false},
                 {3, 477, true}, {3, 478, false}, {1, 3, false},  {2, 3, false},
                 {3, 3, false},  {5, 480, true},  {0, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ioType) + "/" + std::to_string(c.length));
        Script({c.ioType == 3 ? TypeThreeAnswer(NextSeq(), {0x90, 0x00})
                              : ResponseSector(0x80, 0, NextSeq(), {0x90, 0x00})});
        Bytes apdu(c.length, 0x00);
        apdu[1] = 0xEE;
        uint32_t length = 0;
        int rc = Send(c.ioType, apdu, nullptr, &length);
        if (c.accepted) {
            EXPECT_EQ(rc, BRIQ_OK);
            ASSERT_EQ(io_.writes.size(), 1u);
            EXPECT_EQ(io_.writes[0].data.size(), 512u);
        } else {
            EXPECT_EQ(rc, BRIQ_ERR_INVALID_PARAMETER);
            EXPECT_TRUE(io_.writes.empty());
        }
    }
    io_.writes.clear();
    uint32_t length = 0;
    Bytes apdu(5, 0);
    ExchangeContext typeTwo = Context(2);
    EXPECT_EQ(SendTypeThree(&typeTwo, apdu.data(), 5, nullptr, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    ExchangeContext typeOne = Context(1);
    EXPECT_EQ(SendSingleSector(&typeOne, apdu.data(), 5, nullptr, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SendSingleSector(nullptr, apdu.data(), 5, nullptr, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(io_.writes.empty());
}

TEST_F(SingleSectorTest, ResponseSizeRule) {
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x04};
    Bytes data = {0x11, 0x22, 0x33, 0x44, 0x90, 0x00};
    // length is what the caller's variable holds after the call. With capacity 5 for a 6-byte
    // answer the call fails but reports 6, so the caller learns the size needed.
    struct Case {
        const char* what;
        Bytes answer;
        bool nullBuffer;
        uint32_t capacity;
        int result;
        uint32_t length;
    } cases[] = {
        {"null buffer asks the length", data, true, 0, BRIQ_OK, 6},
        {"exact capacity", data, false, 6, BRIQ_OK, 6},
        {"one byte short", data, false, 5, BRIQ_ERR_BUFFER_TOO_SMALL, 6},
        {"status word only", {0x6A, 0x82}, false, 6, BRIQ_OK, 2},
        {"one byte is no status word", {0x6A}, false, 6, BRIQ_ERR_IO, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_.writes.clear();
        io_.reads.clear();
        io_.reads.push_back(ResponseSector(0x80, 0, NextSeq(), c.answer));
        uint8_t response[8] = {0};
        uint32_t length = c.nullBuffer ? 0 : c.capacity;
        if (c.result == BRIQ_ERR_IO) {
            // No answer in the table is 99 bytes long, so finding 99 afterwards shows that the
            // failed call left the length alone.
            length = 99;
        }
        EXPECT_EQ(Send(1, apdu, c.nullBuffer ? nullptr : response, &length), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(io_.writes.size(), 1u);  // the APDU went out in every case
        if (c.result == BRIQ_OK && !c.nullBuffer) {
            EXPECT_EQ(Bytes(response, response + c.length), c.answer);
        }
        if (c.result == BRIQ_ERR_BUFFER_TOO_SMALL) {
            // The answer starts with 0x11, so a zero here shows that no truncated copy was made.
            EXPECT_EQ(response[0], 0);
        }
    }
}

TEST_F(SingleSectorTest, TypeThreeReaderPassesOverUnmarkedSectors) {
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint16_t seq = NextSeq();
    Bytes unmarked = ResponseSector(0x83, 0x6A, seq);
    io_.reads.push_back(unmarked);
    Bytes marked = TypeThreeAnswer(seq, {0xAB, 0xCD, 0x90, 0x00});
    io_.reads.push_back(unmarked);
    io_.reads.push_back(marked);
    uint8_t response[8];
    uint32_t length = sizeof response;
    ASSERT_EQ(Send(3, apdu, response, &length), BRIQ_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(response[0], 0xAB);
    EXPECT_EQ(io_.readOffsets.size(), 3u);
}

TEST_F(SingleSectorTest, TypeThreeWithoutMarkedSectorTimesOutAfterTheBudget) {
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02};
    struct Case {
        int longCommand;
        size_t polls;
    } cases[] = {{0, 60000}, {1, 180000}};
    // A long command gets three times the polls, 180000 against 60000. readOffsets holds one entry
    // per poll, so its size shows exactly when the reader gave up.
    for (const Case& c : cases) {
        io_.readOffsets.clear();
        io_.reads.clear();
        io_.reads.push_back(ResponseSector(0x83, 0x6A, NextSeq()));
        uint32_t length = 0;
        EXPECT_EQ(Send(3, apdu, nullptr, &length, c.longCommand), BRIQ_ERR_IO);
        EXPECT_EQ(io_.readOffsets.size(), c.polls);
    }
}

TEST_F(SingleSectorTest, TypeThreeAnswerChecks) {
    uint16_t seq = 77;
    struct Case {
        const char* what;
        uint8_t state;
        uint8_t status;
        uint32_t pid;
        uint16_t claimed;
        int result;
    } cases[] = {
        {"foreign process", 0x83, 0, 1, 2, BRIQ_ERR_RESPONSE_MISMATCH},
        {"card error", 0x83, 0x6F, 0, 2, BRIQ_ERR_CARD_STATUS + 0x6F},
        {"inactive", 0x03, 0, 0, 2, BRIQ_ERR_CARD_NOT_ACTIVE},
        {"claims more than the sector holds", 0x83, 0, 0, 478, BRIQ_ERR_BAD_RESPONSE},
        {"longest answer", 0x83, 0, 0, 477, BRIQ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script({TypeThreeAnswer(seq, {}, c.state, c.status,
                                c.pid != 0 ? g_library.processId + c.pid : 0, c.claimed)});
        Bytes buffer(512, 0);
        uint32_t length = 0;
        ExchangeContext x = Context(3);
        EXPECT_EQ(PollTypeThreeResponse(&x, 60000, seq, buffer.data(), &length), c.result);
    }
}

TEST_F(SingleSectorTest, EveryAllocationFailureIsReportedAndReleased) {
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    for (uint32_t ioType : {1u, 2u, 3u}) {
        SCOPED_TRACE(ioType);
        SweepAllocationFailures(
            [&] {
                Script({ioType == 3 ? TypeThreeAnswer(NextSeq(), {0x90, 0x00})
                                    : ResponseSector(0x80, 0, NextSeq(), {0x90, 0x00})});
            },
            [&] {
                uint32_t length = 0;
                return Send(ioType, apdu, nullptr, &length);
            });
    }
}

}  // namespace
