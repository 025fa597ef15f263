// SPDX-License-Identifier: BSD-3-Clause
/* What a run will do to the card, built and checked before the card is
 * touched. */
#include "plan.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hex.h"

/* Turns script text into a growable array of steps that owns its memory. A script is read whole,
   cut into lines, stripped of comments and blanks, and each remaining line becomes a reset or a
   parsed APDU, appended through plan_add. The first bad line ends the reading, but steps appended
   before it stay in the plan until plan_free releases them. A plan must start zeroed, since the
   first append reads its count and capacity. */
static char* copy_string(const char* s) {
    size_t n = strlen(s) + 1;
    char* copy = malloc(n);
    if (copy != NULL) {
        memcpy(copy, s, n);
    }
    return copy;
}

int plan_add(Plan* plan, StepKind kind, uint8_t* apdu, size_t length, const char* origin) {
    if (plan->count == plan->capacity) {
        size_t capacity = plan->capacity == 0 ? 8 : plan->capacity * 2;
        /* The result goes to a separate pointer so that a failed realloc leaves the old steps
           reachable for plan_free. Capacity runs 8, 16, 32 and so on. */
        Step* grown = realloc(plan->steps, capacity * sizeof *grown);
        if (grown == NULL) {
            free(apdu);
            return -1;
        }
        plan->steps = grown;
        plan->capacity = capacity;
    }
    char* where = copy_string(origin);
    if (where == NULL) {
        free(apdu);
        return -1;
    }
    /* The count rises only after both allocations have succeeded, so plan_free never meets a
       half-filled step. */
    Step* step = &plan->steps[plan->count++];
    step->kind = kind;
    step->apdu = apdu;
    step->length = length;
    step->origin = where;
    return 0;
}

void plan_free(Plan* plan) {
    for (size_t i = 0; i < plan->count; ++i) {
        /* A reset step holds NULL here, which free accepts. */
        free(plan->steps[i].apdu);
        free(plan->steps[i].origin);
    }
    free(plan->steps);
    plan->steps = NULL;
    plan->count = plan->capacity = 0;
}

/* Reads the whole stream; NULL with errno set on failure. */
static char* read_all(FILE* in, size_t* length) {
    size_t size = 0;
    size_t capacity = 4096;
    char* data = malloc(capacity);
    if (data == NULL) {
        return NULL;
    }
    for (;;) {
        if (size == capacity) {
            char* grown = realloc(data, capacity * 2);
            if (grown == NULL) {
                free(data);
                return NULL;
            }
            data = grown;
            capacity *= 2;
        }
        size_t n = fread(data + size, 1, capacity - size, in);
        size += n;
        if (n == 0) {
            /* A zero count means either end of file or an error. An empty stream still yields a
               non-NULL buffer, with length 0. */
            if (ferror(in)) {
                /* free may change errno, so it is kept across the call. */
                int saved = errno;
                free(data);
                errno = saved != 0 ? saved : EIO;
                return NULL;
            }
            break;
        }
    }
    *length = size;
    return data;
}

/* Counting '\r' as blank lets CRLF scripts work; '\n' is absent because lines are already split
   there. */
static int is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

/* A line with its comment and surrounding blanks removed, as [*begin, *end). */
static void trim_line(const char* line, size_t length, const char** begin, const char** end) {
    const char* b = line;
    const char* e = line + length;
    const char* hash = memchr(b, '#', length);
    if (hash != NULL) {
        e = hash;
    }
    while (b < e && is_blank(*b)) {
        ++b;
    }
    while (e > b && is_blank(e[-1])) {
        --e;
    }
    *begin = b;
    *end = e;
}

static int is_reset(const char* b, const char* e) {
    static const char kWord[] = "reset";
    /* The exact length is required first, so "reste" passes this test but fails on its letters and
       goes on to the hex parser. */
    if ((size_t)(e - b) != sizeof kWord - 1) {
        return 0;
    }
    for (size_t i = 0; i < sizeof kWord - 1; ++i) {
        char c = b[i];
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
        if (c != kWord[i]) {
            return 0;
        }
    }
    return 1;
}

int plan_add_script(Plan* plan, const char* path, char* error, size_t error_size) {
    int from_stdin = strcmp(path, "-") == 0;
    FILE* in = from_stdin ? stdin : fopen(path, "rb");
    if (in == NULL) {
        snprintf(error, error_size, "cannot open script %s: %s", path, strerror(errno));
        return -1;
    }
    size_t size = 0;
    char* data = read_all(in, &size);
    /* Saved before fclose, which may overwrite it. */
    int read_errno = errno;
    if (!from_stdin) {
        fclose(in);
    }
    if (data == NULL) {
        snprintf(error, error_size, "cannot read script %s: %s", path, strerror(read_errno));
        return -1;
    }
    const char* name = from_stdin ? "<stdin>" : path;
    /* 24 extra bytes hold the colon, up to 20 digits of a 64-bit line number and the terminator. */
    size_t origin_size = strlen(name) + 24;
    char* origin = malloc(origin_size);
    if (origin == NULL) {
        free(data);
        snprintf(error, error_size, "out of memory");
        return -1;
    }
    int result = 0;
    size_t line_number = 0;
    for (size_t pos = 0; pos < size && result == 0;) {
        const char* line = data + pos;
        const char* newline = memchr(line, '\n', size - pos);
        size_t length = newline != NULL ? (size_t)(newline - line) : size - pos;
        /* Steps over the newline. For "reset" without one, pos becomes 6, past size 5, and the
           loop still ends. */
        pos += length + 1;
        ++line_number;
        snprintf(origin, origin_size, "%s:%zu", name, line_number);

        const char* b;
        const char* e;
        trim_line(line, length, &b, &e);
        if (b == e) {
            continue;
        }
        if (is_reset(b, e)) {
            result = plan_add(plan, STEP_RESET, NULL, 0, origin);
        } else {
            char why[128];
            size_t apdu_length = 0;
            /* From the start of the line, so that positions are columns. */
            uint8_t* apdu = hex_parse_apdu(line, (size_t)(e - line), &apdu_length, why, sizeof why);
            if (apdu == NULL) {
                snprintf(error, error_size, "%s: %s", origin, why);
                result = -1;
                /* Leaves before the out-of-memory message below, which would overwrite this one. */
                break;
            }
            result = plan_add(plan, STEP_APDU, apdu, apdu_length, origin);
        }
        if (result != 0) {
            snprintf(error, error_size, "out of memory");
        }
    }
    free(origin);
    free(data);
    return result;
}
