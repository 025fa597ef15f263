// SPDX-License-Identifier: BSD-3-Clause
#include <fstream>
#include <string>
#include <vector>

#include "briq.h"
#include "channel/fat_locator.h"
#include "support/fat_image.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v low byte first, as FAT structures are on disk. There is no bounds check: b must already
// reach at + 1, which Format ensures through Grow.
void PutLe16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A FAT volume laid out by hand, for what the tools do not make on demand.
struct HandVolume {
    // 16 selects the FAT16 layout with its fixed root directory; any other value is laid out as
    // FAT32.
    int fatBits = 32;
    uint32_t partitionStart = 0;
    uint32_t reserved = 32;
    uint32_t fats = 2;
    uint32_t fatSize = 16;
    uint32_t sectorsPerCluster = 1;
    uint32_t rootEntries = 512;  // FAT16
    uint32_t rootCluster = 2;    // FAT32
    uint32_t totalSectors = 0;   // declared; 0: as far as the image goes
    Bytes image;

    // The positions below are sectors of the whole image, so they include partitionStart. The
    // totals in the boot sector count from the start of the volume instead.
    uint32_t fatStart() const { return partitionStart + reserved; }
    uint32_t rootStart16() const { return fatStart() + fats * fatSize; }
    // The FAT16 root directory lies between the FATs and the data and is rounded up to whole
    // sectors: 17 entries take 544 bytes, (544 + 511) / 512 = 2 sectors. A FAT32 root is an
    // ordinary cluster chain and adds nothing here.
    uint32_t dataStart() const {
        return rootStart16() + (fatBits == 16 ? (rootEntries * 32 + 511) / 512 : 0);
    }
    // Cluster numbers start at 2, so c must be at least 2 or the unsigned subtraction wraps. With
    // the FAT32 defaults the data starts at 32 + 2 * 16 = 64, and cluster 9 is sector 71.
    uint32_t clusterSector(uint32_t c) const { return dataStart() + (c - 2) * sectorsPerCluster; }

    // Extends the image with zeros and never shrinks it, so bytes already written stay as they
    // are.
    void Grow(size_t sectors) {
        if (image.size() < sectors * 512) {
            image.resize(sectors * 512, 0);
        }
    }

    // Writes boot sector, FAT heads and, for a partitioned volume, the MBR. Unless totalSectors
    // says otherwise, the volume declares 64 clusters, numbered 2 to 65; the tests of the upper
    // limit count on 66 being the first number outside.
    void Format() {
        Grow(dataStart() + 64 * sectorsPerCluster);
        size_t b = static_cast<size_t>(partitionStart) * 512;
        image[b + 13] = static_cast<uint8_t>(sectorsPerCluster);
        PutLe16(image, b + 11, 512);
        // The 32-bit total goes in for both FAT types, and the 16-bit one at offset 19 stays 0.
        // Tests that need the 16-bit total write it themselves.
        PutLe32(image, b + 32,
                totalSectors != 0 ? totalSectors : dataStart() + 64 * sectorsPerCluster);
        PutLe16(image, b + 14, static_cast<uint16_t>(reserved));
        image[b + 16] = static_cast<uint8_t>(fats);
        // FAT16 keeps its root entry count at 17 and its FAT size at 22. FAT32 must leave both at
        // 0 and has a 32-bit FAT size at 36 instead.
        if (fatBits == 16) {
            PutLe16(image, b + 17, static_cast<uint16_t>(rootEntries));
            PutLe16(image, b + 22, static_cast<uint16_t>(fatSize));
            memcpy(&image[b + 54], "FAT16   ", 8);
        } else {
            PutLe32(image, b + 36, fatSize);
            PutLe32(image, b + 44, rootCluster);
            memcpy(&image[b + 82], "FAT32   ", 8);
            // An end mark used as root cluster has no FAT entry of its own; setting one would
            // write about 1 GiB past the start of the FAT, far outside the image.
            if (rootCluster < 0x0FFFFFF8) {
                SetFat(rootCluster, 0x0FFFFFFF);
            }
        }
        // Entries 0 and 1 of every FAT copy hold the media byte and an end
        // mark, as a formatter leaves them: a walk one entry past the first
        // FAT would read an end of chain there.
        for (uint32_t copy = 0; copy < fats; ++copy) {
            size_t at = static_cast<size_t>(fatStart() + copy * fatSize) * 512;
            if (fatBits == 16) {
                PutLe16(image, at, 0xFFF8);
                PutLe16(image, at + 2, 0xFFFF);
            } else {
                PutLe32(image, at, 0x0FFFFFF8);
                PutLe32(image, at + 4, 0x0FFFFFFF);
            }
        }
        image[b + 510] = 0x55;
        image[b + 511] = 0xAA;
        // Sector 0 is then an MBR: 454 is the start sector field of its first partition entry (446
        // + 8). Without a partition, sector 0 is the boot sector itself.
        if (partitionStart != 0) {
            PutLe32(image, 454, partitionStart);
            image[510] = 0x55;
            image[511] = 0xAA;
        }
    }

    // Writes the link into the first FAT only; further copies keep just their two head entries, so
    // a locator that read the second copy would find the chains free. FAT16 cuts next to 16 bits,
    // which turns the end mark 0x0FFFFFFF into 0xFFFF. FAT32 stores all 32 bits, so tests can set
    // the reserved top four.
    void SetFat(uint32_t cluster, uint32_t next) {
        size_t at = static_cast<size_t>(fatStart()) * 512 + cluster * (fatBits / 8);
        if (fatBits == 16) {
            PutLe16(image, at, static_cast<uint16_t>(next));
        } else {
            PutLe32(image, at, next);
        }
    }

    // The I/O file's entry at index of the directory sector, its first
    // clusters chained one after another.
    void PutIoFile(uint32_t sector, uint32_t index, uint32_t cluster, uint32_t clusters = 1) {
        // Directory names have no dot: eight characters of name, then three of extension, padded
        // with spaces where shorter.
        PutEntry(sector, index, ShortEntry("SMART_IOCRD", cluster));
        Chain(cluster, clusters);
    }

    // count clusters from first, chained one after another, then the end.
    void Chain(uint32_t first, uint32_t count) {
        // For first 3 and count 3 this writes 3 -> 4, 4 -> 5 and 5 -> end. The clusters need no
        // data in the image, only room for their entries in the FAT.
        for (uint32_t c = first; c < first + count; ++c) {
            SetFat(c, c + 1 < first + count ? c + 1 : 0x0FFFFFFF);
        }
    }

    // Writes a 32-byte entry at index of the directory sector.
    void PutEntry(uint32_t sector, uint32_t index, const Bytes& entry) {
        // A sector holds 16 entries, so index runs from 0 to 15; a larger one would land in a
        // following sector that Grow has not ensured.
        Grow(sector + 1);
        memcpy(&image[static_cast<size_t>(sector) * 512 + index * 32], entry.data(), 32);
    }

    // name11 must supply 11 characters. The first cluster is split into a high word at 20 and a
    // low word at 26: 0x10003 becomes 1 and 3. The file size at 28 stays 0, so the area's length
    // has to come from the cluster chain.
    static Bytes ShortEntry(const char* name11, uint32_t cluster) {
        Bytes e(32, 0);
        memcpy(e.data(), name11, 11);
        e[11] = 0x20;
        PutLe16(e, 20, static_cast<uint16_t>(cluster >> 16));
        PutLe16(e, 26, static_cast<uint16_t>(cluster));
        return e;
    }

    // Builds a long name that fits one entry: 0x41 marks piece 1 as also the last, and 0x0F is the
    // attribute of long name entries. The alias checksum at 13 is fixed at 0, not computed.
    // Characters past the thirteenth are dropped.
    static Bytes LongEntry(const char* name) {
        Bytes e(32, 0xFF);
        e[0] = 0x41;
        e[11] = 0x0F;
        e[12] = 0;
        e[13] = 0;
        e[26] = 0;
        e[27] = 0;
        // Byte positions of the 13 UTF-16 characters, which step around the attribute, checksum
        // and cluster fields.
        const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        size_t n = strlen(name);
        for (size_t i = 0; i < 13; ++i) {
            if (i < n) {
                e[at[i]] = static_cast<uint8_t>(name[i]);
                e[at[i] + 1] = 0;
            } else if (i == n) {
                // A name shorter than 13 characters ends with one zero character; the places after
                // it keep the 0xFF fill from above, as the format asks.
                e[at[i]] = 0;
                e[at[i] + 1] = 0;
            }
        }
        return e;
    }
};

// Gives every test the same way from an image to a result, so the rules that hold for each call
// are checked in one place.
class FatLocatorTest : public StandInTest {
  protected:
    // Runs the locator on an image file through the raw volume of drive E:.
    int Locate(const std::string& image, uint32_t* offset, uint32_t* length = nullptr) {
        PosixDriveSpec entry = {nullptr, image.c_str(), DRIVE_REMOVABLE, nullptr, false};
        PosixDriveMapSet('E', &entry);
        HANDLE h = osCreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        *offset = 0xDEADBEEF;
        // Both outputs start from a value no test expects, so an output the locator leaves
        // unwritten shows up in the comparisons.
        uint32_t ioLength = 0xDEADBEEF;
        int rc = LocateIoFileOnVolume(h, offset, &ioLength);
        osCloseHandle(h);
        // Holds for each call made through here: the length is 0 exactly when the locator fails.
        // Tests that do not ask for the length still get this check.
        EXPECT_EQ(ioLength == 0, rc != BRIQ_OK);
        if (length != nullptr) {
            *length = ioLength;
        }
        return rc;
    }

    // Saves the image as it is at this moment, so a test may go on changing v and call again.
    int LocateHand(const HandVolume& v, uint32_t* offset, uint32_t* length = nullptr) {
        return Locate(t_.WriteFile("hand.img", v.image), offset, length);
    }

    TempDir t_;
};

TEST_F(FatLocatorTest, FindsTheFileOnVolumesMadeByTheTools) {
    struct Case {
        int fatBits;
        bool partitioned;
    } cases[] = {{16, false}, {32, false}, {16, true}, {32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fatBits) + (c.partitioned ? " partitioned" : ""));
        // The file's content marks where its first cluster lies.
        Bytes content(16384);
        for (size_t i = 0; i < content.size(); ++i) {
            // Multiplying by 31 alone would repeat every 256 bytes; mixing in i >> 8 makes the
            // blocks differ. Byte 0 is 7, byte 256 is 7 ^ 1 = 6. An offset that is wrong within
            // the file therefore fails the comparison.
            content[i] = static_cast<uint8_t>((i * 31 + 7) ^ (i >> 8));
        }
        std::string source = t_.WriteFile("SMART_IO.CRD", content);
        std::string image = t_.Sub("tool" + std::to_string(c.fatBits) + (c.partitioned ? "p" : ""));
        FatImageOptions options;
        options.fatBits = c.fatBits;
        options.partitioned = c.partitioned;
        // The file is copied in below instead, after another one.
        options.withIoFile = false;
        ASSERT_TRUE(MakeFatImage(image, options));
        // Other files first, so the I/O file does not sit in the first cluster.
        std::string at =
            "'" + image + "'" + (c.partitioned ? "@@" + std::to_string(8192 * 512) : "");
        // The part after @@ tells mtools at which byte the volume starts: 8192 * 512 = 4194304,
        // the partition's first sector.
        ASSERT_TRUE(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " '" + source +
                               "' ::OTHER.BIN && MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " '" +
                               source + "' ::SMART_IO.CRD"));
        uint32_t offset = 0;
        uint32_t length = 0;
        ASSERT_EQ(Locate(image, &offset, &length), BRIQ_OK);
        // A fresh volume keeps the file in one run of clusters.
        EXPECT_GE(length, content.size());
        Bytes whole = ReadWholeFile(image);
        // Must come before the comparison, which would otherwise read past the end of the image on
        // a wrong offset.
        ASSERT_LE(offset + content.size(), whole.size());
        EXPECT_TRUE(std::equal(content.begin(), content.end(), whole.begin() + offset));
        if (c.partitioned) {
            EXPECT_GT(offset, 8192u * 512);
        }
    }
}

TEST_F(FatLocatorTest, WorkedOffsetThroughAPartition) {
    HandVolume v;
    v.partitionStart = 8192;
    v.reserved = 32;
    v.fats = 2;
    v.fatSize = 1000;
    v.sectorsPerCluster = 8;
    v.Format();
    // The three entries before index 3 are all zeros, and the file must be found behind them all
    // the same.
    v.PutIoFile(v.clusterSector(2), 3, 5);
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_EQ(LocateHand(v, &offset, &length), BRIQ_OK);
    // The FATs start at 8192 + 32 = 8224 and the data at 8224 + 2 * 1000 = 10224. Cluster 5 is (5
    // - 2) * 8 = 24 sectors further, at 10248, and 10248 * 512 = 5246976.
    EXPECT_EQ(offset, 5246976u);
    EXPECT_EQ(length, 8u * 512);
}

TEST_F(FatLocatorTest, FatSixteenRootDirectoryIsScannedToItsEnd) {
    struct Case {
        uint32_t rootEntries;
        uint32_t rootSectors;
    } cases[] = {{512, 32}, {500, 32}, {17, 2}};  // a last sector partly used still counts
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rootEntries);
        HandVolume v;
        v.fatBits = 16;
        v.rootEntries = c.rootEntries;
        v.sectorsPerCluster = 4;
        v.Format();
        ASSERT_EQ(v.dataStart(), v.rootStart16() + c.rootSectors);
        // Rubbish and an end-of-directory mark before the entry do not stop the scan.
        v.PutEntry(v.rootStart16(), 0, Bytes(32, 0));
        // The first slot of the last root sector: with 17 entries this is the seventeenth, which a
        // root size rounded down would miss. The lower case name also shows that matching ignores
        // case.
        v.PutEntry(v.rootStart16() + c.rootSectors - 1, 0,
                   HandVolume::ShortEntry("smart_iocrd", 9));
        v.Chain(9, 1);
        uint32_t offset = 0;
        ASSERT_EQ(LocateHand(v, &offset), BRIQ_OK);
        // Cluster 9 lies 7 clusters of 4 sectors behind the root directory. With 17 entries that
        // is sector 64 + 2 + 28 = 94.
        EXPECT_EQ(offset, (v.rootStart16() + c.rootSectors + 7 * 4) * 512u);
    }
}

TEST_F(FatLocatorTest, FatThirtyTwoRootChainOverThreeClustersWithHighWord) {
    HandVolume v;
    v.fatSize = 600;  // room for cluster numbers past 0x10000 in the FAT
    // Declares enough sectors for cluster 0x10003 to count as inside, though the image ends long
    // before it. The locator has to compute the position without reading the file's data.
    v.totalSectors = 0x11000;
    v.Format();
    // The chain runs 2 -> 7 -> 4, out of numeric order, so a scan that simply read on from cluster
    // 2 would not be following it.
    v.SetFat(2, 7);
    v.SetFat(7, 4);
    v.SetFat(4, 0x0FFFFFFF);
    v.PutIoFile(v.clusterSector(4), 2, 0x10003);
    uint32_t offset = 0;
    ASSERT_EQ(LocateHand(v, &offset), BRIQ_OK);
    // 0x10003 - 2 = 0x10001 clusters of one sector. Losing the high word would give cluster 3
    // instead.
    EXPECT_EQ(offset, (v.dataStart() + 0x10001u) * 512u);
}

TEST_F(FatLocatorTest, FatThirtyTwoRootChainIgnoresReservedTopBits) {
    HandVolume v;
    v.Format();
    // Only the low 28 bits count: 0x10000003 leads to cluster 3, and 0xFFFFFFFF is the end mark
    // 0x0FFFFFFF.
    v.SetFat(2, 0x10000003);
    v.SetFat(3, 0xFFFFFFFF);
    v.PutIoFile(v.clusterSector(3), 0, 9);
    uint32_t offset = 0;
    ASSERT_EQ(LocateHand(v, &offset), BRIQ_OK);
    EXPECT_EQ(offset, v.clusterSector(9) * 512u);
}

// The volume declares clusters 2 to 65 and the image goes on beyond them, with
// a readable cluster 66 that holds what a walk would accept: nothing may
// reach into it.
TEST_F(FatLocatorTest, FirstClusterPastTheDeclaredEndIsOutside) {
    struct Case {
        const char* what;
        int fatBits;
        uint32_t start;      // the file's first cluster
        uint32_t clusters;   // chained one after another from there
        bool entryInRoot66;  // FAT32: the root chain leads 2 -> 66, the entry sits there
    } cases[] = {
        {"file starts there", 16, 66, 1, false},       {"file starts there", 32, 66, 1, false},
        {"run linked into it", 16, 64, 3, false},      {"run linked into it", 32, 64, 3, false},
        {"root chain linked into it", 32, 9, 1, true},
    };
    for (int outside = 0; outside < 2; ++outside) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " FAT" + std::to_string(c.fatBits) +
                         (outside ? "" : " (one cluster earlier)"));
            HandVolume v;
            v.fatBits = c.fatBits;
            v.Format();
            // Makes the clusters up to 79 readable, so that a refusal cannot come from a failed
            // read at the end of the image.
            v.Grow(v.clusterSector(80));
            // Unspoiled: the same shape shifted one cluster down, inside the volume.
            uint32_t shift = outside ? 0 : 1;
            uint32_t dir = c.fatBits == 16 ? v.rootStart16() : v.clusterSector(2);
            if (c.entryInRoot66) {
                v.SetFat(2, 66 - shift);
                v.SetFat(66 - shift, 0x0FFFFFFF);
                dir = v.clusterSector(66 - shift);
            }
            // In the root chain case the directory moves, not the file. The run of three from 64
            // would cover 64, 65 and 66; one cluster earlier it is 63 to 65 and just fits.
            uint32_t start = c.start - (c.entryInRoot66 ? 0 : shift);
            v.PutIoFile(dir, 0, start, c.clusters);
            uint32_t offset = 0;
            uint32_t length = 0;
            EXPECT_EQ(LocateHand(v, &offset, &length), outside ? BRIQ_ERR_FAILED : BRIQ_OK);
            EXPECT_EQ(offset, outside ? 0u : v.clusterSector(start) * 512u);
            EXPECT_EQ(length, outside ? 0u : c.clusters * 512u);
        }
    }
}

TEST_F(FatLocatorTest, LongNameMakesItsAliasMatch) {
    struct Case {
        const char* what;
        bool withLongName;
        const char* longName;
        int result;
    } cases[] = {
        {"long name then alias", true, "smart_io.crd", BRIQ_OK},
        {"alias alone", false, "", BRIQ_ERR_IO_AREA_NOT_FOUND},
        {"other long name", true, "SMART_IO.CRX", BRIQ_ERR_IO_AREA_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandVolume v;
        v.Format();
        uint32_t dir = v.clusterSector(2);
        if (c.withLongName) {
            v.PutEntry(dir, 0, HandVolume::LongEntry(c.longName));
        }
        // The alias does not spell the file's name, so it can match only through the long name
        // entry directly before it.
        v.PutEntry(dir, 1, HandVolume::ShortEntry("SMART_~1CRD", 6));
        v.Chain(6, 1);
        uint32_t offset = 0;
        EXPECT_EQ(LocateHand(v, &offset), c.result);
        // Cluster 6 is 4 one-sector clusters into the data area.
        EXPECT_EQ(offset, c.result == BRIQ_OK ? (v.dataStart() + 4) * 512u : 0u);
    }
}

// One field at a time broken on volumes the locator otherwise accepts.
TEST_F(FatLocatorTest, GeometryThatBreaksTheFatRulesIsRefused) {
    // Each spoil gets the volume and the byte offset of its boot sector, since the FAT32 volumes
    // here sit behind a partition table.
    struct Case {
        const char* what;
        int fatBits;
        void (*spoil)(HandVolume& v, size_t boot);
    } cases[] = {
        {"1024 bytes per sector", 16,
         [](HandVolume& v, size_t b) { PutLe16(v.image, b + 11, 1024); }},
        {"256 bytes per sector", 32,
         [](HandVolume& v, size_t b) { PutLe16(v.image, b + 11, 256); }},
        {"no sectors per cluster", 16, [](HandVolume& v, size_t b) { v.image[b + 13] = 0; }},
        {"3 sectors per cluster", 32, [](HandVolume& v, size_t b) { v.image[b + 13] = 3; }},
        {"255 sectors per cluster", 16, [](HandVolume& v, size_t b) { v.image[b + 13] = 255; }},
        {"no reserved sector", 32, [](HandVolume& v, size_t b) { PutLe16(v.image, b + 14, 0); }},
        {"no FAT", 16, [](HandVolume& v, size_t b) { v.image[b + 16] = 0; }},
        {"empty FAT16 FAT", 16, [](HandVolume& v, size_t b) { PutLe16(v.image, b + 22, 0); }},
        {"empty FAT32 FAT", 32, [](HandVolume& v, size_t b) { PutLe32(v.image, b + 36, 0); }},
        {"FAT32 with root entries", 32,
         [](HandVolume& v, size_t b) { PutLe16(v.image, b + 17, 16); }},
        {"FAT32 with a 16-bit FAT size", 32,
         [](HandVolume& v, size_t b) { PutLe16(v.image, b + 22, 1); }},
        {"no total sectors", 16, [](HandVolume& v, size_t b) { PutLe32(v.image, b + 32, 0); }},
        {"volume ends inside the FATs", 32,
         [](HandVolume& v, size_t b) {
             // The declared total counts from the boot sector, so partitionStart is left out: 32 +
             // 2 * 16 - 1 = 63 sectors, one short of the end of the FATs.
             PutLe32(v.image, b + 32, v.reserved + v.fats * v.fatSize - 1);
         }},
        {"volume ends inside the root directory", 16,
         [](HandVolume& v, size_t b) { PutLe32(v.image, b + 32, v.rootStart16() + 31); }},
        {"volume ends where the data starts", 16,
         [](HandVolume& v, size_t b) { PutLe32(v.image, b + 32, v.dataStart()); }},
        {"16-bit total sectors end inside the FATs", 16,
         [](HandVolume& v, size_t b) {
             // The 32-bit total still holds its good value, so the refusal shows that a nonzero
             // 16-bit total takes precedence.
             PutLe16(v.image, b + 19, static_cast<uint16_t>(v.fatStart() + 1));
         }},
        {"file beyond the last cluster", 16,
         [](HandVolume& v, size_t) {
             v.PutEntry(v.rootStart16(), 0, HandVolume::ShortEntry("SMART_IOCRD", 66));
         }},
        {"file in cluster 1", 32,
         [](HandVolume& v, size_t) {
             v.PutEntry(v.clusterSector(2), 0, HandVolume::ShortEntry("SMART_IOCRD", 1));
         }},
        {"file beyond what the FAT holds", 32,
         [](HandVolume& v, size_t b) {
             // The volume now declares more than 4096 clusters, but 16 FAT sectors hold 16 * 128 =
             // 2048 entries, 0 to 2047. Cluster 2048 is inside the volume and yet has no entry.
             PutLe32(v.image, b + 32, v.dataStart() + 4096);
             v.PutEntry(v.clusterSector(2), 0, HandVolume::ShortEntry("SMART_IOCRD", 2048));
         }},
        {"file beyond what the FAT holds", 16,
         [](HandVolume& v, size_t b) {
             // The same limit for 2-byte entries: 16 * 256 = 4096 of them, so 4095 is the last
             // cluster with an entry.
             PutLe32(v.image, b + 32, v.dataStart() + 8192);
             v.PutEntry(v.rootStart16(), 0, HandVolume::ShortEntry("SMART_IOCRD", 4096));
         }},
    };
    for (int spoiled = 0; spoiled < 2; ++spoiled) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (spoiled ? "" : " (unspoiled)"));
            HandVolume v;
            v.fatBits = c.fatBits;
            v.fatSize = 16;  // 2048 FAT32 entries, 4096 FAT16 ones
            v.partitionStart = c.fatBits == 16 ? 0 : 63;
            v.Format();
            uint32_t dir = c.fatBits == 16 ? v.rootStart16() : v.clusterSector(2);
            // Comes before the spoiling, because some cases overwrite this very entry with another
            // first cluster.
            v.PutIoFile(dir, 0, 3);
            if (spoiled) {
                c.spoil(v, static_cast<size_t>(v.partitionStart) * 512);
            }
            uint32_t offset = 0;
            EXPECT_EQ(LocateHand(v, &offset), spoiled ? BRIQ_ERR_FAILED : BRIQ_OK);
            if (spoiled) {
                EXPECT_EQ(offset, 0u);
            }
        }
    }
}

TEST_F(FatLocatorTest, PowersOfTwoUpTo128SectorsPerClusterAndSixteenBitTotals) {
    for (uint32_t spc : {1u, 2u, 16u, 128u}) {
        SCOPED_TRACE(spc);
        HandVolume v;
        v.fatBits = 16;
        v.sectorsPerCluster = spc;
        v.Format();
        size_t b = 0;
        // Declares 8 clusters, 2 to 9, so the file sits in the last valid one. The 32-bit total is
        // cleared next, which leaves this field as the only size.
        PutLe16(v.image, b + 19, static_cast<uint16_t>(v.dataStart() + 8 * spc));
        PutLe32(v.image, b + 32, 0);
        v.PutIoFile(v.rootStart16(), 0, 9);
        uint32_t offset = 0;
        uint32_t length = 0;
        ASSERT_EQ(LocateHand(v, &offset, &length), BRIQ_OK);
        EXPECT_EQ(offset, v.clusterSector(9) * 512u);
        EXPECT_EQ(length, spc * 512);
    }
}

// The I/O area is the run of the file's clusters that lie one after another.
TEST_F(FatLocatorTest, IoAreaIsTheFilesFirstRunOfClusters) {
    struct Case {
        const char* what;
        int fatBits;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // FAT entries set after the chain
        int result;
        uint32_t clusters;  // of the area
    } cases[] = {
        {"three in a row", 32, {{3, 4}, {4, 5}, {5, 0x0FFFFFFF}}, BRIQ_OK, 3},
        {"two, then elsewhere", 16, {{3, 4}, {4, 9}, {9, 0xFFFF}}, BRIQ_OK, 2},
        {"one", 16, {{3, 0xFFF8}}, BRIQ_OK, 1},
        {"first cluster free", 32, {{3, 0}}, BRIQ_ERR_FAILED, 0},
        {"link to a reserved cluster", 16, {{3, 4}, {4, 1}}, BRIQ_ERR_FAILED, 0},
        {"link to a bad cluster", 16, {{3, 0xFFF7}}, BRIQ_ERR_FAILED, 0},
        {"link to a bad cluster", 32, {{3, 4}, {4, 0x0FFFFFF7}}, BRIQ_ERR_FAILED, 0},
        {"link beyond the volume", 32, {{3, 4}, {4, 70}}, BRIQ_ERR_FAILED, 0},
        // FAT32 links keep their top 4 bits reserved: they neither end nor
        // break the run.
        {"reserved top bits", 32, {{3, 0x10000004}, {4, 0xF0000005}, {5, 0xFFFFFFFF}}, BRIQ_OK, 3},
        {"reserved top bits on a free link", 32, {{3, 4}, {4, 0xF0000000}}, BRIQ_ERR_FAILED, 0},
        {"reserved top bits on a bad cluster", 32, {{3, 0x1FFFFFF7}}, BRIQ_ERR_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " FAT" + std::to_string(c.fatBits));
        HandVolume v;
        v.fatBits = c.fatBits;
        v.Format();
        uint32_t dir = c.fatBits == 16 ? v.rootStart16() : v.clusterSector(2);
        // Only the entry is written, without a chain, so each link the walk meets comes from the
        // case.
        v.PutEntry(dir, 0, HandVolume::ShortEntry("SMART_IOCRD", 3));
        for (const auto& [cluster, next] : c.links) {
            v.SetFat(cluster, next);
        }
        uint32_t offset = 0;
        uint32_t length = 0;
        EXPECT_EQ(LocateHand(v, &offset, &length), c.result);
        // These volumes have one sector per cluster, so the area is 512 bytes per cluster. In the
        // case 3 -> 4 -> 9 it ends after cluster 4, and the rest of the file is not part of it.
        EXPECT_EQ(length, c.clusters * 512);
    }
    // A long run is measured only as far as any write reaches.
    HandVolume v;
    // Room for a run of 1000 clusters, which is 512000 bytes. The reported length stops at 64 KiB,
    // the first 128 of them.
    v.totalSectors = 4096;
    v.Format();
    v.PutIoFile(v.clusterSector(2), 0, 3, 1000);
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_EQ(LocateHand(v, &offset, &length), BRIQ_OK);
    EXPECT_EQ(length, 64u * 1024);
}

TEST_F(FatLocatorTest, RefusedVolumes) {
    uint32_t offset = 0;
    // FAT12 as the tool makes it.
    std::string fat12 = t_.Sub("fat12.img");
    ASSERT_TRUE(
        RunCommand("truncate -s 1M '" + fat12 + "' && mkfs.fat -F 12 '" + fat12 + "' >/dev/null"));
    EXPECT_EQ(Locate(fat12, &offset), BRIQ_ERR_FAILED);
    EXPECT_EQ(offset, 0u);

    // exFAT and NTFS boot sectors carry neither tag.
    for (const char* oem : {"EXFAT   ", "NTFS    "}) {
        SCOPED_TRACE(oem);
        Bytes image(64 * 512, 0);
        memcpy(&image[3], oem, 8);
        image[510] = 0x55;
        image[511] = 0xAA;
        EXPECT_EQ(Locate(t_.WriteFile("direct.img", image), &offset), BRIQ_ERR_FAILED);
        // The same as the first partition behind an MBR.
        Bytes partitioned(40 * 512, 0);
        // Puts the partition at sector 8, where the boot sector is copied to.
        PutLe32(partitioned, 454, 8);
        partitioned[510] = 0x55;
        partitioned[511] = 0xAA;
        memcpy(&partitioned[8 * 512], image.data(), 512);
        EXPECT_EQ(Locate(t_.WriteFile("part.img", partitioned), &offset), BRIQ_ERR_FAILED);
    }
    Bytes noSignature(64 * 512, 0);
    EXPECT_EQ(Locate(t_.WriteFile("nosig.img", noSignature), &offset), BRIQ_ERR_FAILED);
}

TEST_F(FatLocatorTest, MissingFileGivesNotFoundAndOffsetZero) {
    HandVolume v;
    v.Format();
    v.PutEntry(v.clusterSector(2), 0, HandVolume::ShortEntry("OTHER   BIN", 3));
    uint32_t offset = 0;
    EXPECT_EQ(LocateHand(v, &offset), BRIQ_ERR_IO_AREA_NOT_FOUND);
    EXPECT_EQ(offset, 0u);
    // A matching entry without clusters has no I/O area.
    v.PutEntry(v.clusterSector(2), 1, HandVolume::ShortEntry("SMART_IOCRD", 0));
    EXPECT_EQ(LocateHand(v, &offset), BRIQ_ERR_IO_AREA_NOT_FOUND);
}

// No volume here holds the I/O file, so the scan has to follow the root chain to its end. A sound
// chain would give BRIQ_ERR_IO_AREA_NOT_FOUND; a broken one must give BRIQ_ERR_FAILED, and the
// loops must not keep the walk going forever.
TEST_F(FatLocatorTest, BrokenRootChainsEnd) {
    struct Case {
        const char* what;
        uint32_t next;  // FAT entry of cluster 3 (2 -> 3 -> next)
    } cases[] = {{"loop back", 2},
                 {"loop on itself", 3},
                 {"free cluster", 0},
                 {"reserved", 1},
                 {"bad cluster", 0x0FFFFFF7},
                 {"beyond the volume", 66},
                 {"beyond the FAT", 0x00FFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandVolume v;
        v.Format();
        v.SetFat(2, 3);
        v.SetFat(3, c.next);
        uint32_t offset = 0;
        EXPECT_EQ(LocateHand(v, &offset), BRIQ_ERR_FAILED);
        EXPECT_EQ(offset, 0u);
    }
    HandVolume empty;
    empty.rootCluster = 0x0FFFFFF8;  // an empty scan
    empty.Format();
    uint32_t offset = 0;
    EXPECT_EQ(LocateHand(empty, &offset), BRIQ_ERR_IO_AREA_NOT_FOUND);
    HandVolume outside;
    // Format still gives entry 66 an end mark, so the chain is whole and only its start is out of
    // range.
    outside.rootCluster = 66;  // the volume has clusters 2 to 65
    outside.Format();
    EXPECT_EQ(LocateHand(outside, &offset), BRIQ_ERR_FAILED);
}

TEST_F(FatLocatorTest, StructuresAtTwoGiBOrBeyondAreUnreachable) {
    Bytes mbr(512, 0);
    // 0x00400000 sectors of 512 bytes are 0x80000000 bytes. This must come back as an I/O error,
    // not as a refused format.
    PutLe32(mbr, 454, 0x00400000);  // 2 GiB
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    uint32_t offset = 0;
    EXPECT_EQ(Locate(t_.WriteFile("far.img", mbr), &offset), BRIQ_ERR_IO);
    // A file whose first cluster lies at 2 GiB of a volume that large.
    HandVolume v;
    v.sectorsPerCluster = 128;
    v.fats = 1;
    v.fatSize = 300;
    v.Format();
    // Declares 0x9000 = 36864 clusters. The FAT has 300 * 128 = 38400 entries, so the cluster
    // picked below passes as a valid number and only its position is out of reach.
    PutLe32(v.image, 32, v.dataStart() + 0x9000 * 128);
    // Rounds up to the first cluster that starts at 2 GiB or later. The data starts at sector 332,
    // which gives cluster 32768 at sector 332 + 32766 * 128 = 4194380, 76 sectors past the limit.
    uint32_t cluster = 2 + (0x00400000 - v.dataStart() + 127) / 128;
    v.PutIoFile(v.clusterSector(2), 0, cluster);
    EXPECT_EQ(LocateHand(v, &offset), BRIQ_ERR_IO);
    EXPECT_EQ(offset, 0u);
    // One cluster earlier is within reach.
    v.PutIoFile(v.clusterSector(2), 0, cluster - 1);
    uint32_t length = 0;
    ASSERT_EQ(LocateHand(v, &offset, &length), BRIQ_OK);
    EXPECT_LT(offset, 0x80000000u);
    // Cluster 32767 starts at sector 4194252, 52 sectors before 2 GiB, but is 128 sectors long.
    // The length therefore has to stop at the limit instead of covering the whole cluster. The sum
    // is taken in 64 bits so that it cannot wrap.
    EXPECT_LE(offset + static_cast<uint64_t>(length), 0x80000000u);
}

TEST_F(FatLocatorTest, ArgumentsAndShortVolume) {
    uint32_t offset = 5;
    uint32_t length = 5;
    // Both outputs must be cleared even when the arguments are refused, so a caller that overlooks
    // the result does not go on with old values.
    EXPECT_EQ(LocateIoFileOnVolume(nullptr, &offset, &length), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 0u);
    // A null output must be refused without being written through.
    EXPECT_EQ(LocateIoFileOnVolume(INVALID_HANDLE_VALUE, nullptr, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    offset = 5;
    EXPECT_EQ(LocateIoFileOnVolume(INVALID_HANDLE_VALUE, &offset, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    // The offset is cleared although the other output is the missing one.
    EXPECT_EQ(offset, 0u);
    // An empty volume opens but has no boot sector to read; the result is the one for an unusable
    // volume, not BRIQ_ERR_IO.
    EXPECT_EQ(Locate(t_.WriteFile("empty.img", {}), &offset), BRIQ_ERR_FAILED);
}

}  // namespace
