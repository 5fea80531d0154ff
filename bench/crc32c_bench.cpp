// Throughput of the PDU digest (CRC-32C, instruction and table engines) and
// of MD5, over the block sizes an iSCSI connection moves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/crc32c.h"
#include "platform/md5.h"

namespace {

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + 7);
    return data;
}

using CrcFn = uint32_t (*)(const void*, size_t, uint32_t, uint32_t*);

void RunCrc(benchmark::State& state, CrcFn fn)
{
    auto data = Pattern(size_t(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        fn(data.data(), data.size(), CRC32C_START, &crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state)
{
    if (!crc32c_hw_available()) {
        state.SkipWithError("no SSE4.2 crc32 instruction on this CPU");
        return;
    }
    RunCrc(state, crc32c_hw);
}

void BM_Crc32cTable(benchmark::State& state) { RunCrc(state, crc32c_sw); }

void BM_Md5(benchmark::State& state)
{
    auto data = Pattern(size_t(state.range(0)));
    uint8_t digest[16];
    for (auto _ : state) {
        MD5_CONTEXT ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, data.data(), uint32_t(data.size()));
        MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// 48 bytes: a basic header segment; up to 256 KiB: large data segments.
BENCHMARK(BM_Crc32cHardware)->Arg(48)->Arg(4096)->Arg(65536)->Arg(262144);
BENCHMARK(BM_Crc32cTable)->Arg(48)->Arg(4096)->Arg(65536)->Arg(262144);
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
