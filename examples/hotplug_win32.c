// SPDX-License-Identifier: BSD-3-Clause
/* Windows: prints the drive and media notifications of BRIQRegisterHWPNP for
 * a number of seconds, from a message loop on a message-only window.
 *
 * usage: hotplug_win32 SECONDS
 *
 * The shell posts the message with lParam the event and wParam pointing to
 * the two item-id lists of the change; the first names the drive. On a
 * medium inserted or a drive added, list the card devices again
 * (BRIQListDevs) and connect; on a removal, disconnect the handles of that
 * drive: their calls fail from now on. */
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>

#include <briq.h>

#define WM_BRIQ_CHANGE (WM_APP + 1)

static const char* EventName(LPARAM event) {
    switch (event) {
        case 0x20:
            return "medium inserted";
        case 0x40:
            return "medium removed";
        case 0x80:
            return "drive removed";
        case 0x100:
            return "drive added";
        default:
            return "other";
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
        return 2;
    }
    HWND window = CreateWindowExA(0, "STATIC", "briq hot-plug", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                  GetModuleHandleA(NULL), NULL);
    if (window == NULL) {
        fprintf(stderr, "CreateWindowExA: %lu\n", GetLastError());
        return 1;
    }
    uint32_t id = 0;
    int32_t rc = BRIQRegisterHWPNP(window, WM_BRIQ_CHANGE, &id);
    if (rc != BRIQ_OK) {
        printf("BRIQRegisterHWPNP: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
        DestroyWindow(window);
        return 1;
    }
    printf("registered\n");
    fflush(stdout);
    SetTimer(window, 1, (UINT)(atoi(argv[1]) * 1000), NULL);

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_TIMER) {
            break;
        }
        if (msg.message == WM_BRIQ_CHANGE) {
            char path[MAX_PATH] = "?";
            LPITEMIDLIST* items = (LPITEMIDLIST*)msg.wParam;
            if (items != NULL && items[0] != NULL) {
                SHGetPathFromIDListA(items[0], path);
            }
            printf("%s: %s\n", EventName(msg.lParam), path);
            fflush(stdout);
            continue;
        }
        DispatchMessageA(&msg);
    }
    KillTimer(window, 1);
    rc = BRIQUnregisterHWPNP(id);
    printf("unregistered: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
    DestroyWindow(window);
    return rc == BRIQ_OK ? 0 : 1;
}
