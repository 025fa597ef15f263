// SPDX-License-Identifier: BSD-3-Clause
// The Linux library's version export (briq_linux.h). On Windows the DLL's
// version resource carries the same numbers and the DLL keeps its 18 exports.
#include "briq_linux.h"

extern "C" uint32_t BRIQAPI BRIQGetLibraryVersion(void) {
    return BRIQ_VERSION;
}
