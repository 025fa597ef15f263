// SPDX-License-Identifier: BSD-3-Clause
// Every reader of card answers, on answer sectors built from the fuzzer's
// bytes. The first byte picks the reader; every following 12 bytes describe
// one sector (marker, card state, status, lengths, echoes, piece number, a
// few data bytes), so that the readers' checks are all reachable.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "device/probe.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "mailbox.h"
#include "platform/posix/testing.h"
#include "transmit/block.h"
#include "transmit/chunked.h"
#include "transmit/multi_sector.h"
#include "transmit/single_sector.h"

namespace {

constexpr uint16_t kSequence = 0x1234;
constexpr size_t kMaxSectors = 64;

void Fill(uint8_t* s, const uint8_t* d) {
    uint8_t how = d[0];
    if (how & 1) {
        memcpy(s, "RESPONSE*FROM*IO", 16);
    } else if (how & 2) {
        memcpy(s, "IO*WRITE*HEADER*", 16);
    }
    s[18] = d[1];                                     // card state
    s[19] = (how & 4) ? 0x60 : (how & 8) ? d[2] : 0;  // busy, a status, or done
    s[20] = d[3];                                     // data length high / piece number
    s[21] = d[4];
    uint16_t sequence = (how & 16) ? static_cast<uint16_t>(d[5] << 8 | d[6]) : kSequence;
    s[22] = static_cast<uint8_t>(sequence >> 8);
    s[23] = static_cast<uint8_t>(sequence);
    uint32_t pid = (how & 32) ? d[7] : g_library.processId;
    memcpy(s + 24, &pid, 4);
    // First-piece marks and lengths of every layout.
    s[29] = (how & 64) ? 0x9F : d[8];
    s[30] = d[9];
    s[31] = d[10];
    s[32] = (how & 128) ? 0x9F : d[11];
    s[33] = d[9];
    s[34] = d[10];
    s[256] = (how & 64) ? 0x9F : d[8];
    s[257] = d[9];
    s[258] = d[10];
    for (int i = 0; i < 8; ++i) {
        s[40 + i] = d[(i + 1) % 12];
        s[300 + i] = d[(i + 2) % 12];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    PosixClockSetVirtual(true);
    uint8_t which = data[0];
    size_t count = (size - 1) / 12;
    if (count > kMaxSectors) {
        count = kMaxSectors;
    }
    std::vector<uint8_t> sectors(count * 512, 0);
    for (size_t k = 0; k < count; ++k) {
        Fill(&sectors[k * 512], data + 1 + k * 12);
    }
    FuzzMailboxStart(sectors.data(), count);
    HANDLE h = FuzzHandle();
    ExchangeContext x = {h, ACCESS_FILE, 0, 4, (which % 9) == 7 ? 1 : 0};
    std::vector<uint8_t> buffer(8704 + 64, 0xEE);  // a guard behind every buffer
    uint32_t length = 0;
    uint32_t ioType = 0;
    int active = 0;
    int result = BRIQ_OK;
    uint32_t capacity = 0;
    switch (which % 9) {
        case 0:
        case 1:
            capacity = (which & 0x10) ? 64 : 512;
            length = capacity;
            result = PollResponse(which % 9, h, ACCESS_FILE, 0, 1000, kSequence, &ioType,
                                  buffer.data(), &length);
            break;
        case 2:
            capacity = 512;
            result = PollTypeThreeResponse(&x, 1000, kSequence, buffer.data(), &length);
            break;
        case 3:
            capacity = 4096;
            result = ReadMultiSectorResponse(&x, 1000, kSequence, buffer.data(), &length);
            break;
        case 4:
        case 5:
            capacity = (which % 9) == 4 ? 4320 : 512;
            length = capacity;
            result = ReadChunkedResponse(&x, 1000, kSequence, (which % 9) == 4 ? 4608 : 512,
                                         buffer.data(), &length);
            break;
        case 6:
        case 7:
            capacity = 8704;
            length = capacity;
            result = ReadBlockResponse(&x, kSequence, buffer.data(), &length);
            break;
        default:
            result = ProbeCardOnce(h, which & 0x10, ACCESS_FILE, 0, &active, &ioType);
            break;
    }
    FuzzMailboxStop();
    // No reader writes beyond what it was given, and a success never claims
    // more than that.
    for (size_t i = 8704; i < buffer.size(); ++i) {
        if (buffer[i] != 0xEE) {
            __builtin_trap();
        }
    }
    if (result == BRIQ_OK && capacity != 0 && length > capacity) {
        __builtin_trap();
    }
    return 0;
}
