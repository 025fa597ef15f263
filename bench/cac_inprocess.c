// SPDX-License-Identifier: BSD-3-Clause
/*
 * The in-process side of bench/cac_path.sh: libcacard's CAC card called
 * directly, without pcscd, the library or the SD mailbox. Sends the APDUs of
 * PRE once, then those of FILE ROUNDS times, and prints the median
 * microseconds of one round.
 * Usage: cac_inprocess "LIBCACARD OPTIONS" READER FILE ROUNDS [PRE]
 */
#include <libcacard.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Commands past the 256th in a file are left unread: load stops there without an error. */
#define MAX_APDUS 256
#define MAX_APDU 65544

struct apdu {
    unsigned char bytes[MAX_APDU];
    int length;
};

/* Reads one APDU per line as hex digit pairs and returns how many it stored, or -1 when the file
   cannot be opened. A line that yields no byte, such as an empty one, takes no slot. */
static int load(const char* path, struct apdu* apdus) {
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    /* Two digits per byte plus the newline and the terminator, so a line that fits here cannot
       yield more than MAX_APDU bytes and overrun the slot. */
    static char line[2 * MAX_APDU + 2];
    int n = 0;
    while (n < MAX_APDUS && fgets(line, sizeof line, f) != NULL) {
        int length = 0;
        for (const char* p = line; p[0] != '\0' && p[1] != '\0' && p[0] != '\n'; p += 2) {
            unsigned int byte;
            if (sscanf(p, "%2x", &byte) != 1) {
                break;
            }
            apdus[n].bytes[length++] = (unsigned char)byte;
        }
        if (length > 0) {
            apdus[n++].length = length;
        }
    }
    fclose(f);
    return n;
}

static int send_all(VReader* reader, struct apdu* apdus, int n) {
    static unsigned char answer[MAX_APDU];
    for (int i = 0; i < n; ++i) {
        /* The length goes in as the buffer's capacity and comes back as the answer's size, so it
           is set anew for every APDU. */
        int length = sizeof answer;
        /* An answer needs at least its two status bytes. Besides 90, a first byte of 61 (more data
           waiting) or 6C (wrong expected length) counts as an answer from a working card. */
        if (vreader_xfr_bytes(reader, apdus[i].bytes, apdus[i].length, answer, &length) !=
                VREADER_OK ||
            length < 2 ||
            (answer[length - 2] != 0x90 && answer[length - 2] != 0x61 &&
             answer[length - 2] != 0x6C)) {
            fprintf(stderr, "APDU %d failed\n", i);
            return -1;
        }
    }
    return 0;
}

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    /* Comparing instead of subtracting keeps differences below one microsecond, which a conversion
       to int would turn into 0. */
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: cac_inprocess OPTIONS READER FILE ROUNDS [PRE]\n");
        return 2;
    }
    /* Each array takes over 16 MB, too much for a usual stack, hence static. */
    static struct apdu apdus[MAX_APDUS], pre[MAX_APDUS];
    int n = load(argv[3], apdus);
    int rounds = atoi(argv[4]);
    int npre = argc > 5 ? load(argv[5], pre) : 0;
    /* Rounds must be positive for the median below to have an element. A PRE file that was named
       but cannot be read stops the run, while an omitted one counts as zero APDUs. */
    if (n <= 0 || npre < 0 || rounds <= 0 ||
        vcard_emul_init(vcard_emul_options(argv[1])) != VCARD_EMUL_OK) {
        fprintf(stderr, "cac_inprocess: cannot start\n");
        return 1;
    }
    VReader* reader = vreader_get_reader_by_name(argv[2]);
    unsigned char atr[64];
    int atr_length = sizeof atr;
    if (reader == NULL || vreader_power_on(reader, atr, &atr_length) != VREADER_OK ||
        send_all(reader, pre, npre) != 0) {
        fprintf(stderr, "cac_inprocess: no card\n");
        return 1;
    }
    double* times = calloc((size_t)rounds, sizeof *times);
    for (int r = 0; r < rounds; ++r) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        if (send_all(reader, apdus, n) != 0) {
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        /* The nanosecond part may be negative: from 1 s 999900000 ns to 2 s 100000 ns gives
           1000000 - 999800 = 200 microseconds. */
        times[r] = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
    }
    qsort(times, (size_t)rounds, sizeof *times, compare);
    printf("%.0f\n", times[rounds / 2]);
    free(times);
    vreader_free(reader);
    return 0;
}
