// SPDX-License-Identifier: BSD-3-Clause
#include "controller.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "control/reset.h"
#include "frame/card_lock.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/named_lock.h"

namespace {

constexpr uint32_t kControllerTimeoutMs = 60000;
constexpr uint32_t kFailurePauseMs = 500;

// Writes a controller block and polls its reply into reply (512 bytes);
// *length receives the reply's data length.
int Exchange(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t* block, uint32_t size,
             uint16_t sequence, uint8_t* reply, uint32_t* length) {
    // Framed writes need a size whose remainder modulo 512 is 1 to 496; the blocks built here, a
    // bare header or a header plus 3 bytes, fit in one sector.
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, block, size);
    if (result != BRIQ_OK) {
        return result;
    }
    // The length goes in as the capacity of reply, so the caller's earlier value does not matter;
    // the reply type is dropped.
    uint32_t ignoredType = 0;
    *length = SECTOR_SIZE;
    return PollResponse(0, handle, accessMode, ioOffset, kControllerTimeoutMs, sequence,
                        &ignoredType, reply, length);
}

// A plain 16-byte controller command and its reply.
int SimpleCommand(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t command, uint8_t* reply,
                  uint32_t* length) {
    uint8_t block[COMMAND_HEADER_SIZE] = {0};
    uint16_t sequence = NextSequence();
    BuildCommandHeader(block, 0, 0, command, 0, sequence);
    return Exchange(handle, accessMode, ioOffset, block, sizeof block, sequence, reply, length);
}

// A refused parameter or a too small buffer returns at once; other failures are followed by the
// pause.
bool PausesAfter(int result) {
    return result != BRIQ_OK && result != BRIQ_ERR_INVALID_PARAMETER &&
           result != BRIQ_ERR_BUFFER_TOO_SMALL;
}

int InfoExport(BRIQ_HANDLE handle, uint8_t command, uint8_t* buffer, uint32_t* length) {
    SetLibraryErrorMode();
    HANDLE lock = nullptr;
    CardChannel channel;
    int result = LockCard(handle, &lock, &channel);
    if (result != BRIQ_OK) {
        return result;
    }
    result =
        QueryControllerInfo(handle, channel.accessMode, channel.ioOffset, command, buffer, length);
    if (PausesAfter(result)) {
        // Slept with the card lock still held, so whoever waits for that lock waits out the pause
        // too.
        osSleep(kFailurePauseMs);
    }
    ReleaseNamedLock(lock);
    return result;
}

}  // namespace

int QueryControllerInfo(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t command,
                        uint8_t* buffer, uint32_t* length) {
    if (IsBadHandle(handle) || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (reply == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    // The reply lands in a full sector of its own first, because the caller's buffer may be
    // smaller than the 512 bytes offered to the poll.
    uint32_t n = 0;
    int result = SimpleCommand(handle, accessMode, ioOffset, command, reply, &n);
    if (result == BRIQ_OK) {
        result = DeliverSized(reply, n, buffer, length);
    }
    FreeBlock(reply);
    return result;
}

int SendControllerReset(HANDLE handle, int accessMode, uint32_t ioOffset) {
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    // The reply's content is not used, but the poll still needs a sector to put it in.
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (reply == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t n = 0;
    int result = SimpleCommand(handle, accessMode, ioOffset, 0xFF, reply, &n);
    FreeBlock(reply);
    return result;
}

// Only an enable of exactly 1 sends the "on" bytes; 0, 2 or -1 all send "off". Likewise each
// ioType other than 1 takes the 0xEE form.
int SetLongCommandMode(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                       int enable) {
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    int result = BRIQ_ERR_NO_MEMORY;
    uint8_t* reply = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (reply != nullptr) {
        uint8_t block[COMMAND_HEADER_SIZE + 3] = {0};
        uint16_t sequence = NextSequence();
        bool typeOne = ioType == 1;
        BuildCommandHeader(block, typeOne ? 0 : 1, 0, typeOne ? 0xEC : 0xEE, 3, sequence);
        const uint8_t on[3] = {0xFF, 0xFF, 0xFF};
        const uint8_t off[3] = {0x00, 0x40, 0x00};
        memcpy(block + COMMAND_HEADER_SIZE, enable == 1 ? on : off, 3);
        uint32_t n = 0;
        result = Exchange(handle, accessMode, ioOffset, block, sizeof block, sequence, reply, &n);
        FreeBlock(reply);
    }
    // A failed allocation also ends up here and pauses, as result starts as BRIQ_ERR_NO_MEMORY.
    if (result != BRIQ_OK && result != BRIQ_ERR_INVALID_PARAMETER) {
        osSleep(kFailurePauseMs);
    }
    return result;
}

extern "C" int32_t BRIQAPI BRIQGetFirmwareVer(BRIQ_HANDLE handle, uint8_t* buffer,
                                              uint32_t* length) {
    EXPORT_CALL(call, "BRIQGetFirmwareVer", "handle=%p buffer=%p length=%u", handle, buffer,
                LogU32(length));
    return call.Done(InfoExport(handle, 0xFD, buffer, length));
}

extern "C" int32_t BRIQAPI BRIQGetFlashID(BRIQ_HANDLE handle, uint8_t* buffer, uint32_t* length) {
    EXPORT_CALL(call, "BRIQGetFlashID", "handle=%p buffer=%p length=%u", handle, buffer,
                LogU32(length));
    return call.Done(InfoExport(handle, 0xFE, buffer, length));
}

extern "C" int32_t BRIQAPI BRIQResetController(BRIQ_HANDLE handle, int32_t mode) {
    EXPORT_CALL(call, "BRIQResetController", "handle=%p mode=%d", handle, mode);
    SetLibraryErrorMode();
    HANDLE lock = nullptr;
    CardChannel channel;
    int result = LockCard(handle, &lock, &channel);
    if (result != BRIQ_OK) {
        return call.Done(result);
    }
    result = SendControllerReset(handle, channel.accessMode, channel.ioOffset);
    if (result != BRIQ_OK && result != BRIQ_ERR_INVALID_PARAMETER) {
        osSleep(kFailurePauseMs);
    }
    if (mode == BRIQ_RESET_CONTROLLER_AND_CARD) {
        // The card is reset whatever the controller reset gave.
        result = ResetCardCore(handle, channel.accessMode, channel.ioOffset, nullptr, nullptr);
    }
    ReleaseNamedLock(lock);
    return call.Done(result);
}
