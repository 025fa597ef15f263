// SPDX-License-Identifier: BSD-3-Clause
// briqctl's script reader on arbitrary script files. The script is served
// from one memory file, reopened by path as briqctl opens a script. Every
// step it accepts is a reset or an APDU of a length briqctl can send, named
// by file and line; a refusal names the file (or says memory ran out).
#define _GNU_SOURCE 1
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "hex.h"
#include "plan.h"

namespace {

int g_file = -1;
char g_path[64];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_file < 0) {
        g_file = memfd_create("script", 0);
        if (g_file < 0) {
            __builtin_trap();
        }
        snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_file);
    }
    if (ftruncate(g_file, 0) != 0 ||
        (size != 0 && pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size))) {
        __builtin_trap();
    }
    Plan plan = {nullptr, 0, 0};
    char error[256];
    error[0] = '\0';
    int result = plan_add_script(&plan, g_path, error, sizeof error);
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) {
        lines += data[i] == '\n';
    }
    size_t pathLength = strlen(g_path);
    if (result == 0) {
        if (plan.count > lines) {
            __builtin_trap();
        }
        for (size_t i = 0; i < plan.count; ++i) {
            const Step& s = plan.steps[i];
            bool apdu = s.kind == STEP_APDU && s.apdu != nullptr && s.length >= 1 &&
                        s.length <= HEX_MAX_APDU;
            bool reset = s.kind == STEP_RESET && s.apdu == nullptr;
            if ((!apdu && !reset) || strncmp(s.origin, g_path, pathLength) != 0 ||
                s.origin[pathLength] != ':') {
                __builtin_trap();
            }
        }
    } else if (result != -1 || plan.count > lines || memchr(error, '\0', sizeof error) == nullptr ||
               (strstr(error, g_path) == nullptr && strcmp(error, "out of memory") != 0)) {
        __builtin_trap();
    }
    plan_free(&plan);
    return 0;
}
