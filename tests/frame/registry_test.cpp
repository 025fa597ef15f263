// SPDX-License-Identifier: BSD-3-Clause
#include <string>
#include <thread>

#include "briq.h"
#include "frame/registry.h"
#include "support/standin.h"

namespace {

HANDLE H(uintptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}

class RegistryTest : public StandInTest {
  protected:
    void TearDown() override {
        // Covers 0x100 to 0x10F, registered or not, and ignores the error for unknown handles. A
        // test that uses a number outside this range has to unregister it itself.
        for (uintptr_t v = 0x100; v < 0x110; ++v) {
            UnregisterDevice(H(v));
        }
        StandInTest::TearDown();
    }
};

TEST_F(RegistryTest, RecordKeepsItsChannelAndFirstRegistrationWins) {
    ASSERT_EQ(RegisterDevice(H(0x100), "E:", ACCESS_VOLUME, 5246976), BRIQ_OK);
    // A second registration is refused and changes nothing: the reads below still give the mode
    // and offset of the first.
    EXPECT_EQ(RegisterDevice(H(0x100), "F:", ACCESS_FILE, 0), BRIQ_ERR_FAILED);
    int32_t mode = 0;
    uint32_t offset = 0;
    // The 99 shows that a new record reports 0 as its IO type and does not leave the output unset.
    uint32_t ioType = 99;
    ASSERT_EQ(GetDeviceChannel(H(0x100), &mode, &offset, &ioType), BRIQ_OK);
    EXPECT_EQ(mode, ACCESS_VOLUME);
    EXPECT_EQ(offset, 5246976u);
    EXPECT_EQ(ioType, 0u);
    ASSERT_EQ(SetIoType(H(0x100), 0x24), BRIQ_OK);
    ASSERT_EQ(GetIoType(H(0x100), &ioType), BRIQ_OK);
    EXPECT_EQ(ioType, 0x24u);
}

TEST_F(RegistryTest, DriveNameLengthLimitAndSizeQuery) {
    std::string name32(32, 'N');
    ASSERT_EQ(RegisterDevice(H(0x101), name32.c_str(), ACCESS_FILE, 0), BRIQ_OK);
    EXPECT_EQ(RegisterDevice(H(0x102), std::string(33, 'N').c_str(), ACCESS_FILE, 0),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterDevice(H(0x102), nullptr, ACCESS_FILE, 0), BRIQ_ERR_INVALID_PARAMETER);

    uint32_t length = 0;
    // A null buffer asks for the size. The answer includes the final zero: 32 + 1 = 33.
    ASSERT_EQ(GetDeviceName(H(0x101), nullptr, &length), BRIQ_OK);
    EXPECT_EQ(length, 33u);
    char buffer[40];
    memset(buffer, '#', sizeof buffer);
    // One byte short, with no room for the final zero. The call reports the 33 bytes it needs and
    // leaves the buffer alone, as the '#' shows.
    length = 32;
    EXPECT_EQ(GetDeviceName(H(0x101), buffer, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(buffer[0], '#');
    length = 33;
    ASSERT_EQ(GetDeviceName(H(0x101), buffer, &length), BRIQ_OK);
    EXPECT_EQ(std::string(buffer), name32);
    EXPECT_EQ(GetDeviceName(H(0x101), buffer, nullptr), BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, UnregisteredHandleFailsEveryOperation) {
    ASSERT_EQ(RegisterDevice(H(0x103), "E:", ACCESS_FILE, 0), BRIQ_OK);
    ASSERT_EQ(UnregisterDevice(H(0x103)), BRIQ_OK);
    // The sevens are markers: a call that fails for an unknown handle must not write its outputs.
    int32_t mode = 7;
    uint32_t offset = 7;
    uint32_t ioType = 7;
    uint32_t length = 7;
    HANDLE lock = H(7);
    EXPECT_EQ(UnregisterDevice(H(0x103)), BRIQ_ERR_FAILED);
    EXPECT_EQ(GetDeviceName(H(0x103), nullptr, &length), BRIQ_ERR_FAILED);
    EXPECT_EQ(GetDeviceChannel(H(0x103), &mode, &offset, &ioType), BRIQ_ERR_FAILED);
    EXPECT_EQ(GetIoType(H(0x103), &ioType), BRIQ_ERR_FAILED);
    EXPECT_EQ(SetIoType(H(0x103), 1), BRIQ_ERR_FAILED);
    EXPECT_EQ(AttachTransactionLock(H(0x103), H(1)), BRIQ_ERR_FAILED);
    EXPECT_EQ(GetTransactionLock(H(0x103), &lock), BRIQ_ERR_FAILED);
    EXPECT_EQ(ReleaseTransactionLock(H(0x103)), BRIQ_ERR_FAILED);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(lock, H(7));
}

TEST_F(RegistryTest, UnregisteringTheMiddleRecordKeepsTheOthers) {
    // 0x105 was registered between the other two, so removing it must leave the records on both
    // sides reachable.
    for (uintptr_t v : {0x104u, 0x105u, 0x106u}) {
        ASSERT_EQ(RegisterDevice(H(v), ("D" + std::to_string(v)).c_str(), ACCESS_FILE, 0), BRIQ_OK);
    }
    ASSERT_EQ(UnregisterDevice(H(0x105)), BRIQ_OK);
    uint32_t ioType = 0;
    EXPECT_EQ(GetIoType(H(0x104), &ioType), BRIQ_OK);
    EXPECT_EQ(GetIoType(H(0x105), &ioType), BRIQ_ERR_FAILED);
    EXPECT_EQ(GetIoType(H(0x106), &ioType), BRIQ_OK);
    ASSERT_EQ(UnregisterDevice(H(0x106)), BRIQ_OK);  // the head
    EXPECT_EQ(GetIoType(H(0x104), &ioType), BRIQ_OK);
}

TEST_F(RegistryTest, TransactionLockIsAttachedOnceAndReleasedByItsOwner) {
    ASSERT_EQ(RegisterDevice(H(0x107), "E:", ACCESS_FILE, 0), BRIQ_OK);
    // Not null, so the check below shows that null is really written when no lock is stored.
    HANDLE lock = H(1);
    ASSERT_EQ(GetTransactionLock(H(0x107), &lock), BRIQ_OK);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(ReleaseTransactionLock(H(0x107)), BRIQ_OK);  // none stored
    // Both mutexes are created owned by this thread, because releasing a mutex fails for a thread
    // that does not own it.
    HANDLE first = CreateMutexA(nullptr, TRUE, nullptr);
    HANDLE second = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(AttachTransactionLock(H(0x107), first), BRIQ_OK);
    // The refused handle stays with the caller, which attaches it later, once the first lock is
    // gone.
    EXPECT_EQ(AttachTransactionLock(H(0x107), second), BRIQ_ERR_FAILED);
    ASSERT_EQ(GetTransactionLock(H(0x107), &lock), BRIQ_OK);
    EXPECT_EQ(lock, first);
    // Counted just before the release, so a drop of one shows that the release also closes the
    // stored handle.
    int handles = PosixHandleCount();
    EXPECT_EQ(ReleaseTransactionLock(H(0x107)), BRIQ_OK);
    EXPECT_EQ(PosixHandleCount(), handles - 1);  // closed
    ASSERT_EQ(GetTransactionLock(H(0x107), &lock), BRIQ_OK);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(AttachTransactionLock(H(0x107), second), BRIQ_OK);
    // Another thread cannot give up this thread's mutex: it stays stored.
    int32_t other = -1;
    // The thread is joined before the result is read. After the failure the handle stays stored,
    // so the owner can still release it below.
    std::thread([&] { other = ReleaseTransactionLock(H(0x107)); }).join();
    EXPECT_EQ(other, static_cast<int32_t>(ERROR_NOT_OWNER));
    ASSERT_EQ(GetTransactionLock(H(0x107), &lock), BRIQ_OK);
    EXPECT_EQ(lock, second);
    EXPECT_EQ(ReleaseTransactionLock(H(0x107)), BRIQ_OK);
    EXPECT_EQ(UnregisterDevice(H(0x107)), BRIQ_OK);
}

TEST_F(RegistryTest, FailedRecordAllocationLeavesTheRegistryUnchanged) {
    FailAllocationAt(1);
    EXPECT_EQ(RegisterDevice(H(0x108), "E:", ACCESS_FILE, 0), BRIQ_ERR_NO_MEMORY);
    StopAllocationFaults();
    uint32_t ioType = 0;
    // The failed registration leaves no half-made record under this handle.
    EXPECT_EQ(GetIoType(H(0x108), &ioType), BRIQ_ERR_FAILED);
}

}  // namespace
