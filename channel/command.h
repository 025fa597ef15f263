// SPDX-License-Identifier: BSD-3-Clause
// Command and response headers shared by every exchange and the single-sector
// response poller (its tick is in tick.h).
#ifndef KOLV_CHANNEL_COMMAND_H
#define KOLV_CHANNEL_COMMAND_H

#include <stdint.h>

#include "channel/tick.h"
#include "platform/platform.h"

#define COMMAND_HEADER_SIZE 16u
#define RESPONSE_HEADER_SIZE 32u
// Response data one sector holds behind the response header.
#define RESPONSE_SECTOR_DATA 480u

#define STATUS_DONE 0x00
#define STATUS_BUSY 0x60

// Response header offsets.
#define RESPONSE_CARD_STATE 18
#define RESPONSE_STATUS 19
#define RESPONSE_LENGTH 20
#define RESPONSE_SEQUENCE 22
#define RESPONSE_PROCESS_ID 24
#define RESPONSE_DATA 32

#define CARD_ACTIVE 0x80
#define CARD_VARIANT_MASK 0x70

// Writes the 16-byte command header at block: selector, frame kind, command
// code, big-endian payload length and sequence number, the process id
// captured at load (little-endian). Bytes 12-15 are left as they are (zero in
// a zero-filled block).
void BuildCommandHeader(uint8_t* block, uint8_t selector, uint8_t frameKind, uint8_t command,
                        uint16_t payloadLength, uint16_t sequence);

uint16_t ReadBe16(const uint8_t* p);
uint32_t ReadLe32(const uint8_t* p);
void WriteBe16(uint8_t* p, uint16_t value);

// Low nibble of the IoType a raw type code (the card state's low nibble)
// names: 1 for codes 0 and 2, 2 for 1, 3 for 3, 4 for 6, and 0 for a code no
// frame family uses. The one table of codes: the poller and the probe each
// decode through it.
uint32_t IoTypeOfCode(uint32_t rawTypeCode);

// The poller's decoding, in the data form (answers to APDUs, or any answer of
// an active card) or the control form: an unknown code is type 1 in the data
// form.
uint32_t MapCardState(uint32_t rawTypeCode, bool dataForm);

// One poll of a single-sector reader: waits a tick, spends one poll of
// *polls (BRIQ_ERR_IO when none is left), reads the sector at the base of the
// I/O area with the marker test. A short read is BRIQ_ERR_BAD_RESPONSE.
int PollSector(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t sleepMs, uint32_t* polls,
               uint8_t* sector);

// The checks of an answer that is not busy, in their order: status done, the
// card active (when requireActive), the process id and the sequence number
// echoed.
int CheckAnswer(const uint8_t* sector, bool requireActive, int sequence);

// Polls for the single-sector answer to the command with this sequence
// number. On success: *ioType decoded from the card state, buffer the data
// (at most 480 bytes and at most the capacity in *length; a longer claim is
// refused with BRIQ_ERR_BAD_RESPONSE), *length its size. On failure the
// outputs are left as they were.
int PollResponse(int dataCommand, HANDLE handle, int accessMode, uint32_t ioOffset,
                 uint32_t timeoutMs, int sequence, uint32_t* ioType, uint8_t* buffer,
                 uint32_t* length);

#endif  // KOLV_CHANNEL_COMMAND_H
