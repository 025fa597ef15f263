// The FAT locator on volumes whose geometry, FAT chain and root entries come
// from the fuzzer. The input is read as fields so that the search reaches
// deep into the FAT structures instead of stopping at the boot signature.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "briq.h"
#include "channel/fat_locator.h"
#include "platform/posix/testing.h"
#include "mailbox.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t Long() { return Word() | (static_cast<uint32_t>(Word()) << 16); }
};

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    Put16(v, at, static_cast<uint16_t>(x));
    Put16(v, at + 2, static_cast<uint16_t>(x >> 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in = {data, size};
    uint8_t flags = in.Byte();
    bool partitioned = flags & 1;
    bool fat32 = flags & 2;
    uint32_t start = partitioned ? (in.Byte() % 64) + 1 : 0;
    // Small volumes: the image is 64 KiB, reads beyond give zeros.
    std::vector<uint8_t> image(64 * 1024, 0);
    size_t boot = static_cast<size_t>(start) * 512;
    if (partitioned) {
        Put32(image, 454, start);
        image[510] = 0x55;
        image[511] = 0xAA;
    }
    image[boot + 13] = in.Byte();             // sectors per cluster (any value)
    Put16(image, boot + 14, in.Byte() % 16);  // reserved sectors
    image[boot + 16] = in.Byte() % 3;         // FATs
    Put16(image, boot + 17, in.Word());       // root entries
    Put16(image, boot + 22, in.Byte() % 8);   // FAT16 FAT size
    Put32(image, boot + 36, in.Byte() % 8);   // FAT32 FAT size
    Put32(image, boot + 44, in.Long());       // root cluster
    memcpy(&image[boot + (fat32 ? 82 : 54)], fat32 ? "FAT32" : "FAT16", 5);
    image[boot + 510] = (flags & 4) ? 0 : 0x55;
    image[boot + 511] = 0xAA;
    // The rest of the input: (offset, value) pairs written anywhere, so FAT
    // entries and directory entries take any value.
    while (in.n >= 4) {
        uint32_t at = (in.Word() * 4u) % (image.size() - 4);
        Put16(image, at, in.Word());
    }
    if (in.n > 0) {
        // A leftover names a directory entry "SMART_IOCRD" at a chosen place.
        uint32_t at = (in.Byte() * 512u + 32u * (flags >> 4)) % (image.size() - 32);
        memcpy(&image[at], "SMART_IOCRD", 11);
    }
    FuzzVolumeStart(image.data(), image.size());
    uint32_t offset = 0xFFFFFFFF;
    int result = LocateIoFileOnVolume(FuzzHandle(), &offset);
    FuzzMailboxStop();
    // Whatever the volume says, the offset is reachable and 0 on failure.
    if (result == BRIQ_OK ? offset >= 0x80000000u : offset != 0) {
        __builtin_trap();
    }
    return 0;
}
