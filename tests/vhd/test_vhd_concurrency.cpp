// Reads and writes of one VHD image from several threads at once, as
// targetd's sessions issue them, checked against a reference copy of the
// disk kept in memory; and the image read again after it is reopened.
#include "vhd/vhd_exports.h"
#include "vhd/vhd_image.h"
#include "vhd_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kBlock = 2 * MiB;
constexpr uint64_t kDisk = 48 * MiB;
constexpr uint64_t kPiece = 4096;
constexpr int kThreads = 8;

class ConcurrentVhd : public ::testing::Test {
protected:
    TempDir dir{"vhd_concurrency"};
    std::string disk = dir.file("disk.vhd");
    CVhdFile* root = nullptr;
    std::vector<uint8_t> reference = std::vector<uint8_t>(kDisk, 0);
    std::atomic<int> failures{0};

    void SetUp() override { ASSERT_EQ(0, Morv_Vhd_Create(&root, disk.c_str(), kDisk, HD_TYPE_DYNAMIC, 0)); }
    void TearDown() override
    {
        if (root != nullptr)
            Morv_Vhd_Close(root);
    }

    // Writes a piece and records it in the reference; the range is the
    // calling thread's own, so the reference needs no lock.
    void WritePiece(uint64_t offset, uint64_t length, uint8_t seed)
    {
        std::vector<uint8_t> data = Pattern(offset, length, seed);
        uint32_t done = 0;
        if (Morv_Vhd_Write(root, data.data(), offset, static_cast<uint32_t>(length), &done) != 0 || done != length)
            ++failures;
        memcpy(reference.data() + offset, data.data(), length);
    }

    void CheckPiece(uint64_t offset, uint64_t length)
    {
        std::vector<uint8_t> got(length);
        uint32_t done = 0;
        if (Morv_Vhd_Read(root, got.data(), offset, static_cast<uint32_t>(length), &done) != 0 ||
            memcmp(got.data(), reference.data() + offset, length) != 0)
            ++failures;
    }

    void ExpectImageMatchesReference()
    {
        std::vector<uint8_t> got(kBlock);
        for (uint64_t at = 0; at < kDisk; at += kBlock) {
            uint32_t done = 0;
            ASSERT_EQ(0, Morv_Vhd_Read(root, got.data(), at, static_cast<uint32_t>(kBlock), &done));
            ASSERT_EQ(0, memcmp(got.data(), reference.data() + at, kBlock)) << "block at " << at;
        }
    }

    void Reopen()
    {
        Morv_Vhd_Close(root);
        root = nullptr;
        ASSERT_EQ(0, Morv_Vhd_Open(&root, disk.c_str()));
    }
};

// Each thread owns every kThreads-th block: it adds blocks, writes pieces
// into them and across their ends, fills some whole, and reads back what it
// wrote while the others do the same to theirs.
TEST_F(ConcurrentVhd, DifferentBlocksFromManyThreadsMatchTheReference)
{
    const uint64_t blocks = kDisk / kBlock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, blocks] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int round = 0; round < 300; ++round) {
                const uint64_t block = t + kThreads * (random() % (blocks / kThreads));
                const uint64_t within = random() % (kBlock / kPiece) * kPiece;
                const uint64_t length = round % 50 == 49 ? kBlock - within : kPiece * (1 + random() % 4);
                const uint64_t offset = block * kBlock + within;
                const uint64_t fits = std::min(length, kBlock - within);  // stays in the thread's block
                WritePiece(offset, fits, static_cast<uint8_t>(round));
                CheckPiece(block * kBlock + random() % (kBlock / kPiece) * kPiece, kPiece);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    ExpectImageMatchesReference();
    Reopen();
    ExpectImageMatchesReference();
}

// Threads fill the same blocks at once, each its own sectors: every sector
// bit must survive the others' bitmap updates, and the blocks end up full.
TEST_F(ConcurrentVhd, OneBlockFilledByManyThreadsKeepsEverySector)
{
    const uint64_t blocks = 4;
    for (uint64_t b = 0; b < blocks; ++b)
        WritePiece(b * kBlock, 512, 0xA5);  // allocated before the threads start
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, blocks] {
            for (uint64_t b = 0; b < blocks; ++b)
                for (uint64_t s = t; s < kBlock / 512; s += kThreads)
                    if (b * kBlock + s * 512 != b * kBlock)
                        WritePiece(b * kBlock + s * 512, 512, static_cast<uint8_t>(t));
        });
    }
    std::thread reader([this, blocks] {
        std::vector<uint8_t> got(kBlock);
        for (int i = 0; i < 20; ++i) {
            uint32_t done = 0;
            if (Morv_Vhd_Read(root, got.data(), (i % blocks) * kBlock, static_cast<uint32_t>(kBlock), &done) != 0)
                ++failures;
        }
    });
    for (std::thread& th : threads)
        th.join();
    reader.join();
    EXPECT_EQ(0, failures.load());
    ExpectImageMatchesReference();
    Reopen();
    ExpectImageMatchesReference();
}

}  // namespace
