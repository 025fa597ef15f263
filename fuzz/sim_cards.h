// SPDX-License-Identifier: BSD-3-Clause
// Simulated cards for fuzz targets that go through the public interface:
// one card of each IO type and variant on drives D: onwards, all on the
// virtual clock so that polls and pauses cost no time. Kept apart from the
// targets so that they need not see the platform's types.
#ifndef KOLV_FUZZ_SIM_CARDS_H
#define KOLV_FUZZ_SIM_CARDS_H

// Cards on D:, E:, ... as many as FuzzCardKinds() says; false when one
// could not be built.
bool FuzzAttachCards();
int FuzzCardKinds();
// Drops what the cards recorded of the commands and writes so far: kept for
// tests that read it, it would grow without end over a campaign.
void FuzzForgetHistory();

#endif  // KOLV_FUZZ_SIM_CARDS_H
