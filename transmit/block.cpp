/*
 * Sends a command APDU as a single block of whole sectors, then polls the same I/O area for the
 * answer block. Both public senders run through Exchange, which checks the arguments, builds and
 * writes the block, has ReadBlockResponse wait for the answer and passes the result to
 * DeliverSized. The sequence number in the command header ties the two halves together: a finished
 * answer that carries another one is refused. The caller's response comes into play only after the
 * whole answer has been read and checked.
 */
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

int Exchange(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
             const uint8_t* command, uint32_t commandLength, int longCommand, uint8_t* response,
             uint32_t* responseLength, bool special) {
    uint32_t limit = special ? MAX_APDU_BLOCK_SPECIAL : MAX_APDU_BLOCK;
    if (IsBadHandle(handle) || command == nullptr || commandLength > limit ||
        responseLength == nullptr || ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t padded = Padded(commandLength);
    uint8_t pad = static_cast<uint8_t>(padded - commandLength);
    uint32_t size = WholeSectors(padded + kBlockHeader);
    // A 5-byte special command takes one sector (8 + 32 = 40 bytes, rounded up to 512), which
    // leaves 480 bytes for the padded answer and so at most 479 bytes of data.
    uint32_t answerSize = special ? size : BLOCK_RESPONSE_SIZE;
    uint8_t* block = static_cast<uint8_t*>(AllocZeroed(size));
    uint8_t* answer = block != nullptr ? static_cast<uint8_t*>(AllocZeroed(answerSize)) : nullptr;
    // answer also stays null when the first allocation failed, so this one test covers both.
    if (answer == nullptr) {
        FreeBlock(block);
        return BRIQ_ERR_NO_MEMORY;
    }
    uint16_t sequence = NextSequence();
    memcpy(block, kWriteMarker, MARKER_SIZE);
    BuildCommandHeader(block + MARKER_SIZE, 1, 0xC0, 0, 0, sequence);
    // The command's header carries the padded length, at most 8708 for 8704 command bytes, which
    // fits the 16-bit field.
    WriteBe16(block + kLengthOffset, static_cast<uint16_t>(padded));
    memcpy(block + kBlockHeader, command, commandLength);
    // Each pad byte holds the number of pad bytes: a 5-byte command is followed by 3, 3, 3.
    memset(block + kBlockHeader + commandLength, pad, pad);
    // Must come after the padding, because the last word can mix command bytes with pad bytes.
    SwapWords(block + kBlockHeader, block + kBlockHeader, padded / 4);
    int result = WriteIoArea(handle, accessMode, ioOffset, 0, block, size);
    uint32_t n = answerSize;
    if (result == BRIQ_OK) {
        result = ReadBlockResponse(handle, accessMode, ioOffset, longCommand, sequence, answer, &n);
    }
    if (result == BRIQ_OK) {
        result = DeliverSized(answer, n, response, responseLength);
    }
    FreeBlock(block);
    FreeBlock(answer);
    return result;
}

}  // namespace

int SendBlock(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
              const uint8_t* command, uint32_t commandLength, int longCommand, uint8_t* response,
              uint32_t* responseLength) {
    return Exchange(handle, accessMode, ioOffset, ioType, command, commandLength, longCommand,
                    response, responseLength, false);
}

int SendBlockSpecial(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                     const uint8_t* command, uint32_t commandLength, int longCommand,
                     uint8_t* response, uint32_t* responseLength) {
    return Exchange(handle, accessMode, ioOffset, ioType, command, commandLength, longCommand,
                    response, responseLength, true);
}

int ReadBlockResponse(HANDLE handle, int accessMode, uint32_t ioOffset, int longCommand,
                      int sequence, uint8_t* buffer, uint32_t* length) {
    // The size must be whole sectors because the second read further down rounds up to sectors and
    // still has to fit in reads.
    if (buffer == nullptr || length == nullptr || *length == 0 || *length % SECTOR_SIZE != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t size = *length;
    uint8_t* reads = static_cast<uint8_t*>(AllocZeroed(size));
    if (reads == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    bool slow = longCommand == 1;
    uint32_t polls = slow ? BLOCK_SLOW_POLLS : BLOCK_FAST_POLLS;
    uint32_t perRead = slow && size > BLOCK_SLOW_READ_SIZE ? BLOCK_SLOW_READ_SIZE : size;
    int result;
    for (;;) {
        // A turn that finds only an old or busy sector costs a poll too. On the slow plan the
        // pauses alone add up to 360 * 500 ms = 180 s before the poll gives up.
        if (polls == 0) {
            result = BRIQ_ERR_IO;
            break;
        }
        --polls;
        if (slow) {
            osSleep(BLOCK_SLOW_PAUSE_MS);
        }
        uint32_t got = perRead;
        result = ReadIoArea(handle, accessMode, ioOffset, 0, reads, &got);
        if (result != BRIQ_OK) {
            break;
        }
        // Anything but a finished answer (old command, busy, error status)
        // means: not yet.
        if (got < kBlockHeader || memcmp(reads, kResponseMarker, MARKER_SIZE) != 0 ||
            reads[RESPONSE_STATUS] != STATUS_DONE) {
            continue;
        }
        // From here on the sector holds a finished answer, so a failed check ends the exchange
        // instead of costing another poll.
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
        // n is whatever the sector says, so it is bounded before anything is copied. With a size
        // of 8704, n = 8671 pads to 8672 and just fits; n = 8672 pads to 8676 and is refused.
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
            // For n = 1000 the padded form is 1004 bytes, 1036 with the header, so 1536 bytes are
            // read. As size is whole sectors and needed is within it, the rounded figure cannot
            // exceed reads.
            uint32_t more = WholeSectors(needed);
            result = ReadIoArea(handle, accessMode, ioOffset, 0, reads, &more);
            if (result != BRIQ_OK) {
                break;
            }
            if (more < needed || memcmp(head, reads, kBlockHeader) != 0) {
                result = BRIQ_ERR_BAD_RESPONSE;
                break;
            }
        }
        // buffer and *length are written only on success. The pad bytes are copied along, but the
        // reported length leaves them out.
        SwapWords(reads + kBlockHeader, buffer, padded / 4);
        *length = n;
        break;
    }
    FreeBlock(reads);
    return result;
}
