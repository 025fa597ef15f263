// SPDX-License-Identifier: BSD-3-Clause
// The card applications briq-cardsim can put behind a simulated card's controller instead of
// the built-in ISO card: libcacard's emulated CAC card, a virtual card that connects with the
// vpcd protocol, and the card in a PC/SC reader, relayed. Each turns failures and silence into
// a failed call within its time limit, so the controller can answer with the card's error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "briq_sim.h"
#include "options.h"

namespace cardsim {

class BackEnd {
  public:
    virtual ~BackEnd() = default;
    virtual bool ColdReset(std::vector<uint8_t>* atr) = 0;
    virtual bool WarmReset() = 0;
    virtual bool Transmit(const uint8_t* apdu, size_t length, std::vector<uint8_t>* response) = 0;
};

// The table the simulator calls: it goes to whatever back end *slot holds at the time, and with
// none the card fails. Back ends that start threads or open libraries are opened only after the
// daemon detached, so the medium is built with this table first.
briqsim::CardBackEnd TableFor(std::unique_ptr<BackEnd>* slot);

// Opens the back end the options name; null with a message in *error, or null with *error empty
// for card=builtin (no back end).
std::unique_ptr<BackEnd> OpenBackEnd(const CardOptions& card, std::string* error);

// Sets up libcacard once for every card=cac card of the process (they share its NSS database);
// call before OpenBackEnd.
bool PrepareCac(const std::vector<CardOptions>& cards, std::string* error);

// Reset commands received so far by one of this process's cards.
using ResetCounter = std::function<uint64_t()>;

// For a relay back end: connects to its reader and makes sure no card of this process sits
// behind it, by resetting the reader's card and watching whether one of ours sees the reset.
// Call once the process's own cards are live. Other back ends pass at once.
bool CheckRelay(BackEnd* backEnd, const std::vector<ResetCounter>& ownCards, std::string* error);

}  // namespace cardsim
