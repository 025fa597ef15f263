// SPDX-License-Identifier: BSD-3-Clause
// Single-sector APDUs through the simulated card, in both access modes.
#include <string>
#include <vector>

#include "briq.h"
#include "channel/fat_locator.h"
#include "channel/sector_io.h"
#include "frame/registry.h"
#include "support/sim_drive.h"
#include "support/standin.h"
#include "transmit/single_sector.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SimSingleSectorTest : public StandInTest,
                            public ::testing::WithParamInterface<std::tuple<int, int>> {
  protected:
    void SetUp() override { PosixClockSetVirtual(true); }
    void TearDown() override {
        if (channel_.handle != INVALID_HANDLE_VALUE) {
            RevokeVolumeIoArea(channel_.handle);
            osCloseHandle(channel_.handle);
        }
        DetachSimCard(drive_);
        StandInTest::TearDown();
    }

    uint32_t IoType() const { return static_cast<uint32_t>(std::get<0>(GetParam())); }
    int Mode() const { return std::get<1>(GetParam()); }

    // Opens the mailbox the way a connected device reaches it.
    void Open() {
        uint8_t raw = IoType() == 1 ? 0 : IoType() == 2 ? 1 : 3;
        drive_ = AttachSimCard('E', SimConfig(briqsim::MakeCardState(true, 0, raw)));
        ASSERT_NE(drive_, nullptr);
        const DWORD flags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
        if (Mode() == ACCESS_FILE) {
            HANDLE create = osCreateFileA("\\\\.\\E:\\KOLV_IO.CRD", GENERIC_READ | GENERIC_WRITE, 3,
                                          nullptr, CREATE_NEW, flags | 0x22, nullptr);
            ASSERT_NE(create, INVALID_HANDLE_VALUE);
            osCloseHandle(create);
            channel_.handle = osCreateFileA("\\\\.\\E:\\KOLV_IO.CRD", GENERIC_READ | GENERIC_WRITE,
                                            3, nullptr, OPEN_EXISTING, flags, nullptr);
            ASSERT_NE(channel_.handle, INVALID_HANDLE_VALUE);
        } else {
            channel_.handle = osCreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                                            OPEN_EXISTING, flags, nullptr);
            ASSERT_NE(channel_.handle, INVALID_HANDLE_VALUE);
            uint32_t ioLength = 0;
            ASSERT_EQ(LocateIoFileOnVolume(channel_.handle, &channel_.ioOffset, &ioLength),
                      BRIQ_OK);
            ASSERT_EQ(AdmitVolumeIoArea(channel_.handle, channel_.ioOffset, ioLength), BRIQ_OK);
            uint64_t expected = 0;
            uint64_t size = 0;
            ASSERT_EQ(briqsim::MailboxOffsetInVolume(drive_->medium, &expected, &size), 0);
            ASSERT_EQ(channel_.ioOffset, expected);
        }
        channel_.accessMode = Mode();
        channel_.ioType = IoType();
    }

    int Transmit(const Bytes& apdu, Bytes* response) {
        uint32_t length = 0;
        auto send = IoType() == 3 ? SendTypeThree : SendSingleSector;
        int rc = send(&channel_, apdu.data(), static_cast<uint32_t>(apdu.size()), nullptr, &length);
        if (rc != BRIQ_OK) {
            return rc;
        }
        response->assign(length, 0);
        uint32_t capacity = length;
        rc = send(&channel_, apdu.data(), static_cast<uint32_t>(apdu.size()), response->data(),
                  &capacity);
        EXPECT_EQ(capacity, length);
        return rc;
    }

    SimDrive* drive_ = nullptr;
    ExchangeContext channel_ = {INVALID_HANDLE_VALUE, 0, 0, 0, 0};
};

TEST_P(SimSingleSectorTest, ApdusGoThroughTheCardAndBack) {
    Open();
    Bytes response;
    Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x08};
    select.insert(select.end(), std::begin(briqsim::kDefaultAid), std::end(briqsim::kDefaultAid));
    ASSERT_EQ(Transmit(select, &response), BRIQ_OK);
    EXPECT_EQ(Bytes(response.end() - 2, response.end()), (Bytes{0x90, 0x00}));

    Bytes selectEf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    ASSERT_EQ(Transmit(selectEf, &response), BRIQ_OK);
    EXPECT_EQ(response, (Bytes{0x90, 0x00}));

    ASSERT_EQ(Transmit({0x00, 0xB0, 0x00, 0x02, 0x04}, &response), BRIQ_OK);
    Bytes expected;
    for (int i = 2; i < 6; ++i) {
        expected.push_back(static_cast<uint8_t>((i * 31 + 7) & 0xFF));
    }
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(response, expected);

    // Echoes: a short APDU with 255 data bytes, and the longest extended one
    // the family carries in one sector (7 header bytes, data, 2 Le bytes).
    uint32_t maxApdu = IoType() == 1 ? MAX_APDU_TYPE1 : MAX_APDU_TYPE2;
    for (uint32_t dataLength : {255u, maxApdu - 9}) {
        SCOPED_TRACE(dataLength);
        Bytes echo = {briqsim::kEchoCla, briqsim::kEchoIns, 0x00, 0x00};
        if (dataLength <= 255) {
            echo.push_back(static_cast<uint8_t>(dataLength));
        } else {
            echo.insert(echo.end(), {0x00, static_cast<uint8_t>(dataLength >> 8),
                                     static_cast<uint8_t>(dataLength)});
        }
        size_t start = echo.size();
        for (uint32_t i = 0; i < dataLength; ++i) {
            echo.push_back(static_cast<uint8_t>(i ^ 0x5A));
        }
        echo.insert(echo.end(), dataLength <= 255 ? 1 : 2, 0x00);
        ASSERT_EQ(Transmit(echo, &response), BRIQ_OK);
        ASSERT_EQ(response.size(), dataLength + 2);
        EXPECT_TRUE(
            std::equal(echo.begin() + start, echo.begin() + start + dataLength, response.begin()));
        EXPECT_EQ(Bytes(response.end() - 2, response.end()), (Bytes{0x90, 0x00}));
    }

    ASSERT_EQ(Transmit({0x00, 0x99, 0x00, 0x00}, &response), BRIQ_OK);
    EXPECT_EQ(response, (Bytes{0x6D, 0x00}));

    // Every exchange was one command sector at the start of the mailbox.
    std::vector<briqsim::CommandRecord> log;
    briqsim::GetCommandLog(drive_->medium, &log);
    EXPECT_EQ(log.size(), 12u);  // six APDUs, each sent for its size and then for its data
    for (const auto& record : log) {
        EXPECT_EQ(record.offset, 0u);
        EXPECT_EQ(record.mailbox, Mode() == ACCESS_FILE ? briqsim::MailboxKind::kFile
                                                        : briqsim::MailboxKind::kVolume);
    }
}

TEST_P(SimSingleSectorTest, CardFailuresReachTheCaller) {
    Open();
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes response;
    struct Case {
        const char* what;
        briqsim::CardKnobs knobs;
        int result;
    };
    briqsim::CardKnobs busy;
    busy.busyReplies = 3;
    briqsim::CardKnobs status;
    status.forcedStatus = 0x6F;
    briqsim::CardKnobs pid;
    pid.answerPid = 1;
    briqsim::CardKnobs sequence;
    sequence.answerSequence = 0xFFFF;
    briqsim::CardKnobs mute;
    mute.neverAnswer = true;
    briqsim::CardKnobs late;
    late.answerDelayUs = 5000;
    Case cases[] = {
        {"busy, then the answer", busy, BRIQ_OK},
        {"answer after a delay", late, BRIQ_OK},
        {"card error", status, BRIQ_ERR_CARD_STATUS + 0x6F},
        {"foreign process", pid, BRIQ_ERR_RESPONSE_MISMATCH},
        {"foreign sequence", sequence, BRIQ_ERR_RESPONSE_MISMATCH},
        {"no answer at all", mute, BRIQ_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        briqsim::SetCardKnobs(drive_->medium, c.knobs);
        EXPECT_EQ(Transmit(apdu, &response), c.result);
    }
    briqsim::SetCardKnobs(drive_->medium, briqsim::CardKnobs());
    briqsim::SetCardStateByte(drive_->medium, 0x00 | (IoType() == 1 ? 0 : IoType() == 2 ? 1 : 3));
    EXPECT_EQ(Transmit(apdu, &response), BRIQ_ERR_CARD_NOT_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(TypesAndModes, SimSingleSectorTest,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Values(ACCESS_FILE, ACCESS_VOLUME)),
                         [](const auto& info) {
                             return "Type" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == ACCESS_FILE ? "File" : "Volume");
                         });

}  // namespace
