// SPDX-License-Identifier: BSD-3-Clause
// The four transmit exports: the card lock, long-command mode, the sender of
// the card's frame family, busy recovery and the pause policy.
#include "briq.h"
#include "control/controller.h"
#include "frame/card_lock.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/named_lock.h"
#include "frame/registry.h"
#include "transmit/block.h"
#include "transmit/chunked.h"
#include "transmit/exchange.h"
#include "transmit/multi_sector.h"
#include "transmit/single_sector.h"

namespace {

// Used both before each recovery attempt and after a failed exchange.
constexpr uint32_t kFailurePauseMs = 500;
constexpr int kRecoveryAttempts = 2;
const uint8_t kRecoveryCommand[1] = {0x37};
// Covers the largest special block answer: 8208 command bytes pad to 8212, and with the 32-byte
// header they fill 17 sectors, 8704 bytes.
constexpr uint32_t kSpecialBuffer = 8704;

struct Route {
    ApduSender sender;
    ApduSender recovery;  // null: the family never reports busy
    uint32_t ioType;      // what the sender is told
};

// Splits the type into its low four bits and bits 4 to 6; bit 7 plays no part. 0x24 goes to the
// block senders, 0x14 to the chunked ones, and a 4 with any other variant to the multi-sector
// sender.
Route Choose(uint32_t ioType, bool special) {
    uint32_t nibble = ioType & 0x0F;
    uint32_t variant = ioType & 0x70;
    if (nibble == 3) {
        return {SendTypeThree, nullptr, 3};
    }
    if (nibble == 4) {
        if (variant == 0x20) {
            return {special ? SendBlockSpecial : SendBlock, nullptr, 4};
        }
        if (variant == 0x10) {
            // Recovery uses the plain sender even for a special exchange. The special one sizes
            // its reads by the command, and a one-byte command takes one sector, so it would have
            // room for only 512 answer bytes; the plain one takes up to 4320.
            return {special ? SendChunkedSpecial : SendChunked, SendChunked, 4};
        }
        return {SendMultiSector, SendMultiSector, 4};
    }
    // The sender is told only the low four bits, so 0x12 arrives as 2.
    return {SendSingleSector, nullptr, nibble};
}

// Results returned at once, without a pause.
bool IsFinal(int result) {
    return result == BRIQ_OK || result == BRIQ_ERR_INVALID_PARAMETER ||
           result == BRIQ_ERR_BUFFER_TOO_SMALL || result == BRIQ_ERR_CARD_NOT_ACTIVE;
}

int TransmitLocked(BRIQ_HANDLE handle, const uint8_t* command, uint32_t commandLength, int32_t mode,
                   uint8_t* response, uint32_t* responseLength, bool special) {
    HANDLE lock = nullptr;
    CardChannel channel;
    int result = LockCard(handle, &lock, &channel);
    if (result != BRIQ_OK) {
        return result;
    }
    uint32_t nibble = channel.ioType & 0x0F;
    bool switchMode = !special && mode == 1 && (channel.ioType & 0x70) != 0x20;
    if (switchMode) {
        result = SetLongCommandMode(handle, channel.accessMode, channel.ioOffset, nibble, 1);
        if (result != BRIQ_OK) {
            ReleaseNamedLock(lock);
            return result;
        }
    }
    Route route = Choose(channel.ioType, special);
    ExchangeContext x = {handle, channel.accessMode, channel.ioOffset, route.ioType, mode};
    LogApdu(LOG_DEBUG, special ? "special APDU >" : "APDU >", command, commandLength);
    LogExchangeScope carrying(command, commandLength);
    result = route.sender(&x, command, commandLength, response, responseLength);
    if (result == BRIQ_ERR_CARD_BUSY && route.recovery != nullptr) {
        // A stalled answer: ask the card to deliver it, twice at most. The
        // recovery command's answer is the answer to the APDU.
        for (int i = 0; i < kRecoveryAttempts && result == BRIQ_ERR_CARD_BUSY; ++i) {
            osSleep(kFailurePauseMs);
            result = route.recovery(&x, kRecoveryCommand, sizeof kRecoveryCommand, response,
                                    responseLength);
        }
    }
    if (result == BRIQ_ERR_CARD_BUSY) {
        result = BRIQ_ERR_FAILED;  // never leaves the library
    }
    if (result == BRIQ_OK && response != nullptr) {
        LogBytes(LOG_DEBUG, "APDU <", response, *responseLength);
    }
    if (!IsFinal(result)) {
        osSleep(kFailurePauseMs);
    }
    if (switchMode) {
        SetLongCommandMode(handle, channel.accessMode, channel.ioOffset, nibble, 0);
    }
    ReleaseNamedLock(lock);
    return result;
}

// Splits the status word off a raw response and hands the data over under
// the size rule.
int SplitStatusWord(const uint8_t* raw, uint32_t n, uint8_t* response, uint32_t* responseLength,
                    uint32_t* statusWord) {
    // A raw answer must at least hold the two status bytes; exactly two means a status word with
    // no data.
    if (n < 2) {
        return BRIQ_ERR_IO;
    }
    *statusWord = static_cast<uint32_t>(raw[n - 2]) * 256 + raw[n - 1];
    // The status word is stored by now, so the caller has it even if DeliverSized returns an
    // error.
    return DeliverSized(raw, n - 2, response, responseLength);
}

// Room for the longest raw answer the card's frame family can give, so that
// whatever the sender delivers reaches the caller.
uint32_t ResponseBufferSize(uint32_t ioType) {
    // The variant is tested before the low four bits, so any type with variant 0x20 gets the large
    // buffer.
    if ((ioType & 0x70) == 0x20) {
        return 8704;
    }
    if ((ioType & 0x0F) == 4) {
        return (ioType & 0x70) == 0x10 ? MAX_RESPONSE_CHUNKED : MAX_RESPONSE_MULTI_SECTOR;
    }
    return 512;
}

}  // namespace

extern "C" int32_t BRIQAPI BRIQTransmitEx(BRIQ_HANDLE handle, const uint8_t* command,
                                          uint32_t commandLength, int32_t mode, uint8_t* response,
                                          uint32_t* responseLength) {
    EXPORT_CALL(call, "BRIQTransmitEx", "handle=%p length=%u mode=%d capacity=%u", handle,
                commandLength, mode, LogU32(responseLength));
    SetLibraryErrorMode();
    return call.Done(
        TransmitLocked(handle, command, commandLength, mode, response, responseLength, false));
}

extern "C" int32_t BRIQAPI BRIQTransmitSpecialEx(BRIQ_HANDLE handle, const uint8_t* command,
                                                 uint32_t commandLength, int32_t mode,
                                                 uint8_t* response, uint32_t* responseLength) {
    EXPORT_CALL(call, "BRIQTransmitSpecialEx", "handle=%p length=%u mode=%d capacity=%u", handle,
                commandLength, mode, LogU32(responseLength));
    return call.Done(
        TransmitLocked(handle, command, commandLength, mode, response, responseLength, true));
}

extern "C" int32_t BRIQAPI BRIQTransmit(BRIQ_HANDLE handle, const uint8_t* command,
                                        uint32_t commandLength, int32_t mode, uint8_t* response,
                                        uint32_t* responseLength, uint32_t* statusWord) {
    EXPORT_CALL(call, "BRIQTransmit", "handle=%p length=%u mode=%d capacity=%u", handle,
                commandLength, mode, LogU32(responseLength));
    SetLibraryErrorMode();
    if (responseLength == nullptr || statusWord == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    uint32_t ioType = 0;
    int result = GetIoType(handle, &ioType);
    if (result != BRIQ_OK) {
        return call.Done(result);
    }
    uint32_t size = ResponseBufferSize(ioType);
    uint8_t* raw = static_cast<uint8_t*>(AllocZeroed(size));
    if (raw == nullptr) {
        return call.Done(BRIQ_ERR_NO_MEMORY);
    }
    uint32_t n = size;
    result = BRIQTransmitEx(handle, command, commandLength, mode, raw, &n);
    if (result == BRIQ_OK) {
        result = SplitStatusWord(raw, n, response, responseLength, statusWord);
    }
    FreeBlock(raw);
    return call.Done(result);
}

extern "C" int32_t BRIQAPI BRIQTransmitSpecial(BRIQ_HANDLE handle, const uint8_t* command,
                                               uint32_t commandLength, int32_t mode,
                                               uint8_t* response, uint32_t* responseLength,
                                               uint32_t* statusWord) {
    EXPORT_CALL(call, "BRIQTransmitSpecial", "handle=%p length=%u mode=%d capacity=%u", handle,
                commandLength, mode, LogU32(responseLength));
    if (responseLength == nullptr || statusWord == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    // The one buffer taken straight from the heap.
    uint8_t* raw = static_cast<uint8_t*>(osMalloc(kSpecialBuffer));
    if (raw == nullptr) {
        return call.Done(BRIQ_ERR_NO_MEMORY);
    }
    uint32_t n = kSpecialBuffer;
    int result = BRIQTransmitSpecialEx(handle, command, commandLength, mode, raw, &n);
    if (result == BRIQ_OK) {
        result = SplitStatusWord(raw, n, response, responseLength, statusWord);
    }
    osFree(raw);
    return call.Done(result);
}
