// SPDX-License-Identifier: BSD-3-Clause
/*
 * briq_linux.h - drive and media notifications for Linux programs, on a
 * descriptor that the program polls in its own event loop. The reference is
 * written for Doxygen (docs/Doxyfile); see BRIQCreateEventWindow(3).
 */
/**
 * @file briq_linux.h
 * @brief Drive and media notifications on a descriptor, for Linux programs;
 * see BRIQCreateEventWindow(3).
 */
#ifndef BRIQ_LINUX_H
#define BRIQ_LINUX_H

#ifdef _WIN32
#error "briq_linux.h is for Linux; on Windows, BRIQRegisterHWPNP takes a real window"
#endif

#include <stdint.h>

#include "briq.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @addtogroup kolv_w
 * @{
 */

/** Value of BRIQ_EVENT.event (Linux, briq_linux.h): a medium was inserted;
 * the Windows shell event of the same name. */
#define BRIQ_EVENT_MEDIA_INSERTED 0x20
/** Value of BRIQ_EVENT.event: a medium was removed. */
#define BRIQ_EVENT_MEDIA_REMOVED 0x40
/** Value of BRIQ_EVENT.event: a drive was removed. */
#define BRIQ_EVENT_DRIVE_REMOVED 0x80
/** Value of BRIQ_EVENT.event: a drive was added. */
#define BRIQ_EVENT_DRIVE_ADDED 0x100

/**
 * @brief one drive or media notification, as read from the descriptor of
 * BRIQCreateEventWindow
 *
 * Linux only (briq_linux.h): the message, the drive letter and the event. On
 * Windows the same notification is a window message whose lParam is the
 * event and whose wParam points to the change's item-id lists, from which
 * the drive is read (see BRIQRegisterHWPNP).
 */
typedef struct BRIQ_EVENT {
    uint32_t message; /**< the message given to BRIQRegisterHWPNP */
    uint32_t drive;   /**< the drive letter, 'A' to 'Z' */
    uint32_t event;   /**< one BRIQ_EVENT_* value */
    uint32_t lost;    /**< records dropped just before this one because the
                         socket was full (the program did not read); after a
                         loss, list the drives again */
} BRIQ_EVENT;

/** @} */

/**
 * @defgroup BRIQCreateEventWindow BRIQCreateEventWindow
 * @brief makes a window whose notifications arrive on a descriptor (Linux)
 *
 * @synopsis_linux
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Makes a window for BRIQRegisterHWPNP whose messages are sent as
 * BRIQ_EVENT records on a descriptor (Linux only, briq_linux.h).
 *
 * On Windows, BRIQRegisterHWPNP posts a window message when a drive is added
 * or removed or a medium is inserted or removed. On Linux the window is an
 * event window: its messages arrive as BRIQ_EVENT records on a socket that
 * the program polls in its own event loop:
 *
 * @code
 * void* window;
 * int fd;
 * uint32_t id;
 * BRIQCreateEventWindow(&window, &fd);
 * BRIQRegisterHWPNP(window, 0x8001, &id);
 * ... poll fd for POLLIN (or add it to epoll, a GLib source, libuv) ...
 * BRIQ_EVENT e;
 * while (read(fd, &e, sizeof e) == sizeof e) {
 *     handle e.drive, e.event; if e.lost, list the drives again
 * }
 * BRIQUnregisterHWPNP(id);
 * BRIQDestroyEventWindow(window);
 * @endcode
 *
 * The descriptor is a non-blocking, close-on-exec AF_UNIX SOCK_SEQPACKET
 * socket: every read() returns exactly one record, and fails with EAGAIN when
 * none is waiting. Records are never partial. One window may carry several
 * registrations; their records are told apart by message. A program that
 * does not read loses records when the socket is full; the next record sent
 * counts them in its @c lost field.
 *
 * Where the events come from: the library watches the drives while at least
 * one registration exists (one watcher thread per process, and short-lived
 * probe threads that look at the drives; none without a registration).
 * Changes that the system announces (the drive map, its directory being
 * made or replaced, mounts) are reported within 100 ms; a mount whose server
 * died or a medium that stopped answering within about one second. No card
 * command is ever sent for this. A drive that comes with its medium gives two
 * records, "drive added" and "medium inserted"; one that goes with it, "drive
 * removed" and "medium removed".
 *
 * A drive that does not answer at all (its FUSE server stopped, a hung
 * network mount) costs only itself: when a look at it has not come back
 * within half a second its medium is reported removed, and inserted again
 * once it answers. Meanwhile the other drives' events come as usual, and
 * BRIQRegisterHWPNP, BRIQUnregisterHWPNP, BRIQDestroyEventWindow, fork and
 * exit never wait for it. (A listing, BRIQListDevs, does wait for such a
 * drive: call it where a stuck call cannot hold up what must go on.) One
 * case is the kernel's: a look whose request the file system's server had
 * already taken when it stopped waits in the kernel until that server
 * answers or its mount is aborted, and the kernel keeps the process from
 * ending until then, as it keeps any program that touched that mount. The
 * program's own threads are done by then; only its exit status waits.
 *
 * fork: the child starts with no watcher and no registration. The parent's
 * registration ids mean nothing in the child (BRIQUnregisterHWPNP of one
 * returns at once and does nothing), and its windows get no records there;
 * the child may close them with BRIQDestroyEventWindow. A child that wants
 * events (a program that registers, then becomes a daemon) makes its own
 * window and registers again; its registrations then get every event, as
 * the parent's do in the parent. Whatever the watcher was doing, fork waits
 * at most 50 ms (for looks under way to end) and never for a stuck drive.
 *
 * @param[out] window  receives the window, for BRIQRegisterHWPNP and
 *                     BRIQDestroyEventWindow.
 * @param[out] fd      receives the descriptor to poll and read. It belongs
 *                     to the window: do not close it yourself.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER window or fd is null.
 * @retval BRIQ_ERR_NO_MEMORY
 * @retval BRIQ_ERR_FAILED the socket cannot be made.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQCreateEventWindow(void** window, int* fd);
/** @} */

/**
 * @defgroup BRIQDestroyEventWindow BRIQDestroyEventWindow
 * @brief closes an event window and its descriptor (Linux)
 *
 * @synopsis_linux
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief Closes the window of BRIQCreateEventWindow and its descriptor
 * (Linux only, briq_linux.h).
 *
 * Records still posted to it by a registration are dropped; unregister
 * first (BRIQUnregisterHWPNP).
 *
 * @param[in] window  the window of BRIQCreateEventWindow.
 *
 * @retval BRIQ_OK
 * @retval BRIQ_ERR_INVALID_PARAMETER window is not an open event window.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQDestroyEventWindow(void* window);
/** @} */

/**
 * @defgroup BRIQGetLibraryVersion BRIQGetLibraryVersion
 * @brief gives the version of the loaded library (Linux)
 *
 * @synopsis_linux
 * @ingroup kolv_w
 * @{
 */
/**
 * @brief The version of the library that is loaded (Linux only,
 * briq_linux.h).
 *
 * The number has the form of @ref BRIQ_VERSION, which gives the version of
 * the header a program was compiled with; the two differ when the program
 * runs with another build of libkolv_w.so. On Windows the same numbers are in
 * the version resource of KOLV_W.dll.
 *
 * @return BRIQ_MAKE_VERSION(major, minor, patch) of the loaded library.
 */
BRIQ_EXPORT uint32_t BRIQAPI BRIQGetLibraryVersion(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* BRIQ_LINUX_H */
