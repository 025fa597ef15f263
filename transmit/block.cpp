// SPDX-License-Identifier: BSD-3-Clause
// The variant-0x20 exchange: the word-reversed command block out, and the
// poll for the answer block on the fast or the slow plan.
#include "block.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"

namespace {

constexpr uint32_t kBlockHeader = 32;  // marker and block header, never word-reversed
constexpr uint32_t kLengthOffset = 30;

// Length padded to whole words; a length already on a word boundary still
// gets a full word of padding.
uint32_t Padded(uint32_t length) {
    // A length of 5 gives 8 and a length of 8 gives 12, so there are always 1 to 4 bytes of
    // padding.
    return 4 * (length / 4 + 1);
}

uint32_t WholeSectors(uint32_t size) {
    return (size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
}

// One exchange; special takes the shorter command limit and sizes the
// response block to the command block.
int Exchange(const ExchangeContext* x, bool special, const uint8_t* command, uint32_t commandLength,
             uint8_t* response, uint32_t* responseLength) {
    uint32_t limit = special ? MAX_APDU_BLOCK_SPECIAL : MAX_APDU_BLOCK;
    if (!CanExchange(x, command, commandLength, 0, limit, responseLength) || x->ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t padded = Padded(commandLength);
    uint8_t pad = static_cast<uint8_t>(padded - commandLength);
    uint32_t size = WholeSectors(padded + kBlockHeader);
    uint32_t answerSize = special ? size : BLOCK_RESPONSE_SIZE;
    uint8_t* block;
    uint8_t* answer;
    int result = AllocTwoBlocks(size, &block, answerSize, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    memcpy(block, kWriteMarker, MARKER_SIZE);
    BuildCommandHeader(block + MARKER_SIZE, 1, 0xC0, 0, 0, sequence);
    WriteBe16(block + kLengthOffset, static_cast<uint16_t>(padded));
    memcpy(block + kBlockHeader, command, commandLength);
    memset(block + kBlockHeader + commandLength, pad, pad);
    SwapWords(block + kBlockHeader, block + kBlockHeader, padded / 4);
    result = WriteIoArea(x->handle, x->accessMode, x->ioOffset, 0, block, size);
    uint32_t n = answerSize;
    if (result == BRIQ_OK) {
        result = ReadBlockResponse(x, sequence, answer, &n);
    }
    return EndExchange(result, block, answer, n, response, responseLength);
}

}  // namespace

int SendBlock(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
              uint8_t* response, uint32_t* responseLength) {
    return Exchange(x, false, command, commandLength, response, responseLength);
}

int SendBlockSpecial(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength) {
    return Exchange(x, true, command, commandLength, response, responseLength);
}

int ReadBlockResponse(const ExchangeContext* x, int sequence, uint8_t* buffer, uint32_t* length) {
    if (x == nullptr || buffer == nullptr || length == nullptr || *length == 0 ||
        *length % SECTOR_SIZE != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t size = *length;
    uint8_t* reads = static_cast<uint8_t*>(AllocZeroed(size));
    if (reads == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    bool slow = x->longCommand == 1;
    uint32_t polls = slow ? BLOCK_SLOW_POLLS : BLOCK_FAST_POLLS;
    uint32_t perRead = slow && size > BLOCK_SLOW_READ_SIZE ? BLOCK_SLOW_READ_SIZE : size;
    int result;
    for (;;) {
        if (polls == 0) {
            result = BRIQ_ERR_IO;
            break;
        }
        --polls;
        if (slow) {
            osSleep(BLOCK_SLOW_PAUSE_MS);
        }
        uint32_t got = perRead;
        result = ReadIoArea(x->handle, x->accessMode, x->ioOffset, 0, reads, &got);
        if (result != BRIQ_OK) {
            break;
        }
        // Anything but a finished answer (old command, busy, error status)
        // means: not yet.
        if (got < kBlockHeader || memcmp(reads, kResponseMarker, MARKER_SIZE) != 0 ||
            reads[RESPONSE_STATUS] != STATUS_DONE) {
            continue;
        }
        if ((reads[RESPONSE_CARD_STATE] & CARD_ACTIVE) == 0) {
            result = BRIQ_ERR_CARD_NOT_ACTIVE;
            break;
        }
        if (ReadLe32(reads + RESPONSE_PROCESS_ID) != g_library.processId ||
            ReadBe16(reads + RESPONSE_SEQUENCE) != static_cast<uint16_t>(sequence)) {
            result = BRIQ_ERR_RESPONSE_MISMATCH;
            break;
        }
        uint32_t n = ReadBe16(reads + kLengthOffset);
        uint32_t padded = Padded(n);
        uint32_t needed = kBlockHeader + padded;
        if (needed > size) {
            result = BRIQ_ERR_BAD_RESPONSE;  // more than the response block holds
            break;
        }
        if (needed > got) {
            // The slow plan reads only the head of the mailbox: fetch the
            // sectors the answer needs, and take them only if the header is
            // still the one just accepted.
            uint8_t head[kBlockHeader];
            memcpy(head, reads, kBlockHeader);
            uint32_t more = WholeSectors(needed);
            result = ReadIoArea(x->handle, x->accessMode, x->ioOffset, 0, reads, &more);
            if (result != BRIQ_OK) {
                break;
            }
            if (more < needed || memcmp(head, reads, kBlockHeader) != 0) {
                result = BRIQ_ERR_BAD_RESPONSE;
                break;
            }
        }
        SwapWords(reads + kBlockHeader, buffer, padded / 4);
        *length = n;
        break;
    }
    FreeBlock(reads);
    return result;
}
