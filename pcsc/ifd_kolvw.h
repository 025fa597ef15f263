// SPDX-License-Identifier: BSD-3-Clause
/* Fixed facts of the reader driver, shared with its tests. */
#ifndef KOLVW_IFD_H
#define KOLVW_IFD_H

#define KOLVW_IFD_VENDOR "KOLV_W"
/* 0xMMmmbbbb, as SCARD_ATTR_VENDOR_IFD_VERSION wants it. */
#define KOLVW_IFD_VERSION 0x00010000u

/*
 * The answer-to-reset reported when the card gives none (cards of IO types 2
 * to 4 answer a warm reset with nothing) or one that PC/SC cannot carry:
 * TS 3B (direct convention), T0 85 (TD1 follows, 5 historical bytes),
 * TD1 01 (T=1 only), historical bytes "KOLVW", TCK CD (XOR of T0..TCK = 0).
 */
#define KOLVW_FIXED_ATR 0x3B, 0x85, 0x01, 0x4B, 0x4F, 0x4C, 0x56, 0x57, 0xCD
#define KOLVW_FIXED_ATR_LENGTH 9

#endif
