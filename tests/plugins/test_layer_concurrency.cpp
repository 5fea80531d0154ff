// A snapshot layer written from several threads at once: every thread's
// 4 KiB pieces share the layer's 64 KiB blocks, whose first writes copy the
// block whole, so a first write that raced another would lose it. Each
// piece reads back as written, in the image and after it is reopened.
#include "support/temp_dir.h"
#include "plugins/layered_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONGLONG kDisk = 8 << 20;
constexpr ULONG kPiece = 4096;
constexpr int kThreads = 8;
constexpr ULONG kLayerBlock = 64 * 1024;

std::vector<uint8_t> Piece(uint64_t offset, int round)
{
    std::vector<uint8_t> out(kPiece);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(offset / kPiece * 7 + round * 31 + i);
    return out;
}

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(offset);
    return v;
}

TEST(LayerConcurrency, PiecesOfOneBlockWrittenAtOnceAreAllKept)
{
    test_support::TempDir dir;
    const std::string file = dir.file("threads.img");
    auto image = std::make_unique<CXImage>(nullptr, nullptr, nullptr);
    ASSERT_EQ(0u, image->Initialize(file.c_str(), kDisk, 0, XIMAGE_OPTION_CREATE | XIMAGE_OPTION_SPARSE, nullptr));
    ASSERT_EQ(0u, image->ExpandSize(At(kDisk)));
    ASSERT_EQ(0, image->CreateSnapshot("s", "", 1));

    // Thread t writes piece t of every block (and piece t + 8 a second time
    // over, so blocks already held are written in place meanwhile), while
    // the other threads do the same to the same blocks; one reader reads
    // the disk all along.
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads + 1, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (uint64_t block = 0; block < kDisk / kLayerBlock; ++block) {
                    const uint64_t offset = block * kLayerBlock + uint64_t(t + round * kThreads) * kPiece;
                    std::vector<uint8_t> data = Piece(offset, round);
                    ULONG done = 0;
                    if (image->Write(At(offset), kPiece, data.data(), &done, nullptr, 0, nullptr) != 0)
                        ++failures[t];
                }
        });
    }
    threads.emplace_back([&] {
        std::vector<uint8_t> buffer(kLayerBlock);
        for (uint64_t block = 0; block < kDisk / kLayerBlock; ++block) {
            ULONG done = 0;
            if (image->Read(At(block * kLayerBlock), kLayerBlock, buffer.data(), &done, nullptr, 0, nullptr) != 0)
                ++failures[kThreads];
        }
    });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;

    auto check = [&](const char* when) {
        int wrong = 0;
        for (uint64_t block = 0; block < kDisk / kLayerBlock; ++block)
            for (int t = 0; t < 2 * kThreads; ++t) {
                const uint64_t offset = block * kLayerBlock + uint64_t(t) * kPiece;
                std::vector<uint8_t> got(kPiece);
                ULONG done = 0;
                ASSERT_EQ(0u, image->Read(At(offset), kPiece, got.data(), &done, nullptr, 0, nullptr));
                if (got != Piece(offset, t / kThreads)) ++wrong;
            }
        EXPECT_EQ(0, wrong) << when;
    };
    check("while open");
    ASSERT_EQ(0u, image->Flush());
    image = std::make_unique<CXImage>(nullptr, nullptr, nullptr);
    ASSERT_EQ(0u, image->Initialize(file.c_str(), kDisk, 0, 0, nullptr));
    check("after reopening");
}

}  // namespace
