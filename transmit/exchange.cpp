// SPDX-License-Identifier: BSD-3-Clause
// What every APDU sender shares (see exchange.h).
#include "exchange.h"

#include "briq.h"
#include "frame/frame.h"
#include "frame/log.h"

bool CanExchange(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                 uint32_t minLength, uint32_t maxLength, const uint32_t* responseLength) {
    const char* refusal = nullptr;
    if (x == nullptr || IsBadHandle(x->handle)) {
        refusal = "no channel";
    } else if (command == nullptr) {
        refusal = "no command";
    } else if (responseLength == nullptr) {
        refusal = "no place for the answer's length";
    } else if (commandLength < minLength || commandLength > maxLength) {
        refusal = "its length is not what the card's frame takes";
    }
    if (refusal != nullptr) {
        LOG(LOG_ERROR, "APDU of %u bytes refused: %s (%u to %u bytes, IO type %u)", commandLength,
            refusal, minLength, maxLength, x != nullptr ? x->ioType : 0u);
    }
    return refusal == nullptr;
}

int AllocTwoBlocks(uint32_t firstSize, uint8_t** first, uint32_t secondSize, uint8_t** second) {
    *first = static_cast<uint8_t*>(AllocZeroed(firstSize));
    *second = *first != nullptr ? static_cast<uint8_t*>(AllocZeroed(secondSize)) : nullptr;
    if (*second == nullptr) {
        FreeBlock(*first);
        *first = nullptr;
        return BRIQ_ERR_NO_MEMORY;
    }
    return BRIQ_OK;
}

int EndExchange(int result, uint8_t* frame, uint8_t* answer, uint32_t n, uint8_t* response,
                uint32_t* responseLength) {
    if (result == BRIQ_OK) {
        result = DeliverSized(answer, n, response, responseLength);
    }
    FreeBlock(frame);
    FreeBlock(answer);
    return result;
}
