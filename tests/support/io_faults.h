// SPDX-License-Identifier: BSD-3-Clause
// File-call faults through the platform call table: CreateFileA,
// SetFilePointer, ReadFile and WriteFile are counted per call, and the nth
// call of one of them fails or moves fewer bytes than asked, once. The Sleep
// calls are logged beside them, so a test sees the pauses a call took.
#ifndef KOLV_TESTS_IO_FAULTS_H
#define KOLV_TESTS_IO_FAULTS_H

#include <stdint.h>

#include <vector>

#include "platform/platform.h"

enum class IoCall { kCreateFile, kSetFilePointer, kReadFile, kWriteFile };
constexpr int kIoCallKinds = 4;

enum class IoFault {
    kFail,   // the call fails with ERROR_NOT_READY and moves nothing
    kShort,  // ReadFile/WriteFile only: succeeds with a sector less (none of one)
};

struct IoCallLog {
    // Per call kind, in call order: did the call succeed (and, for ReadFile
    // and WriteFile, move everything it was asked to)?
    std::vector<bool> whole[kIoCallKinds];
    std::vector<IoCall> order;     // every call, in order
    std::vector<HANDLE> opened;    // handles CreateFileA returned
    std::vector<uint32_t> sleeps;  // Sleep arguments, in order
};

const char* IoCallName(IoCall call);

// Starts counting from now with no fault.
void CountIoCalls();
// Starts counting from now; the nth call of `call` (1 = the next) misbehaves.
void InjectIoFault(IoCall call, int n, IoFault fault);
// Whether the injected fault has happened since the last start.
bool IoFaultFired();
// What happened since the last start.
const IoCallLog& IoCalls();
// Restores the four calls and Sleep.
void StopIoFaults();

#endif  // KOLV_TESTS_IO_FAULTS_H
