// SPDX-License-Identifier: BSD-3-Clause
/* A 32-bit caller of KOLV_W.dll, linked with the import library as an
 * application is: every export is reached through its decorated __stdcall
 * name (a wrong name or decoration fails the link or the load), the DLL
 * must export the names undecorated, and every export is called through a
 * thunk that measures the stack pointer around the call: a __stdcall callee
 * pops its arguments, so any other convention shows as a difference. The
 * thunk is first shown to see the difference on a __cdecl function.
 * usage: stdcall_caller DRIVE (a drive with a working card) */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "briq.h"

#if !defined(__i386__)
#error "the calling convention is only a question on 32-bit x86"
#endif

/* int32_t CallMeasured(void* fn, const uint32_t* args, int32_t n, int32_t* rc)
 * pushes args[n-1] .. args[0], calls fn, stores its result in *rc and
 * returns ESP after the call minus ESP before the pushes (0 when the callee
 * popped exactly its arguments). EDI and EBP, preserved by every callee,
 * carry the state across the call. */
int32_t CallMeasured(void* fn, const uint32_t* args, int32_t n, int32_t* rc);
__asm__(
    ".text\n"
    ".globl _CallMeasured\n"
    "_CallMeasured:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    movl %esp, %edi\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %eax, (%edx)\n"
    "    movl %esp, %eax\n"
    "    subl %edi, %eax\n"
    "    movl %edi, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");

static int g_failures = 0;

static int32_t __cdecl CdeclTwo(uint32_t a, uint32_t b) {
    return (int32_t)(a + b);
}
static int32_t __stdcall StdcallTwo(uint32_t a, uint32_t b) {
    return (int32_t)(a - b);
}

typedef struct {
    const char* name;
    void* fn; /* the address the import library resolved */
    int32_t args;
    uint32_t argv[7];
    int32_t expected; /* result code; -1: any */
} Call;

#define U(x) ((uint32_t)(uintptr_t)(x))

/* The import thunk "jmp *[slot]" the linker made for fn: the address the
 * loader put in its slot. */
static void* Resolved(void* fn) {
    const uint8_t* code = (const uint8_t*)fn;
    if (code[0] != 0xFF || code[1] != 0x25) {
        return NULL;
    }
    void** slot;
    memcpy(&slot, code + 2, sizeof slot);
    return *slot;
}

/* The import resolved to the undecorated export, and no decorated name is
 * exported beside it. */
static void CheckExportName(HMODULE module, const char* name, void* fn, int32_t args) {
    char decorated[64];
    snprintf(decorated, sizeof decorated, "%s@%d", name, (int)(4 * args));
    void* exported = module != NULL ? (void*)GetProcAddress(module, name) : NULL;
    if (exported == NULL || exported != Resolved(fn) || GetProcAddress(module, decorated) != NULL) {
        printf("FAIL %s is not exported as the import library names it\n", name);
        ++g_failures;
    }
}

int main(int argc, char** argv) {
    const char* drive = argc > 1 ? argv[1] : "E:";

    /* The thunk itself: a __cdecl callee leaves its 8 bytes on the stack. */
    uint32_t two[2] = {5, 3};
    int32_t rc = 0;
    int32_t delta = CallMeasured((void*)CdeclTwo, two, 2, &rc);
    if (delta != -8 || rc != 8) {
        printf("FAIL the thunk measured %d on a __cdecl callee (rc %d)\n", (int)delta, (int)rc);
        ++g_failures;
    }
    delta = CallMeasured((void*)StdcallTwo, two, 2, &rc);
    if (delta != 0 || rc != 2) {
        printf("FAIL the thunk measured %d on a __stdcall callee (rc %d)\n", (int)delta, (int)rc);
        ++g_failures;
    }

    BRIQ_HANDLE h = NULL;
    char name[8];
    uint32_t nameLength = sizeof name;
    uint32_t size = 0, ioType = 0, registration = 0, sw = 0;
    int32_t count = 0;
    uint8_t data[64];
    uint32_t dataLength = sizeof data;
    uint8_t atr[64];
    uint32_t atrLength = sizeof atr;
    uint8_t flash[64];
    uint32_t flashLength = sizeof flash;
    static const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[4][64];
    uint32_t responseLength[4] = {64, 64, 64, 64};

    /* The connect comes first: every later call needs its handle. */
    uint32_t connectArgs[2] = {U(drive), U(&h)};
    delta = CallMeasured((void*)BRIQConnectDev, connectArgs, 2, &rc);
    printf("%-24s rc 0x%08X  stack %+d\n", "BRIQConnectDev", (unsigned)rc, (int)delta);
    if (delta != 0 || rc != BRIQ_OK || h == NULL) {
        printf("FAIL BRIQConnectDev\n");
        return 1;
    }
    HMODULE module = GetModuleHandleA("KOLV_W.dll");
    CheckExportName(module, "BRIQConnectDev", (void*)BRIQConnectDev, 2);

    Call calls[] = {
        {"BRIQListRemovableDrives", (void*)BRIQListRemovableDrives, 3, {0, U(&size), U(&count)}, 0},
        {"BRIQListDevs", (void*)BRIQListDevs, 3, {0, U(&size), U(&count)}, 0},
        {"BRIQGetDriveName", (void*)BRIQGetDriveName, 3, {U(h), U(name), U(&nameLength)}, 0},
        {"BRIQGetSCIOType", (void*)BRIQGetSCIOType, 2, {U(h), U(&ioType)}, 0},
        {"BRIQBeginTransaction", (void*)BRIQBeginTransaction, 1, {U(h)}, 0},
        {"BRIQEndTransaction", (void*)BRIQEndTransaction, 1, {U(h)}, 0},
        /* No window exists here: the shell may refuse, the stack must hold. */
        {"BRIQRegisterHWPNP", (void*)BRIQRegisterHWPNP, 3, {0, 0x8001, U(&registration)}, -1},
        {"BRIQUnregisterHWPNP", (void*)BRIQUnregisterHWPNP, 1, {0}, -1},
        {"BRIQResetCard", (void*)BRIQResetCard, 3, {U(h), U(atr), U(&atrLength)}, 0},
        {"BRIQResetController", (void*)BRIQResetController, 2, {U(h), BRIQ_RESET_CONTROLLER}, 0},
        {"BRIQGetFirmwareVer", (void*)BRIQGetFirmwareVer, 3, {U(h), U(data), U(&dataLength)}, 0},
        {"BRIQGetFlashID", (void*)BRIQGetFlashID, 3, {U(h), U(flash), U(&flashLength)}, 0},
        {"BRIQTransmit",
         (void*)BRIQTransmit,
         7,
         {U(h), U(challenge), 5, 0, U(response[0]), U(&responseLength[0]), U(&sw)},
         0},
        {"BRIQTransmitEx",
         (void*)BRIQTransmitEx,
         6,
         {U(h), U(challenge), 5, 0, U(response[1]), U(&responseLength[1])},
         0},
        {"BRIQTransmitSpecial",
         (void*)BRIQTransmitSpecial,
         7,
         {U(h), U(challenge), 5, 0, U(response[2]), U(&responseLength[2]), U(&sw)},
         0},
        {"BRIQTransmitSpecialEx",
         (void*)BRIQTransmitSpecialEx,
         6,
         {U(h), U(challenge), 5, 0, U(response[3]), U(&responseLength[3])},
         0},
        {"BRIQDisconnectDev", (void*)BRIQDisconnectDev, 1, {U(h)}, 0},
    };
    int exports = 1;
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        Call* c = &calls[i];
        if (strcmp(c->name, "BRIQUnregisterHWPNP") == 0) {
            c->argv[0] = registration;
        }
        delta = CallMeasured(c->fn, c->argv, c->args, &rc);
        printf("%-24s rc 0x%08X  stack %+d\n", c->name, (unsigned)rc, (int)delta);
        if (delta != 0 || (c->expected != -1 && rc != c->expected)) {
            printf("FAIL %s\n", c->name);
            ++g_failures;
        }
        CheckExportName(module, c->name, c->fn, c->args);
        ++exports;
    }
    if (sw != 0x9000 || responseLength[0] != 8 || responseLength[1] != 10 ||
        memcmp(name, drive, 3) != 0) {
        printf("FAIL the answers (sw %04X, lengths %u %u)\n", (unsigned)sw,
               (unsigned)responseLength[0], (unsigned)responseLength[1]);
        ++g_failures;
    }
    printf("%d exports called, %d failed\n", exports, g_failures);
    return g_failures == 0 ? 0 : 1;
}
