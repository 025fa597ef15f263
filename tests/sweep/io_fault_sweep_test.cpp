// SPDX-License-Identifier: BSD-3-Clause
// Every export against every file-call fault: on a simulated card of each IO
// type, in file mode and in volume mode, the nth CreateFileA, SetFilePointer,
// ReadFile or WriteFile of a call fails or moves less than asked, for every n
// the clean call reaches. Each faulted call must fail (or, where the library
// has a second way, take it), pause as failed card commands do, leave no
// memory, handle, lock or registry entry behind, and the same call on the same
// handle must work again once the fault is gone.
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "briq.h"
#include "frame/named_lock.h"
#include "frame/registry.h"
#include "support/io_faults.h"
#include "support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::MakeCardState;

struct Family {
    const char* name;
    uint8_t variant;
    uint8_t rawType;
    uint32_t echoBytes;  // data of the echo APDU the transmit exports send
};

const Family kFamilies[] = {
    {"type1", 0, 0, 200}, {"type2", 0, 1, 200},       {"type3", 0, 3, 200},
    {"type4", 0, 6, 600}, {"type4v10", 0x10, 6, 600}, {"type4v20", 0x20, 6, 600},
};

// What a faulted call of the export has to give.
enum class Rule {
    kNoIo,         // the export never touches the card's files
    kCardCommand,  // a failure code, after exactly one 500 ms pause, taken last
    kConnect,      // a failure code, or the volume when the fault hit the file
    kList,         // success; the drive may be missing from the list
};

// State one run works on: the card, the connected handle and what the
// export handed back.
struct Session {
    const Family* family = nullptr;
    bool volume = false;
    SimDrive* drive = nullptr;
    BRIQ_HANDLE handle = nullptr;
    int32_t mode = 0;
    uint32_t offset = 0;
    uint32_t ioType = 0;
    Bytes apdu;
    Bytes out;  // the export's output, compared with the clean call's
    BRIQ_HANDLE connected = nullptr;
    bool slowPolls = false;  // a long command on a variant-0x20 card
    uint32_t registration = 0;
    HANDLE window = nullptr;
};

struct Export {
    const char* name;
    Rule rule;
    int32_t (*call)(Session&);
    void (*undo)(Session&);               // gives back what a successful call keeps
    void (*prepare)(Session&) = nullptr;  // runs before the call, unobserved
    // The exchange whose failure the export does not report (it still
    // pauses): the switch back from long-command mode, or the controller's
    // reset when the card's follows.
    enum Quiet { kNone, kLastExchange, kFirstExchange } quiet = kNone;
};

// The raw answer of a transmit export, or the data and the status word apart.
int32_t Transmit(Session& r, bool special, bool ex, int32_t mode = BRIQ_MODE_NORMAL) {
    r.slowPolls = mode == BRIQ_MODE_LONG && r.family->variant == 0x20;
    Bytes response(8704);
    uint32_t length = static_cast<uint32_t>(response.size());
    uint32_t sw = 0;
    const uint32_t n = static_cast<uint32_t>(r.apdu.size());
    int32_t rc;
    if (ex) {
        rc = special
                 ? BRIQTransmitSpecialEx(r.handle, r.apdu.data(), n, mode, response.data(), &length)
                 : BRIQTransmitEx(r.handle, r.apdu.data(), n, mode, response.data(), &length);
    } else {
        rc = special
                 ? BRIQTransmitSpecial(r.handle, r.apdu.data(), n, mode, response.data(), &length,
                                       &sw)
                 : BRIQTransmit(r.handle, r.apdu.data(), n, mode, response.data(), &length, &sw);
    }
    if (rc == BRIQ_OK) {
        response.resize(length);
        if (!ex) {
            response.push_back(static_cast<uint8_t>(sw >> 8));
            response.push_back(static_cast<uint8_t>(sw));
        }
        r.out = response;
    }
    return rc;
}

// Calls fill with a buffer of capacity bytes and keeps what it delivered.
template <typename Fill>
int32_t Collect(Session& r, size_t capacity, Fill fill) {
    Bytes buffer(capacity);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    int32_t rc = fill(buffer.data(), &length);
    if (rc == BRIQ_OK) {
        buffer.resize(length);
        r.out = buffer;
    }
    return rc;
}

int32_t Sized(Session& r, int32_t (*query)(BRIQ_HANDLE, uint8_t*, uint32_t*)) {
    return Collect(r, 512, [&](uint8_t* b, uint32_t* n) { return query(r.handle, b, n); });
}

// A list export into a buffer, its count dropped.
int32_t Listed(Session& r, int32_t (*list)(char*, uint32_t*, int32_t*)) {
    return Collect(r, 128, [&](uint8_t* b, uint32_t* n) {
        int32_t count = -1;
        return list(reinterpret_cast<char*>(b), n, &count);
    });
}

int32_t Connect(Session& r) {
    int32_t rc = BRIQConnectDev("E:", &r.connected);
    int32_t mode = 0;
    uint32_t offset = 0;
    uint32_t ioType = 0;
    if (rc == BRIQ_OK && GetDeviceChannel(r.connected, &mode, &offset, &ioType) == BRIQ_OK) {
        r.out = {static_cast<uint8_t>(mode), static_cast<uint8_t>(ioType)};
    }
    return rc;
}

void Register(Session& r) {
    r.window = PosixCreateWindow();
    ASSERT_EQ(BRIQRegisterHWPNP(r.window, 0x8001, &r.registration), BRIQ_OK);
}

void Disconnected(Session& r) {
    if (r.connected != nullptr) {
        EXPECT_EQ(BRIQDisconnectDev(r.connected), BRIQ_OK);
        r.connected = nullptr;
    }
}

// In the order of briq.h.
const Export kExports[] = {
    {"ListRemovableDrives", Rule::kNoIo,
     [](Session& r) { return Listed(r, BRIQListRemovableDrives); }, nullptr},
    {"ListDevs", Rule::kList, [](Session& r) { return Listed(r, BRIQListDevs); }, nullptr},
    {"ConnectDev", Rule::kConnect, Connect, Disconnected},
    {"DisconnectDev", Rule::kNoIo,
     [](Session& r) {
         int32_t rc = BRIQDisconnectDev(r.handle);
         r.handle = nullptr;
         return rc;
     },
     nullptr},
    {"BeginTransaction", Rule::kNoIo, [](Session& r) { return BRIQBeginTransaction(r.handle); },
     [](Session& r) { EXPECT_EQ(BRIQEndTransaction(r.handle), BRIQ_OK); }},
    {"EndTransaction", Rule::kNoIo, [](Session& r) { return BRIQEndTransaction(r.handle); },
     nullptr, [](Session& r) { ASSERT_EQ(BRIQBeginTransaction(r.handle), BRIQ_OK); }},
    {"GetDriveName", Rule::kNoIo,
     [](Session& r) {
         char name[8] = {0};
         uint32_t length = sizeof name;
         int32_t rc = BRIQGetDriveName(r.handle, name, &length);
         r.out.assign(name, name + length);
         return rc;
     },
     nullptr},
    {"GetSCIOType", Rule::kNoIo,
     [](Session& r) {
         uint32_t t = 0;
         int32_t rc = BRIQGetSCIOType(r.handle, &t);
         r.out = {static_cast<uint8_t>(t)};
         return rc;
     },
     nullptr},
    {"RegisterHWPNP", Rule::kNoIo,
     [](Session& r) {
         r.window = PosixCreateWindow();
         return BRIQRegisterHWPNP(r.window, 0x8001, &r.registration);
     },
     [](Session& r) { EXPECT_EQ(BRIQUnregisterHWPNP(r.registration), BRIQ_OK); }},
    {"UnregisterHWPNP", Rule::kNoIo, [](Session& r) { return BRIQUnregisterHWPNP(r.registration); },
     nullptr, Register},
    {"ResetCard", Rule::kCardCommand, [](Session& r) { return Sized(r, BRIQResetCard); }, nullptr},
    {"ResetController", Rule::kCardCommand,
     [](Session& r) { return BRIQResetController(r.handle, BRIQ_RESET_CONTROLLER); }, nullptr},
    {"ResetController and card", Rule::kCardCommand,
     [](Session& r) { return BRIQResetController(r.handle, BRIQ_RESET_CONTROLLER_AND_CARD); },
     nullptr, nullptr, Export::kFirstExchange},
    {"GetFirmwareVer", Rule::kCardCommand, [](Session& r) { return Sized(r, BRIQGetFirmwareVer); },
     nullptr},
    {"GetFlashID", Rule::kCardCommand, [](Session& r) { return Sized(r, BRIQGetFlashID); },
     nullptr},
    {"TransmitEx", Rule::kCardCommand, [](Session& r) { return Transmit(r, false, true); },
     nullptr},
    {"Transmit", Rule::kCardCommand, [](Session& r) { return Transmit(r, false, false); }, nullptr},
    {"TransmitEx long", Rule::kCardCommand,
     [](Session& r) { return Transmit(r, false, true, BRIQ_MODE_LONG); }, nullptr, nullptr,
     Export::kLastExchange},
    {"Transmit long", Rule::kCardCommand,
     [](Session& r) { return Transmit(r, false, false, BRIQ_MODE_LONG); }, nullptr, nullptr,
     Export::kLastExchange},
    {"TransmitSpecialEx", Rule::kCardCommand, [](Session& r) { return Transmit(r, true, true); },
     nullptr},
    {"TransmitSpecial", Rule::kCardCommand, [](Session& r) { return Transmit(r, true, false); },
     nullptr},
};

struct FaultKind {
    IoCall call;
    IoFault fault;
    const char* name;
};

const FaultKind kFaults[] = {
    {IoCall::kCreateFile, IoFault::kFail, "CreateFileA fails"},
    {IoCall::kSetFilePointer, IoFault::kFail, "SetFilePointer fails"},
    {IoCall::kReadFile, IoFault::kFail, "ReadFile fails"},
    {IoCall::kReadFile, IoFault::kShort, "ReadFile short"},
    {IoCall::kWriteFile, IoFault::kFail, "WriteFile fails"},
    {IoCall::kWriteFile, IoFault::kShort, "WriteFile short"},
};

// A thread that holds none of them can take each of the drive's named locks
// at once: a lock still owned after a call is a leak even when its handle was
// closed, and only another thread can tell.
void ExpectLocksFree() {
    const char* const prefixes[] = {CREATE_FILE_LOCK_PREFIX, CARD_LOCK_PREFIX,
                                    TRANSACTION_LOCK_PREFIX};
    bool free[3] = {false, false, false};
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) {
            std::string name = std::string(prefixes[i]) + "E:";
            HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
            if (m == nullptr) {
                continue;
            }
            DWORD waited = WaitForSingleObject(m, 0);
            free[i] = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
            if (free[i]) {
                ReleaseMutex(m);
            }
            CloseHandle(m);
        }
    });
    other.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(free[i]) << prefixes[i] << "E: is still owned";
    }
}

class IoFaultSweep : public SimDeviceTest,
                     public ::testing::WithParamInterface<std::tuple<int, bool>> {
  protected:
    // A fresh card, inactive and unprimed so that connecting resets and
    // primes it; in volume mode the medium is write-protected, so no I/O
    // file can be made and the connect goes to the raw volume.
    void SetUpRun(Session& r, bool connect) {
        r.family = &kFamilies[std::get<0>(GetParam())];
        r.volume = std::get<1>(GetParam());
        briqsim::MediumConfig config = SimConfig(
            MakeCardState(false, r.family->variant, r.family->rawType), briqsim::FatKind::kFat16);
        config.volume.fsSectors = 8192;  // a small FAT16 volume is quick to build
        config.volume.sectorsPerCluster = 1;
        config.writeProtected = r.volume;
        r.drive = AttachSimCard('E', config);
        ASSERT_NE(r.drive, nullptr);
        r.apdu = EchoApdu(r.family->echoBytes);
        if (connect) {
            ASSERT_EQ(BRIQConnectDev("E:", &r.handle), BRIQ_OK);
            ASSERT_EQ(GetDeviceChannel(r.handle, &r.mode, &r.offset, &r.ioType), BRIQ_OK);
            ASSERT_EQ(r.mode, r.volume ? ACCESS_VOLUME : ACCESS_FILE);
        }
    }

    void TearDownRun(Session& r) {
        if (r.handle != nullptr) {
            EXPECT_EQ(BRIQDisconnectDev(r.handle), BRIQ_OK);
        }
        if (r.window != nullptr) {
            PosixDestroyWindow(r.window);
        }
        DetachSimCard(r.drive);
    }

    // The registry still describes the handle as connected, with no
    // transaction left open.
    static void ExpectRecordKept(const Session& r) {
        int32_t mode = 0;
        uint32_t offset = 0;
        uint32_t ioType = 0;
        ASSERT_EQ(GetDeviceChannel(r.handle, &mode, &offset, &ioType), BRIQ_OK);
        EXPECT_EQ(mode, r.mode);
        EXPECT_EQ(offset, r.offset);
        EXPECT_EQ(ioType, r.ioType);
        HANDLE lock = reinterpret_cast<HANDLE>(1);
        ASSERT_EQ(GetTransactionLock(r.handle, &lock), BRIQ_OK);
        EXPECT_EQ(lock, nullptr);
    }

    // Handles opened during the call are not registered, unless the call
    // handed one out as connected.
    static void ExpectNoStrayRecords(const IoCallLog& log, const Session& r) {
        for (HANDLE h : log.opened) {
            if (h == r.connected || h == r.handle) {
                continue;
            }
            uint32_t ioType = 0;
            EXPECT_EQ(GetIoType(h, &ioType), BRIQ_ERR_FAILED);
        }
    }

    // One call of the export with the fault armed (or only counting when
    // `fault` is null); returns the points the clean call offers.
    void RunOnce(const Export& e, const FaultKind* fault, int n, Bytes* cleanOut, uint64_t* cleanUs,
                 IoCallLog* cleanLog) {
        Session r;
        bool connect = e.rule != Rule::kConnect;
        CountAllocations();
        int handles = PosixHandleCount();
        SetUpRun(r, connect);
        if (HasFatalFailure()) {
            return;
        }
        if (e.prepare != nullptr) {
            e.prepare(r);
            if (HasFatalFailure()) {
                return;
            }
        }
        uint64_t start = PosixClockNowUs();
        if (fault == nullptr) {
            CountIoCalls();
        } else {
            InjectIoFault(fault->call, n, fault->fault);
        }
        int32_t rc = e.call(r);
        bool fired = IoFaultFired();
        IoCallLog log = IoCalls();
        StopIoFaults();
        uint64_t took = PosixClockNowUs() - start;

        if (fault == nullptr) {
            EXPECT_EQ(rc, BRIQ_OK);
            *cleanOut = r.out;
            *cleanUs = took;
            *cleanLog = log;
        } else {
            EXPECT_TRUE(fired);
            bool quiet = Quiet(e, *cleanLog, Position(*cleanLog, fault->call, n));
            ExpectFaultedResult(e, r, rc, log, quiet);
            if (quiet) {
                EXPECT_EQ(r.out, *cleanOut);
            }
            // No poller may turn the fault into a wait for its time-out.
            EXPECT_LE(took, 2 * *cleanUs + 1000000) << "virtual microseconds";
        }
        if (rc == BRIQ_OK && e.undo != nullptr) {
            e.undo(r);
        }
        if (r.handle != nullptr) {
            ExpectRecordKept(r);
        }
        ExpectNoStrayRecords(log, r);
        ExpectLocksFree();
        if (fault != nullptr && e.rule != Rule::kNoIo) {
            // The fault is gone: the same call works on the same handle.
            r.out.clear();
            EXPECT_EQ(e.call(r), BRIQ_OK);
            EXPECT_EQ(r.out, *cleanOut);
            if (e.undo != nullptr) {
                e.undo(r);
            }
        }
        TearDownRun(r);
        EXPECT_EQ(LiveAllocations(), 0);
        StopAllocationFaults();
        EXPECT_EQ(PosixHandleCount(), handles);
        ExpectLocksFree();
    }

    // Where the nth call of a kind stands among all calls.
    static size_t Position(const IoCallLog& log, IoCall call, int n) {
        for (size_t i = 0; i < log.order.size(); ++i) {
            if (log.order[i] == call && --n == 0) {
                return i;
            }
        }
        return log.order.size();
    }

    // Whether the call at this position of a clean call belongs to the
    // exchange whose failure the export does not report. An exchange begins
    // with the seek of its write.
    bool Quiet(const Export& e, const IoCallLog& clean, size_t position) const {
        std::vector<size_t> starts;
        for (size_t i = 1; i < clean.order.size(); ++i) {
            if (clean.order[i] == IoCall::kWriteFile &&
                clean.order[i - 1] == IoCall::kSetFilePointer) {
                starts.push_back(i - 1);
            }
        }
        switch (e.quiet) {
            case Export::kLastExchange:
                // Variant-0x20 cards are never switched to long-command mode.
                return kFamilies[std::get<0>(GetParam())].variant != 0x20 && !starts.empty() &&
                       position >= starts.back();
            case Export::kFirstExchange:
                return starts.size() > 1 && position < starts[1];
            default:
                return false;
        }
    }

    static void ExpectFaultedResult(const Export& e, Session& r, int32_t rc, const IoCallLog& log,
                                    bool quiet) {
        EXPECT_NE(rc, 0x0FFF0001) << "card busy never leaves the library";
        switch (e.rule) {
            case Rule::kNoIo:
                ADD_FAILURE() << "an export without file calls met a file fault";
                break;
            case Rule::kList:
                EXPECT_EQ(rc, BRIQ_OK);
                break;
            case Rule::kConnect:
                if (rc == BRIQ_OK) {
                    // Only the file can be given up for the volume.
                    int32_t mode = 0;
                    uint32_t offset = 0;
                    uint32_t ioType = 0;
                    ASSERT_EQ(GetDeviceChannel(r.connected, &mode, &offset, &ioType), BRIQ_OK);
                    EXPECT_FALSE(r.volume);
                    EXPECT_EQ(mode, ACCESS_VOLUME);
                }
                break;
            case Rule::kCardCommand: {
                // A quiet failure leaves the export's result to the rest.
                EXPECT_EQ(rc == BRIQ_OK, quiet);
                int pauses = 0;
                for (uint32_t ms : log.sleeps) {
                    pauses += ms == 500 ? 1 : 0;
                }
                // The slow polls of a long command on a variant-0x20 card
                // take the same 500 ms before each read.
                if (!r.slowPolls) {
                    EXPECT_EQ(pauses, 1);
                }
                if (!quiet) {
                    EXPECT_TRUE(!log.sleeps.empty() && log.sleeps.back() == 500);
                }
                break;
            }
        }
    }
};

TEST_P(IoFaultSweep, EveryFileCallOfEveryExport) {
    std::string report;
    for (const Export& e : kExports) {
        Bytes cleanOut;
        uint64_t cleanUs = 0;
        IoCallLog clean;
        {
            SCOPED_TRACE(std::string(e.name) + " without faults");
            RunOnce(e, nullptr, 0, &cleanOut, &cleanUs, &clean);
        }
        int points = 0;
        for (const FaultKind& f : kFaults) {
            const std::vector<bool>& calls = clean.whole[static_cast<int>(f.call)];
            for (size_t i = 0; i < calls.size(); ++i) {
                if (!calls[i]) {
                    continue;  // failing already: nothing to inject
                }
                SCOPED_TRACE(std::string(e.name) + ": " + f.name + " at call " +
                             std::to_string(i + 1));
                ++points;
                RunOnce(e, &f, static_cast<int>(i + 1), &cleanOut, &cleanUs, &clean);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
        if (e.rule == Rule::kNoIo) {
            EXPECT_EQ(points, 0) << e.name;
        } else if (e.rule != Rule::kList || !std::get<1>(GetParam())) {
            EXPECT_GT(points, 0) << e.name << " reached no file call";
        }
        report += " " + std::string(e.name) + "=" + std::to_string(points);
    }
    printf("failure points:%s\n", report.c_str());
}

INSTANTIATE_TEST_SUITE_P(AllTypes, IoFaultSweep,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(kFamilies[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_volume" : "_file");
                         });

}  // namespace
