// SPDX-License-Identifier: BSD-3-Clause
/* Prints the drives that may hold a card, one per line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "briq.h"

/* Asks the library for the needed buffer size first, then fetches the drive list and prints it; an
   error from either call ends with exit status 1. */
int main(void) {
    uint32_t size = 0;
    int32_t count = 0;
    int32_t rc = BRIQListRemovableDrives(NULL, &size, &count);
    if (rc != BRIQ_OK) {
        fprintf(stderr, "BRIQListRemovableDrives: 0x%08X\n", (unsigned)rc);
        return 1;
    }
    char* list = malloc(size);
    if (list == NULL) {
        return 1;
    }
    rc = BRIQListRemovableDrives(list, &size, &count);
    if (rc != BRIQ_OK) {
        fprintf(stderr, "BRIQListRemovableDrives: 0x%08X\n", (unsigned)rc);
        free(list);
        return 1;
    }
    printf("%d removable drive(s)\n", (int)count);
    /* The names lie back to back and an empty one ends the list: from "E:" the step is 3 bytes. */
    for (const char* p = list; *p != '\0'; p += strlen(p) + 1) {
        printf("  %s\n", p);
    }
    free(list);
    return 0;
}
