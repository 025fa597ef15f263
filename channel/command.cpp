// SPDX-License-Identifier: BSD-3-Clause
#include "command.h"

#include "briq.h"
#include "channel/sector_io.h"
#include "frame/frame.h"

void BuildCommandHeader(uint8_t* block, uint8_t selector, uint8_t frameKind, uint8_t command,
                        uint16_t payloadLength, uint16_t sequence) {
    block[0] = selector;
    block[1] = frameKind;
    block[2] = 0;
    block[3] = command;
    WriteBe16(block + 4, payloadLength);
    WriteBe16(block + 6, sequence);
    // Unlike the two fields before it, the id goes low byte first, matching ReadLe32 in
    // CheckAnswer: 0x1234 is stored as 34 12 00 00.
    uint32_t pid = g_library.processId;
    block[8] = static_cast<uint8_t>(pid);
    block[9] = static_cast<uint8_t>(pid >> 8);
    block[10] = static_cast<uint8_t>(pid >> 16);
    block[11] = static_cast<uint8_t>(pid >> 24);
}

uint16_t ReadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteBe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

uint32_t IoTypeOfCode(uint32_t rawTypeCode) {
    switch (rawTypeCode & 0x0F) {
        case 0:
        case 2:
            return 1;
        case 1:
            return 2;
        case 3:
            return 3;
        case 6:
            return 4;
        default:
            return 0;
    }
}

uint32_t MapCardState(uint32_t rawTypeCode, bool dataForm) {
    uint32_t nibble = IoTypeOfCode(rawTypeCode);
    return nibble == 0 && dataForm ? 1 : nibble;
}

int PollSector(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t sleepMs, uint32_t* polls,
               uint8_t* sector) {
    // The wait comes before the budget check, so even a call with no polls left lasts one tick.
    WaitTick(sleepMs);
    if (*polls == 0) {
        return BRIQ_ERR_IO;  // time-out
    }
    --*polls;
    uint32_t got = SECTOR_SIZE;
    int result = ReadIoArea(handle, accessMode, ioOffset, 1, sector, &got);
    if (result == BRIQ_OK && got < SECTOR_SIZE) {
        result = BRIQ_ERR_BAD_RESPONSE;  // a short read holds no whole header
    }
    return result;
}

int CheckAnswer(const uint8_t* sector, bool requireActive, int sequence) {
    uint8_t status = sector[RESPONSE_STATUS];
    if (status != STATUS_DONE) {
        // The card's own status is added to the base code, so the caller can recover it by
        // subtraction.
        return BRIQ_ERR_CARD_STATUS + status;
    }
    if (requireActive && (sector[RESPONSE_CARD_STATE] & CARD_ACTIVE) == 0) {
        return BRIQ_ERR_CARD_NOT_ACTIVE;
    }
    // Rejects an answer left by another process or an earlier command. The header holds 16 bits of
    // the sequence number, so 65537 is compared as 1.
    if (ReadLe32(sector + RESPONSE_PROCESS_ID) != g_library.processId ||
        ReadBe16(sector + RESPONSE_SEQUENCE) != static_cast<uint16_t>(sequence)) {
        return BRIQ_ERR_RESPONSE_MISMATCH;
    }
    return BRIQ_OK;
}

int PollResponse(int dataCommand, HANDLE handle, int accessMode, uint32_t ioOffset,
                 uint32_t timeoutMs, int sequence, uint32_t* ioType, uint8_t* buffer,
                 uint32_t* length) {
    if (ioType == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* sector = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (sector == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t sleepMs = NormalSleepMs();
    // Rounds down: 100 ms at a sleep of 3 ms gives 33 polls. A time-out shorter than one sleep
    // gives none and fails without reading.
    uint32_t polls = timeoutMs / sleepMs;
    int result;
    do {
        result = PollSector(handle, accessMode, ioOffset, sleepMs, &polls, sector);
    } while (result == BRIQ_OK && sector[RESPONSE_STATUS] == STATUS_BUSY);
    if (result == BRIQ_OK) {
        result = CheckAnswer(sector, dataCommand == 1, sequence);
    }
    // Read even after a failure, when the value is not used; the zeroed block keeps it defined if
    // no sector arrived.
    uint32_t n = ReadBe16(sector + RESPONSE_LENGTH);
    if (result == BRIQ_OK && (n > RESPONSE_SECTOR_DATA || n > *length)) {
        result = BRIQ_ERR_BAD_RESPONSE;  // the claim does not fit the sector or the buffer
    }
    if (result == BRIQ_OK) {
        uint8_t state = sector[RESPONSE_CARD_STATE];
        // For a state of 0x96 the active bit selects the data form, type 6 maps to 4 and the
        // variant bits add 0x10, giving 0x14.
        bool dataForm = dataCommand != 0 || (state & CARD_ACTIVE) != 0;
        *ioType = MapCardState(state & 0x0F, dataForm) | (state & CARD_VARIANT_MASK);
        // Without a buffer the data is dropped, but its size is still checked against *length and
        // reported.
        if (n > 0 && buffer != nullptr) {
            memcpy(buffer, sector + RESPONSE_DATA, n);
        }
        *length = n;
    }
    FreeBlock(sector);
    return result;
}
