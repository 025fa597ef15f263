// SPDX-License-Identifier: BSD-3-Clause
/* Linux: prints the drive and media notifications of BRIQRegisterHWPNP,
 * which arrive as BRIQ_EVENT records on the descriptor of an event window
 * (briq_linux.h), until SECONDS have passed or COUNT events have come.
 *
 * usage: hotplug_linux SECONDS [COUNT]
 *
 * The descriptor fits any event loop (poll, epoll, GLib, libuv). On a medium
 * inserted or a drive added, list the card devices again (BRIQListDevs) and
 * connect; on a removal, disconnect the handles of that drive: their calls
 * fail from now on. A record with lost set means records were dropped
 * because the program did not read: list the drives again. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <briq_linux.h>

#define MESSAGE 0x8001 /* any number: it tells registrations apart */

static const char* EventName(uint32_t event) {
    switch (event) {
        case BRIQ_EVENT_MEDIA_INSERTED:
            return "medium inserted";
        case BRIQ_EVENT_MEDIA_REMOVED:
            return "medium removed";
        case BRIQ_EVENT_DRIVE_REMOVED:
            return "drive removed";
        case BRIQ_EVENT_DRIVE_ADDED:
            return "drive added";
        default:
            return "other";
    }
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s SECONDS [COUNT]\n", argv[0]);
        return 2;
    }
    double deadline = Now() + atof(argv[1]);
    long wanted = argc == 3 ? atol(argv[2]) : -1;

    void* window = NULL;
    int fd = -1;
    int32_t rc = BRIQCreateEventWindow(&window, &fd);
    if (rc != BRIQ_OK) {
        printf("BRIQCreateEventWindow: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
        return 1;
    }
    uint32_t id = 0;
    rc = BRIQRegisterHWPNP(window, MESSAGE, &id);
    if (rc != BRIQ_OK) {
        printf("BRIQRegisterHWPNP: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
        BRIQDestroyEventWindow(window);
        return 1;
    }
    printf("registered\n");
    fflush(stdout);

    long seen = 0;
    for (double left; seen != wanted && (left = deadline - Now()) > 0;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) {
            continue; /* the time is up, or a signal */
        }
        BRIQ_EVENT e; /* one record per read; EAGAIN when none is left */
        while (seen != wanted && read(fd, &e, sizeof e) == (ssize_t)sizeof e) {
            if (e.message != MESSAGE) {
                continue;
            }
            if (e.lost != 0) {
                printf("%u events lost: list the drives again\n", (unsigned)e.lost);
            }
            printf("%c: %s\n", (char)e.drive, EventName(e.event));
            fflush(stdout);
            ++seen;
        }
    }
    rc = BRIQUnregisterHWPNP(id);
    printf("unregistered: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
    BRIQDestroyEventWindow(window); /* closes fd too */
    return rc == BRIQ_OK ? 0 : 1;
}
