// SPDX-License-Identifier: BSD-3-Clause
// A test fixture that leaves the stand-in as it found it: default calls, the
// environment's drive map, the real clock.
#ifndef KOLV_TESTS_STANDIN_H
#define KOLV_TESTS_STANDIN_H

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/testing.h"
#include "support/faults.h"

class StandInTest : public ::testing::Test {
  protected:
    void TearDown() override {
        StopAllocationFaults();
        PlatformResetCalls();
        PosixDriveMapReset();
        PosixClockSetVirtual(false);
        PosixClockSetNoCounter(false);
        PosixClockSetReadStep(250);
        PosixSetVersion(6, 1, 7601);
    }
};

#endif  // KOLV_TESTS_STANDIN_H
