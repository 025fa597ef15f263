// SPDX-License-Identifier: BSD-3-Clause
/* Lists the drives that may hold a card and the drives whose card answers,
 * then connects to each card device and prints its IO type.
 *
 * Both lists follow the size-query rule: a first call with a null buffer
 * gives the size, a second call fills a buffer of that size. The lists are
 * multi-strings ("E:\0F:\0\0"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <briq.h>

typedef int32_t(BRIQAPI* ListFunction)(char* buffer, uint32_t* size, int32_t* count);

/* Returns a malloc'ed multi-string, or NULL (the error is printed). */
static char* FetchList(ListFunction list, const char* what) {
    uint32_t size = 0;
    int32_t count = 0;
    int32_t rc = list(NULL, &size, &count);
    char* buffer = rc == BRIQ_OK ? malloc(size) : NULL;
    /* Drives may come and go between the calls: a list that grew gives
     * BRIQ_ERR_BUFFER_TOO_SMALL and the new size; ask again. */
    while (buffer != NULL && (rc = list(buffer, &size, &count)) == BRIQ_ERR_BUFFER_TOO_SMALL) {
        char* larger = realloc(buffer, size);
        if (larger == NULL) {
            break;
        }
        buffer = larger;
    }
    if (rc != BRIQ_OK) {
        fprintf(stderr, "%s: %s (0x%08X)\n", what, BRIQDescribeResult(rc).name, (unsigned)rc);
        free(buffer);
        return NULL;
    }
    printf("%s (%d):", what, (int)count);
    for (const char* name = buffer; *name != '\0'; name += strlen(name) + 1) {
        printf(" %s", name);
    }
    printf("\n");
    return buffer;
}

int main(void) {
    char* drives = FetchList(BRIQListRemovableDrives, "removable drives");
    char* devices = FetchList(BRIQListDevs, "card devices");
    int status = drives != NULL && devices != NULL ? 0 : 1;
    for (const char* name = devices; name != NULL && *name != '\0'; name += strlen(name) + 1) {
        BRIQ_HANDLE handle = NULL;
        int32_t rc = BRIQConnectDev(name, &handle);
        if (rc != BRIQ_OK) {
            /* The card may have gone since it was listed. */
            printf("%s BRIQConnectDev: %s (0x%08X)\n", name, BRIQDescribeResult(rc).name,
                   (unsigned)rc);
            status = 1;
            continue;
        }
        uint32_t ioType = 0;
        rc = BRIQGetSCIOType(handle, &ioType);
        printf("%s IO type %u\n", name, (unsigned)ioType);
        BRIQDisconnectDev(handle);
    }
    free(drives);
    free(devices);
    return status;
}
