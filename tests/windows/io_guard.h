// SPDX-License-Identifier: BSD-3-Clause
/* Watches the file calls KOLV_W.dll makes, by replacing its import address
 * table entries for CreateFileA, CloseHandle, ReadFile, WriteFile,
 * SetFilePointer and SetFilePointerEx with checking wrappers. Windows refuses
 * a transfer on a no-buffering handle unless buffer address, size and file
 * position are whole sectors; Wine accepts them, so the wrappers check
 * instead. */
#ifndef IO_GUARD_H
#define IO_GUARD_H

/* Patches the loaded KOLV_W.dll; 0 when it is not loaded or has no such
 * imports. */
int IoGuardInstall(void);

/* Prints every misaligned call seen and the call counts; returns the number
 * of failures (misaligned calls, or no transfer seen at all). */
int IoGuardReport(void);

#endif
