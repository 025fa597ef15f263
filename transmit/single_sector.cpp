// SPDX-License-Identifier: BSD-3-Clause
// The exchanges of IO types 1 to 3: their frames, and the type-3 answer poll
// (types 1 and 2 use the channel's single-sector poller).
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

// Builds the frame of IoType 3 into block; returns the written size.
uint32_t BuildTypeThreeFrame(uint8_t* block, const uint8_t* apdu, uint32_t length,
                             uint16_t sequence) {
    BuildCommandHeader(block, 1, 0, 0x48, 0, sequence);
    block[16] = kTypeThreeMark;
    WriteBe16(block + 17, static_cast<uint16_t>(length));
    memcpy(block + 19, apdu, length);
    return FRAMED_SECTOR_DATA;
}

// One exchange of accepted arguments: the frame of IoType 3 (typeThree) or
// of IoType 1 or 2 out, its family's answer sector back, handed to the
// caller under the size rule.
int Exchange(const ExchangeContext* x, bool typeThree, const uint8_t* command,
             uint32_t commandLength, uint8_t* response, uint32_t* responseLength) {
    uint8_t* block;
    uint8_t* answer;
    int result = AllocTwoBlocks(SECTOR_SIZE, &block, SECTOR_SIZE, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    uint32_t size =
        typeThree ? BuildTypeThreeFrame(block, command, commandLength, sequence)
                  : BuildSingleSectorFrame(block, x->ioType, command, commandLength, sequence);
    result = WriteIoArea(x->handle, x->accessMode, x->ioOffset, 1, block, size);
    uint32_t timeoutMs = ExchangeTimeoutMs(x);
    uint32_t n = SECTOR_SIZE;
    if (result == BRIQ_OK && typeThree) {
        result = PollTypeThreeResponse(x, timeoutMs, sequence, answer, &n);
    } else if (result == BRIQ_OK) {
        uint32_t scratchType = 0;
        result = PollResponse(1, x->handle, x->accessMode, x->ioOffset, timeoutMs, sequence,
                              &scratchType, answer, &n);
    }
    if (result == BRIQ_OK && n < 2) {
        result = BRIQ_ERR_IO;  // a raw response always ends with SW1 SW2
    }
    return EndExchange(result, block, answer, n, response, responseLength);
}

}  // namespace

int SendSingleSector(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength) {
    uint32_t maxLength = x != nullptr && x->ioType == 2 ? MAX_APDU_TYPE2 : MAX_APDU_TYPE1;
    if (!CanExchange(x, command, commandLength, MIN_APDU, maxLength, responseLength)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    return Exchange(x, false, command, commandLength, response, responseLength);
}

int SendTypeThree(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                  uint8_t* response, uint32_t* responseLength) {
    if (!CanExchange(x, command, commandLength, MIN_APDU, MAX_APDU_TYPE3, responseLength) ||
        x->ioType != 3) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    return Exchange(x, true, command, commandLength, response, responseLength);
}

int PollTypeThreeResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                          uint8_t* buffer, uint32_t* length) {
    if (x == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* sector = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (sector == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t tick = NormalSleepMs();
    uint32_t polls = timeoutMs / tick;
    int result;
    // Sectors that are busy or lack the type-3 mark are passed over.
    do {
        result = PollSector(x->handle, x->accessMode, x->ioOffset, tick, &polls, sector);
    } while (result == BRIQ_OK &&
             (sector[RESPONSE_STATUS] == STATUS_BUSY || sector[RESPONSE_DATA] != kTypeThreeMark));
    if (result == BRIQ_OK) {
        result = CheckAnswer(sector, true, sequence);
    }
    uint32_t n = ReadBe16(sector + 33);
    if (result == BRIQ_OK && n > MAX_RESPONSE_TYPE3) {
        result = BRIQ_ERR_BAD_RESPONSE;  // more than the sector holds
    }
    if (result == BRIQ_OK) {
        if (buffer != nullptr) {
            memcpy(buffer, sector + 35, n);
        }
        *length = n;
    }
    FreeBlock(sector);
    return result;
}
