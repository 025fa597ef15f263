// SPDX-License-Identifier: BSD-3-Clause
/* What a run will do to the card, built and checked in full before the card
 * is touched: the steps from the command line and the script files. */
#ifndef BRIQCTL_PLAN_H
#define BRIQCTL_PLAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    STEP_APDU,     /* send apdu */
    STEP_RESET,    /* reset the card, print the answer-to-reset */
    STEP_IO_TYPE,  /* print the IO type */
    STEP_FIRMWARE, /* print the firmware version */
    STEP_FLASH_ID, /* print the flash id */
} StepKind;

typedef struct {
    StepKind kind;
    uint8_t* apdu; /* STEP_APDU only, owned */
    size_t length;
    char* origin; /* where the step came from, for messages: "-s argument 2", "FILE:7" */
} Step;

typedef struct {
    Step* steps;
    size_t count;
    size_t capacity;
} Plan;

/* Appends a step; takes apdu over (also on failure). 0 on success, -1 when
 * memory runs out. */
int plan_add(Plan* plan, StepKind kind, uint8_t* apdu, size_t length, const char* origin);

/* Appends the steps of a script file ("-" reads standard input): one APDU in
 * hex or the word "reset" per line; "#" starts a comment; blank lines are
 * skipped. Returns 0, or -1 with a message naming file and line in error. */
int plan_add_script(Plan* plan, const char* path, char* error, size_t error_size);

void plan_free(Plan* plan);

#ifdef __cplusplus
}
#endif

#endif
