// SPDX-License-Identifier: BSD-3-Clause
// What the transmit tests share: a scripted mailbox on the virtual clock, the
// exchange context of the scripted handle, the sectors and answers a card
// leaves in the mailbox, the command header a peer expects, and the checks
// every sender must pass the same way (allocation failures, channel faults,
// the raw volume's I/O offset).
#ifndef KOLV_TESTS_TRANSMIT_FIXTURE_H
#define KOLV_TESTS_TRANSMIT_FIXTURE_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "support/scripted_io.h"
#include "support/standin.h"
#include "transmit/exchange.h"

using Bytes = std::vector<uint8_t>;

// n bytes of a fixed pattern, for APDUs and answers whose bytes only have to
// come back unchanged.
Bytes Answer(size_t n);

// Several sectors as one read.
Bytes Read(const std::vector<Bytes>& sectors);

// A response sector that carries no answer: marker, card state and status.
Bytes Marked(uint8_t status, uint8_t state);

// The first 12 bytes of a command header as the card reads them: selector,
// frame kind, 0, command code, payload length and sequence (big-endian), the
// library's process id (little-endian).
Bytes CommandHeader(uint8_t selector, uint8_t frameKind, uint8_t code, uint16_t length,
                    uint16_t sequence);

// The stream a type-4 frame carries the APDU in: 0x9F, the APDU length + 1
// (big-endian), the APDU, a zero byte.
Bytes CommandStream(const Bytes& apdu);

// One case of a reader's table: the reads the mailbox gives, and what the
// reader must make of them (the answer is Answer(answerLength)).
struct ReaderCase {
    const char* what;
    std::vector<Bytes> reads;
    int result;
    size_t answerLength;
    size_t readsMade;
};

class TransmitTest : public StandInTest {
  protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        StartScriptedIo(&io_);
    }

    // The sequence number the next exchange will use.
    uint16_t NextSeq() const;

    // An exchange on the scripted handle in file mode.
    static ExchangeContext Context(uint32_t ioType, int longCommand = 0);

    // Sends apdu (empty allowed) with sender on the scripted handle in file
    // mode.
    static int SendWith(ApduSender sender, uint32_t ioType, const Bytes& apdu, uint8_t* response,
                        uint32_t* length, int longCommand = 0);

    // The frame (the one write, markers included) sender writes for apdu
    // when the card answers with reads, which must give the answer 90 00;
    // empty when the exchange went otherwise.
    Bytes WrittenFrame(ApduSender sender, const Bytes& apdu, const std::vector<Bytes>& reads);

    // sender refuses the call with BRIQ_ERR_INVALID_PARAMETER before it
    // allocates, writes or reads.
    void ExpectRefused(ApduSender sender, HANDLE handle, uint32_t ioType, const uint8_t* command,
                       uint32_t commandLength, uint32_t* length);

    // Forgets what the mailbox recorded and the clock's counters, and queues
    // reads.
    void Script(const std::vector<Bytes>& reads);

    // Runs the exchange with the nth library allocation failing, n = 1, 2, ...
    // until it succeeds: prepare scripts the mailbox before each try, run
    // makes the exchange (and checks its outputs). Every failure must be
    // BRIQ_ERR_NO_MEMORY and no try may leave a block allocated.
    void SweepAllocationFailures(const std::function<void()>& prepare,
                                 const std::function<int()>& run);

    // The same for an exchange whose answer is Answer(n): send gets a buffer
    // of n bytes and its capacity; a success must deliver the answer, a
    // failure leave the capacity as it was.
    void SweepAllocationFailures(const std::function<void()>& prepare, size_t n,
                                 const std::function<int(uint8_t*, uint32_t*)>& send);

    // Runs a reader over each case's reads: read gets a zeroed buffer of
    // capacity bytes and a length of capacity. A failure must leave both as
    // they were.
    void ExpectReaderCases(const std::vector<ReaderCase>& cases, uint32_t capacity,
                           const std::function<int(uint8_t*, uint32_t*)>& read);

    // On sender, for the APDU apdu: a failed write reads nothing, a failed or
    // empty read ends the exchange with the channel's result, and on the raw
    // volume the frame goes to the I/O offset, of frameSize bytes, and the
    // answer (answer(sequence): one read) is read from there.
    void ExpectChannelFaultsAndPlaces(ApduSender sender, const Bytes& apdu, size_t frameSize,
                                      const std::function<Bytes(uint16_t)>& answer);

    ScriptedIo io_;
};

#endif  // KOLV_TESTS_TRANSMIT_FIXTURE_H
