/*
 * Carries out one APDU exchange in which the command and the answer each fit a single sector. Both
 * send functions check their arguments, take two zeroed blocks, build a frame, write it and poll
 * for the answer. One sequence number goes into the frame and then to the poll, which ties the
 * answer to its command. The answer passes through a private block and reaches the caller only by
 * way of Deliver, so the write has to succeed before polling starts, and both blocks are freed on
 * every path after that.
 */
#include "single_sector.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"

namespace {

// Used in both directions: it opens the type-3 command at byte 16 and is what the type-3 poll
// looks for in a response.
constexpr uint8_t kTypeThreeMark = 0x9F;

// Type 2 declares 0x46 for an APDU that expects an answer: a 5-byte APDU with
// P3 set, or Lc data followed by an Le byte.
uint8_t TypeTwoCode(const uint8_t* apdu, uint32_t length) {
    // The length test comes first so that apdu[4] is not read from a 4-byte APDU, which ends up
    // with 0x45.
    if (length == 5 && apdu[4] != 0) {
        return 0x46;
    }
    // With Lc 2, an 8-byte APDU has a byte left over (7 < 8) and gives 0x46, while a 7-byte one
    // gives 0x45.
    if (length > 5 && static_cast<uint32_t>(apdu[4]) + 5 < length) {
        return 0x46;
    }
    return 0x45;
}

// Builds the frame of IoType 1 or 2 into block; returns the written size.
uint32_t BuildSingleSectorFrame(uint8_t* block, uint32_t ioType, const uint8_t* apdu,
                                uint32_t length, uint16_t sequence) {
    if (ioType != 2) {
        BuildCommandHeader(block, 0, 0, 0x08, static_cast<uint16_t>(length), sequence);
        memcpy(block + COMMAND_HEADER_SIZE, apdu, length);
        return length + COMMAND_HEADER_SIZE;
    }
    // APDUs of 4 and 5 bytes both declare 7: the 0xFF, five header bytes and a zero. A 10-byte
    // APDU declares 13.
    uint32_t declared = length <= 5 ? 7 : length + 3;
    BuildCommandHeader(block, 1, 0, TypeTwoCode(apdu, length), static_cast<uint16_t>(declared),
                       sequence);
    block[16] = 0xFF;
    // A 4-byte APDU leaves P3 (byte 21) zero: the APDU is never read past its end.
    memcpy(block + 17, apdu, length < 5 ? length : 5);
    if (length > 5) {
        // Data starts at 23, not 22, so byte 22 stays zero from the allocation.
        memcpy(block + 23, apdu + 5, length - 5);
    }
    return declared + COMMAND_HEADER_SIZE;
}

// Hands the raw response to the caller under the size rule.
int Deliver(const uint8_t* raw, uint32_t n, uint8_t* response, uint32_t* responseLength) {
    // A type-3 response may claim 0 or 1 bytes and still pass its poll, so it is stopped here.
    if (n < 2) {
        return BRIQ_ERR_IO;  // a raw response always ends with SW1 SW2
    }
    return DeliverSized(raw, n, response, responseLength);
}

// Allocates the command and response blocks of an exchange.
int TakeBlocks(uint8_t** command, uint8_t** response) {
    *command = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    *response = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    // On failure nothing is left for the caller to free; on success the caller owns both blocks.
    if (*command == nullptr || *response == nullptr) {
        FreeBlock(*command);
        FreeBlock(*response);
        return BRIQ_ERR_NO_MEMORY;
    }
    return BRIQ_OK;
}

}  // namespace

int SendSingleSector(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                     const uint8_t* command, uint32_t commandLength, int longCommand,
                     uint8_t* response, uint32_t* responseLength) {
    uint32_t timeoutMs = longCommand == 1 ? LONG_APDU_TIMEOUT_MS : APDU_TIMEOUT_MS;
    // Any ioType other than 2 takes the type-1 limit, matching the branch in
    // BuildSingleSectorFrame. The limit also keeps the memcpy calls there inside the block.
    uint32_t maxLength = ioType == 2 ? MAX_APDU_TYPE2 : MAX_APDU_TYPE1;
    if (IsBadHandle(handle) || command == nullptr || commandLength < MIN_APDU ||
        commandLength > maxLength || responseLength == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* block;
    uint8_t* answer;
    int result = TakeBlocks(&block, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    uint32_t size = BuildSingleSectorFrame(block, ioType, command, commandLength, sequence);
    result = WriteIoArea(handle, accessMode, ioOffset, 1, block, size);
    if (result == BRIQ_OK) {
        uint32_t scratchType = 0;
        // Goes in as the size of the answer block and is read afterwards as the response length.
        uint32_t n = SECTOR_SIZE;
        result = PollResponse(1, handle, accessMode, ioOffset, timeoutMs, sequence, &scratchType,
                              answer, &n);
        if (result == BRIQ_OK) {
            result = Deliver(answer, n, response, responseLength);
        }
    }
    FreeBlock(block);
    FreeBlock(answer);
    return result;
}

int SendTypeThree(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                  const uint8_t* command, uint32_t commandLength, int longCommand,
                  uint8_t* response, uint32_t* responseLength) {
    uint32_t timeoutMs = longCommand == 1 ? LONG_APDU_TIMEOUT_MS : APDU_TIMEOUT_MS;
    if (IsBadHandle(handle) || command == nullptr || commandLength < MIN_APDU ||
        commandLength > MAX_APDU_TYPE3 || responseLength == nullptr || ioType != 3) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* block;
    uint8_t* answer;
    int result = TakeBlocks(&block, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    // The header is given length 0; the real one follows the mark, high byte first, so 300 is
    // stored as 0x01 0x2C.
    BuildCommandHeader(block, 1, 0, 0x48, 0, sequence);
    block[16] = kTypeThreeMark;
    WriteBe16(block + 17, static_cast<uint16_t>(commandLength));
    memcpy(block + 19, command, commandLength);
    // The size written is fixed whatever the APDU length, and the bytes after the APDU are zeros
    // because the block was allocated zeroed.
    result = WriteIoArea(handle, accessMode, ioOffset, 1, block, FRAMED_SECTOR_DATA);
    if (result == BRIQ_OK) {
        uint32_t n = 0;
        result =
            PollTypeThreeResponse(handle, accessMode, ioOffset, timeoutMs, sequence, answer, &n);
        if (result == BRIQ_OK) {
            result = Deliver(answer, n, response, responseLength);
        }
    }
    FreeBlock(block);
    FreeBlock(answer);
    return result;
}

int PollTypeThreeResponse(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t timeoutMs,
                          int sequence, uint8_t* buffer, uint32_t* length) {
    if (length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* sector = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (sector == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t tick = NormalSleepMs();
    // The division rounds down, and the tick must not be zero. The counter lives outside the loop,
    // so passed-over sectors do not restart the time limit.
    uint32_t polls = timeoutMs / tick;
    int result;
    // Sectors that are busy or lack the type-3 mark are passed over.
    do {
        // The loop has no time check of its own: if no suitable sector turns up, it ends only when
        // PollSector returns an error.
        result = PollSector(handle, accessMode, ioOffset, tick, &polls, sector);
    } while (result == BRIQ_OK &&
             (sector[RESPONSE_STATUS] == STATUS_BUSY || sector[RESPONSE_DATA] != kTypeThreeMark));
    if (result == BRIQ_OK) {
        result = CheckAnswer(sector, true, sequence);
    }
    // This runs even after a failed poll, which is harmless because the sector was zeroed and n is
    // used only while result is BRIQ_OK.
    uint32_t n = ReadBe16(sector + 33);
    if (result == BRIQ_OK && n > MAX_RESPONSE_TYPE3) {
        result = BRIQ_ERR_BAD_RESPONSE;  // more than the sector holds
    }
    if (result == BRIQ_OK) {
        // A null buffer yields the length alone. On an error *length keeps its old value.
        if (buffer != nullptr) {
            memcpy(buffer, sector + 35, n);
        }
        *length = n;
    }
    FreeBlock(sector);
    return result;
}
