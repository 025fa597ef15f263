// SPDX-License-Identifier: BSD-3-Clause
#include <stdio.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "briq.h"
#include "frame/frame.h"
#include "support/child.h"
#include "support/standin.h"

namespace {

// The counter belongs to the process, so its starting value shows only in a new process that has
// not drawn a number yet.
CHILD_MAIN(first_sequence) {
    (void)argc;
    (void)argv;
    printf("%u\n", static_cast<unsigned>(NextSequence()));
    return 0;
}

using LifecycleTest = StandInTest;

TEST_F(LifecycleTest, FirstSequenceOfAProcessIsOne) {
    ChildProcess child;
    ASSERT_TRUE(StartChild(&child, "first_sequence"));
    std::string line;
    ASSERT_TRUE(ReadLine(&child, &line));
    EXPECT_EQ(line, "1");
    EXPECT_EQ(WaitChild(&child), 0);
}

TEST_F(LifecycleTest, SequenceWrapsThroughZero) {
    // The counter is 16 bits wide: 65534 + 1 gives 65535, and the next step wraps to 0. Zero is
    // handed out like any other number, so callers cannot use it to mean "none".
    g_library.sequence = 65534;
    EXPECT_EQ(NextSequence(), 65535);
    EXPECT_EQ(NextSequence(), 0);
    EXPECT_EQ(NextSequence(), 1);
}

TEST_F(LifecycleTest, ThreadsGetDistinctSequenceNumbers) {
    g_library.sequence = 100;
    constexpr int kPerThread = 20000;
    std::vector<uint16_t> a;
    std::vector<uint16_t> b;
    std::thread ta([&] {
        for (int i = 0; i < kPerThread; ++i) {
            a.push_back(NextSequence());
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < kPerThread; ++i) {
            b.push_back(NextSequence());
        }
    });
    ta.join();
    tb.join();
    std::set<uint16_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    ASSERT_EQ(all.size(), 2u * kPerThread);
    EXPECT_EQ(*all.begin(), 101);
    EXPECT_EQ(*all.rbegin(), 100 + 2 * kPerThread);
}

TEST_F(LifecycleTest, AllocZeroedGivesZeroedAlignedBlocks) {
    // The sizes include some that are no multiple of four and the two values on either side of the
    // 512-byte alignment.
    for (uint32_t size : {1u, 3u, 4u, 7u, 512u, 513u, 8704u}) {
        SCOPED_TRACE(size);
        unsigned char* dirty = static_cast<unsigned char*>(AllocZeroed(size));
        ASSERT_NE(dirty, nullptr);
        // Fills the block before freeing it, so that the next allocation may get the same memory
        // back dirty. Fresh memory could be zero by chance and would prove nothing.
        memset(dirty, 0xA5, size);
        FreeBlock(dirty);
        unsigned char* block = static_cast<unsigned char*>(AllocZeroed(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 512, 0u);
        for (uint32_t i = 0; i < size; ++i) {
            ASSERT_EQ(block[i], 0) << i;
        }
        FreeBlock(block);
    }
    FreeBlock(nullptr);
}

TEST_F(LifecycleTest, AllocationFailureGivesNull) {
    FailAllocationAt(2);
    void* first = AllocZeroed(16);
    EXPECT_NE(first, nullptr);
    // Only the second allocation fails. The third works again, so a failure is not remembered.
    EXPECT_EQ(AllocZeroed(16), nullptr);
    void* third = AllocZeroed(16);
    EXPECT_NE(third, nullptr);
    FreeBlock(first);
    FreeBlock(third);
    EXPECT_EQ(LiveAllocations(), 0);
}

TEST_F(LifecycleTest, ListingSetsTheErrorMode) {
    osSetErrorMode(0);
    uint32_t size = 0;
    int32_t count = 0;
    EXPECT_EQ(BRIQListRemovableDrives(nullptr, &size, &count), BRIQ_OK);
    EXPECT_EQ(PosixGetErrorMode(), 0x8003u);
    // Cleared again so that the second call has to set the mode itself. It does so although it
    // then refuses the null size pointer, so the mode is set before the parameters are checked.
    osSetErrorMode(0);
    EXPECT_EQ(BRIQListRemovableDrives(nullptr, nullptr, &count), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(PosixGetErrorMode(), 0x8003u);
}

// Records the order of the load and unload calls.
std::vector<std::string> g_calls;
// The recorders compare against this address and log any other critical section as the registry
// lock.
CRITICAL_SECTION* g_allocatorLock = &g_library.allocatorLock;

void WINAPI RecInit(LPCRITICAL_SECTION s) {
    g_calls.push_back(s == g_allocatorLock ? "init allocator lock" : "init registry lock");
    InitializeCriticalSection(s);
}
void WINAPI RecDelete(LPCRITICAL_SECTION s) {
    g_calls.push_back(s == g_allocatorLock ? "delete allocator lock" : "delete registry lock");
    DeleteCriticalSection(s);
}
BOOL WINAPI RecFrequency(LARGE_INTEGER* f) {
    g_calls.push_back("frequency");
    return QueryPerformanceFrequency(f);
}
UINT WINAPI RecErrorMode(UINT mode) {
    g_calls.push_back("error mode " + std::to_string(mode));
    return SetErrorMode(mode);
}
HRESULT WINAPI RecCoInit(LPVOID p) {
    g_calls.push_back(p == nullptr ? "com init" : "com init with argument");
    return CoInitialize(p);
}
void WINAPI RecCoUninit() {
    g_calls.push_back("com uninit");
    CoUninitialize();
}
// Unlike the other recorders this one does not forward. The made-up id shows later that
// LibraryAttach stored what the call returned.
DWORD WINAPI RecProcessId() {
    g_calls.push_back("process id");
    return 4242;
}

TEST_F(LifecycleTest, LoadAndUnloadRunInOrder) {
    // The load below overwrites the id with 4242, so the real one is kept and put back at the end.
    DWORD pid = g_library.processId;
    PlatformSetCall("InitializeCriticalSection", reinterpret_cast<PlatformFn>(&RecInit));
    PlatformSetCall("DeleteCriticalSection", reinterpret_cast<PlatformFn>(&RecDelete));
    PlatformSetCall("QueryPerformanceFrequency", reinterpret_cast<PlatformFn>(&RecFrequency));
    PlatformSetCall("SetErrorMode", reinterpret_cast<PlatformFn>(&RecErrorMode));
    PlatformSetCall("CoInitialize", reinterpret_cast<PlatformFn>(&RecCoInit));
    PlatformSetCall("CoUninitialize", reinterpret_cast<PlatformFn>(&RecCoUninit));
    PlatformSetCall("GetCurrentProcessId", reinterpret_cast<PlatformFn>(&RecProcessId));
    g_calls.clear();
    LibraryDetach();
    LibraryDetach();  // the flags make a second unload delete nothing
    LibraryAttach();
    PlatformResetCalls();
    // The first unload gives three entries and the second only "com uninit". The load gives the
    // other six, where 32771 is 0x8003 in decimal.
    std::vector<std::string> expected = {"com uninit",
                                         "delete registry lock",
                                         "delete allocator lock",
                                         "com uninit",
                                         "init allocator lock",
                                         "frequency",
                                         "error mode 32771",
                                         "com init",
                                         "init registry lock",
                                         "process id"};
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(g_library.processId, 4242u);
    EXPECT_EQ(g_library.counterFrequency, 10000000);
    g_library.processId = pid;
    osCoInitialize(nullptr);  // balance the second unload
}

TEST_F(LifecycleTest, LoadWithoutPerformanceCounterLeavesFrequencyZero) {
    PosixClockSetNoCounter(true);
    LibraryDetach();
    LibraryAttach();
    EXPECT_EQ(g_library.counterFrequency, 0);
    // The reload with the counter back restores the frequency for the tests that run later in this
    // process.
    PosixClockSetNoCounter(false);
    LibraryDetach();
    LibraryAttach();
    EXPECT_EQ(g_library.counterFrequency, 10000000);
}

}  // namespace
