/*
 * briq_linux.h - drive and media notifications for Linux programs, on a
 * descriptor that the program polls in its own event loop.
 *
 * On Windows, BRIQRegisterHWPNP posts a window message when a drive is added
 * or removed or a medium is inserted or removed. On Linux the window is an
 * event window: its messages arrive as BRIQ_EVENT records on a socket.
 *
 *     void* window;
 *     int fd;
 *     uint32_t id;
 *     BRIQCreateEventWindow(&window, &fd);
 *     BRIQRegisterHWPNP(window, 0x8001, &id);
 *     ... poll fd for POLLIN (or add it to epoll, a GLib source, libuv) ...
 *     BRIQ_EVENT e;
 *     while (read(fd, &e, sizeof e) == sizeof e) {
 *         handle e.drive, e.event; if e.lost, list the drives again
 *     }
 *     BRIQUnregisterHWPNP(id);
 *     BRIQDestroyEventWindow(window);
 *
 * The descriptor is a non-blocking, close-on-exec AF_UNIX SOCK_SEQPACKET
 * socket: every read() returns exactly one record, and fails with EAGAIN when
 * none is waiting. Records are never partial. One window may carry several
 * registrations; their records are told apart by message.
 *
 * Where the events come from: the library watches the drives while at least
 * one registration exists (one thread per process, none otherwise). Changes
 * that the system announces (the drive map, mounts) are reported within
 * 100 ms; a mount whose server died or a medium that stopped answering within
 * about one second. No card command is ever sent for this.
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

/* Values of BRIQ_EVENT.event: the Windows shell events of the same names. */
#define BRIQ_EVENT_MEDIA_INSERTED 0x20
#define BRIQ_EVENT_MEDIA_REMOVED 0x40
#define BRIQ_EVENT_DRIVE_REMOVED 0x80
#define BRIQ_EVENT_DRIVE_ADDED 0x100

/*
 * One notification. The fields are what a Windows window procedure gets:
 * message, wParam (the drive letter) and lParam (the event).
 */
typedef struct BRIQ_EVENT {
    uint32_t message; /* the message given to BRIQRegisterHWPNP */
    uint32_t drive;   /* the drive letter, 'A' to 'Z' */
    uint32_t event;   /* one BRIQ_EVENT_* value */
    uint32_t lost;    /* records dropped just before this one because the
                         socket was full (the program did not read); after a
                         loss, list the drives again */
} BRIQ_EVENT;

/*
 * BRIQCreateEventWindow - makes a window for BRIQRegisterHWPNP whose messages
 * are sent as BRIQ_EVENT records on a descriptor.
 *
 *  window  receives the window, for BRIQRegisterHWPNP and
 *          BRIQDestroyEventWindow.
 *  fd      receives the descriptor to poll and read. It belongs to the
 *          window: do not close it yourself.
 *
 * BRIQ_ERR_INVALID_PARAMETER for a null pointer, BRIQ_ERR_NO_MEMORY, or
 * BRIQ_ERR_FAILED when the socket cannot be made.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQCreateEventWindow(void** window, int* fd);

/*
 * BRIQDestroyEventWindow - closes the window and its descriptor. Records
 * still posted to it by a registration are dropped; unregister first.
 * BRIQ_ERR_INVALID_PARAMETER when window is not an open event window.
 */
BRIQ_EXPORT int32_t BRIQAPI BRIQDestroyEventWindow(void* window);

#ifdef __cplusplus
}
#endif

#endif /* BRIQ_LINUX_H */
