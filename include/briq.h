/*
 * briq.h - public interface of KOLV_W, the library that reaches a smart card
 * built into an SD memory card through a mailbox file on the card.
 *
 * Conventions shared by every export:
 *  - Every export returns a 32-bit result code: BRIQ_OK (0) or one of the
 *    BRIQ_ERR_* codes below. An export that has to take one of the library's
 *    named cross-process locks may instead pass a raw Win32 error code (a small
 *    positive number, always below 0x0F000000) through unchanged.
 *  - A null required pointer, or a handle that is null or INVALID_HANDLE_VALUE,
 *    gives BRIQ_ERR_INVALID_PARAMETER before anything is allocated or sent.
 *  - Size-query rule for every variable-size output: a null buffer only asks
 *    for the size, which is written to the length argument. With a buffer, the
 *    needed size is always written back to the length argument, and a capacity
 *    smaller than that gives BRIQ_ERR_BUFFER_TOO_SMALL with the buffer left
 *    untouched.
 *  - Drive names are ANSI strings of at most 32 characters such as "E:"; lists
 *    of drive names are multi-strings: each name with its zero byte, then one
 *    more zero byte (an empty list is a single zero byte).
 *  - Most exports set the process error mode to 0x8003 (fail critical errors,
 *    no fault box, no open-file error box) and do not restore it.
 */
#ifndef BRIQ_H
#define BRIQ_H

#include <stdint.h>

#ifdef _WIN32
/* 32-bit Windows callers use __stdcall; the compiler ignores it on x64. */
#define BRIQAPI __stdcall
#else
#define BRIQAPI
#endif

#if defined(BRIQ_BUILDING_LIBRARY) && !defined(_WIN32)
#define BRIQ_EXPORT __attribute__((visibility("default")))
#else
/* Windows exports come from the module-definition file. */
#define BRIQ_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define BRIQ_OK 0
#define BRIQ_ERR_INVALID_PARAMETER 0x0F000001
#define BRIQ_ERR_FAILED 0x0F000002
#define BRIQ_ERR_NO_MEMORY 0x0F000003
#define BRIQ_ERR_BUFFER_TOO_SMALL 0x0F000004
#define BRIQ_ERR_IO 0x0F000005
#define BRIQ_ERR_CARD_NOT_ACTIVE 0x0F000006
#define BRIQ_ERR_BAD_RESPONSE 0x0F000007
#define BRIQ_ERR_RESPONSE_MISMATCH 0x0F000008
#define BRIQ_ERR_IO_AREA_NOT_FOUND 0x0F00000C
#define BRIQ_ERR_WRITE_PROTECTED 0x0F00000D
#define BRIQ_ERR_NO_DEVICE 0x0F00000E
/* The controller answered with status byte s (1..0xFF, never 0x60): the result
 * is BRIQ_ERR_CARD_STATUS + s. */
#define BRIQ_ERR_CARD_STATUS 0x0FF00000
#define BRIQ_IS_CARD_STATUS(rc) (((rc)&0x7FFFFF00) == BRIQ_ERR_CARD_STATUS && ((rc)&0xFF) != 0)

/*
 * BRIQListRemovableDrives - the drive letters that may hold a card.
 *
 * Lists the drives D: to Z: that are present and are neither formatted NTFS,
 * nor the drive of the system directory, nor CD-ROM drives (A: to C: are never
 * listed). No card is contacted and no device is opened.
 *
 *  buffer  receives the list as a multi-string, e.g. "D:\0F:\0\0"; null asks
 *          for the size only.
 *  size    in: capacity of buffer in bytes (read only when buffer is not
 *          null); out: size of the whole list including the final zero.
 *  count   out: the number of drive names in the list.
 *
 * Results: BRIQ_OK; BRIQ_ERR_INVALID_PARAMETER if size or count is null;
 * BRIQ_ERR_NO_MEMORY; BRIQ_ERR_BUFFER_TOO_SMALL (size and count are still
 * set, buffer untouched).
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQListRemovableDrives(char* buffer, uint32_t* size, int32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* BRIQ_H */
