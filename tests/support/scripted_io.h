// SPDX-License-Identifier: BSD-3-Clause
// A scripted mailbox behind the platform call table: SetFilePointer, ReadFile
// and WriteFile of one fake handle are served from a queue of sectors and
// recorded, so tests see exactly what the library wrote and read, and where.
#ifndef KOLV_TESTS_SCRIPTED_IO_H
#define KOLV_TESTS_SCRIPTED_IO_H

#include <stdint.h>

#include <deque>
#include <vector>

#include "platform/platform.h"

struct ScriptedWrite {
    uint32_t offset;
    std::vector<uint8_t> data;
};

struct ScriptedIo {
    // Sectors handed out by successive reads; when the queue is empty the last
    // one handed out is repeated (a mailbox keeps its content).
    std::deque<std::vector<uint8_t>> reads;
    std::vector<uint8_t> last;
    std::vector<ScriptedWrite> writes;
    std::vector<uint32_t> readOffsets;  // of the reads that reached the medium
    std::vector<uint32_t> readSizes;    // of every read asked for
    uint32_t position = 0;
    bool failReads = false;
    bool failWrites = false;
    bool emptyReads = false;  // reads succeed with 0 bytes
};

extern ScriptedIo* g_scripted;
// The handle the scripted calls answer to.
HANDLE ScriptedHandle();
// Routes the three calls to io until StopScriptedIo (or PlatformResetCalls),
// and admits writes anywhere below 2 GiB on the handle's volume.
void StartScriptedIo(ScriptedIo* io);
void StopScriptedIo();

// A response sector: marker, card state, status, data length, echoed sequence
// and process id (the library's by default), data from byte 32.
std::vector<uint8_t> ResponseSector(uint8_t cardState, uint8_t status, uint16_t sequence,
                                    const std::vector<uint8_t>& data = {}, uint32_t processId = 0);

#endif  // KOLV_TESTS_SCRIPTED_IO_H
