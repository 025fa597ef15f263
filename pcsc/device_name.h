// SPDX-License-Identifier: BSD-3-Clause
/*
 * What a reader is configured to be, read from what pcscd hands the driver:
 * DEVICENAME (the drive, then "@key=value" options) or a CHANNELID. Pure
 * functions over text, free of the library and of pcscd, so that they can be
 * fuzzed on their own.
 *
 * DEVICENAME is the drive ("E:", "e", "E:\"), or "auto:" (also "auto",
 * "*:", "*"; pcscd takes a DEVICENAME that is no file only with a ':'): a
 * reader of KOLVW_FOLLOW_SLOTS slots, each following the next card that
 * appears in any drive no other reader is configured for. Without DEVICENAME,
 * CHANNELID 4..26 picks D:..Z:, any other channel the drive named by the
 * environment variable BRIQ_IFD_DRIVE, else (one slot) the first card. pcscd
 * hands the driver nothing else of a reader's block, so the reader's options
 * follow the drive, each behind an '@' (one of the few characters pcscd's
 * configuration takes in a value): "E:@atr=3B8A...". atr=HEX (':' between
 * bytes allowed) is the ATR the reader reports for cards whose IO type gives
 * none (types 2 to 4), for middleware that matches cards by ATR; it must be
 * 2 to 33 bytes starting 3B or 3F.
 */
#ifndef KOLVW_DEVICE_NAME_H
#define KOLVW_DEVICE_NAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOLVW_DRIVE_NAME_MAX 32
/* The longest answer-to-reset PC/SC carries (pcsc-lite's MAX_ATR_SIZE). */
#define KOLVW_ATR_MAX 33
/* The slots of a reader that follows the cards: the cards it serves at once.
 * pcscd keeps at most 16 slots of all readers together; half is left for
 * readers named by letter. */
#define KOLVW_FOLLOW_SLOTS 8

/* One reader's configuration, handed whole into the reader's opening. */
struct reader_config {
    char drive[KOLVW_DRIVE_NAME_MAX + 1]; /* "": follows the cards of any drive */
    uint8_t atr[KOLVW_ATR_MAX];           /* atr= of DEVICENAME */
    uint32_t atr_length;                  /* 0: none configured */
    uint32_t slots;                       /* what TAG_IFD_SLOTS_NUMBER answers */
    const char* refusal;                  /* why the configuration is unusable */
};

/* "e", "E:", "e:\" -> "E:"; other names are kept as given. 0 when unusable. */
int normalise_drive(const char* name, char out[KOLVW_DRIVE_NAME_MAX + 1]);

/* Whether an answer-to-reset can be handed to PC/SC clients. */
int usable_atr(const uint8_t* atr, uint32_t length);

/* Reads DEVICENAME (length bytes, not necessarily terminated); 0 when the
 * drive or an option is unusable (out->refusal says why), and then no reader
 * is opened. */
int config_from_device_name(const char* name, uint32_t length, struct reader_config* out);

/* The configuration of a reader given by CHANNELID; environment_drive is
 * BRIQ_IFD_DRIVE (null when unset). 0 when that names no usable drive. */
int config_from_channel(unsigned long channel, const char* environment_drive,
                        struct reader_config* out);

#ifdef __cplusplus
}
#endif

#endif
