// SPDX-License-Identifier: BSD-3-Clause
/* A Windows caller that links every export of KOLV_W.dll through an import
 * library, with the declarations of briq.h: the link fails when the library
 * misses a name the header makes a caller reference. It is linked, not run. */
#include <stdio.h>

#include "briq.h"

typedef void (*AnyFunction)(void);

static AnyFunction const kExports[] = {
    (AnyFunction)BRIQListRemovableDrives,
    (AnyFunction)BRIQListDevs,
    (AnyFunction)BRIQConnectDev,
    (AnyFunction)BRIQDisconnectDev,
    (AnyFunction)BRIQBeginTransaction,
    (AnyFunction)BRIQEndTransaction,
    (AnyFunction)BRIQGetDriveName,
    (AnyFunction)BRIQGetSCIOType,
    (AnyFunction)BRIQRegisterHWPNP,
    (AnyFunction)BRIQUnregisterHWPNP,
    (AnyFunction)BRIQResetCard,
    (AnyFunction)BRIQResetController,
    (AnyFunction)BRIQGetFirmwareVer,
    (AnyFunction)BRIQGetFlashID,
    (AnyFunction)BRIQTransmit,
    (AnyFunction)BRIQTransmitEx,
    (AnyFunction)BRIQTransmitSpecial,
    (AnyFunction)BRIQTransmitSpecialEx,
};

int main(void) {
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        printf("%p\n", (void*)kExports[i]);
    }
    return 0;
}
