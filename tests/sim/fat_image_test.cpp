// SPDX-License-Identifier: BSD-3-Clause
// The raw volume must be a FAT volume a host can parse on its own and find SMART_IO.CRD in.
// The parser here follows the on-disk structures, not the writer.
#include <tuple>

#include "sim_test_util.h"

namespace briqsim {
// It lives in the enum's own namespace because googletest finds PrintTo by argument-dependent
// lookup. Failure messages and parameter listings then show the name of the kind.
inline void PrintTo(FatKind k, std::ostream* os) {
    *os << (k == FatKind::kFat32 ? "FAT32" : "FAT16");
}
}  // namespace briqsim

namespace {

using namespace simtest;
using briqsim::FatKind;
using briqsim::MediumConfig;

// Puts the value together byte by byte, so it works at odd addresses and on hosts of either byte
// order.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The start fields are sector numbers counted from the beginning of the raw volume, so they
// already include partStart. By contrast, totalSectors counts from the partition's own start, and
// mixing the two gives wrong offsets on partitioned volumes.
struct Geometry {
    bool fat32 = false;
    uint64_t partStart = 0;
    uint32_t spc = 0, reserved = 0, fats = 0, rootEntries = 0, fatSectors = 0, rootCluster = 0;
    uint64_t totalSectors = 0, fatStart = 0, rootStart = 0, dataStart = 0, clusters = 0;
};

// Call Parse first and pass its Geometry to the other methods. The medium is borrowed, so the
// caller destroys it and must keep it alive while parsing. Problems are recorded with EXPECT,
// which means parsing carries on after a failure.
class VolumeParser {
  public:
    explicit VolumeParser(briqsim::Medium* m) : m_(m) {}

    SectorBytes Sector(uint64_t lba) {
        // Zeroed so that a failed read gives defined content to the code that goes on parsing.
        SectorBytes s{};
        size_t done = 0;
        EXPECT_EQ(briqsim::VolumeRead(m_, lba * 512, s.data(), 512, &done), briqsim::kOk);
        EXPECT_EQ(done, 512u);
        return s;
    }

    // Compares five characters, which leaves out the spaces that pad the tag on disk.
    static bool Tag(const SectorBytes& s, size_t at, const char* tag) {
        return std::memcmp(&s[at], tag, 5) == 0;
    }

    Geometry Parse() {
        Geometry g;
        SectorBytes s = Sector(0);
        EXPECT_EQ(s[510], 0x55);
        EXPECT_EQ(s[511], 0xAA);
        // Without a FAT tag, sector 0 is taken for a partition table. Its first entry begins at
        // byte 446 and holds the partition's first sector 8 bytes in, hence 454. The boot sector
        // is then read from there.
        if (!Tag(s, 54, "FAT16") && !Tag(s, 82, "FAT32")) {
            g.partStart = Le32(&s[454]);
            s = Sector(g.partStart);
            EXPECT_EQ(s[510], 0x55);
            EXPECT_EQ(s[511], 0xAA);
        }
        g.fat32 = Tag(s, 82, "FAT32");
        EXPECT_TRUE(g.fat32 || Tag(s, 54, "FAT16"));
        EXPECT_TRUE(s[0] == 0xEB || s[0] == 0xE9);
        EXPECT_EQ(Le16(&s[11]), 512);
        EXPECT_EQ(s[21], 0xF8);
        EXPECT_EQ(Le32(&s[28]), g.partStart) << "hidden sectors";
        g.spc = s[13];
        g.reserved = Le16(&s[14]);
        g.fats = s[16];
        g.rootEntries = Le16(&s[17]);
        // The 16-bit count is zero when the volume is described by the 32-bit field, so it is
        // tried first.
        g.totalSectors = Le16(&s[19]) ? Le16(&s[19]) : Le32(&s[32]);
        g.fatSectors = g.fat32 ? Le32(&s[36]) : Le16(&s[22]);
        g.rootCluster = g.fat32 ? Le32(&s[44]) : 0;
        g.fatStart = g.partStart + g.reserved;
        // Widened before multiplying so that the product is computed in 64 bits.
        g.rootStart = g.fatStart + uint64_t{g.fats} * g.fatSectors;
        // The root directory takes whole sectors, its last one also when not full.
        g.dataStart = g.rootStart + RootDirSectors(g);
        // The data start counts from the volume's beginning, so partStart has to be added to the
        // partition's length before subtracting. The division drops sectors at the end that do not
        // fill a cluster.
        g.clusters = (g.partStart + g.totalSectors - g.dataStart) / g.spc;
        return g;
    }

    // Rounds up to whole sectors: 500 entries take 16000 bytes, or 31.25 sectors, and so 32. With
    // no fixed root entries, as on FAT32, the result is 0 and the data area follows the FATs
    // directly.
    static uint64_t RootDirSectors(const Geometry& g) {
        return (uint64_t{g.rootEntries} * 32 + 511) / 512;
    }

    // Cluster 300 on FAT16 is at byte 600, which is byte 88 of the FAT's second sector. An entry
    // cannot straddle two sectors because 512 is a multiple of both widths. On FAT32 the top four
    // bits are reserved and masked off; copy picks which FAT is read.
    uint32_t FatEntry(const Geometry& g, uint32_t cluster, uint32_t copy = 0) {
        const uint32_t width = g.fat32 ? 4 : 2;
        uint64_t byte = uint64_t{cluster} * width;
        SectorBytes s = Sector(g.fatStart + uint64_t{copy} * g.fatSectors + byte / 512);
        return g.fat32 ? Le32(&s[byte % 512]) & 0x0FFFFFFF : Le16(&s[byte % 512]);
    }

    // The end of a chain is a range of values, not a single one, so compare with this and not for
    // equality.
    bool EndOfChain(const Geometry& g, uint32_t v) {
        return v >= (g.fat32 ? 0x0FFFFFF8u : 0xFFF8u);
    }

    // Root directory sectors in order (FAT32: along the cluster chain).
    std::vector<uint64_t> RootSectors(const Geometry& g, size_t* rootClusters = nullptr) {
        // On FAT16 the root is a fixed run of sectors in front of the data area and rootClusters
        // is left untouched; on FAT32 it is an ordinary cluster chain.
        std::vector<uint64_t> out;
        if (!g.fat32) {
            for (uint64_t i = 0; i < RootDirSectors(g); ++i) {
                out.push_back(g.rootStart + i);
            }
            return out;
        }
        size_t n = 0;
        // The limit of 1000 clusters ends the walk if a damaged chain loops back on itself.
        for (uint32_t c = g.rootCluster; !EndOfChain(g, c) && n < 1000; c = FatEntry(g, c), ++n) {
            EXPECT_GE(c, 2u);
            for (uint32_t i = 0; i < g.spc; ++i) {
                // Cluster numbers start at 2, so cluster 2 is the first one in the data area.
                out.push_back(g.dataStart + (c - 2ull) * g.spc + i);
            }
        }
        if (rootClusters) {
            *rootClusters = n;
        }
        return out;
    }

    struct Found {
        bool found = false;
        uint32_t cluster = 0, size = 0;
        // Counts 32-byte slots from the start of the root, including free ones and long-name
        // entries, so dividing by 16 gives the root sector.
        size_t entryIndex = 0;
        bool viaLongName = false;
    };

    Found FindIoFile(const Geometry& g) {
        Found f;
        std::string longName;
        uint8_t longChecksum = 0;
        size_t index = 0;
        for (uint64_t lba : RootSectors(g)) {
            SectorBytes s = Sector(lba);
            for (int e = 0; e < 16; ++e, ++index) {
                const uint8_t* d = &s[e * 32];
                // 0xE5 marks a deleted entry and 0 an unused one. Both are skipped and the scan
                // goes on to the end of the root.
                if (d[0] == 0xE5 || d[0] == 0) {
                    continue;
                }
                if (d[11] == 0x0F) {
                    // Cleared for each long-name entry, so only the one directly before the short
                    // entry counts. One entry holds 13 characters, which is enough for the 12 of
                    // SMART_IO.CRD.
                    longName.clear();
                    // These are the byte offsets of the 13 UTF-16 units, which lie in three groups
                    // around other fields. The name ends at a zero unit, and 0xFFFF is the padding
                    // behind it.
                    for (int at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                        uint16_t c = Le16(d + at);
                        if (c == 0 || c == 0xFFFF) {
                            break;
                        }
                        longName.push_back(static_cast<char>(c));
                    }
                    longChecksum = d[13];
                    continue;
                }
                std::string shortName(reinterpret_cast<const char*>(d), 11);
                bool viaLong = false;
                if (!longName.empty()) {
                    uint8_t sum = 0;
                    for (int i = 0; i < 11; ++i) {
                        // Rotates the sum right by one bit and adds the next byte of the short
                        // name. The long entry stores the same checksum, which ties it to the
                        // short entry that follows it.
                        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + d[i]);
                    }
                    viaLong = longName == "SMART_IO.CRD" && sum == longChecksum;
                    // Dropped after use so that the name cannot be credited to a later short
                    // entry.
                    longName.clear();
                }
                // The short form is eight name characters and three of extension with no dot
                // stored, which fits SMART_IO.CRD exactly.
                if (shortName == "SMART_IOCRD" || viaLong) {
                    f.found = true;
                    f.viaLongName = viaLong;
                    // The first cluster is stored in two halves, the high 16 bits at byte 20 and
                    // the low 16 bits at byte 26.
                    f.cluster = uint32_t{Le16(d + 20)} << 16 | Le16(d + 26);
                    f.size = Le32(d + 28);
                    f.entryIndex = index;
                    return f;
                }
            }
        }
        return f;
    }

  private:
    briqsim::Medium* m_;
};

// The parameters are the FAT kind, whether there is a partition table, and whether the file also
// has a long name.
class FatImageTest : public ::testing::TestWithParam<std::tuple<FatKind, bool, bool>> {
  protected:
    void TearDown() override { briqsim::DestroyMedium(m_); }
    briqsim::Medium* m_ = nullptr;
};

TEST_P(FatImageTest, HostFindsTheIoFileAtTheReportedOffset) {
    const auto [kind, partitioned, longName] = GetParam();
    MediumConfig cfg;
    cfg.volume.fat = kind;
    cfg.volume.partitioned = partitioned;
    cfg.volume.ioFileLongName = longName;
    m_ = briqsim::CreateMedium(cfg);
    ASSERT_NE(m_, nullptr);
    VolumeParser p(m_);

    if (partitioned) {
        SectorBytes mbr = p.Sector(0);
        EXPECT_EQ(Le32(&mbr[454]), 8192u);
        const uint8_t type = mbr[446 + 4];
        if (kind == FatKind::kFat32) {
            EXPECT_TRUE(type == 0x0B || type == 0x0C);
        } else {
            EXPECT_TRUE(type == 0x04 || type == 0x06 || type == 0x0E);
        }
    }
    Geometry g = p.Parse();
    EXPECT_EQ(g.fat32, kind == FatKind::kFat32);
    EXPECT_EQ(g.partStart, partitioned ? 8192u : 0u);
    // The reported size covers the sectors in front of the partition as well.
    EXPECT_EQ(briqsim::VolumeSize(m_), (g.partStart + g.totalSectors) * 512);
    if (partitioned) {
        EXPECT_EQ(Le32(&p.Sector(0)[458]), g.totalSectors);
    }
    // The number of clusters alone decides what kind of FAT a host sees: below 4085 it is FAT12
    // and from 65525 up FAT32. The tag in the boot sector does not settle it.
    if (g.fat32) {
        EXPECT_GE(g.clusters, 65525u);
    } else {
        EXPECT_TRUE(g.clusters >= 4085 && g.clusters <= 65524) << g.clusters;
    }
    // A FAT sector holds 128 entries on FAT32 and 256 on FAT16. The first two entries belong to no
    // cluster, hence the + 2.
    EXPECT_GE(uint64_t{g.fatSectors} * 512 / (g.fat32 ? 4 : 2), g.clusters + 2)
        << "the FAT covers every cluster";
    EXPECT_EQ(g.fats, 2u);

    VolumeParser::Found f = p.FindIoFile(g);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.viaLongName, longName);
    EXPECT_EQ(f.size, 0x7F000u);
    uint64_t offset = 0, size = 0;
    ASSERT_EQ(briqsim::MailboxOffsetInVolume(m_, &offset, &size), briqsim::kOk);
    // The offset the simulator reports must equal the one computed here from the directory entry,
    // since a host has only the latter to go by.
    EXPECT_EQ(offset, (g.dataStart + (f.cluster - 2ull) * g.spc) * 512);
    EXPECT_EQ(size, 0x7F000u);

    // Media descriptor entries, then one contiguous chain over the whole file in both FATs.
    EXPECT_EQ(p.FatEntry(g, 0) & 0xFF, 0xF8u);
    EXPECT_TRUE(p.EndOfChain(g, p.FatEntry(g, 1)));
    const uint32_t clusterBytes = g.spc * 512;
    // Rounds up to whole clusters. With 8 sectors per cluster, for example, 0x7F000 bytes take
    // exactly 127.
    const uint32_t count = (f.size + clusterBytes - 1) / clusterBytes;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t c = f.cluster + i, next = p.FatEntry(g, c);
        if (i + 1 < count) {
            // The file must lie in one piece, because the host adds mailbox offsets to a single
            // start position. ASSERT stops at the first break and avoids a failure for each
            // cluster after it.
            ASSERT_EQ(next, c + 1) << "cluster " << c;
        } else {
            EXPECT_TRUE(p.EndOfChain(g, next));
        }
        ASSERT_EQ(p.FatEntry(g, c, 1), next) << "second FAT differs at " << c;
    }
    EXPECT_EQ(p.FatEntry(g, f.cluster + count), 0u) << "free behind the file";
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatImageTest,
                         ::testing::Combine(::testing::Values(FatKind::kFat16, FatKind::kFat32),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             // Yields names such as Fat32PartitionedLongName. The std::string
                             // comes first because two plain literals cannot be joined with +.
                             return std::string(std::get<0>(info.param) == FatKind::kFat32
                                                    ? "Fat32"
                                                    : "Fat16") +
                                    (std::get<1>(info.param) ? "Partitioned" : "Bare") +
                                    (std::get<2>(info.param) ? "LongName" : "ShortName");
                         });

TEST(FatImage, Fat32RootDirectoryCanSpanSeveralClusters) {
    MediumConfig cfg;
    cfg.volume.sectorsPerCluster = 1;
    cfg.volume.rootFillerEntries = 40;  // 16 entries per cluster: the file lands in the third
    briqsim::Medium* m = briqsim::CreateMedium(cfg);
    ASSERT_NE(m, nullptr);
    VolumeParser p(m);
    Geometry g = p.Parse();
    size_t rootClusters = 0;
    p.RootSectors(g, &rootClusters);
    // Three clusters of 16 slots make 48, enough for the 40 fillers and the file's own entry.
    EXPECT_EQ(rootClusters, 3u);
    VolumeParser::Found f = p.FindIoFile(g);
    ASSERT_TRUE(f.found);
    // Index 32 to 47 is the third cluster, so the file is found only by following the chain twice.
    EXPECT_EQ(f.entryIndex / 16, 2u);
    uint64_t offset = 0;
    ASSERT_EQ(briqsim::MailboxOffsetInVolume(m, &offset, nullptr), briqsim::kOk);
    EXPECT_EQ(offset, (g.dataStart + (f.cluster - 2ull) * g.spc) * 512);
    briqsim::DestroyMedium(m);
}

TEST(FatImage, Fat16RootEntryCountThatLeavesItsLastSectorPartlyUsed) {
    // 496 is 31 times 16, so those fillers take up 31 sectors and leave only slots 496 to 499 in
    // the last one.
    for (uint32_t fillers : {0u, 496u}) {  // the file's entry in the first or the last sector
        MediumConfig cfg;
        cfg.volume.fat = FatKind::kFat16;
        cfg.volume.rootEntryCount = 500;
        cfg.volume.rootFillerEntries = fillers;
        briqsim::Medium* m = briqsim::CreateMedium(cfg);
        ASSERT_NE(m, nullptr);
        VolumeParser p(m);
        Geometry g = p.Parse();
        EXPECT_EQ(g.rootEntries, 500u);
        // Rounding 31.25 sectors down would put the data area one sector too early and shift the
        // file's offset by 512 bytes.
        EXPECT_EQ(g.dataStart, g.rootStart + 32);
        VolumeParser::Found f = p.FindIoFile(g);
        ASSERT_TRUE(f.found);
        EXPECT_EQ(f.entryIndex / 16, fillers == 0 ? 0u : 31u);
        uint64_t offset = 0;
        ASSERT_EQ(briqsim::MailboxOffsetInVolume(m, &offset, nullptr), briqsim::kOk);
        EXPECT_EQ(offset, (g.dataStart + (f.cluster - 2ull) * g.spc) * 512);
        briqsim::DestroyMedium(m);
    }
}

TEST(FatImage, VolumeWithoutTheIoFile) {
    MediumConfig cfg;
    cfg.volume.withIoFile = false;
    briqsim::Medium* m = briqsim::CreateMedium(cfg);
    ASSERT_NE(m, nullptr);
    VolumeParser p(m);
    // The volume must still parse as a proper FAT volume; only the file is absent.
    EXPECT_FALSE(p.FindIoFile(p.Parse()).found);
    uint64_t offset = 1;
    EXPECT_EQ(briqsim::MailboxOffsetInVolume(m, &offset, nullptr), briqsim::kNotFound);
    briqsim::DestroyMedium(m);
}

TEST(FatImage, ImpossibleGeometriesAreRefused) {
    struct Case {
        const char* what;
        FatKind fat;
        uint32_t sectors;
        uint8_t spc;
        uint32_t fileSize;
    };
    // The cluster limits follow from dividing sectors by cluster size: 32768 / 1 is too few for
    // FAT32, 131072 / 1 too many for FAT16 and 8192 / 4 = 2048 too few. The oversized file is one
    // byte short of the volume's 16 MiB, but the FATs and the root directory need room too.
    const Case cases[] = {
        {"FAT32 below 65525 clusters", FatKind::kFat32, 32768, 1, 0x7F000},
        {"FAT16 above 65524 clusters", FatKind::kFat16, 131072, 1, 0x7F000},
        {"FAT16 below 4085 clusters", FatKind::kFat16, 8192, 4, 0x10000},
        {"cluster size not a power of two", FatKind::kFat32, 0, 3, 0x7F000},
        {"file larger than the volume", FatKind::kFat16, 32768, 4, 0xFFFFFF},
        {"file under one sector", FatKind::kFat32, 0, 0, 100},
    };
    for (const Case& c : cases) {
        MediumConfig cfg;
        cfg.volume.fat = c.fat;
        cfg.volume.fsSectors = c.sectors;
        cfg.volume.sectorsPerCluster = c.spc;
        cfg.volume.ioFileSize = c.fileSize;
        briqsim::Medium* m = briqsim::CreateMedium(cfg);
        EXPECT_EQ(m, nullptr) << c.what;
        briqsim::DestroyMedium(m);
    }
    MediumConfig big;
    big.volume.fat = FatKind::kFat16;
    big.volume.fsSectors = 131072;
    big.volume.sectorsPerCluster = 4;
    // 131072 / 4 gives at most 32768 clusters, well inside the FAT16 range, so the refusal above
    // is due to the cluster count and not to the volume's size.
    briqsim::Medium* m = briqsim::CreateMedium(big);
    EXPECT_NE(m, nullptr) << "the same size with larger clusters fits FAT16";
    briqsim::DestroyMedium(m);
}

}  // namespace
