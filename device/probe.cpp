// SPDX-License-Identifier: BSD-3-Clause
#include "probe.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "frame/registry.h"

namespace {

constexpr uint32_t kProbeSleepMs = 20;
constexpr uint32_t kMaxBusyReads = 9000;
constexpr uint32_t kPrimingWrites = 11;
constexpr uint8_t kPrimingMark = 0x42;  // 'B'
const char kVolumeIoFileName[] = "SMART_IO.CRD";

// The probe's own decoding: unlike the poller's, codes 0 and 2 (type 1) of
// an inactive card and the unknown codes of an active one give 0.
uint32_t ProbeTypeNibble(uint8_t state) {
    uint32_t nibble = IoTypeOfCode(state & 0x0F);
    return nibble == 1 && (state & CARD_ACTIVE) == 0 ? 0 : nibble;
}

// Sleeps 20 ms and reads the base of the I/O area; repeats while the reply is
// busy and busyLimit allows (at most busyLimit reads in all).
int PollProbeReply(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t busyLimit,
                   uint8_t* reply) {
    // Counting starts at 1, so a limit of 1 means one sleep and one read. With kMaxBusyReads the
    // sleeps alone can add up to 9000 * 20 ms = 180 s. A reply still busy at the limit also
    // returns BRIQ_OK: the result tells only that the reads worked.
    for (uint32_t reads = 1;; ++reads) {
        osSleep(kProbeSleepMs);
        uint32_t length = SECTOR_SIZE;
        int result = ReadIoArea(handle, accessMode, ioOffset, 1, reply, &length);
        if (result != BRIQ_OK) {
            return result;
        }
        if (reply[RESPONSE_STATUS] != STATUS_BUSY || reads >= busyLimit) {
            return BRIQ_OK;
        }
    }
}

void BuildProbeBlock(uint8_t* block, uint16_t sequence, bool priming) {
    memset(block, 0, COMMAND_HEADER_SIZE);
    BuildCommandHeader(block, 0, 0, 0xFD, 0, sequence);
    if (priming) {
        block[12] = kPrimingMark;
    }
}

}  // namespace

int ProbeCardOnce(HANDLE handle, int connecting, int accessMode, uint32_t ioOffset, int* cardActive,
                  uint32_t* ioType) {
    if (IsBadHandle(handle) || cardActive == nullptr || ioType == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *cardActive = 0;
    *ioType = 0;
    // The 512-byte alignment of AllocZeroed lets unbuffered sector reads fill this block directly.
    // From here on, each path has to reach FreeBlock.
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (reply == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint8_t block[COMMAND_HEADER_SIZE];
    BuildProbeBlock(block, NextSequence(), false);
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, block, sizeof block);
    if (result == BRIQ_OK) {
        // Listing takes the first reply whatever it says.
        result =
            PollProbeReply(handle, accessMode, ioOffset, connecting ? kMaxBusyReads : 1, reply);
    }
    if (result == BRIQ_OK) {
        uint8_t state = reply[RESPONSE_CARD_STATE];
        // The variant bits are merged into the decoded type: low nibble 6 with variant 0x20 gives
        // 4 | 0x20 = 0x24.
        uint32_t variant = state & CARD_VARIANT_MASK;
        *cardActive = (state & CARD_ACTIVE) != 0 ? 1 : 0;
        *ioType = ProbeTypeNibble(state) | variant;
        if (variant == 0x10 || variant == 0x20) {
            if (!connecting) {
                // Compares the 12 characters of the name without its terminator.
                if (memcmp(reply + 40, kVolumeIoFileName, 12) != 0) {
                    result = BRIQ_ERR_BAD_RESPONSE;
                }
            } else if (reply[29] == 0 && reply[30] == 0) {
                result = PrimeIoArea(handle, accessMode, ioOffset, variant);
            }
        }
    }
    FreeBlock(reply);
    return result;
}

int ProbeCard(HANDLE handle, int connecting, int accessMode, uint32_t ioOffset, int* cardActive,
              uint32_t* ioType) {
    int attempts = connecting ? 1 : 2;
    uint32_t pauseMs = connecting ? 500 : 20;
    int result = BRIQ_ERR_FAILED;
    for (int i = 0; i < attempts; ++i) {
        result = ProbeCardOnce(handle, connecting, accessMode, ioOffset, cardActive, ioType);
        // Bad arguments would fail the same way again, so they end the loop; other errors, a wrong
        // file name included, use up the attempts. The pause below follows the last failure too.
        if (result == BRIQ_OK || result == BRIQ_ERR_INVALID_PARAMETER) {
            break;
        }
        osSleep(pauseMs);
    }
    return result;
}

int PrimeIoArea(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t variant) {
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (reply == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint8_t block[COMMAND_HEADER_SIZE];
    // Built once, so all the priming writes carry the same sequence number.
    BuildProbeBlock(block, NextSequence(), true);
    // Only the write position moves, while polling stays at ioOffset. With variant 0x20 the last
    // of the 11 writes lands 10 * 1024 = 10240 bytes past the start, otherwise 5120.
    uint32_t offset = accessMode == ACCESS_FILE ? 0 : ioOffset;
    uint32_t step = variant == 0x20 ? 1024 : 512;
    int result = BRIQ_OK;
    for (uint32_t i = 0; i < kPrimingWrites && result == BRIQ_OK; ++i, offset += step) {
        result = WriteIoArea(handle, accessMode, offset, 1, block, sizeof block);
        if (result == BRIQ_OK) {
            result = PollProbeReply(handle, accessMode, ioOffset, kMaxBusyReads, reply);
        }
    }
    FreeBlock(reply);
    return result;
}
