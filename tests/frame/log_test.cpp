// SPDX-License-Identifier: BSD-3-Clause
// The library's log: the PIN mask on every level and frame family, the line
// that says why a drive is no card device, silence when it is off, the file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "briq.h"
#include "frame/log.h"
#include "frame/named_lock.h"
#include "platform/posix/shell.h"
#include "support/sim_device.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::MakeCardState;

const Bytes kPin = {0x4B, 0x9E, 0xC1, 0x37, 0x5A, 0xD2, 0x68, 0xF0};

Bytes Command(uint8_t cla, uint8_t ins, const Bytes& data, bool extended = false) {
    Bytes apdu = {cla, ins, 0x00, 0x81};
    if (extended) {
        apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())});
    } else {
        apdu.push_back(static_cast<uint8_t>(data.size()));
    }
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
}

Bytes Verify() {
    return Command(0x00, 0x20, kPin);
}

// Any three PIN bytes in a row, forwards or backwards (the 0x20 block frame
// reverses each word), as a dump would show them.
bool ShowsPin(const std::string& log) {
    auto hex = [](uint8_t b) {
        char text[4];
        snprintf(text, sizeof text, "%02X", b);
        return std::string(text);
    };
    for (size_t i = 0; i + 2 < kPin.size(); ++i) {
        std::string forward = hex(kPin[i]) + " " + hex(kPin[i + 1]) + " " + hex(kPin[i + 2]);
        std::string backward = hex(kPin[i + 2]) + " " + hex(kPin[i + 1]) + " " + hex(kPin[i]);
        if (log.find(forward) != std::string::npos || log.find(backward) != std::string::npos) {
            return true;
        }
    }
    return false;
}

size_t CountLines(const std::string& log, const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class LogTest : public SimDeviceTest {
  protected:
    void UseLog(const char* level) {
        setenv("BRIQ_LOG", level, 1);
        setenv("BRIQ_LOG_FILE", path_.c_str(), 1);
        LogReload();
    }
    void TearDown() override {
        unsetenv("BRIQ_LOG");
        unsetenv("BRIQ_LOG_FILE");
        LogReload();
        SimDeviceTest::TearDown();
    }
    std::string Written() const {
        std::vector<unsigned char> bytes = ReadWholeFile(path_);
        return std::string(bytes.begin(), bytes.end());
    }
    // Connects to a card of this state byte on E: and sends each APDU.
    void ConnectAndSend(uint8_t state, const std::vector<Bytes>& apdus, bool special = false) {
        briqsim::MediumConfig config = SimConfig(state);
        config.card.primed = true;
        SimDrive* d = Attach('E', config);
        ASSERT_NE(d, nullptr);
        BRIQ_HANDLE h = nullptr;
        ASSERT_EQ(BRIQConnectDev("E:", &h), BRIQ_OK);
        for (const Bytes& apdu : apdus) {
            Bytes response(8704);
            uint32_t length = static_cast<uint32_t>(response.size());
            uint32_t sw = 0;
            int32_t (*send)(BRIQ_HANDLE, const uint8_t*, uint32_t, int32_t, uint8_t*, uint32_t*,
                            uint32_t*) = special ? BRIQTransmitSpecial : BRIQTransmit;
            EXPECT_EQ(send(h, apdu.data(), static_cast<uint32_t>(apdu.size()), 0, response.data(),
                           &length, &sw),
                      BRIQ_OK);
        }
        EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        drives_.pop_back();
        DetachSimCard(d);
    }
    TempDir dir_;
    std::string path_ = dir_.Sub("briq.log");
};

TEST(PinMaskTest, DataOfPinCommandsIsMaskedInEveryForm) {
    Bytes big(300, 0x5A);
    struct Case {
        const char* what;
        Bytes apdu;
        uint32_t start;  // first masked byte
        uint32_t count;  // 0: nothing masked
    } cases[] = {
        {"VERIFY", Verify(), 5, 8},
        {"VERIFY with Le",
         [] {
             Bytes a = Verify();
             a.push_back(0);
             return a;
         }(),
         5, 8},
        {"VERIFY odd INS", Command(0x00, 0x21, kPin), 5, 8},
        {"CHANGE REFERENCE DATA chained", Command(0x10, 0x24, kPin), 5, 8},
        {"RESET RETRY COUNTER proprietary class", Command(0x80, 0x2C, kPin), 5, 8},
        {"extended VERIFY", Command(0x00, 0x20, big, true), 7, 300},
        {"Lc beyond the APDU hides all behind it",
         {0x00, 0x20, 0x00, 0x81, 0x40, 0x4B, 0x9E},
         5,
         2},
        {"VERIFY asking the retry counter", {0x00, 0x20, 0x00, 0x81}, 0, 0},
        {"VERIFY with an empty Lc", {0x00, 0x20, 0x00, 0x81, 0x00}, 0, 0},
        {"SELECT", Command(0x00, 0xA4, kPin), 0, 0},
        {"GET CHALLENGE", {0x00, 0x84, 0x00, 0x00, 0x08}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes copy(c.apdu.size());
        bool masked = false;
        MaskedApdu(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), copy.data(), &masked);
        EXPECT_EQ(masked, c.count > 0);
        for (size_t i = 0; i < c.apdu.size(); ++i) {
            bool hidden = i >= c.start && i < c.start + c.count;
            EXPECT_EQ(copy[i], hidden ? '*' : c.apdu[i]) << "byte " << i;
        }
    }
}

TEST(LogLevelTest, NamesAndNumbers) {
    struct Case {
        const char* value;
        int state;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"off", 0},
        {"error", LOG_ERROR},
        {"INFO", LOG_INFO},
        {"debug", LOG_DEBUG},
        {"trace", LOG_TRACE},
        {"trace-secrets", LOG_TRACE | LOG_SECRETS},
        {"3", LOG_DEBUG},
        {"4", LOG_TRACE},
        {"5", -1},
        {"verbose", -1},
        {"tracex", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        EXPECT_EQ(ParseLogLevel(c.value), c.state);
    }
}

TEST_F(LogTest, PinNeverAppearsAtAnyLevel) {
    for (const char* level : {"error", "info", "debug", "trace", "1", "4"}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(truncate(path_.c_str(), 0) == 0 || errno == ENOENT, true);
        UseLog(level);
        ConnectAndSend(MakeCardState(true, 0, 0), {Verify(), EchoApdu(4)});
        std::string log = Written();
        EXPECT_FALSE(ShowsPin(log)) << log;
        int state = ParseLogLevel(level);
        if (state >= LOG_INFO) {
            EXPECT_EQ(CountLines(log, "BRIQConnectDev(drive=E:) = 0x0 BRIQ_OK"), 1u) << log;
            EXPECT_EQ(CountLines(log, "BRIQTransmit(handle="), 2u) << log;
        }
        if (state >= LOG_DEBUG) {
            EXPECT_NE(log.find("APDU > (13 bytes): 00 20 00 81 08 ** ** ** ** ** ** ** **"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("APDU < "), std::string::npos) << log;
            EXPECT_NE(log.find("sector write"), std::string::npos) << log;
        }
        if (state == LOG_ERROR) {
            EXPECT_EQ(log, "");  // all went well
        }
    }
}

// The sector dumps of every frame family, long and special frames included.
TEST_F(LogTest, SectorDumpsOfEveryFamilyHideThePin) {
    Bytes longPin(700);
    for (size_t i = 0; i < longPin.size(); ++i) {
        longPin[i] = kPin[i % kPin.size()];
    }
    struct Case {
        const char* what;
        uint8_t state;
        bool special;
        std::vector<Bytes> apdus;
    } cases[] = {
        {"type1", MakeCardState(true, 0, 0), false, {Verify()}},
        {"type2", MakeCardState(true, 0, 1), false, {Verify()}},
        {"type3", MakeCardState(true, 0, 3), false, {Verify()}},
        {"type4 long",
         MakeCardState(true, 0, 6),
         false,
         {Verify(), Command(0x00, 0x20, longPin, true)}},
        {"type4v10 special",
         MakeCardState(true, 0x10, 6),
         true,
         {Verify(), Command(0x10, 0x24, longPin, true)}},
        {"type4v20 special",
         MakeCardState(true, 0x20, 6),
         true,
         {Verify(), Command(0x00, 0x2C, longPin, true)}},
        {"type4v20", MakeCardState(true, 0x20, 6), false, {Verify()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(truncate(path_.c_str(), 0) == 0 || errno == ENOENT, true);
        UseLog("trace");
        ConnectAndSend(c.state, c.apdus, c.special);
        std::string log = Written();
        EXPECT_NE(log.find("sector write"), std::string::npos);
        EXPECT_FALSE(ShowsPin(log)) << log;
    }
}

TEST_F(LogTest, SecretsLevelShowsThePin) {
    UseLog("trace-secrets");
    ConnectAndSend(MakeCardState(true, 0, 0), {Verify()});
    EXPECT_NE(Written().find("APDU > (13 bytes): 00 20 00 81 08 4B 9E C1 37 5A D2 68 F0"),
              std::string::npos);
}

TEST_F(LogTest, EachDriveIsExplainedInOneLine) {
    struct Case {
        const char* what;
        bool controller;
        bool writeProtected;
        bool volumeFile;  // SMART_IO.CRD on the volume
        bool list;        // BRIQListDevs (the I/O file only), else BRIQConnectDev
        const char* line;
    } cases[] = {
        {"a card", true, false, true, false,
         "E: a card device: IO type 0x1, card active, through the I/O file\n"},
        {"plain drive, listed", false, false, true, true,
         "E: not a card device: the I/O file: no card controller answered, "
         "BRIQ_ERR_BAD_RESPONSE ("},
        {"plain drive, connected", false, false, true, false,
         "E: not a card device: the I/O file: no card controller answered, BRIQ_ERR_BAD_RESPONSE "
         "(The card's answer is malformed or does not fit.) and the raw volume: no card "
         "controller answered, BRIQ_ERR_BAD_RESPONSE ("},
        {"write-protected plain drive", false, true, false, false,
         "E: not a card device: no I/O file and the volume has no SMART_IO.CRD\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(truncate(path_.c_str(), 0) == 0 || errno == ENOENT, true);
        briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
        config.knobs.noController = !c.controller;
        config.writeProtected = c.writeProtected;
        config.volume.withIoFile = c.volumeFile;
        SimDrive* d = Attach('E', config);
        UseLog("info");
        BRIQ_HANDLE h = nullptr;
        if (c.list) {
            uint32_t length = 0;
            int32_t count = -1;
            ASSERT_EQ(BRIQListDevs(nullptr, &length, &count), BRIQ_OK);
        } else if (BRIQConnectDev("E:", &h) == BRIQ_OK) {
            EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        }
        std::string log = Written();
        EXPECT_EQ(CountLines(log, "E: a card device: ") + CountLines(log, "E: not a card device: "),
                  1u)
            << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(LogTest, RefusalsSayWhy) {
    UseLog("error");
    Bytes tooLong(500, 0x00);
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    Attach('E', config);
    BRIQ_HANDLE h = nullptr;
    ASSERT_EQ(BRIQConnectDev("E:", &h), BRIQ_OK);
    uint8_t response[512];
    uint32_t length = sizeof response;
    EXPECT_EQ(BRIQTransmitEx(h, tooLong.data(), 500, 0, response, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
    std::string log = Written();
    EXPECT_NE(log.find("] error APDU of 500 bytes refused: its length is not what the card's "
                       "frame takes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] error BRIQTransmitEx(handle="), std::string::npos) << log;
    EXPECT_EQ(CountLines(log, "\n"), 2u) << log;  // nothing but the two errors
}

TEST_F(LogTest, AnUnreadableDriveMapIsNamed) {
    PosixDriveMapReset();
    setenv("BRIQ_DOSDEVICES", dir_.Sub("missing").c_str(), 1);
    UseLog("error");
    uint32_t size = 0;
    int32_t count = -1;
    EXPECT_EQ(BRIQListRemovableDrives(nullptr, &size, &count), BRIQ_OK);
    EXPECT_EQ(count, 0);
    unsetenv("BRIQ_DOSDEVICES");
    EXPECT_NE(Written().find("drive map BRIQ_DOSDEVICES=" + dir_.Sub("missing") +
                             " cannot be read (No such file or directory): no drive but C:"),
              std::string::npos)
        << Written();
}

// A real wait: the lock's holder keeps it 1.5 s, well over the 1 s that is
// logged, so a loaded machine only makes the wait longer.
TEST_F(LogTest, LongLockWaitsAreLogged) {
    UseLog("info");
    const char* name = "BRIQ_LOG_TEST_LOCK";
    HANDLE first = nullptr;
    ASSERT_EQ(AcquireNamedLock(name, INFINITE, &first), BRIQ_OK);  // uncontended: no line
    ReleaseNamedLock(first);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        HANDLE lock = nullptr;
        ASSERT_EQ(AcquireNamedLock(name, INFINITE, &lock), BRIQ_OK);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ReleaseNamedLock(lock);
    });
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HANDLE second = nullptr;
    EXPECT_EQ(AcquireNamedLock(name, INFINITE, &second), BRIQ_OK);
    ReleaseNamedLock(second);
    holder.join();
    std::string log = Written();
    EXPECT_EQ(CountLines(log, "] info lock BRIQ_LOG_TEST_LOCK: waited "), 1u) << log;
}

TEST_F(LogTest, PostedEventsAreLogged) {
    UseLog("info");
    PosixShellPostEvent('E', 0x20);  // medium inserted
    EXPECT_NE(Written().find("] info event: drive E: 0x20 posted\n"), std::string::npos)
        << Written();
    UseLog("error");
    PosixShellPostEvent('E', 0x40);
    EXPECT_EQ(Written().find("0x40"), std::string::npos) << Written();
}

TEST_F(LogTest, LinesCarryTimeProcessThreadAndLevel) {
    UseLog("info");
    int32_t count = 0;
    uint32_t size = 0;
    ASSERT_EQ(BRIQListRemovableDrives(nullptr, &size, &count), BRIQ_OK);
    std::string log = Written();
    char prefix[64];
    snprintf(prefix, sizeof prefix, "Z kolv_w[%d:", static_cast<int>(getpid()));
    EXPECT_NE(log.find(prefix), std::string::npos) << log;
    EXPECT_NE(log.find("] info BRIQListRemovableDrives(buffer="), std::string::npos) << log;
    EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(10, 1), "--T") << log;
}

TEST_F(LogTest, OffWritesNothing) {
    setenv("BRIQ_LOG_FILE", path_.c_str(), 1);
    LogReload();
    testing::internal::CaptureStderr();
    ConnectAndSend(MakeCardState(true, 0, 0), {Verify()});
    BRIQ_HANDLE h = nullptr;
    EXPECT_NE(BRIQConnectDev("Q:", &h), BRIQ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ReadWholeFile(path_).empty());
}

TEST_F(LogTest, WithoutAFileTheLogGoesToStderr) {
    setenv("BRIQ_LOG", "info", 1);
    LogReload();
    testing::internal::CaptureStderr();
    int32_t count = 0;
    uint32_t size = 0;
    BRIQListRemovableDrives(nullptr, &size, &count);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] info BRIQListRemovableDrives("), std::string::npos) << err;
}

TEST_F(LogTest, AFileThatCannotBeOpenedIsSaidOnStderr) {
    setenv("BRIQ_LOG", "info", 1);
    setenv("BRIQ_LOG_FILE", dir_.Sub("missing/briq.log").c_str(), 1);
    LogReload();
    testing::internal::CaptureStderr();
    int32_t count = 0;
    uint32_t size = 0;
    BRIQListRemovableDrives(nullptr, &size, &count);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] error BRIQ_LOG_FILE " + dir_.Sub("missing/briq.log") +
                       " cannot be opened for appending"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("] info BRIQListRemovableDrives("), std::string::npos) << err;
}

TEST_F(LogTest, UnknownLevelIsSaidAndErrorsAreLogged) {
    UseLog("loud");
    BRIQ_HANDLE h = nullptr;
    EXPECT_EQ(BRIQConnectDev(nullptr, &h), BRIQ_ERR_INVALID_PARAMETER);
    std::string log = Written();
    EXPECT_NE(log.find("] error BRIQ_LOG=loud names no level"), std::string::npos) << log;
    EXPECT_NE(log.find("] error BRIQConnectDev(drive=(null)) = 0xF000001 "
                       "BRIQ_ERR_INVALID_PARAMETER"),
              std::string::npos)
        << log;
}

}  // namespace
