// SPDX-License-Identifier: BSD-3-Clause
// Root-directory view, raw volume access, write protection, removal and concurrent use.
#include <atomic>
#include <thread>

#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::FileId;

// Each test gets a medium of its own, built from a default configuration, so protection, removal
// or files left by one test can't reach the next.
class MediumTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps googletest from running the test body, which is why the
        // bodies use m_ without checking it.
        m_ = briqsim::CreateMedium({});
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override { briqsim::DestroyMedium(m_); }
    briqsim::Medium* m_ = nullptr;
};

TEST_F(MediumTest, FilesAreNamedWithoutRegardToCase) {
    FileId id = 0, again = 0, other = 0;
    ASSERT_EQ(briqsim::FileOpen(m_, "\\Kolv_Io.crd", true, briqsim::kAttrHidden, &id),
              briqsim::kOk);
    EXPECT_EQ(briqsim::FileOpen(m_, "KOLV_IO.CRD", true, 0, &other), briqsim::kExists);
    ASSERT_EQ(briqsim::FileOpen(m_, "kolv_io.CRD", false, 0, &again), briqsim::kOk);
    EXPECT_EQ(again, id);
    EXPECT_EQ(briqsim::FileOpen(m_, "NOTHERE.TXT", false, 0, &other), briqsim::kNotFound);
    for (const char* bad : {"", "\\", "DIR\\FILE", "a/b"}) {
        EXPECT_EQ(briqsim::FileOpen(m_, bad, true, 0, &other), briqsim::kInvalid) << bad;
    }
    EXPECT_EQ(briqsim::FileOpen(m_, nullptr, false, 0, &other), briqsim::kInvalid);

    uint32_t attrs = 0;
    ASSERT_EQ(briqsim::FileGetAttributes(m_, "KOLV_IO.CRD", &attrs), briqsim::kOk);
    EXPECT_EQ(attrs, briqsim::kAttrHidden | briqsim::kAttrArchive) << "new files get archive";
    ASSERT_EQ(briqsim::FileSetAttributes(m_, "kolv_io.crd", 0x80 | 0x6), briqsim::kOk);
    ASSERT_EQ(briqsim::FileGetAttributes(m_, "KOLV_IO.CRD", &attrs), briqsim::kOk);
    EXPECT_EQ(attrs, 0x6u);
}

TEST_F(MediumTest, FileContentsGrowShrinkAndGoAway) {
    FileId a = 0, b = 0;
    ASSERT_EQ(briqsim::FileOpen(m_, "A.BIN", true, 0, &a), briqsim::kOk);
    ASSERT_EQ(briqsim::FileOpen(m_, "B.BIN", true, 0, &b), briqsim::kOk);
    const uint8_t data[] = {1, 2, 3, 4};
    size_t done = 0;
    // Writing at offset 10 of an empty file grows it to 14 bytes and must fill the gap 0 to 9 with
    // zeros. The read from 8 then gets 14 - 8 = 6 bytes, two of them from the gap.
    ASSERT_EQ(briqsim::FileWrite(m_, a, 10, data, 4, &done), briqsim::kOk);
    EXPECT_EQ(done, 4u);

    uint8_t buf[20];
    // The fill value is not zero, so the zeros expected from the gap must have come from the read.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(briqsim::FileRead(m_, a, 8, buf, sizeof buf, &done), briqsim::kOk);
    EXPECT_EQ(done, 6u) << "reads stop at the end of the file";
    EXPECT_EQ(Bytes(buf, buf + 6), Bytes({0, 0, 1, 2, 3, 4}));
    // Starting past the end is no error; the call succeeds with a count of 0.
    ASSERT_EQ(briqsim::FileRead(m_, a, 100, buf, sizeof buf, &done), briqsim::kOk);
    EXPECT_EQ(done, 0u);

    // Cutting to 12 drops the bytes 3 and 4 at offsets 12 and 13. Growing to 16 again must show
    // zeros there, not the old contents.
    ASSERT_EQ(briqsim::FileSetSize(m_, a, 12), briqsim::kOk);
    uint64_t size = 0;
    ASSERT_EQ(briqsim::FileSize(m_, a, &size), briqsim::kOk);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(briqsim::FileSetSize(m_, a, 16), briqsim::kOk);
    ASSERT_EQ(briqsim::FileRead(m_, a, 10, buf, 6, &done), briqsim::kOk);
    EXPECT_EQ(Bytes(buf, buf + 6), Bytes({1, 2, 0, 0, 0, 0}));
    EXPECT_EQ(briqsim::FileSetSize(m_, a, 1ull << 32), briqsim::kInvalid) << "beyond FAT's limit";

    std::vector<briqsim::FileInfo> list;
    ASSERT_EQ(briqsim::FileList(m_, &list), briqsim::kOk);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "A.BIN");
    EXPECT_EQ(list[0].size, 16u);
    EXPECT_EQ(list[1].name, "B.BIN");

    ASSERT_EQ(briqsim::FileDelete(m_, "a.bin"), briqsim::kOk);
    EXPECT_EQ(briqsim::FileDelete(m_, "a.bin"), briqsim::kNotFound);
    // The stale id is tried before the next open, which overwrites a with the id of the new file.
    EXPECT_EQ(briqsim::FileRead(m_, a, 0, buf, 1, &done), briqsim::kInvalid) << "stale id";
    ASSERT_EQ(briqsim::FileOpen(m_, "A.BIN", true, 0, &a), briqsim::kOk);
    ASSERT_EQ(briqsim::FileSize(m_, a, &size), briqsim::kOk);
    EXPECT_EQ(size, 0u) << "a new file, not the old one";
    ASSERT_EQ(briqsim::FileList(m_, &list), briqsim::kOk);
    ASSERT_EQ(list.size(), 2u);
    // The list follows creation, not the alphabet: the new A.BIN goes behind B.BIN and does not
    // take back its old place.
    EXPECT_EQ(list[0].name, "B.BIN");
}

TEST_F(MediumTest, WriteProtectionGuardsStorageButNotTheMailboxes) {
    FileId id = 0;
    ASSERT_EQ(briqsim::FileOpen(m_, "KOLV_IO.CRD", true, 0, &id), briqsim::kOk);
    FileId plain = 0;
    // Both files have to exist before protection is switched on, since creating one is refused
    // afterwards.
    ASSERT_EQ(briqsim::FileOpen(m_, "PLAIN.TXT", true, 0, &plain), briqsim::kOk);
    SectorBytes cmd = CommandSector(Block(0, 0xFD, 1, {}));
    ASSERT_EQ(briqsim::SetWriteProtected(m_, true), briqsim::kOk);

    FileId other = 0;
    const uint8_t byte = 0;
    // Starting at 99 shows that a refused write itself sets the count to 0.
    size_t done = 99;
    EXPECT_EQ(briqsim::FileOpen(m_, "NEW.TXT", true, 0, &other), briqsim::kWriteProtected);
    EXPECT_EQ(briqsim::FileWrite(m_, plain, 0, &byte, 1, &done), briqsim::kWriteProtected);
    EXPECT_EQ(done, 0u);
    // The exemption covers commands written to the mailbox, not the file that holds it: resizing
    // it, changing its attributes and deleting it are refused.
    EXPECT_EQ(briqsim::FileSetSize(m_, id, 0), briqsim::kWriteProtected);
    EXPECT_EQ(briqsim::FileSetAttributes(m_, "KOLV_IO.CRD", 0), briqsim::kWriteProtected);
    EXPECT_EQ(briqsim::FileDelete(m_, "KOLV_IO.CRD"), briqsim::kWriteProtected);
    EXPECT_EQ(briqsim::VolumeWrite(m_, 0, &byte, 1, nullptr), briqsim::kWriteProtected);
    uint64_t base = 0;
    ASSERT_EQ(briqsim::MailboxOffsetInVolume(m_, &base, nullptr), briqsim::kOk);
    // A write that spills out of the mailbox is refused whole.
    EXPECT_EQ(briqsim::VolumeWrite(m_, base - 512, cmd.data(), 512, nullptr),
              briqsim::kWriteProtected);

    // Command sectors still reach the controller through both mailboxes.
    EXPECT_EQ(briqsim::FileWrite(m_, id, 0, cmd.data(), 512, nullptr), briqsim::kOk);
    EXPECT_EQ(briqsim::VolumeWrite(m_, base, cmd.data(), 512, nullptr), briqsim::kOk);
    SectorBytes r{};
    EXPECT_EQ(briqsim::FileRead(m_, id, 0, r.data(), 512, &done), briqsim::kOk);
    EXPECT_EQ(Status(r), 0);
    std::vector<briqsim::CommandRecord> log;
    briqsim::GetCommandLog(m_, &log);
    // One record for each mailbox. The refused writes left none, although one of them carried a
    // complete command sector.
    EXPECT_EQ(log.size(), 2u);

    ASSERT_EQ(briqsim::SetWriteProtected(m_, false), briqsim::kOk);
    // The same write that was refused above, so clearing the flag restores access to plain files.
    EXPECT_EQ(briqsim::FileWrite(m_, plain, 0, &byte, 1, nullptr), briqsim::kOk);
}

TEST_F(MediumTest, RemovedMediumFailsAllIo) {
    FileId id = 0;
    // Opened before the removal, so the read below fails because of the medium and not for want of
    // a file.
    ASSERT_EQ(briqsim::FileOpen(m_, "X", true, 0, &id), briqsim::kOk);
    ASSERT_EQ(briqsim::SetMediumRemoved(m_, true), briqsim::kOk);
    uint8_t b = 0;
    std::vector<briqsim::FileInfo> list;
    EXPECT_EQ(briqsim::FileOpen(m_, "X", false, 0, &id), briqsim::kIoError);
    EXPECT_EQ(briqsim::FileRead(m_, id, 0, &b, 1, nullptr), briqsim::kIoError);
    EXPECT_EQ(briqsim::FileList(m_, &list), briqsim::kIoError);
    EXPECT_EQ(briqsim::VolumeRead(m_, 0, &b, 1, nullptr), briqsim::kIoError);
    ASSERT_EQ(briqsim::SetMediumRemoved(m_, false), briqsim::kOk);
    // Removal is a state that can be undone: the read that just failed works again.
    EXPECT_EQ(briqsim::VolumeRead(m_, 0, &b, 1, nullptr), briqsim::kOk);
}

TEST_F(MediumTest, VolumeBytesRoundTripAndStopAtTheEnd) {
    const uint64_t size = briqsim::VolumeSize(m_);
    ASSERT_EQ(size, 131072u * 512);
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13);
    }
    const uint64_t at = 40 * 1024 * 1024 + 100;  // unaligned, far from the file
    ASSERT_EQ(briqsim::VolumeWrite(m_, at, data.data(), data.size(), nullptr), briqsim::kOk);
    Bytes back(data.size());
    ASSERT_EQ(briqsim::VolumeRead(m_, at, back.data(), back.size(), nullptr), briqsim::kOk);
    EXPECT_EQ(back, data);

    size_t done = 0;
    ASSERT_EQ(briqsim::VolumeWrite(m_, size - 10, data.data(), 100, &done), briqsim::kOk);
    EXPECT_EQ(done, 10u);
    ASSERT_EQ(briqsim::VolumeRead(m_, size - 10, back.data(), 100, &done), briqsim::kOk);
    EXPECT_EQ(done, 10u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
    ASSERT_EQ(briqsim::VolumeRead(m_, size, back.data(), 1, &done), briqsim::kOk);
    EXPECT_EQ(done, 0u);
}

// Threads share one medium: private files stay intact, and every command written to the shared
// mailbox reaches the controller and is answered with a well-formed sector.
TEST_F(MediumTest, ConcurrentUseKeepsFilesAndCommandsWhole) {
    FileId mbox = 0;
    ASSERT_EQ(briqsim::FileOpen(m_, "KOLV_IO.CRD", true, 0, &mbox), briqsim::kOk);
    ASSERT_EQ(briqsim::FileSetSize(m_, mbox, 0x7F000), briqsim::kOk);
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            FileId own = 0;
            std::string name = "T" + std::to_string(t) + ".DAT";
            if (briqsim::FileOpen(m_, name.c_str(), true, 0, &own) != briqsim::kOk) {
                ++bad;
            }
            for (int i = 0; i < kRounds; ++i) {
                uint8_t v[64];
                std::memset(v, t * 16 + i % 16, sizeof v);
                briqsim::FileWrite(m_, own, i * 64ull, v, sizeof v, nullptr);
                SectorBytes cmd =
                    CommandSector(Block(0, 0xFD, static_cast<uint16_t>(i), {}, -1, 0x1000u + t));
                briqsim::FileWrite(m_, mbox, 0, cmd.data(), 512, nullptr);
                SectorBytes r{};
                briqsim::FileRead(m_, mbox, 0, r.data(), 512, nullptr);
                if (!HasResponseMarker(r) || Pid(r) < 0x1000u || Pid(r) >= 0x1000u + kThreads) {
                    ++bad;
                }
                SectorBytes boot{};
                briqsim::VolumeRead(m_, 0, boot.data(), 512, nullptr);
                if (boot[510] != 0x55) {
                    ++bad;
                }
            }
            for (int i = 0; i < kRounds; ++i) {
                uint8_t v[64];
                size_t done = 0;
                briqsim::FileRead(m_, own, i * 64ull, v, sizeof v, &done);
                if (done != sizeof v || v[0] != t * 16 + i % 16 || v[63] != v[0]) {
                    ++bad;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad.load(), 0);
    std::vector<briqsim::CommandRecord> log;
    ASSERT_EQ(briqsim::GetCommandLog(m_, &log), briqsim::kOk);
    EXPECT_EQ(log.size(), size_t{kThreads} * kRounds);
}

}  // namespace
