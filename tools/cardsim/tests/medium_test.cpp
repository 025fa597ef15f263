// SPDX-License-Identifier: BSD-3-Clause
// Medium states as programs see them: write protection, a removed medium, run-time knobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "cardsim_env.h"

namespace cardsim_test {
namespace {

// Changes the condition of a running card through its control file and checks which calls then
// fail and with which errno. Write protection gives EROFS. A removed medium gives ENOMEDIUM to
// calls that use a path and EIO to descriptors opened earlier. The last test sets knobs that shape
// the answers, reads them back and confirms them with real commands. A write to the control file
// takes effect at once, so the order of these writes and the checks between them matters.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// errno of a call that is expected to fail, 0 if it succeeded.
template <typename F>
int ErrnoOf(F&& call) {
    errno = 0;
    // errno is read only after a negative result, because a call that succeeds may still have
    // changed it.
    return call() < 0 ? errno : 0;
}

TEST(CardSimMedium, WriteProtectionRefusesEveryChangeWithErofs) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({"--write-protected"}));
    const std::string io = sim.IoFile('E');
    EXPECT_EQ(ErrnoOf([&] { return open(io.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644); }), EROFS);

    // The raw volume opens for writing, reads, and refuses the write itself.
    int vol = OpenDirect(sim.Volume('E'), O_RDWR | O_SYNC);
    ASSERT_GE(vol, 0);
    Sector boot;
    ASSERT_TRUE(ReadSector(vol, 0, &boot));
    EXPECT_EQ(boot[510], 0x55);
    // Writes back the sector just read, so the image would keep its content even if the write went
    // through.
    EXPECT_EQ(ErrnoOf([&] { return pwrite(vol, boot.data(), 512, 0); }), EROFS);

    // Lifted at run time: the file can be made; set again: it cannot be changed any more.
    ASSERT_TRUE(WriteText(sim.Control('E'), "write-protected 0\n"));
    // Has to happen between the two control writes: the checks after them need an existing file to
    // refuse changes to.
    ASSERT_TRUE(CreateIoFile(io));
    ASSERT_TRUE(WriteText(sim.Control('E'), "write-protected 1\n"));
    // Unlike the volume, the I/O file already refuses to be opened for writing.
    EXPECT_EQ(ErrnoOf([&] { return open(io.c_str(), O_RDWR); }), EROFS);
    EXPECT_EQ(ErrnoOf([&] { return setxattr(io.c_str(), "user.kolvw.attributes", "32", 2, 0); }),
              EROFS);
    EXPECT_EQ(ErrnoOf([&] { return chmod(io.c_str(), 0444); }), EROFS);
    EXPECT_EQ(ErrnoOf([&] { return unlink(io.c_str()); }), EROFS);
    int ro = open(io.c_str(), O_RDONLY);
    EXPECT_GE(ro, 0) << "reading stays possible";
    close(ro);
    close(vol);
}

TEST(CardSimMedium, RemovedMediumIsNoMediumUntilReinserted) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::string io = sim.IoFile('E');
    ASSERT_TRUE(CreateIoFile(io));
    // Opened before the removal, to see what happens to a program that was using the card.
    int held = open(io.c_str(), O_RDWR);
    ASSERT_GE(held, 0);

    ASSERT_TRUE(WriteText(sim.Control('E'), "removed 1\n"));
    EXPECT_TRUE(Exists(sim.Dos("e:.nomedia")));
    struct stat st;
    EXPECT_EQ(ErrnoOf([&] { return stat(io.c_str(), &st); }), ENOMEDIUM);
    EXPECT_EQ(ErrnoOf([&] { return open(sim.Volume('E').c_str(), O_RDONLY); }), ENOMEDIUM);
    Sector s;
    EXPECT_EQ(ErrnoOf([&] { return pread(held, s.data(), 512, 0); }), EIO);
    EXPECT_EQ(ErrnoOf([&] { return pwrite(held, s.data(), 512, 0); }), EIO);

    ASSERT_TRUE(WriteText(sim.Control('E'), "removed 0\n"));
    EXPECT_FALSE(Exists(sim.Dos("e:.nomedia")));
    ASSERT_EQ(stat(io.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x7F000) << "the card's files survive removal";
    // The old descriptor works again after the card is back, without being reopened.
    EXPECT_TRUE(ReadSector(held, 0, &s));
    close(held);
}

TEST(CardSimMedium, StartsRemovedWhenAsked) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({"--removed"}));
    EXPECT_TRUE(Exists(sim.Dos("e:.nomedia")));
    // The drive keeps its map entry without a medium; only the .nomedia marker tells the
    // difference.
    EXPECT_TRUE(Exists(sim.Dos("e:")));
    EXPECT_EQ(
        ErrnoOf([&] { return open(sim.IoFile('E').c_str(), O_RDWR | O_CREAT | O_EXCL, 0644); }),
        ENOMEDIUM)
        << "creating on a removed medium";
    ASSERT_TRUE(WriteText(sim.Control('E'), "removed 0\n"));
    EXPECT_TRUE(CreateIoFile(sim.IoFile('E')));
}

TEST(CardSimControl, KnobsChangeWhatTheNextCommandSees) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({"--busy", "3"}));
    const std::string control = sim.Control('E');
    const std::string before = ReadText(control);
    EXPECT_NE(before.find("busy 3\n"), std::string::npos) << before;
    EXPECT_NE(before.find("state 0x80\n"), std::string::npos) << before;

    // Several knobs may be set in one write, one per line.
    ASSERT_TRUE(WriteText(control, "busy 0\nstate 0x01\nforced-status 0x85\n"));
    const std::string after = ReadText(control);
    EXPECT_NE(after.find("busy 0\n"), std::string::npos) << after;
    EXPECT_NE(after.find("state 0x01\n"), std::string::npos) << after;

    ASSERT_TRUE(CreateIoFile(sim.IoFile('E')));
    int fd = OpenDirect(sim.IoFile('E'), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    Sector s;
    ASSERT_TRUE(WriteSector(fd, 0, CommandSector(0xFD, 9, 9)));
    ASSERT_TRUE(ReadSector(fd, 0, &s));
    EXPECT_EQ(s[19], 0x85);
    // The state comes from the knob and replaces the 0x80 the card started with.
    EXPECT_EQ(s[18], 0x01);

    // Hostile answers: foreign ids and a length beyond the sector in the header.
    ASSERT_TRUE(WriteText(control,
                          "forced-status off\nanswer-pid 77\nanswer-sequence 0x1234\n"
                          "answer-length 0xFFFF\noffering 2,1,s96\nshaped-answers 1\n"));
    const std::string hostile = ReadText(control);
    // These knobs read back in decimal however they were written: 0x1234 as 4660 and 0xFFFF as
    // 65535. stay-idle was not set and appears with its default.
    EXPECT_NE(hostile.find("answer-pid 77\nanswer-sequence 4660\nanswer-length 65535\n"
                           "offering 2,1,s96\nstay-idle 0\nshaped-answers 1\n"),
              std::string::npos)
        << hostile;
    // The command carries 10 as its sequence number and id, so the values below can only come from
    // the knobs.
    ASSERT_TRUE(WriteSector(fd, 0, CommandSector(0xFD, 10, 10)));
    ASSERT_TRUE(ReadSector(fd, 0, &s));
    // Length and sequence number are stored high byte first: 0x1234 is 12 in byte 22 and 34 in
    // byte 23.
    EXPECT_EQ(s[20], 0xFF);
    EXPECT_EQ(s[21], 0xFF);
    EXPECT_EQ(s[22], 0x12);
    EXPECT_EQ(s[23], 0x34);
    EXPECT_EQ(s[24], 77);
    close(fd);
    EXPECT_FALSE(WriteText(control, "offering 0\n"));
    EXPECT_FALSE(WriteText(control, "offering 1,x\n"));

    // A bad line changes nothing, not even the good lines in front of it.
    EXPECT_FALSE(WriteText(control, "busy 5\nbusy lots\n"));
    EXPECT_FALSE(WriteText(control, "no-such-knob 1\n"));
    EXPECT_NE(ReadText(control).find("busy 0\n"), std::string::npos);
}

}  // namespace
}  // namespace cardsim_test
