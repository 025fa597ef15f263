// Cards of every IO type behind the stand-in's drive map (see sim_cards.h).
#include "sim_cards.h"

#include "platform/posix/testing.h"
#include "support/sim_drive.h"

namespace {

using briqsim::MakeCardState;

const uint8_t kStates[] = {
    MakeCardState(true, 0, 0), MakeCardState(true, 0, 1),    MakeCardState(true, 0, 3),
    MakeCardState(true, 0, 6), MakeCardState(true, 0x10, 6), MakeCardState(true, 0x20, 6),
};

}  // namespace

int FuzzCardKinds() {
    return static_cast<int>(sizeof kStates);
}

bool FuzzAttachCards() {
    PosixClockSetVirtual(true);
    for (int i = 0; i < FuzzCardKinds(); ++i) {
        if (AttachSimCard(static_cast<char>('D' + i), SimConfig(kStates[i])) == nullptr) {
            return false;
        }
    }
    return true;
}
