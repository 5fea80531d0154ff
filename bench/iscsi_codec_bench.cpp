// Throughput of the PDU codec and of the CRC-32C digests it computes.
#include "iscsi/pdu.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Builds a PDU with opcode 0x25, SCSI Data-In, whose payload repeats 0 to 255. The caller owns it
// and must release it with free_pdu.
iscsi_pdu_incore* dataInPdu(int length) {
    iscsi_pdu_incore* pdu = alloc_pdu(0, length, 1);
    pdu->bhs[0] = 0x25;
    pdu_set_data_length(pdu, static_cast<uint32_t>(length));
    for (int i = 0; i < length; ++i) pdu->data[i] = static_cast<uint8_t>(i);
    return pdu;
}

void BM_Serialise(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    const int flags = static_cast<int>(state.range(1));
    iscsi_pdu_incore* pdu = dataInPdu(length);
    // The 64 spare bytes hold the 48-byte basic header and two 4-byte digests, 56 in all.
    std::vector<uint8_t> wire(static_cast<size_t>(length) + 64);
    for (auto _ : state) {
        // Reset on each pass, because pdu_to_buffer takes the size by pointer and may replace the
        // capacity with the length it wrote.
        int size = static_cast<int>(wire.size());
        benchmark::DoNotOptimize(pdu_to_buffer(pdu, wire.data(), &size, flags));
    }
    state.SetBytesProcessed(state.iterations() * length);
    free_pdu(pdu);
}

void BM_Parse(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    const int flags = static_cast<int>(state.range(1));
    iscsi_pdu_incore* pdu = dataInPdu(length);
    std::vector<uint8_t> wire(static_cast<size_t>(length) + 64);
    int size = static_cast<int>(wire.size());
    // Serialised once, outside the timed loop; size then gives the parser its input length, and
    // both calls must use the same flags.
    pdu_to_buffer(pdu, wire.data(), &size, flags);
    for (auto _ : state) {
        iscsi_pdu_incore* back = buffer_to_pdu_ex(wire.data(), static_cast<size_t>(size), flags, 0, 0, nullptr);
        benchmark::DoNotOptimize(back);
        // Freed inside the loop so PDUs don't pile up, which puts allocation and release in the
        // measured time.
        free_pdu(back);
    }
    state.SetBytesProcessed(state.iterations() * length);
    free_pdu(pdu);
}

void BM_Digest(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(iscsi_digest(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Runs six cases: each of the three lengths with flags 0 and with flags 3.
BENCHMARK(BM_Serialise)->ArgsProduct({{512, 8192, 262144}, {0, 3}});
BENCHMARK(BM_Parse)->ArgsProduct({{512, 8192, 262144}, {0, 3}});
BENCHMARK(BM_Digest)->Arg(48)->Arg(8192)->Arg(262144);
BENCHMARK_MAIN();
