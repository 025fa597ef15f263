// SPDX-License-Identifier: BSD-3-Clause
// A fixture with a simulated card on drive E: and the virtual clock on.
#ifndef KOLV_TESTS_SIM_DEVICE_H
#define KOLV_TESTS_SIM_DEVICE_H

#include <vector>

#include "briq.h"
#include "support/sim_drive.h"
#include "support/standin.h"

class SimDeviceTest : public StandInTest {
  protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        PosixClockResetCounters();
    }
    void TearDown() override {
        for (SimDrive* d : drives_) {
            DetachSimCard(d);
        }
        StandInTest::TearDown();
    }

    SimDrive* Attach(char letter, const briqsim::MediumConfig& config) {
        SimDrive* d = AttachSimCard(letter, config);
        EXPECT_NE(d, nullptr);
        if (d != nullptr) {
            drives_.push_back(d);
        }
        return d;
    }

    // The command codes (byte 3 of each command header) the card received.
    static std::vector<uint8_t> Commands(SimDrive* d) {
        std::vector<briqsim::CommandRecord> log;
        briqsim::GetCommandLog(d->medium, &log);
        std::vector<uint8_t> codes;
        for (const auto& r : log) {
            codes.push_back(r.sector[16 + 3]);
        }
        return codes;
    }

    static std::vector<briqsim::CommandRecord> Log(SimDrive* d) {
        std::vector<briqsim::CommandRecord> log;
        briqsim::GetCommandLog(d->medium, &log);
        return log;
    }

    std::vector<SimDrive*> drives_;
};

#endif  // KOLV_TESTS_SIM_DEVICE_H
