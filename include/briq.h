// SPDX-License-Identifier: BSD-3-Clause
/*
 * briq.h - public interface of KOLV_W, the library that reaches a smart card
 * built into an SD memory card through a mailbox file on the card.
 *
 * The reference below is written for Doxygen (docs/Doxyfile): the overview
 * and the rules every export shares are in the group kolv_w (man 3 kolv_w),
 * and each export has a group, and so a manual page, of its own name.
 */
/**
 * @file briq.h
 * @brief The interface of KOLV_W on Windows and Linux; the overview is
 * kolv_w(3).
 */
#ifndef BRIQ_H
#define BRIQ_H

#include <stdint.h>

/**
 * @defgroup kolv_w kolv_w
 * @brief the smart card inside an SD memory card, reached through briq.h and
 * briq_linux.h
 *
 * @synopsis_briq
 *
 * KOLV_W lets a program use the smart card that is built into an SD memory
 * card. The memory card has no reader interface: the library writes command
 * sectors into a mailbox file on the card's file system (the hidden I/O file
 * @c \\KOLV_IO.CRD, or @c SMART_IO.CRD found on the raw FAT volume) and reads
 * the card's answers back from the same place. The library is @c KOLV_W.dll
 * on 32-bit and 64-bit Windows and @c libkolv_w.so on Linux (pkg-config
 * module and CMake package @c kolv_w), both with this header and the same 18
 * exports; on Linux, @c briq_linux.h adds two for drive and media
 * notifications and one for the library's version. It needs no
 * initialisation call: loading it is enough.
 *
 * @par Exports (one manual page each)
 * - @ref BRIQListRemovableDrives "BRIQListRemovableDrives(3)": the drives that may hold a card
 * - @ref BRIQListDevs "BRIQListDevs(3)": the drives whose card answers
 * - @ref BRIQConnectDev "BRIQConnectDev(3)": connect to the card of a drive
 * - @ref BRIQDisconnectDev "BRIQDisconnectDev(3)": give a connected handle back
 * - @ref BRIQBeginTransaction "BRIQBeginTransaction(3)": take the drive's transaction
 * - @ref BRIQEndTransaction "BRIQEndTransaction(3)": end it
 * - @ref BRIQGetDriveName "BRIQGetDriveName(3)": the drive a handle was connected with
 * - @ref BRIQGetSCIOType "BRIQGetSCIOType(3)": the card's frame family (IO type)
 * - @ref BRIQRegisterHWPNP "BRIQRegisterHWPNP(3)": drive and media notifications to a window
 * - @ref BRIQUnregisterHWPNP "BRIQUnregisterHWPNP(3)": stop them
 * - @ref BRIQResetCard "BRIQResetCard(3)": reset the smart card, get its answer-to-reset
 * - @ref BRIQResetController "BRIQResetController(3)": reset the card's controller
 * - @ref BRIQGetFirmwareVer "BRIQGetFirmwareVer(3)": the controller's firmware version
 * - @ref BRIQGetFlashID "BRIQGetFlashID(3)": the controller's flash identification
 * - @ref BRIQTransmitEx "BRIQTransmitEx(3)": exchange an APDU, raw response
 * - @ref BRIQTransmit "BRIQTransmit(3)": exchange an APDU, status word apart
 * - @ref BRIQTransmitSpecialEx "BRIQTransmitSpecialEx(3)": a special APDU, raw response
 * - @ref BRIQTransmitSpecial "BRIQTransmitSpecial(3)": a special APDU, status word apart
 * - @ref BRIQCreateEventWindow "BRIQCreateEventWindow(3)": Linux, a window whose notifications
 *   arrive on a descriptor (briq_linux.h)
 * - @ref BRIQDestroyEventWindow "BRIQDestroyEventWindow(3)": Linux, close it
 * - @ref BRIQGetLibraryVersion "BRIQGetLibraryVersion(3)": Linux, the version of the loaded
 *   library (briq_linux.h); the header's own is @ref BRIQ_VERSION
 * - @ref BRIQDescribeResult "BRIQDescribeResult(3)": the name and meaning of a result code
 *   (in this header, no export)
 *
 * @par Result codes
 * Every export returns a 32-bit result: @ref BRIQ_OK (0) or one of the
 * BRIQ_ERR_* codes listed below; BRIQDescribeResult names any of them and
 * says what it means. An export that takes one of the library's
 * named cross-process locks may instead pass a raw Win32 error code through
 * unchanged: a small positive number, always below 0x0F000000 (on Linux too,
 * where the locks are files; 5, access denied, is the common one there, see
 * "Locks" below). On a transaction that another live thread owns,
 * BRIQEndTransaction and BRIQDisconnectDev give 288 (not owner).
 *
 * @par Arguments
 * - A null required pointer gives @ref BRIQ_ERR_INVALID_PARAMETER before
 *   the card command is sent (BRIQTransmitEx with @ref BRIQ_MODE_LONG still
 *   switches long-command mode on and off around an APDU it refuses).
 * - A handle that is not connected in this process (null included) gives
 *   @ref BRIQ_ERR_FAILED; BRIQDisconnectDev, the two transaction exports and
 *   BRIQGetSCIOType give @ref BRIQ_ERR_INVALID_PARAMETER for a null handle.
 * - Size-query rule of every variable-size output: a null buffer only asks
 *   for the size, which is written to the length argument. With a buffer, the
 *   length argument is its capacity in bytes; the size needed is always
 *   written back to it, and a capacity smaller than that gives
 *   @ref BRIQ_ERR_BUFFER_TOO_SMALL with the buffer left untouched. An export
 *   that talks to the card sends its command also when only the size is asked
 *   for, so asking first and then calling again sends it twice.
 * - Drive names are ANSI strings of at most 32 characters such as "E:". Lists
 *   of drive names are multi-strings: each name with its zero byte, then one
 *   more zero byte (an empty list is a single zero byte); 70 bytes hold any
 *   list (23 names of 3 bytes and the final zero).
 *
 * @par Pauses a caller sees
 * - Answers are polled on a 1 ms tick (a high-resolution sleep, the last tenth
 *   spun on the performance counter). An APDU, a reset or a controller command
 *   gives up after 60000 ticks, 60 s plus the time of the reads
 *   (@ref BRIQ_ERR_IO); an APDU sent with @ref BRIQ_MODE_LONG after 180000.
 * - After a failed card command the export sleeps 500 ms before it returns
 *   (not after @ref BRIQ_ERR_INVALID_PARAMETER, @ref BRIQ_ERR_BUFFER_TOO_SMALL,
 *   and, for APDUs, @ref BRIQ_ERR_CARD_NOT_ACTIVE).
 * - Probing a card (connecting, listing devices) sleeps 20 ms before each read
 *   of the card's reply; a warm reset of the smart card takes at least 500 ms.
 *
 * @par Threads and processes
 * - Every export may be called from any thread. Each card command (APDUs,
 *   resets, controller commands) holds the drive's card lock, shared by every
 *   thread and process of the user's session, for its exchange: commands to
 *   one drive take turns and wait for each other without a time limit.
 * - A transaction (BRIQBeginTransaction) is a second lock of the drive, held
 *   from begin to end, that other transactions wait for; commands sent
 *   without a transaction are not held off by it. It belongs to the thread
 *   that began it: BRIQEndTransaction and BRIQDisconnectDev on any other
 *   thread fail with Win32 error 288 and leave it open, until the owning
 *   thread has exited; after that any thread may end it.
 * - A process that dies while it holds a lock leaves it abandoned: the next
 *   process that waits for it takes it over.
 * - A handle belongs to the process that connected it; another process (a
 *   child that inherits the handle on Windows included) gets
 *   @ref BRIQ_ERR_FAILED with it (BRIQDisconnectDev only closes it there).
 *
 * @par The log
 * - @c BRIQ_LOG turns on the library's log, read once, at the first call
 *   that would log: @c error (every failing export with its result's name
 *   and sentence, every refusal), @c info (also each export's call with its
 *   arguments, result and time, why a drive is or is not a card device, lock
 *   waits over a second, drive and media events), @c debug (also the APDUs
 *   and each sector's header), @c trace (also whole sectors), or 1 to 4.
 *   @c trace-secrets, by name only, is @c trace with PINs shown; at every
 *   other level the data of VERIFY, CHANGE REFERENCE DATA and RESET RETRY
 *   COUNTER (INS 20, 21, 24, 25, 2C, 2D) is masked in APDUs and sector dumps
 *   alike.
 * - @c BRIQ_LOG_FILE appends the log to that file; without it the log goes
 *   to the debugger (OutputDebugString) on Windows and to stderr on Linux.
 *   Lines read "2027-01-02T04:05:06.789Z kolv_w[PID:TID] LEVEL text"
 *   (UTC).
 * - Unset, the library writes nothing but the refused lock directory line
 *   (see Locks); a log point then costs one relaxed atomic load.
 *
 * @par Windows and Linux
 * - Calling convention: the exports are @c __stdcall on 32-bit Windows
 *   (@ref BRIQAPI), names undecorated in the DLL; on Linux plain C.
 * - Drives: on Windows the system's drive letters. On Linux, the directory
 *   named by @c BRIQ_DOSDEVICES maps letters to directories (@c e:) and raw
 *   volumes (@c e::); without it the mounted removable FAT volumes of the
 *   mount table get D:, E:, ... in mount-table order. There C: is always the
 *   system drive and is never listed.
 * - Locks: on Windows named kernel mutexes of the logon session. On Linux a
 *   card's locks are byte locks on its own files (the raw volume and
 *   @c KOLV_IO.CRD), shared by every process that can open them for writing,
 *   whatever its user or its letter for the card; other locks are files in
 *   @c $XDG_RUNTIME_DIR, else in @c /tmp/kolvw-UID (mode 0700). A directory
 *   or lock file that another user could tamper with, or a damaged lock
 *   file, is refused (Win32 error 5, or 1392 for a damaged file) and one line
 *   on stderr names it and the reason. @c BRIQ_SESSION stands for the logon
 *   session (processes with different values do not share locks).
 * - Hot-plug: on Windows BRIQRegisterHWPNP posts the shell's change messages
 *   to a window (HWND) of the caller's message loop. On Linux the window
 *   comes from BRIQCreateEventWindow (briq_linux.h) and the notifications
 *   arrive as BRIQ_EVENT records on a descriptor the program polls.
 * - Most exports set the process error mode to 0x8003 (fail critical
 *   errors, no fault box, no open-file error box) and do not restore it; on
 *   Linux this has no effect.
 * @{
 */

#ifdef _WIN32
/** Calling convention of every export: @c __stdcall on 32-bit Windows (the
 * compiler ignores it on x64); empty on Linux. */
#define BRIQAPI __stdcall
#else
/** Calling convention of every export: @c __stdcall on 32-bit Windows (the
 * compiler ignores it on x64); empty on Linux. */
#define BRIQAPI
#endif

/** @cond internal */
/* Marks the exports visible when the Linux library itself is built; empty
 * for callers (Windows exports come from the module-definition file). Not
 * part of the interface: the reference shows the prototypes without it. */
#if defined(BRIQ_BUILDING_LIBRARY) && !defined(_WIN32)
#define BRIQ_EXPORT __attribute__((visibility("default")))
#else
#define BRIQ_EXPORT
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** Success. */
#define BRIQ_OK 0
/** A null required pointer, a null handle where it must not be, a drive
 * name longer than 32 characters, or an APDU length outside what the card's
 * IO type takes. The card command was not sent. */
#define BRIQ_ERR_INVALID_PARAMETER 0x0F000001
/** The handle is not connected in this process; or, depending on the
 * export: the raw volume or its FAT file system cannot be used, the card
 * stayed busy, a second BRIQBeginTransaction on one handle, the drive list
 * cannot be read, the shell's notification service is missing or refused, a
 * read of the mailbox came back short. */
#define BRIQ_ERR_FAILED 0x0F000002
/** An allocation failed. */
#define BRIQ_ERR_NO_MEMORY 0x0F000003
/** The buffer given is smaller than the size written back to its length
 * argument; the buffer is untouched. */
#define BRIQ_ERR_BUFFER_TOO_SMALL 0x0F000004
/** The card did not answer within the time-out (60 s, 180 s for long
 * commands; also a card that keeps answering busy), a read or write of the
 * mailbox failed (a card pulled out), or a write would have left the I/O
 * file's area on the raw volume. */
#define BRIQ_ERR_IO 0x0F000005
/** The card's answer to an APDU says the smart card is not active (reset it
 * with BRIQResetCard). */
#define BRIQ_ERR_CARD_NOT_ACTIVE 0x0F000006
/** The mailbox holds no answer where one was due (a controller that does
 * not answer: this is what a silent card gives, at once, rather than a
 * time-out; only APDUs to cards of IO type 4 variant 0x20 poll on until
 * BRIQ_ERR_IO), or an answer that claims more than it can hold. A medium
 * without a card controller (a plain SD card) has no @c SMART_IO.CRD, and
 * BRIQConnectDev gives BRIQ_ERR_IO_AREA_NOT_FOUND for it instead. */
#define BRIQ_ERR_BAD_RESPONSE 0x0F000007
/** The answer carries another process's id or another command's sequence
 * number: a stale answer, or one meant for another program. */
#define BRIQ_ERR_RESPONSE_MISMATCH 0x0F000008
/** Neither mailbox was found: no @c \\KOLV_IO.CRD on the drive (nor could it
 * be made) and no @c SMART_IO.CRD with clusters on the volume. */
#define BRIQ_ERR_IO_AREA_NOT_FOUND 0x0F00000C
/** Kept for the interface; no export gives it at present: a write-protected
 * card is reached in volume mode instead. */
#define BRIQ_ERR_WRITE_PROTECTED 0x0F00000D
/** The drive's raw volume does not exist (no such drive). */
#define BRIQ_ERR_NO_DEVICE 0x0F00000E
/** The controller answered with status byte s (1..0xFF, never 0x60, which
 * means busy and is polled again): the result is BRIQ_ERR_CARD_STATUS + s. */
#define BRIQ_ERR_CARD_STATUS 0x0FF00000
/** Whether result code rc is @ref BRIQ_ERR_CARD_STATUS + s for a status
 * byte s of 1..0xFF; s is then (rc & 0xFF). */
#define BRIQ_IS_CARD_STATUS(rc) (((rc)&0x7FFFFF00) == BRIQ_ERR_CARD_STATUS && ((rc)&0xFF) != 0)

/** The handle of a connected card (the open handle of its I/O file or raw
 * volume); from BRIQConnectDev, back to BRIQDisconnectDev. */
typedef void* BRIQ_HANDLE;

/** Transmit mode: a normal APDU (60 s time-out). */
#define BRIQ_MODE_NORMAL 0
#define BRIQ_MODE_LONG 1 /**< Transmit mode: long-command mode and the long (180 s) time-out. */

/** BRIQResetController mode: the controller only. */
#define BRIQ_RESET_CONTROLLER 1
/** BRIQResetController mode: the controller, then the smart card. */
#define BRIQ_RESET_CONTROLLER_AND_CARD 2

/** Major version of this header and of the library built with it. */
#define BRIQ_VERSION_MAJOR 0
/** Minor version. */
#define BRIQ_VERSION_MINOR 2
/** Patch level. */
#define BRIQ_VERSION_PATCH 0
/** The version as one number, 0x00MMmmpp: compare it with
 * BRIQ_MAKE_VERSION(major, minor, patch). */
#define BRIQ_VERSION BRIQ_MAKE_VERSION(BRIQ_VERSION_MAJOR, BRIQ_VERSION_MINOR, BRIQ_VERSION_PATCH)
/** The number of version major.minor.patch (each 0..255). */
#define BRIQ_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/** The version as text, "major.minor.patch". The library's own version at
 * run time: BRIQGetLibraryVersion on Linux (briq_linux.h); on Windows the
 * version resource of KOLV_W.dll (FILEVERSION major, minor, patch, 0). */
#define BRIQ_VERSION_STRING \
    BRIQ_VERSION_TEXT(BRIQ_VERSION_MAJOR, BRIQ_VERSION_MINOR, BRIQ_VERSION_PATCH)
/** "major.minor.patch" of three numbers, after macro expansion. */
#define BRIQ_VERSION_TEXT(major, minor, patch) BRIQ_VERSION_TEXT_(major, minor, patch)
/** "major.minor.patch" of three literal numbers. */
#define BRIQ_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch

/** @} */

/**
 * @defgroup BRIQDescribeResult BRIQDescribeResult
 * @brief names a result code and says what it means
 *
 * @synopsis_inline
 * @ingroup kolv_w
 * @{
 */
/** @brief the name of a result code and a sentence about it, from
 * BRIQDescribeResult */
typedef struct BRIQ_RESULT_TEXT {
    /** The code's name: "BRIQ_OK", a BRIQ_ERR_* name, "BRIQ_ERR_CARD_STATUS"
     * for every controller status, the Win32 name of a lock's error
     * ("ERROR_ACCESS_DENIED"), "Win32 error" for another Win32 code, or
     * "unknown result". */
    const char* name;
    /** One sentence (capital letter to full stop) on what the result means. */
    const char* sentence;
} BRIQ_RESULT_TEXT;

/**
 * @brief The name of a result code and a sentence about it.
 *
 * Knows every code an export returns: @ref BRIQ_OK, the BRIQ_ERR_* codes,
 * @ref BRIQ_ERR_CARD_STATUS + s for every status byte s (its name is
 * "BRIQ_ERR_CARD_STATUS"; s is (result & 0xFF)), and the Win32 codes that
 * the named locks pass through (1 to 0x0EFFFFFF; those a lock gives are
 * named, the others are "Win32 error"). Any other value is "unknown
 * result". Header only, so the same on Windows, where the DLL keeps its 18
 * exports, and on Linux; the strings are static and never freed.
 *
 * @param[in] result  a result code of any export.
 * @return its name and sentence, never null.
 */
static inline BRIQ_RESULT_TEXT BRIQDescribeResult(int32_t result) {
    static const struct {
        int32_t code;
        BRIQ_RESULT_TEXT text;
    } known[] = {
        {BRIQ_OK, {"BRIQ_OK", "Success."}},
        {BRIQ_ERR_INVALID_PARAMETER,
         {"BRIQ_ERR_INVALID_PARAMETER",
          "An argument is missing, out of range or not allowed here."}},
        {BRIQ_ERR_FAILED,
         {"BRIQ_ERR_FAILED",
          "The handle is not connected in this process, or the operation failed."}},
        {BRIQ_ERR_NO_MEMORY, {"BRIQ_ERR_NO_MEMORY", "The library could not allocate memory."}},
        {BRIQ_ERR_BUFFER_TOO_SMALL,
         {"BRIQ_ERR_BUFFER_TOO_SMALL",
          "The buffer is too small; the length argument holds the size needed."}},
        {BRIQ_ERR_IO,
         {"BRIQ_ERR_IO",
          "Reading or writing the card's mailbox failed, or the card did not answer in time."}},
        {BRIQ_ERR_CARD_NOT_ACTIVE,
         {"BRIQ_ERR_CARD_NOT_ACTIVE", "The smart card is not active; reset it first."}},
        {BRIQ_ERR_BAD_RESPONSE,
         {"BRIQ_ERR_BAD_RESPONSE", "The card's answer is malformed or does not fit."}},
        {BRIQ_ERR_RESPONSE_MISMATCH,
         {"BRIQ_ERR_RESPONSE_MISMATCH", "The card answered another process or another command."}},
        {BRIQ_ERR_IO_AREA_NOT_FOUND,
         {"BRIQ_ERR_IO_AREA_NOT_FOUND", "The card's I/O file was not found on the drive."}},
        {BRIQ_ERR_WRITE_PROTECTED, {"BRIQ_ERR_WRITE_PROTECTED", "The drive is write-protected."}},
        {BRIQ_ERR_NO_DEVICE, {"BRIQ_ERR_NO_DEVICE", "The drive's raw volume does not exist."}},
        {2, {"ERROR_FILE_NOT_FOUND", "Win32 error: a lock's file was not found."}},
        {3, {"ERROR_PATH_NOT_FOUND", "Win32 error: a lock's directory was not found."}},
        {5,
         {"ERROR_ACCESS_DENIED",
          "Win32 error: a lock was refused (on Linux, its directory or file is not the user's "
          "own)."}},
        {6, {"ERROR_INVALID_HANDLE", "Win32 error: a lock's handle is not valid."}},
        {8, {"ERROR_NOT_ENOUGH_MEMORY", "Win32 error: no memory for a lock."}},
        {31, {"ERROR_GEN_FAILURE", "Win32 error: the lock's device is not functioning."}},
        {87, {"ERROR_INVALID_PARAMETER", "Win32 error: a lock refused a parameter."}},
        {123, {"ERROR_INVALID_NAME", "Win32 error: a lock's name is not valid."}},
        {206, {"ERROR_FILENAME_EXCED_RANGE", "Win32 error: a lock's name is too long."}},
        {258, {"WAIT_TIMEOUT", "Win32 error: waiting for a lock timed out."}},
        {288,
         {"ERROR_NOT_OWNER",
          "Win32 error: the transaction belongs to another thread, which is still running."}},
        {1450, {"ERROR_NO_SYSTEM_RESOURCES", "Win32 error: too few system resources for a lock."}},
    };
    static const BRIQ_RESULT_TEXT cardStatus = {
        "BRIQ_ERR_CARD_STATUS",
        "The card's controller answered with an error status, the result's low byte."};
    static const BRIQ_RESULT_TEXT win32 = {"Win32 error",
                                           "A Win32 error code passed through from a named lock."};
    static const BRIQ_RESULT_TEXT unknown = {"unknown result",
                                             "No export of this library returns this value."};
    for (unsigned i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (known[i].code == result) {
            return known[i].text;
        }
    }
    if (BRIQ_IS_CARD_STATUS(result)) {
        return cardStatus;
    }
    return result > 0 && result < 0x0F000000 ? win32 : unknown;
}
/** @} */

/* ---- Drives and devices ------------------------------------------------- */

/**
 * @defgroup BRIQListRemovableDrives BRIQListRemovableDrives
 * @brief lists the drives that may hold a card
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The drive letters that may hold a card.
 *
 * Lists the drives D: to Z: that are present and are neither formatted NTFS,
 * nor the drive of the system directory, nor CD-ROM drives (A: to C: are never
 * listed), in letter order. The drive type is not asked otherwise: a fixed
 * FAT drive is listed, and so is a drive whose volume cannot be queried (no
 * medium). No card is contacted and no file is opened. On Linux the drives
 * are those of the drive map (see @ref kolv_w).
 *
 * @param[out] buffer  receives the list as a multi-string, e.g. "D:\0F:\0\0"
 *                     (70 bytes always suffice); null asks for the size only.
 * @param[in,out] size in: capacity of buffer in bytes (read only when buffer
 *                     is not null); out: size of the whole list including the
 *                     final zero.
 * @param[out] count   the number of drive names in the list (set also with
 *                     BRIQ_ERR_BUFFER_TOO_SMALL).
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER size or count is null.
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL *size is less than the list; *size and
 *         *count are set, buffer is untouched.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQListRemovableDrives(char* buffer, uint32_t* size, int32_t* count);
/** @} */

/**
 * @defgroup BRIQListDevs BRIQListDevs
 * @brief lists the drives whose card answers
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The drives whose card answers, in drive order.
 *
 * Probes every drive that BRIQListRemovableDrives would list through its I/O
 * file and lists those that answer as card devices. Where the hidden file
 * @c \\KOLV_IO.CRD (520192 bytes) is missing it is created for the probe
 * and deleted again when no card answers, so a drive without a card keeps
 * the same files with the same contents (its free space and directory time
 * stamps may change); a card keeps the file. A file that was there before is
 * never deleted. On Windows a file that another process holds open by then
 * cannot be deleted and stays. Only the I/O file is tried: a
 * card that can be reached only in volume mode (a write-protected card) is
 * not listed, although BRIQConnectDev reaches it. Nothing is connected.
 *
 * Each drive takes the drive's create-file and card locks in turn, so a
 * command under way on a drive holds the list up until it ends. A drive whose
 * lock is refused, or whose card does not answer, is left out; a card of IO
 * type 4, variant 0x10 or 0x20, is listed only when its reply names
 * @c SMART_IO.CRD. Pauses: per drive two probes 20 ms apart, each sleeping
 * 20 ms before it reads the reply (about 80 ms for a drive without a card).
 *
 * @param[out] buffer    receives the list as a multi-string; null asks for
 *                       the size only (the drives are still probed).
 * @param[in,out] length in: capacity of buffer in bytes; out: size of the
 *                       whole list including the final zero.
 * @param[out] count     the number of drive names in the list (set also with
 *                       BRIQ_ERR_BUFFER_TOO_SMALL).
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER length or count is null.
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval BRIQ_ERR_FAILED the system's drive strings cannot be read.
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL as for BRIQListRemovableDrives.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQListDevs(char* buffer, uint32_t* length, int32_t* count);
/** @} */

/**
 * @defgroup BRIQConnectDev BRIQConnectDev
 * @brief connects to the card of a drive
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Connects to the card of a drive.
 *
 * Under the drive's create-file lock: makes the hidden I/O file
 * @c \\KOLV_IO.CRD where it is missing (a failure there is not reported),
 * opens it and probes the card through it; when that fails, opens the raw
 * volume, finds @c SMART_IO.CRD in the root directory of its FAT16 or FAT32
 * file system and probes the card there (volume mode). The first sector of
 * the mailbox is put back as it was when a probe fails. When neither mode
 * finds an answering card, an I/O file made by this call is deleted again (on
 * Windows it stays while another process holds it open); one that was there
 * before is never touched. A card of IO type 4,
 * variant 0x10 or 0x20, is primed on its first connection (11 more
 * commands). A card that reports its smart card inactive is reset inside a
 * transaction: BRIQConnectDev waits for a transaction that another thread or
 * process holds on the drive, sleeps 100 ms and resets the card as
 * BRIQResetCard does.
 *
 * Pauses: the probe sleeps 20 ms before each read of the reply and reads
 * again while the card answers busy (up to 9000 reads, 3 minutes); a failed
 * probe is followed by 500 ms. A medium without a card controller (a plain
 * SD card) so gives BRIQ_ERR_IO_AREA_NOT_FOUND after about 0.5 s: the I/O
 * file gets no answer and the volume holds no @c SMART_IO.CRD. A controller
 * that never answers, on a volume that does hold @c SMART_IO.CRD, gives
 * BRIQ_ERR_BAD_RESPONSE after a little over 1 s (both modes tried).
 *
 * @param[in] driveName  "E:" (at most 32 characters, no trailing backslash:
 *                       the name is part of the lock names, which may not
 *                       contain one). It is compared as given: "e:" and "E:"
 *                       share the locks, which are upper-cased.
 * @param[out] handle    the handle for every other call, written only on
 *                       success; give it back with BRIQDisconnectDev.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER driveName or handle is null, or the
 *         name is longer than 32 characters.
 * @retval BRIQ_ERR_NO_DEVICE the drive's raw volume does not exist.
 * @retval BRIQ_ERR_FAILED the raw volume cannot be opened (no medium, access
 *         denied), its FAT file system breaks the FAT rules, or a short read.
 * @retval BRIQ_ERR_IO_AREA_NOT_FOUND no card answered through the I/O file
 *         and the volume holds no @c SMART_IO.CRD with clusters (a plain
 *         SD card).
 * @retval BRIQ_ERR_BAD_RESPONSE no card answers in either mailbox (a silent
 *         controller).
 * @retval BRIQ_ERR_IO a read or write failed.
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" the reset's results (see BRIQResetCard) for an inactive
 *         card; a raw Win32 error from a lock (5 on Linux when the lock
 *         directory is refused).
 *
 * When both modes fail the result is that of volume mode. Nothing stays open
 * after a failure.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQConnectDev(const char* driveName, BRIQ_HANDLE* handle);
/** @} */

/**
 * @defgroup BRIQDisconnectDev BRIQDisconnectDev
 * @brief gives a connected handle back
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Ends the handle's transaction, forgets the handle and closes it.
 *
 * Waits for the drive's card lock first, so that a command another thread is
 * sending on the handle finishes before the handle closes, and every later
 * call with it gets BRIQ_ERR_FAILED. A transaction that another live thread
 * began cannot be ended here: the handle then stays connected, so that thread
 * can still end it. A value that is not a connected handle of this process
 * is closed as it is and BRIQ_OK returned: pass only handles of
 * BRIQConnectDev, and each only once.
 *
 * @param[in] handle  the handle of BRIQConnectDev.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER handle is null (or the invalid-handle
 *         value, all bits set).
 * @retval 288 (Win32 not owner) another live thread holds the handle's
 *         transaction; the handle stays connected.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQDisconnectDev(BRIQ_HANDLE handle);
/** @} */

/* ---- Transactions and information -------------------------------------- */

/**
 * @defgroup BRIQBeginTransaction BRIQBeginTransaction
 * @brief takes the drive's transaction
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Takes the cross-process transaction lock of the handle's drive.
 *
 * Waits, without a time limit, while another thread or process holds the
 * drive's transaction, then holds it until BRIQEndTransaction or
 * BRIQDisconnectDev on the same thread. A series of commands inside the
 * transaction reaches the card without the commands of other transactions
 * in between; commands that other programs send without a transaction still
 * take turns with them, command by command. The lock is recursive per
 * thread: two handles of one drive on one thread both get it. A transaction
 * whose thread or process ended without ending it is taken over.
 *
 * @param[in] handle  a connected handle.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER handle is null.
 * @retval BRIQ_ERR_FAILED the handle is not connected, or its transaction is
 *         open already (it stays open).
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" a raw Win32 error of the lock (5 on Linux when the lock
 *         directory is refused).
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQBeginTransaction(BRIQ_HANDLE handle);
/** @} */

/**
 * @defgroup BRIQEndTransaction BRIQEndTransaction
 * @brief ends the drive's transaction
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Ends the handle's transaction.
 *
 * Call it on the thread that began the transaction. On any other thread,
 * while that thread lives, it fails and the transaction stays open; once the
 * owning thread has exited, any thread can end it. Never waits.
 *
 * @param[in] handle  a connected handle.
 *
 * @retval BRIQ_OK also when no transaction is open.
 * @retval BRIQ_ERR_INVALID_PARAMETER handle is null.
 * @retval BRIQ_ERR_FAILED the handle is not connected.
 * @retval 288 (Win32 not owner) another live thread began the transaction.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQEndTransaction(BRIQ_HANDLE handle);
/** @} */

/**
 * @defgroup BRIQGetDriveName BRIQGetDriveName
 * @brief gives the drive name of a handle
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The drive name the handle was connected with, as it was given.
 *
 * Under the size-query rule. No card is contacted.
 *
 * @param[in] handle      a connected handle.
 * @param[out] buffer     receives the name and its zero byte (33 bytes always
 *                        suffice); null asks for the size only.
 * @param[in,out] length  in: capacity of buffer; out: name length + 1.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER length is null.
 * @retval BRIQ_ERR_FAILED the handle is not connected (null included).
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetDriveName(BRIQ_HANDLE handle, char* buffer, uint32_t* length);
/** @} */

/**
 * @defgroup BRIQGetSCIOType BRIQGetSCIOType
 * @brief gives the card's IO type
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The card's frame family (IO type), as learnt when connecting.
 *
 * The IO type decides the longest APDU and answer (see BRIQTransmitEx, and
 * @ref apdu_limits "the table of limits" on the HTML reference's front page). Only the
 * family is given: the low nibble of the IO type word the library learnt
 * when connecting. The variant bits of a type-4 card (0x10, 0x20) are masked
 * off, so no export tells the variant; every type-4 card takes APDUs of up
 * to 4092 bytes, and an APDU that only a variant-0x20 card takes (up to
 * 8704) is refused by the others with BRIQ_ERR_INVALID_PARAMETER before
 * the APDU is sent. No card is contacted.
 *
 * @param[in] handle   a connected handle.
 * @param[out] ioType  1 to 4, or 0 when unknown.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER handle or ioType is null.
 * @retval BRIQ_ERR_FAILED the handle is not connected.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetSCIOType(BRIQ_HANDLE handle, uint32_t* ioType);
/** @} */

/**
 * @defgroup BRIQRegisterHWPNP BRIQRegisterHWPNP
 * @brief asks for drive and media notifications
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Asks the shell to post message to window when media are inserted
 * or removed and drives are added or removed.
 *
 * Registers for four shell events on the desktop and everything below it:
 * medium inserted (0x20), medium removed (0x40), drive removed (0x80) and
 * drive added (0x100).
 *
 * On Windows, window is an HWND whose thread runs a message loop; message
 * arrives there as the shell posts it: lParam is the event, wParam points to
 * the two item-id lists of the change, the first of which names the drive
 * (SHGetPathFromIDListA gives "E:\"). Pick a message of WM_APP or above.
 *
 * On Linux there is no window system behind the library: window comes from
 * BRIQCreateEventWindow (briq_linux.h), and each message arrives on its
 * descriptor as a BRIQ_EVENT record: the message, the drive letter ('A' to
 * 'Z', what the Windows program reads from the first item-id list) and the
 * event (BRIQ_EVENT_*, the lParam). Any
 * other window value is accepted but gets nothing. The library watches the
 * drives while a registration exists; a process holds at most 32
 * registrations at a time.
 *
 * @param[in] window           the window that receives the messages.
 * @param[in] message          the message number to post.
 * @param[out] registrationId  the id for BRIQUnregisterHWPNP.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER registrationId is null.
 * @retval BRIQ_ERR_FAILED the shell's notification service is not available
 *         or refuses the registration (on Linux: 32 registrations exist, or
 *         the watcher cannot start for want of a descriptor or a thread;
 *         nothing of the registration is left then).
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQRegisterHWPNP(void* window, uint32_t message,
                                              uint32_t* registrationId);
/** @} */

/**
 * @defgroup BRIQUnregisterHWPNP BRIQUnregisterHWPNP
 * @brief stops drive and media notifications
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Ends a registration of BRIQRegisterHWPNP.
 *
 * An id that is not registered is accepted.
 *
 * @param[in] registrationId  the id of BRIQRegisterHWPNP.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_FAILED the shell's notification service is not available.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQUnregisterHWPNP(uint32_t registrationId);
/** @} */

/* ---- Card control ------------------------------------------------------- */

/**
 * @defgroup BRIQResetCard BRIQResetCard
 * @brief resets the smart card
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Resets the smart card and returns its answer-to-reset.
 *
 * Under the drive's card lock. Cards of IO type 1 (and cards whose type is
 * not known yet) get a cold reset, which returns the answer-to-reset and may
 * teach the library the card's IO type; cards of IO types 2 to 4 get a warm
 * reset, which returns none (a cold reset that the card answers with status
 * 0xE0 is followed by a warm reset too). Pauses: a warm reset sleeps 500 ms
 * in all (300 ms before its first command, the rest after); every failure
 * sleeps 500 ms more. Each command gives up after 60000 ticks of 1 ms.
 *
 * @param[in] handle            a connected handle.
 * @param[out] answer           buffer for the answer-to-reset (at most 64
 *                              bytes), or null to ask for its length (the
 *                              card is still reset).
 * @param[in,out] answerLength  in: capacity of answer; out: length of the
 *                              answer (0 after a warm reset); null: nothing
 *                              is reported.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_FAILED the handle is not connected, or a short read.
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL the card was reset; *answerLength holds
 *         the length.
 * @retval BRIQ_ERR_IO time-out or a failed read or write.
 * @retval BRIQ_ERR_CARD_STATUS+s the controller's status byte s.
 * @retval BRIQ_ERR_BAD_RESPONSE no answer in the mailbox, or one longer than
 *         64 bytes.
 * @retval BRIQ_ERR_RESPONSE_MISMATCH
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" a raw Win32 error of the card lock.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQResetCard(BRIQ_HANDLE handle, uint8_t* answer,
                                          uint32_t* answerLength);
/** @} */

/**
 * @defgroup BRIQResetController BRIQResetController
 * @brief resets the card's controller
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Resets the card's controller, and with
 * BRIQ_RESET_CONTROLLER_AND_CARD the smart card after it.
 *
 * Under the drive's card lock. A failed controller reset sleeps 500 ms. With
 * BRIQ_RESET_CONTROLLER_AND_CARD the smart card is reset afterwards whatever
 * the controller reset gave, as BRIQResetCard does (without its answer), and
 * the result is that of the card reset.
 *
 * @param[in] handle  a connected handle.
 * @param[in] mode    BRIQ_RESET_CONTROLLER_AND_CARD; any other value resets
 *                    the controller only (BRIQ_RESET_CONTROLLER).
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_FAILED the handle is not connected, or a short read.
 * @retval BRIQ_ERR_IO time-out (60 s) or a failed read or write.
 * @retval BRIQ_ERR_CARD_STATUS+s the controller's status byte s.
 * @retval BRIQ_ERR_BAD_RESPONSE no answer in the mailbox.
 * @retval BRIQ_ERR_RESPONSE_MISMATCH
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" a raw Win32 error of the card lock.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQResetController(BRIQ_HANDLE handle, int32_t mode);
/** @} */

/**
 * @defgroup BRIQGetFirmwareVer BRIQGetFirmwareVer
 * @brief gives the controller's firmware version
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The controller's firmware version data.
 *
 * One controller command under the drive's card lock; the reply's data under
 * the size-query rule. The command is sent also when only the size is asked
 * for. A failure other than BRIQ_ERR_INVALID_PARAMETER and
 * BRIQ_ERR_BUFFER_TOO_SMALL sleeps 500 ms.
 *
 * @param[in] handle      a connected handle.
 * @param[out] buffer     receives the data (at most 480 bytes); null asks
 *                        for the size.
 * @param[in,out] length  in: capacity of buffer; out: size of the data.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER length is null.
 * @retval BRIQ_ERR_FAILED the handle is not connected, or a short read.
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL
 * @retval BRIQ_ERR_IO time-out (60 s) or a failed read or write.
 * @retval BRIQ_ERR_CARD_STATUS+s the controller's status byte s.
 * @retval BRIQ_ERR_BAD_RESPONSE no answer in the mailbox, or one claiming
 *         more than a sector.
 * @retval BRIQ_ERR_RESPONSE_MISMATCH
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" a raw Win32 error of the card lock.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetFirmwareVer(BRIQ_HANDLE handle, uint8_t* buffer,
                                               uint32_t* length);
/** @} */

/**
 * @defgroup BRIQGetFlashID BRIQGetFlashID
 * @brief gives the controller's flash identification
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The controller's flash identification data.
 *
 * As BRIQGetFirmwareVer, with the controller's flash-id command.
 *
 * @param[in] handle      a connected handle.
 * @param[out] buffer     receives the data (at most 480 bytes); null asks
 *                        for the size.
 * @param[in,out] length  in: capacity of buffer; out: size of the data.
 *
 * @return As BRIQGetFirmwareVer.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQGetFlashID(BRIQ_HANDLE handle, uint8_t* buffer, uint32_t* length);
/** @} */

/* ---- APDU exchange ------------------------------------------------------ */

/**
 * @defgroup BRIQTransmitEx BRIQTransmitEx
 * @brief exchanges an APDU (raw response)
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Exchanges one APDU and returns the raw response: the data followed
 * by SW1 SW2.
 *
 * Under the drive's card lock. With BRIQ_MODE_LONG the card is switched to
 * long-command mode before the APDU and back after it (not cards of IO type
 * 4 variant 0x20, which poll more slowly instead).
 *
 * Lengths by IO type (BRIQGetSCIOType), APDU / longest raw response:
 * - 1: 4 to 480 bytes / 480;
 * - 2: 4 to 477 / 480;
 * - 3: 4 to 477 / 477;
 * - 4: up to 4092 / 4096; variant 0x10: up to 4092 / 4320; variant 0x20:
 *   up to 8704 / 8671.
 *
 * A response buffer of 8704 bytes holds any answer.
 *
 * Pauses: the answer is polled on the 1 ms tick, 60000 times (180000 with
 * BRIQ_MODE_LONG); a variant-0x20 card is read back to back (60000 reads),
 * or with BRIQ_MODE_LONG every 500 ms (360 reads). A type-4 card that stalls
 * in the middle of its answer is asked for it again, at most twice, each
 * time after 500 ms. Any failure except BRIQ_ERR_INVALID_PARAMETER,
 * BRIQ_ERR_BUFFER_TOO_SMALL and BRIQ_ERR_CARD_NOT_ACTIVE sleeps 500 ms
 * before the export returns.
 *
 * @param[in] handle              a connected handle.
 * @param[in] command             the APDU.
 * @param[in] commandLength       its length in bytes (see above).
 * @param[in] mode                BRIQ_MODE_LONG for a long command, else
 *                                BRIQ_MODE_NORMAL (any other value too).
 * @param[out] response           buffer for the raw response, or null to ask
 *                                for its length (the APDU is still sent).
 * @param[in,out] responseLength  required; in: capacity of response; out:
 *                                length of the raw response (also with
 *                                BRIQ_ERR_BUFFER_TOO_SMALL).
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER command or responseLength is null, or
 *         commandLength is outside the range of the card's IO type.
 * @retval BRIQ_ERR_FAILED the handle is not connected, the card stayed busy
 *         after both requests, or a short read.
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL the APDU was executed; its answer is
 *         lost.
 * @retval BRIQ_ERR_CARD_NOT_ACTIVE the smart card is not active.
 * @retval BRIQ_ERR_IO time-out, a card that keeps answering busy, or a
 *         failed read or write (a card pulled out).
 * @retval BRIQ_ERR_CARD_STATUS+s the controller's status byte s.
 * @retval BRIQ_ERR_RESPONSE_MISMATCH another process's or a stale answer.
 * @retval BRIQ_ERR_BAD_RESPONSE no answer in the mailbox, or an answer
 *         longer than the IO type allows.
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval "other" a raw Win32 error of the card lock.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitEx(BRIQ_HANDLE handle, const uint8_t* command,
                                           uint32_t commandLength, int32_t mode, uint8_t* response,
                                           uint32_t* responseLength);
/** @} */

/**
 * @defgroup BRIQTransmit BRIQTransmit
 * @brief exchanges an APDU (status word apart)
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief As BRIQTransmitEx, with the status word apart.
 *
 * The library receives the raw response into a buffer of its own (as large
 * as the card's IO type can answer) and hands over the data without SW1 SW2
 * under the size-query rule; the status word is set also when the data does
 * not fit.
 *
 * @param[in] handle              a connected handle.
 * @param[in] command             the APDU.
 * @param[in] commandLength       its length (see BRIQTransmitEx).
 * @param[in] mode                BRIQ_MODE_NORMAL or BRIQ_MODE_LONG.
 * @param[out] response           receives the response data, or null to ask
 *                                for its length (the APDU is still sent).
 * @param[in,out] responseLength  in: capacity of response; out: length of
 *                                the data.
 * @param[out] statusWord         SW1 * 256 + SW2.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER responseLength or statusWord is null
 *         (nothing sent), or as for BRIQTransmitEx.
 * @retval BRIQ_ERR_BUFFER_TOO_SMALL the data does not fit; *statusWord and
 *         *responseLength are set.
 * @retval BRIQ_ERR_IO as for BRIQTransmitEx, and an answer shorter than its
 *         two status bytes.
 * @retval "other" as BRIQTransmitEx.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmit(BRIQ_HANDLE handle, const uint8_t* command,
                                         uint32_t commandLength, int32_t mode, uint8_t* response,
                                         uint32_t* responseLength, uint32_t* statusWord);
/** @} */

/**
 * @defgroup BRIQTransmitSpecialEx BRIQTransmitSpecialEx
 * @brief exchanges a special APDU (raw response)
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief As BRIQTransmitEx, for special APDUs.
 *
 * Cards of IO type 4 variants 0x10 and 0x20 get their special frames: the
 * answer may be no longer than the command's frame (variant 0x10: one
 * 512-byte sector per 480 bytes of APDU, rounded up, and at most 4320 bytes;
 * variant 0x20: the command padded to whole 512-byte sectors, less 33), and
 * a variant-0x20 APDU is at most 8208 bytes. Other cards get the plain exchange. Long-command mode
 * is never switched; BRIQ_MODE_LONG still gives the long time-out.
 *
 * @param[in] handle              a connected handle.
 * @param[in] command             the APDU.
 * @param[in] commandLength       its length in bytes.
 * @param[in] mode                BRIQ_MODE_NORMAL or BRIQ_MODE_LONG.
 * @param[out] response           buffer for the raw response, or null to ask
 *                                for its length.
 * @param[in,out] responseLength  in: capacity; out: length of the raw
 *                                response.
 *
 * @return As BRIQTransmitEx.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitSpecialEx(BRIQ_HANDLE handle, const uint8_t* command,
                                                  uint32_t commandLength, int32_t mode,
                                                  uint8_t* response, uint32_t* responseLength);
/** @} */

/**
 * @defgroup BRIQTransmitSpecial BRIQTransmitSpecial
 * @brief exchanges a special APDU (status word apart)
 *
 * @synopsis_briq
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief As BRIQTransmit, for special APDUs (see BRIQTransmitSpecialEx).
 *
 * @param[in] handle              a connected handle.
 * @param[in] command             the APDU.
 * @param[in] commandLength       its length in bytes.
 * @param[in] mode                BRIQ_MODE_NORMAL or BRIQ_MODE_LONG.
 * @param[out] response           receives the response data, or null to ask
 *                                for its length.
 * @param[in,out] responseLength  in: capacity; out: length of the data.
 * @param[out] statusWord         SW1 * 256 + SW2.
 *
 * @return As BRIQTransmit.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQTransmitSpecial(BRIQ_HANDLE handle, const uint8_t* command,
                                                uint32_t commandLength, int32_t mode,
                                                uint8_t* response, uint32_t* responseLength,
                                                uint32_t* statusWord);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* BRIQ_H */
