// SPDX-License-Identifier: BSD-3-Clause
// Command line of briq-cardsim: global options and one CardOptions per simulated card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cardsim {

// The smart card behind the controller: the built-in ISO card, or a card application.
enum class CardKind { kBuiltIn, kCac, kVpcd, kPcsc };

struct CardOptions {
    char letter = 'E';     // upper case
    std::string mountDir;  // empty: <mount base>/<lower-case letter>

    int ioType = 1;
    uint8_t variant = 0;
    bool active = true;
    std::optional<uint8_t> stateByte;  // raw CardStateByte; wins over ioType/variant/active
    std::vector<uint8_t> atr;
    std::vector<uint8_t> firmware;
    std::vector<uint8_t> flashId;
    bool primed = false;

    bool fat16 = false;
    bool partitioned = false;
    uint16_t rootEntries = 0;  // FAT16; 0: the simulator's default
    bool volumeMailbox = true;

    uint32_t busyReplies = 0;
    uint64_t answerDelayUs = 0;
    int forcedStatus = -1;
    bool neverAnswer = false;
    bool alwaysBusy = false;

    bool writeProtected = false;
    bool removed = false;
    std::string commandLog;  // empty: no log

    CardKind cardKind = CardKind::kBuiltIn;
    uint16_t vpcdPort = 0;
    std::string pcscReader;
    std::string cacDb;                  // NSS database ("sql:DIR"); empty: sql:/etc/pki/nssdb
    std::vector<std::string> cacCerts;  // certificate nicknames, one to three
    std::string cacToken;               // token holding them; empty: the database's own
    std::string cacPinFile;             // the token's PIN, to find its certificates
    uint32_t cardTimeoutMs = 20000;     // vpcd and PC/SC: longest wait for the card
};

struct Options {
    std::vector<CardOptions> cards;
    std::string mountBase;
    std::string dosDevices;  // empty with noDosDevices: no drive map
    bool noDosDevices = false;
    bool daemon = false;
    std::string pidFile;
    std::string readyFile;
    int readyFd = -1;
    bool allowOther = false;
    bool fuseDebug = false;
    bool help = false;
    bool version = false;
};

// Parses argv; on failure returns false with a one-line message in *error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

const char* UsageText();

// CardStateByte at power-up for these options.
uint8_t InitialStateByte(const CardOptions& card);

}  // namespace cardsim
