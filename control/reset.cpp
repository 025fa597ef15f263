// SPDX-License-Identifier: BSD-3-Clause
#include "reset.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/card_lock.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/named_lock.h"
#include "frame/registry.h"

namespace {

constexpr uint32_t kResetTimeoutMs = 60000;
constexpr uint32_t kFailurePauseMs = 500;
// The poll result for card status 0xE0; ColdReset turns it into success with an empty answer.
constexpr int kColdResetPending = BRIQ_ERR_CARD_STATUS + 0xE0;

// Hands an answer to a caller under the size rule.
int ReportAnswer(const uint8_t* data, uint32_t n, uint8_t* answer, uint32_t* answerLength) {
    if (answerLength == nullptr) {
        return BRIQ_OK;
    }
    return DeliverSized(data, n, answer, answerLength);
}

// Writes one warm-reset block (command code, one payload byte) and polls its
// reply; *ioType receives the decoded type.
int WarmStep(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t command, uint8_t payload,
             uint8_t* scratch, uint32_t* ioType) {
    uint8_t block[COMMAND_HEADER_SIZE + 1] = {0};
    // The same number goes into the header and into the poll, tying the reply to this block.
    uint16_t sequence = NextSequence();
    BuildCommandHeader(block, 1, 0, command, 1, sequence);
    block[COMMAND_HEADER_SIZE] = payload;
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, block, sizeof block);
    if (result == BRIQ_OK) {
        // Polling may fill a whole sector, so scratch must hold SECTOR_SIZE bytes.
        uint32_t length = SECTOR_SIZE;
        result = PollResponse(0, handle, accessMode, ioOffset, kResetTimeoutMs, sequence, ioType,
                              scratch, &length);
    }
    return result;
}

}  // namespace

int ColdReset(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t* ioType, uint8_t* answer,
              uint32_t* answerLength) {
    if (handle == nullptr || ioType == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    int result = BRIQ_ERR_NO_MEMORY;
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(MAX_ANSWER_TO_RESET));
    if (reply != nullptr) {
        uint8_t block[COMMAND_HEADER_SIZE] = {0};
        uint16_t sequence = NextSequence();
        BuildCommandHeader(block, 0, 0, 0x01, 0, sequence);
        result = WriteIoArea(handle, accessMode, ioOffset, 1, block, sizeof block);
        uint32_t length = MAX_ANSWER_TO_RESET;
        if (result == BRIQ_OK) {
            result = PollResponse(0, handle, accessMode, ioOffset, kResetTimeoutMs, sequence,
                                  ioType, reply, &length);
        }
        if (result == kColdResetPending) {
            // The card asks for the warm reset: same family with bit 1 set.
            *ioType = (*ioType & 0x0D) | 0x02;
            // No answer goes with this status, so whatever length the poll left is dropped. Type 0
            // has become 2 and type 1 has become 3, and both lead ResetCardCore on to the warm
            // reset.
            length = 0;
            result = BRIQ_OK;
        }
        if (result == BRIQ_OK) {
            result = ReportAnswer(reply, length, answer, answerLength);
        }
        FreeBlock(reply);
    }
    // A bad argument or a short caller buffer is no card failure, so neither costs the pause.
    if (result != BRIQ_OK && result != BRIQ_ERR_INVALID_PARAMETER &&
        result != BRIQ_ERR_BUFFER_TOO_SMALL) {
        osSleep(kFailurePauseMs);
    }
    return result;
}

int WarmReset(HANDLE handle, int accessMode, uint32_t ioOffset) {
    if (handle == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    int result = BRIQ_ERR_NO_MEMORY;
    uint8_t* scratch = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (scratch != nullptr) {
        osSleep(300);
        uint32_t type = 0;
        result = WarmStep(handle, accessMode, ioOffset, 0x40, 0x41, scratch, &type);
        if (result == BRIQ_OK) {
            osSleep(100);
            // The type comes from the reply to the first step, not from the caller. A successful
            // warm reset sleeps 500 ms in total (300 + 100 + 100) whether or not this second step
            // runs.
            if ((type & 0x0F) == 3) {
                result = WarmStep(handle, accessMode, ioOffset, 0x41, 0x27, scratch, &type);
            }
        }
        if (result == BRIQ_OK) {
            osSleep(100);
        }
        FreeBlock(scratch);
    }
    if (result != BRIQ_OK && result != BRIQ_ERR_INVALID_PARAMETER) {
        osSleep(kFailurePauseMs);
    }
    return result;
}

int ResetCardCore(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t* answer,
                  uint32_t* answerLength) {
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t t = 0;
    int result = GetIoType(handle, &t);
    if (result != BRIQ_OK) {
        return result;
    }
    t &= 0x0F;
    uint8_t atr[MAX_ANSWER_TO_RESET];
    uint32_t atrLength = 0;
    if (t == 0 || t == 1) {
        // Taken before ColdReset overwrites t, since afterwards the starting type can no longer be
        // told.
        bool store = t == 0;
        atrLength = sizeof atr;
        result = ColdReset(handle, accessMode, ioOffset, &t, atr, &atrLength);
        if (result != BRIQ_OK) {
            return result;
        }
        if (store) {
            // Only an unknown type is learned; a recorded type 1 stays.
            result = SetIoType(handle, t);
            if (result != BRIQ_OK) {
                return result;
            }
            t &= 0x0F;
        }
    }
    // Tests the updated t: a card that began as 0 and came back as 2 enters here too, and its cold
    // answer is replaced by an empty one. Nibbles above 4 get no reset and report an empty answer.
    if (t == 2 || t == 3 || t == 4) {
        atrLength = 0;
        result = WarmReset(handle, accessMode, ioOffset);
        if (result != BRIQ_OK) {
            return result;
        }
    }
    return ReportAnswer(atr, atrLength, answer, answerLength);
}

extern "C" int32_t BRIQAPI BRIQResetCard(BRIQ_HANDLE handle, uint8_t* answer,
                                         uint32_t* answerLength) {
    EXPORT_CALL(call, "BRIQResetCard", "handle=%p answer=%p length=%u", handle, answer,
                LogU32(answerLength));
    SetLibraryErrorMode();
    HANDLE lock = nullptr;
    CardChannel channel;
    int result = LockCard(handle, &lock, &channel);
    if (result != BRIQ_OK) {
        return call.Done(result);
    }
    result = ResetCardCore(handle, channel.accessMode, channel.ioOffset, answer, answerLength);
    ReleaseNamedLock(lock);
    return call.Done(result);
}
