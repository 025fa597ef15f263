/*
 * briq.h - public interface of KOLV_W, the library that reaches a smart card
 * built into an SD memory card through a mailbox file on the card.
 *
 * Conventions shared by every export:
 *  - Every export returns a 32-bit result code: BRIQ_OK (0) or one of the
 *    BRIQ_ERR_* codes below. An export that has to take one of the library's
 *    named cross-process locks may instead pass a raw Win32 error code (a small
 *    positive number, always below 0x0F000000) through unchanged.
 *  - A null required pointer gives BRIQ_ERR_INVALID_PARAMETER before anything
 *    is allocated or sent. A handle that is not connected gives
 *    BRIQ_ERR_FAILED; BRIQDisconnectDev, the transaction exports and
 *    BRIQGetSCIOType give BRIQ_ERR_INVALID_PARAMETER for a null handle.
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

/* The handle of a connected card (the open handle of its I/O file or raw
 * volume). */
typedef void* BRIQ_HANDLE;

/* Transmit modes. */
#define BRIQ_MODE_NORMAL 0
#define BRIQ_MODE_LONG 1 /* long-command mode and the long time-out */

/* BRIQResetController modes. */
#define BRIQ_RESET_CONTROLLER 1
#define BRIQ_RESET_CONTROLLER_AND_CARD 2

/* ---- Drives and devices ------------------------------------------------- */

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

/*
 * BRIQListDevs - the drives whose card answers, in drive order.
 *
 * Probes every drive that BRIQListRemovableDrives would list through its I/O
 * file (creating the hidden file "\KOLV_IO.CRD" where it is missing) and
 * lists those that answer as card devices. Nothing is connected.
 *
 *  buffer, length, count  as for BRIQListRemovableDrives.
 *
 * Results: BRIQ_OK; BRIQ_ERR_INVALID_PARAMETER; BRIQ_ERR_NO_MEMORY;
 * BRIQ_ERR_FAILED when the drive strings cannot be read;
 * BRIQ_ERR_BUFFER_TOO_SMALL.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQListDevs(char* buffer, uint32_t* length, int32_t* count);

/*
 * BRIQConnectDev - connects to the card of a drive.
 *
 * Tries the I/O file first and the raw volume ("SMART_IO.CRD" on the FAT
 * volume) second. A card that is not active is reset inside a transaction.
 *
 *  driveName  "E:" (at most 32 characters, no trailing backslash: the name is
 *             part of the lock names, which may not contain one).
 *  handle     out: the handle for every other call; give it back with
 *             BRIQDisconnectDev.
 *
 * Results: BRIQ_OK; BRIQ_ERR_INVALID_PARAMETER; BRIQ_ERR_NO_DEVICE or
 * BRIQ_ERR_FAILED (raw volume not openable); BRIQ_ERR_IO_AREA_NOT_FOUND;
 * probe, reset and lock errors. Nothing stays open after a failure.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQConnectDev(const char* driveName, BRIQ_HANDLE* handle);

/* BRIQDisconnectDev - ends an open transaction, forgets and closes the handle.
 * BRIQ_OK, or BRIQ_ERR_INVALID_PARAMETER for a null or invalid handle. */
BRIQ_EXPORT int32_t BRIQAPI BRIQDisconnectDev(BRIQ_HANDLE handle);

/* ---- Transactions and information -------------------------------------- */

/*
 * BRIQBeginTransaction / BRIQEndTransaction - a cross-process lock of the
 * handle's drive, held from begin to end, so that a series of commands reaches
 * the card without another process's commands in between. Begin waits while
 * another thread or process holds the drive's transaction; end must be called
 * on the thread that began. A second begin on an open transaction gives
 * BRIQ_ERR_FAILED and leaves it open; ending with none open is BRIQ_OK.
 * BRIQ_ERR_FAILED for a handle that is not connected.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQBeginTransaction(BRIQ_HANDLE handle);
BRIQ_EXPORT int32_t BRIQAPI BRIQEndTransaction(BRIQ_HANDLE handle);

/* BRIQGetDriveName - the drive name the handle was connected with, under the
 * size-query rule (length: capacity in, name length + 1 out). */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetDriveName(BRIQ_HANDLE handle, char* buffer, uint32_t* length);

/* BRIQGetSCIOType - the card's frame family, 1 to 4 (0 when unknown). */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetSCIOType(BRIQ_HANDLE handle, uint32_t* ioType);

/*
 * BRIQRegisterHWPNP - asks the shell to post message to window when media are
 * inserted or removed and drives are added or removed. registrationId
 * receives the id for BRIQUnregisterHWPNP. BRIQ_ERR_FAILED when the shell's
 * notification service is not available or refuses.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQRegisterHWPNP(void* window, uint32_t message,
                                              uint32_t* registrationId);
BRIQ_EXPORT int32_t BRIQAPI BRIQUnregisterHWPNP(uint32_t registrationId);

/* ---- Card control ------------------------------------------------------- */

/*
 * BRIQResetCard - resets the smart card and returns its answer-to-reset.
 *
 *  answer        buffer for the answer-to-reset (at most 64 bytes), or null
 *                to ask for its length.
 *  answerLength  in: capacity; out: length of the answer (0 after a warm
 *                reset, which returns no answer); null: nothing is reported.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQResetCard(BRIQ_HANDLE handle, uint8_t* answer,
                                          uint32_t* answerLength);

/* BRIQResetController - resets the card's controller; mode
 * BRIQ_RESET_CONTROLLER_AND_CARD resets the smart card after it (and reports
 * the card reset's result). */
BRIQ_EXPORT int32_t BRIQAPI BRIQResetController(BRIQ_HANDLE handle, int32_t mode);

/* BRIQGetFirmwareVer / BRIQGetFlashID - the controller's firmware version and
 * flash identification data, under the size-query rule; the command is sent
 * also when only the size is asked for. */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetFirmwareVer(BRIQ_HANDLE handle, uint8_t* buffer,
                                               uint32_t* length);
BRIQ_EXPORT int32_t BRIQAPI BRIQGetFlashID(BRIQ_HANDLE handle, uint8_t* buffer, uint32_t* length);

/* ---- APDU exchange ------------------------------------------------------ */

/*
 * BRIQTransmitEx - exchanges one APDU and returns the raw response (data
 * followed by SW1 SW2).
 *
 *  command, commandLength  the APDU; the longest accepted depends on the card's
 *                          IO type.
 *  mode            BRIQ_MODE_LONG for a long command (long-command mode on the
 *                  card and the long time-out), else BRIQ_MODE_NORMAL.
 *  response        buffer for the raw response, or null to ask for its length
 *                  (the APDU is still sent).
 *  responseLength  required; in: capacity; out: length of the raw response
 *                  (also with BRIQ_ERR_BUFFER_TOO_SMALL).
 *
 * Results: BRIQ_OK; BRIQ_ERR_INVALID_PARAMETER; BRIQ_ERR_BUFFER_TOO_SMALL;
 * BRIQ_ERR_CARD_NOT_ACTIVE; BRIQ_ERR_IO (time-out or I/O failure);
 * BRIQ_ERR_CARD_STATUS + s; BRIQ_ERR_RESPONSE_MISMATCH; BRIQ_ERR_BAD_RESPONSE;
 * BRIQ_ERR_FAILED (not connected, or a card that stays busy).
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitEx(BRIQ_HANDLE handle, const uint8_t* command,
                                           uint32_t commandLength, int32_t mode, uint8_t* response,
                                           uint32_t* responseLength);

/* BRIQTransmit - as BRIQTransmitEx, with the status word apart: response
 * receives the data only, responseLength its length, statusWord SW1 * 256 +
 * SW2 (set also when the data does not fit). */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmit(BRIQ_HANDLE handle, const uint8_t* command,
                                         uint32_t commandLength, int32_t mode, uint8_t* response,
                                         uint32_t* responseLength, uint32_t* statusWord);

/* BRIQTransmitSpecialEx / BRIQTransmitSpecial - the same for special APDUs:
 * cards of IO type 4 variants 0x10 and 0x20 use their special frames, and
 * long-command mode is never switched. */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitSpecialEx(BRIQ_HANDLE handle, const uint8_t* command,
                                                  uint32_t commandLength, int32_t mode,
                                                  uint8_t* response, uint32_t* responseLength);
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitSpecial(BRIQ_HANDLE handle, const uint8_t* command,
                                                uint32_t commandLength, int32_t mode,
                                                uint8_t* response, uint32_t* responseLength,
                                                uint32_t* statusWord);

#ifdef __cplusplus
}
#endif

#endif /* BRIQ_H */
