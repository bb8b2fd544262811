#include "registry.h"

#include "checks.h"

namespace quazel_test {

// An entry named after its function.
#define QUAZEL_ENTRY(fn) {#fn, fn}

const std::array<harness::TestEntry, 29> tests = {{
    QUAZEL_ENTRY(TestMaxEncodedLenOfMaxBlockSize),
    QUAZEL_ENTRY(TestEmpty),
    QUAZEL_ENTRY(TestSmallCopy),
    QUAZEL_ENTRY(TestSmallRand),
    QUAZEL_ENTRY(TestSmallRegular),
    QUAZEL_ENTRY(TestInvalidVarint),
    QUAZEL_ENTRY(TestDecode),
    QUAZEL_ENTRY(TestDecodeLengthOffset),
    QUAZEL_ENTRY(TestDecodeGoldenInput),
    QUAZEL_ENTRY(TestEncodeGoldenInput),
    QUAZEL_ENTRY(TestExtendMatchGoldenInput),
    QUAZEL_ENTRY(TestExtendMatch),
    QUAZEL_ENTRY(TestSameEncodingAsCppShortCopies),
    QUAZEL_ENTRY(TestSameEncodingAsCppLongFiles),
    QUAZEL_ENTRY(TestSlowForwardCopyOverrun),
    QUAZEL_ENTRY(TestEncodeNoiseThenRepeats),
    QUAZEL_ENTRY(TestFramingFormat),
    QUAZEL_ENTRY(TestWriterGoldenOutput),
    QUAZEL_ENTRY(TestEmitLiteral),
    QUAZEL_ENTRY(TestEmitCopy),
    QUAZEL_ENTRY(TestNewBufferedWriter),
    QUAZEL_ENTRY(TestFlush),
    QUAZEL_ENTRY(TestReaderUncompressedDataOK),
    QUAZEL_ENTRY(TestReaderUncompressedDataNoPayload),
    QUAZEL_ENTRY(TestReaderUncompressedDataTooLong),
    QUAZEL_ENTRY(TestReaderReset),
    QUAZEL_ENTRY(TestWriterReset),
    QUAZEL_ENTRY(TestWriterResetWithoutFlush),
    QUAZEL_ENTRY(TestNumUnderlyingWrites),
}};

const std::array<harness::BenchEntry, 38> benchmarks = {{
    QUAZEL_ENTRY(BenchmarkWordsDecode1e1),
    QUAZEL_ENTRY(BenchmarkWordsDecode1e2),
    QUAZEL_ENTRY(BenchmarkWordsDecode1e3),
    QUAZEL_ENTRY(BenchmarkWordsDecode1e4),
    QUAZEL_ENTRY(BenchmarkWordsDecode1e5),
    QUAZEL_ENTRY(BenchmarkWordsDecode1e6),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e1),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e2),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e3),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e4),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e5),
    QUAZEL_ENTRY(BenchmarkWordsEncode1e6),
    QUAZEL_ENTRY(BenchmarkRandomEncode),
    QUAZEL_ENTRY(Benchmark_UFlat0),
    QUAZEL_ENTRY(Benchmark_UFlat1),
    QUAZEL_ENTRY(Benchmark_UFlat2),
    QUAZEL_ENTRY(Benchmark_UFlat3),
    QUAZEL_ENTRY(Benchmark_UFlat4),
    QUAZEL_ENTRY(Benchmark_UFlat5),
    QUAZEL_ENTRY(Benchmark_UFlat6),
    QUAZEL_ENTRY(Benchmark_UFlat7),
    QUAZEL_ENTRY(Benchmark_UFlat8),
    QUAZEL_ENTRY(Benchmark_UFlat9),
    QUAZEL_ENTRY(Benchmark_UFlat10),
    QUAZEL_ENTRY(Benchmark_UFlat11),
    QUAZEL_ENTRY(Benchmark_ZFlat0),
    QUAZEL_ENTRY(Benchmark_ZFlat1),
    QUAZEL_ENTRY(Benchmark_ZFlat2),
    QUAZEL_ENTRY(Benchmark_ZFlat3),
    QUAZEL_ENTRY(Benchmark_ZFlat4),
    QUAZEL_ENTRY(Benchmark_ZFlat5),
    QUAZEL_ENTRY(Benchmark_ZFlat6),
    QUAZEL_ENTRY(Benchmark_ZFlat7),
    QUAZEL_ENTRY(Benchmark_ZFlat8),
    QUAZEL_ENTRY(Benchmark_ZFlat9),
    QUAZEL_ENTRY(Benchmark_ZFlat10),
    QUAZEL_ENTRY(Benchmark_ZFlat11),
    QUAZEL_ENTRY(BenchmarkExtendMatch),
}};

#undef QUAZEL_ENTRY

const std::span<const harness::ExampleEntry> examples;

}  // namespace quazel_test
