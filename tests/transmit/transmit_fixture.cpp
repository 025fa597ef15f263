// SPDX-License-Identifier: BSD-3-Clause
// The shared transmit test fixture (see transmit_fixture.h).
#include "transmit/transmit_fixture.h"

#include <string>

#include "briq.h"
#include "frame/frame.h"
#include "frame/registry.h"

Bytes Answer(size_t n) {
    Bytes a(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return a;
}

Bytes Read(const std::vector<Bytes>& sectors) {
    Bytes r;
    for (const Bytes& s : sectors) {
        r.insert(r.end(), s.begin(), s.end());
    }
    return r;
}

Bytes Marked(uint8_t status, uint8_t state) {
    return ResponseSector(state, status, 0);
}

Bytes CommandHeader(uint8_t selector, uint8_t frameKind, uint8_t code, uint16_t length,
                    uint16_t sequence) {
    uint32_t pid = g_library.processId;
    return {selector,
            frameKind,
            0,
            code,
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(sequence >> 8),
            static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(pid),
            static_cast<uint8_t>(pid >> 8),
            static_cast<uint8_t>(pid >> 16),
            static_cast<uint8_t>(pid >> 24)};
}

Bytes CommandStream(const Bytes& apdu) {
    size_t n = apdu.size() + 1;
    Bytes stream = {0x9F, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    stream.insert(stream.end(), apdu.begin(), apdu.end());
    stream.push_back(0);
    return stream;
}

uint16_t TransmitTest::NextSeq() const {
    return static_cast<uint16_t>(g_library.sequence + 1);
}

ExchangeContext TransmitTest::Context(uint32_t ioType, int longCommand) {
    return {ScriptedHandle(), ACCESS_FILE, 0, ioType, longCommand};
}

int TransmitTest::SendWith(ApduSender sender, uint32_t ioType, const Bytes& apdu, uint8_t* response,
                           uint32_t* length, int longCommand) {
    static const uint8_t kNone = 0;  // an empty APDU still needs a pointer
    ExchangeContext x = Context(ioType, longCommand);
    return sender(&x, apdu.empty() ? &kNone : apdu.data(), static_cast<uint32_t>(apdu.size()),
                  response, length);
}

void TransmitTest::Script(const std::vector<Bytes>& reads) {
    io_.reads.clear();
    io_.last.clear();
    io_.readOffsets.clear();
    io_.writes.clear();
    io_.readSizes.clear();
    for (const Bytes& r : reads) {
        io_.reads.push_back(r);
    }
    PosixClockResetCounters();
}

Bytes TransmitTest::WrittenFrame(ApduSender sender, const Bytes& apdu,
                                 const std::vector<Bytes>& reads) {
    Script(reads);
    uint32_t length = 0;
    int rc = SendWith(sender, 4, apdu, nullptr, &length);
    EXPECT_EQ(rc, BRIQ_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(io_.writes.size(), 1u);
    return rc == BRIQ_OK && io_.writes.size() == 1 ? io_.writes[0].data : Bytes();
}

void TransmitTest::ExpectRefused(ApduSender sender, HANDLE handle, uint32_t ioType,
                                 const uint8_t* command, uint32_t commandLength, uint32_t* length) {
    Script({});
    CountAllocations();
    ExchangeContext x = {handle, ACCESS_FILE, 0, ioType, 0};
    EXPECT_EQ(sender(&x, command, commandLength, nullptr, length), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(AllocationCount(), 0);
    StopAllocationFaults();
    EXPECT_TRUE(io_.writes.empty());
    EXPECT_TRUE(io_.readOffsets.empty());
}

void TransmitTest::SweepAllocationFailures(const std::function<void()>& prepare,
                                           const std::function<int()>& run) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        prepare();
        FailAllocationAt(n);
        int rc = run();
        int live = LiveAllocations();
        StopAllocationFaults();
        EXPECT_EQ(live, 0);
        if (rc == BRIQ_OK) {
            break;
        }
        EXPECT_EQ(rc, BRIQ_ERR_NO_MEMORY);
        ASSERT_LT(n, 20);
    }
}

void TransmitTest::SweepAllocationFailures(const std::function<void()>& prepare, size_t n,
                                           const std::function<int(uint8_t*, uint32_t*)>& send) {
    SweepAllocationFailures(prepare, [&] {
        Bytes response(n);
        uint32_t length = static_cast<uint32_t>(n);
        int rc = send(response.data(), &length);
        if (rc == BRIQ_OK) {
            EXPECT_EQ(response, Answer(n));
        } else {
            EXPECT_EQ(length, n);
        }
        return rc;
    });
}

void TransmitTest::ExpectReaderCases(const std::vector<ReaderCase>& cases, uint32_t capacity,
                                     const std::function<int(uint8_t*, uint32_t*)>& read) {
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        Script(c.reads);
        Bytes buffer(capacity, 0);
        uint32_t length = capacity;
        EXPECT_EQ(read(buffer.data(), &length), c.result);
        EXPECT_EQ(io_.readOffsets.size(), c.readsMade);
        if (c.result == BRIQ_OK) {
            ASSERT_EQ(length, c.answerLength);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Answer(c.answerLength));
        } else {
            EXPECT_EQ(length, capacity);  // left as it was
            EXPECT_EQ(buffer, Bytes(capacity, 0));
        }
    }
}

void TransmitTest::ExpectChannelFaultsAndPlaces(ApduSender sender, const Bytes& apdu,
                                                size_t frameSize,
                                                const std::function<Bytes(uint16_t)>& answer) {
    ExchangeContext file = Context(4);
    uint32_t n = static_cast<uint32_t>(apdu.size());
    uint32_t length = 0;
    Script({});
    io_.failWrites = true;
    EXPECT_EQ(sender(&file, apdu.data(), n, nullptr, &length), BRIQ_ERR_IO);
    EXPECT_TRUE(io_.readSizes.empty());  // no read after a failed write
    EXPECT_TRUE(io_.readOffsets.empty());
    io_.failWrites = false;

    Script({});
    io_.failReads = true;
    EXPECT_EQ(sender(&file, apdu.data(), n, nullptr, &length), BRIQ_ERR_IO);
    EXPECT_EQ(io_.readSizes.size(), 1u);
    EXPECT_EQ(io_.readOffsets.size(), 0u);
    io_.failReads = false;

    Script({});
    io_.emptyReads = true;
    EXPECT_EQ(sender(&file, apdu.data(), n, nullptr, &length), BRIQ_ERR_FAILED);
    io_.emptyReads = false;

    Script({answer(NextSeq())});
    ExchangeContext volume = {ScriptedHandle(), ACCESS_VOLUME, 0x6000, 4, 0};
    EXPECT_EQ(sender(&volume, apdu.data(), n, nullptr, &length), BRIQ_OK);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].offset, 0x6000u);
    EXPECT_EQ(io_.writes[0].data.size(), frameSize);
    ASSERT_EQ(io_.readOffsets.size(), 1u);
    EXPECT_EQ(io_.readOffsets[0], 0x6000u);
    EXPECT_EQ(length, 2u);
}
