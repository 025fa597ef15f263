// SPDX-License-Identifier: BSD-3-Clause
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "briq.h"
#include "device/open.h"
#include "frame/registry.h"
#include "support/sim_device.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::MakeCardState;

// The I/O file's size as the card's controller expects it, stated here rather
// than taken from the library, so a changed size fails.
constexpr uint32_t kIoFileBytes = 0x7F000;  // 520192

class ConnectTest : public SimDeviceTest {
  protected:
    int32_t Connect(const char* drive = "E:") { return BRIQConnectDev(drive, &handle_); }
    // Clears the handle once it is closed, so a test may call this itself and the call from
    // TearDown then does nothing.
    void Disconnect() {
        if (handle_ != nullptr) {
            EXPECT_EQ(BRIQDisconnectDev(handle_), BRIQ_OK);
            handle_ = nullptr;
        }
    }
    // The handle goes first, so the base class's teardown runs with no connection of this test
    // still open.
    void TearDown() override {
        Disconnect();
        SimDeviceTest::TearDown();
    }
    BRIQ_HANDLE handle_ = nullptr;
};

// With an active card and a writable medium the connect needs a single command, the 0xFD probe
// sent through the I/O file. The card state's last argument, 1, comes back as I/O type 2.
TEST_F(ConnectTest, ActiveCardInFileModeIsProbedOnly) {
    SimDrive* d = Attach('E', SimConfig(MakeCardState(true, 0, 1)));
    ASSERT_EQ(Connect(), BRIQ_OK);
    EXPECT_EQ(Commands(d), (Bytes{0xFD}));
    EXPECT_EQ(Log(d)[0].mailbox, briqsim::MailboxKind::kFile);
    uint32_t ioType = 0;
    ASSERT_EQ(BRIQGetSCIOType(handle_, &ioType), BRIQ_OK);
    EXPECT_EQ(ioType, 2u);
    // The I/O file was created hidden, of 0x7F000 zero bytes.
    std::vector<briqsim::FileInfo> files;
    briqsim::FileList(d->medium, &files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "KOLV_IO.CRD");
    EXPECT_EQ(files[0].size, kIoFileBytes);
    // The mask keeps the read-only, hidden, system and archive bits. 0x22 means hidden and archive
    // are set while read-only and system are clear; other bits are not judged.
    EXPECT_EQ(files[0].attributes & 0x27u, 0x22u);
    EXPECT_EQ(PosixClockSleptMs(), 20u);  // one probe poll, no transaction, no reset
}

// The probe finds the card inactive, so the connect goes on to send 0x01. The handle must come out
// with no transaction open, because a second begin on a handle that still has one fails.
TEST_F(ConnectTest, InactiveCardIsResetInsideATransaction) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(false, 0, 0));
    // Makes the card report itself active once it has been reset.
    config.knobs.stateAfterReset = MakeCardState(true, 0, 0);
    SimDrive* d = Attach('E', config);
    ASSERT_EQ(Connect(), BRIQ_OK);
    EXPECT_EQ(Commands(d), (Bytes{0xFD, 0x01}));
    uint32_t ioType = 0;
    ASSERT_EQ(BRIQGetSCIOType(handle_, &ioType), BRIQ_OK);
    EXPECT_EQ(ioType, 1u);  // learned from the cold reset
    // One 20 ms probe poll as for an active card, and 100 ms more that only the reset path spends.
    EXPECT_EQ(PosixClockSleptMs(), 20u + 100);
    // The transaction is over: another begin succeeds at once.
    EXPECT_EQ(BRIQBeginTransaction(handle_), BRIQ_OK);
    EXPECT_EQ(BRIQEndTransaction(handle_), BRIQ_OK);
}

// Write protection keeps the I/O file from being created, so the only probe that reaches the card
// goes through the raw volume. The cases vary the layout, because the mailbox offset has to be
// worked out from it.
TEST_F(ConnectTest, VolumeModeWhenTheFileCannotBeCreated) {
    struct Case {
        briqsim::FatKind fat;
        bool partitioned;
    } cases[] = {{briqsim::FatKind::kFat16, false},
                 {briqsim::FatKind::kFat32, false},
                 {briqsim::FatKind::kFat32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.fat)) + (c.partitioned ? "p" : ""));
        briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 3), c.fat, c.partitioned);
        config.writeProtected = true;
        SimDrive* d = Attach('F', config);
        BRIQ_HANDLE h = nullptr;
        ASSERT_EQ(BRIQConnectDev("F:", &h), BRIQ_OK);
        std::vector<briqsim::CommandRecord> log = Log(d);
        // A single record shows that file mode gave up before it sent anything to the card.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].mailbox, briqsim::MailboxKind::kVolume);
        int32_t mode = 0;
        uint32_t offset = 0;
        uint32_t ioType = 0;
        ASSERT_EQ(GetDeviceChannel(h, &mode, &offset, &ioType), BRIQ_OK);
        uint64_t expected = 0;
        uint64_t size = 0;
        // The simulator works out the expected offset from the medium itself, so the library's own
        // calculation is checked against a separate one.
        briqsim::MailboxOffsetInVolume(d->medium, &expected, &size);
        EXPECT_EQ(mode, ACCESS_VOLUME);
        EXPECT_EQ(offset, expected);
        EXPECT_EQ(ioType, 3u);
        EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
        // The card is taken off the fixture's list before it is detached, so that teardown does
        // not detach it a second time and the next case can use F: again.
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(ConnectTest, FailedProbePutsTheSectorBackAndVolumeModeDecides) {
    // A drive whose root is a plain directory: the I/O file is readable but no
    // controller answers; there is no raw volume either.
    TempDir t;
    std::string root = t.MakeDir("root");
    Bytes first(512);
    for (size_t i = 0; i < first.size(); ++i) {
        // A pattern that is not all zero shows up a sector that was left overwritten or blanked.
        // The cast wraps at 256: byte 85 is 255 and byte 86 is 258 - 256 = 2.
        first[i] = static_cast<uint8_t>(i * 3);
    }
    Bytes file(kIoFileBytes, 0);
    std::copy(first.begin(), first.end(), file.begin());
    t.WriteFile("root/KOLV_IO.CRD", file);
    PosixDriveSpec entry = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", false};
    PosixDriveMapSet('G', &entry);
    // The baselines are taken after the drive is mapped and just before the connect, so the later
    // counts cover the connect alone.
    int handles = PosixHandleCount();
    CountAllocations();
    EXPECT_EQ(BRIQConnectDev("G:", &handle_), BRIQ_ERR_NO_DEVICE);  // the volume-mode error
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(LiveAllocations(), 0);
    EXPECT_EQ(PosixHandleCount(), handles);
    // Compares all 0x7F000 bytes, so both the restored first sector and the untouched rest are
    // checked.
    EXPECT_EQ(ReadWholeFile(root + "/KOLV_IO.CRD"), file);
    EXPECT_EQ(PosixClockSleptMs(), 20u + 500);  // one probe poll and its failure pause
}

TEST_F(ConnectTest, ExistingIoFileAttributes) {
    struct Case {
        uint32_t before;
        uint32_t after;
    } cases[] = {{0x04 | 0x20, 0x22}, {0x06, 0x22}, {0x02, 0x02}, {0x01, 0x01}, {0x20, 0x20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        SimDrive* d = Attach('H', SimConfig(MakeCardState(true, 0, 0)));
        briqsim::FileId id;
        ASSERT_EQ(briqsim::FileOpen(d->medium, "KOLV_IO.CRD", true, 0, &id), 0);
        Bytes zeros(kIoFileBytes, 0);
        size_t done;
        briqsim::FileWrite(d->medium, id, 0, zeros.data(), zeros.size(), &done);
        briqsim::FileSetAttributes(d->medium, "KOLV_IO.CRD", c.before);
        EXPECT_EQ(EnsureIoFile("\\\\.\\H:", nullptr, nullptr), BRIQ_OK);
        uint32_t attributes = 0;
        briqsim::FileGetAttributes(d->medium, "KOLV_IO.CRD", &attributes);
        EXPECT_EQ(attributes, c.after);
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(ConnectTest, IoFileCreationResults) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    config.writeProtected = true;
    Attach('E', config);
    EXPECT_EQ(EnsureIoFile("\\\\.\\E:", nullptr, nullptr), BRIQ_ERR_WRITE_PROTECTED);
    EXPECT_EQ(EnsureIoFile(nullptr, nullptr, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EnsureIoFile(("\\\\.\\" + std::string(29, 'X')).c_str(), nullptr, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    // 32 characters still make a path: this one names no drive.
    EXPECT_EQ(EnsureIoFile(("\\\\.\\" + std::string(28, 'X')).c_str(), nullptr, nullptr),
              BRIQ_ERR_FAILED);
    // The zero fill cannot be allocated: the file is taken away again.
    SimDrive* d = Attach('F', SimConfig(MakeCardState(true, 0, 0)));
    FailAllocationAt(1);
    EXPECT_EQ(EnsureIoFile("\\\\.\\F:", nullptr, nullptr), BRIQ_ERR_NO_MEMORY);
    StopAllocationFaults();
    std::vector<briqsim::FileInfo> files;
    briqsim::FileList(d->medium, &files);
    EXPECT_TRUE(files.empty());
}

// A name is limited by the device path built from it: 4 prefix characters plus 28 make 32 and pass
// the length check, while 29 make 33 and are refused as a bad parameter.
TEST_F(ConnectTest, BadNamesAndArguments) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    EXPECT_EQ(BRIQConnectDev(nullptr, &handle_), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQConnectDev("E:", nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQConnectDev(std::string(33, 'E').c_str(), &handle_), BRIQ_ERR_INVALID_PARAMETER);
    // The longest name whose device path fits, of no drive here.
    EXPECT_EQ(BRIQConnectDev(std::string(28, 'E').c_str(), &handle_), BRIQ_ERR_NO_DEVICE);
    EXPECT_EQ(BRIQConnectDev(std::string(29, 'E').c_str(), &handle_), BRIQ_ERR_INVALID_PARAMETER);
    // A backslash is refused by the create-file lock, before any file is made.
    EXPECT_EQ(BRIQConnectDev("E:\\", &handle_), ERROR_PATH_NOT_FOUND);
    std::vector<briqsim::FileInfo> files;
    briqsim::FileList(drives_[0]->medium, &files);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(BRIQDisconnectDev(nullptr), BRIQ_ERR_INVALID_PARAMETER);
    // No failed connect may store a handle, or the fixture would try to disconnect it.
    EXPECT_EQ(handle_, nullptr);
}

// The handle is opened directly, so the library has no record of it. Disconnecting must still
// close it, which the count shows by falling by exactly one.
TEST_F(ConnectTest, DisconnectClosesAHandleThatWasNeverConnected) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    HANDLE h = osCreateFileA("\\\\.\\E:", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int handles = PosixHandleCount();
    EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
    EXPECT_EQ(PosixHandleCount(), handles - 1);
}

// Fails the first allocation, then the second, and so on, until a connect succeeds. An inactive
// card is used so that the sweep also covers the reset, and the write-protected round sends it
// through volume mode.
TEST_F(ConnectTest, EveryAllocationFailureLeavesNothingBehind) {
    for (bool writeProtected : {false, true}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(writeProtected ? "volume" : "file") + " allocation " +
                         std::to_string(n));
            briqsim::MediumConfig config = SimConfig(MakeCardState(false, 0, 0));
            config.writeProtected = writeProtected;
            // Attached without the fixture's list, because each round detaches its own card.
            SimDrive* d = AttachSimCard('E', config);
            int handles = PosixHandleCount();
            FailAllocationAt(n);
            BRIQ_HANDLE h = nullptr;
            int32_t rc = BRIQConnectDev("E:", &h);
            if (rc == BRIQ_OK) {
                EXPECT_EQ(BRIQDisconnectDev(h), BRIQ_OK);
            }
            int live = LiveAllocations();
            StopAllocationFaults();
            DetachSimCard(d);
            // Checked only after the faults are off and the card is detached, so a fatal assertion
            // below leaves neither behind.
            EXPECT_EQ(live, 0);
            EXPECT_EQ(PosixHandleCount(), handles);
            if (rc == BRIQ_OK) {
                break;
            }
            // Running out of memory must not be reported as a mistake by the caller.
            EXPECT_NE(rc, BRIQ_ERR_INVALID_PARAMETER);
            // Bounds the sweep: a connect that never succeeds ends the test here instead of
            // looping for ever.
            ASSERT_LT(n, 60);
        }
    }
}

TEST_F(ConnectTest, ListDevsNamesTheDrivesWhoseFileAnswers) {
    Attach('F', SimConfig(MakeCardState(true, 0, 1)));
    Attach('H', SimConfig(MakeCardState(false, 0x20, 6)));
    briqsim::MediumConfig wrongName = SimConfig(MakeCardState(true, 0x10, 6));
    wrongName.card.ioFileName = "OTHER_IO.CRD";
    Attach('J', wrongName);
    TempDir t;
    std::string plain = t.MakeDir("plain");  // no controller behind it
    PosixDriveSpec entry = {plain.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", false};
    PosixDriveMapSet('G', &entry);
    PosixDriveSpec ntfs = {plain.c_str(), nullptr, DRIVE_REMOVABLE, "NTFS", false};
    PosixDriveMapSet('K', &ntfs);  // not a candidate: never probed

    uint32_t size = 0;
    int32_t count = -1;
    ASSERT_EQ(BRIQListDevs(nullptr, &size, &count), BRIQ_OK);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(count, 2);
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    size = 6;
    EXPECT_EQ(BRIQListDevs(buffer, &size, &count), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buffer[0], '#');
    size = 7;
    ASSERT_EQ(BRIQListDevs(buffer, &size, &count), BRIQ_OK);
    EXPECT_EQ(std::string(buffer, 7), std::string("F:\0H:\0\0", 7));
    // The file made on the plain directory was taken away again.
    EXPECT_NE(access((plain + "/KOLV_IO.CRD").c_str(), F_OK), 0);
    // Nothing was connected, and only the probe reached the cards.
    EXPECT_EQ(Commands(drives_[0]), (Bytes{0xFD, 0xFD, 0xFD}));
}

// Every root file: name, size, attributes and contents, in creation order.
using RootFile = std::tuple<std::string, uint64_t, uint32_t, Bytes>;
std::vector<RootFile> RootFiles(briqsim::Medium* medium) {
    std::vector<briqsim::FileInfo> files;
    briqsim::FileList(medium, &files);
    std::vector<RootFile> result;
    for (const briqsim::FileInfo& f : files) {
        Bytes data(f.size);
        briqsim::FileId id;
        size_t done = 0;
        if (briqsim::FileOpen(medium, f.name.c_str(), false, 0, &id) == 0) {
            briqsim::FileRead(medium, id, 0, data.data(), data.size(), &done);
        }
        data.resize(done);
        result.push_back({f.name, f.size, f.attributes, data});
    }
    return result;
}

// Listing and a failed connect leave a drive on which no card answers as they
// found it: the same files, the same contents. A card keeps the file made for
// it, and a file that was there is never taken away.
TEST_F(ConnectTest, OnlyACardKeepsTheIoFileMadeForIt) {
    struct Case {
        const char* what;
        bool controller;
        bool hadIoFile;
    } cases[] = {
        {"plain drive", false, false},
        {"plain drive that had the file", false, true},
        {"card", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 1));
        config.knobs.noController = !c.controller;
        SimDrive* d = Attach('E', config);
        Bytes notes = {'k', 'e', 'e', 'p', '\n'};
        for (const char* name : c.hadIoFile ? std::vector<const char*>{"NOTES.TXT", "KOLV_IO.CRD"}
                                            : std::vector<const char*>{"NOTES.TXT"}) {
            briqsim::FileId id;
            size_t done;
            ASSERT_EQ(briqsim::FileOpen(d->medium, name, true, 0, &id), 0);
            briqsim::FileWrite(d->medium, id, 0, notes.data(), notes.size(), &done);
        }
        auto before = RootFiles(d->medium);

        uint32_t size = 0;
        int32_t count = -1;
        ASSERT_EQ(BRIQListDevs(nullptr, &size, &count), BRIQ_OK);
        EXPECT_EQ(count, c.controller ? 1 : 0);
        if (c.controller) {
            auto after = RootFiles(d->medium);
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(after[0], before[0]);
            EXPECT_EQ(std::get<0>(after[1]), "KOLV_IO.CRD");
            EXPECT_EQ(std::get<1>(after[1]), kIoFileBytes);
        } else {
            EXPECT_EQ(RootFiles(d->medium), before);
            EXPECT_NE(Connect(), BRIQ_OK);
            EXPECT_EQ(handle_, nullptr);
            EXPECT_EQ(RootFiles(d->medium), before);
        }
        drives_.pop_back();
        DetachSimCard(d);
    }
}

TEST_F(ConnectTest, ListDevsWithoutCards) {
    PosixDriveMapSet('C', nullptr);
    // Filled beforehand, so the zero found later must have been written by the call.
    char buffer[1] = {'#'};
    uint32_t size = 1;
    int32_t count = -1;
    ASSERT_EQ(BRIQListDevs(buffer, &size, &count), BRIQ_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(BRIQListDevs(buffer, nullptr, &count), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQListDevs(buffer, &size, nullptr), BRIQ_ERR_INVALID_PARAMETER);
}

}  // namespace
