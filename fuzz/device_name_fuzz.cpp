// SPDX-License-Identifier: BSD-3-Clause
// The PC/SC driver's reading of its configuration: DEVICENAME (drive and
// '@' options) or, when the first byte says so, a CHANNELID with the drive
// of BRIQ_IFD_DRIVE. A configuration read is complete and in range, and
// written back as DEVICENAME it reads as the same configuration.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "device_name.h"

namespace {

void CheckConfig(const reader_config& c) {
    size_t n = strnlen(c.drive, sizeof c.drive);
    if (n == sizeof c.drive || strchr(c.drive, '\\') != nullptr) {
        __builtin_trap();
    }
    if (c.atr_length != 0 && !usable_atr(c.atr, c.atr_length)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data + 1);
    reader_config config;
    if (data[0] & 1) {
        std::string drive(text, size - 1);  // as getenv hands it: up to the first NUL
        if (!config_from_channel(data[0] >> 1, drive.c_str(), &config)) {
            return 0;
        }
        CheckConfig(config);
        return 0;
    }
    if (!config_from_device_name(text, static_cast<uint32_t>(size - 1), &config)) {
        if (config.refusal == nullptr) {
            __builtin_trap();  // every refusal says why
        }
        return 0;
    }
    CheckConfig(config);
    bool follows = config.slots == KOLVW_FOLLOW_SLOTS;
    if ((config.drive[0] == '\0') != follows || (!follows && config.slots != 1) ||
        strchr(config.drive, '@') != nullptr) {
        __builtin_trap();  // DEVICENAME names a drive or "auto", the options after it
    }
    std::string again = follows ? "auto" : config.drive;
    if (config.atr_length != 0) {
        again += "@atr=";
        for (uint32_t i = 0; i < config.atr_length; ++i) {
            char byte[3];
            snprintf(byte, sizeof byte, "%02X", config.atr[i]);
            again += byte;
        }
    }
    reader_config reread;
    if (!config_from_device_name(again.data(), static_cast<uint32_t>(again.size()), &reread) ||
        strcmp(reread.drive, config.drive) != 0 || reread.slots != config.slots ||
        reread.atr_length != config.atr_length ||
        memcmp(reread.atr, config.atr, config.atr_length) != 0) {
        __builtin_trap();
    }
    return 0;
}
