// Every check and benchmark of the runner, grouped by the file that holds it.
#ifndef QUAZEL_TEST_CHECKS_H_
#define QUAZEL_TEST_CHECKS_H_

#include "harness/harness.h"

namespace quazel_test {

using harness::BenchContext;
using harness::CheckContext;

// roundtrip_checks.cpp
void TestMaxEncodedLenOfMaxBlockSize(CheckContext& t);
void TestEmpty(CheckContext& t);
void TestSmallCopy(CheckContext& t);
void TestSmallRand(CheckContext& t);
void TestSmallRegular(CheckContext& t);
void TestEncodeNoiseThenRepeats(CheckContext& t);

// decode_checks.cpp
void TestInvalidVarint(CheckContext& t);
void TestDecode(CheckContext& t);
void TestDecodeLengthOffset(CheckContext& t);
void TestSlowForwardCopyOverrun(CheckContext& t);

// golden_checks.cpp
void TestDecodeGoldenInput(CheckContext& t);
void TestEncodeGoldenInput(CheckContext& t);
void TestExtendMatchGoldenInput(CheckContext& t);
void TestExtendMatch(CheckContext& t);
void TestEmitLiteral(CheckContext& t);
void TestEmitCopy(CheckContext& t);

// reference_checks.cpp
void TestSameEncodingAsCppShortCopies(CheckContext& t);
void TestSameEncodingAsCppLongFiles(CheckContext& t);

// writer_checks.cpp
void TestFramingFormat(CheckContext& t);
void TestWriterGoldenOutput(CheckContext& t);
void TestNewBufferedWriter(CheckContext& t);
void TestFlush(CheckContext& t);
void TestWriterReset(CheckContext& t);
void TestWriterResetWithoutFlush(CheckContext& t);
void TestNumUnderlyingWrites(CheckContext& t);

// reader_checks.cpp
void TestReaderUncompressedDataOK(CheckContext& t);
void TestReaderUncompressedDataNoPayload(CheckContext& t);
void TestReaderUncompressedDataTooLong(CheckContext& t);
void TestReaderReset(CheckContext& t);

// benchmarks.cpp
void BenchmarkWordsDecode1e1(BenchContext& b);
void BenchmarkWordsDecode1e2(BenchContext& b);
void BenchmarkWordsDecode1e3(BenchContext& b);
void BenchmarkWordsDecode1e4(BenchContext& b);
void BenchmarkWordsDecode1e5(BenchContext& b);
void BenchmarkWordsDecode1e6(BenchContext& b);
void BenchmarkWordsEncode1e1(BenchContext& b);
void BenchmarkWordsEncode1e2(BenchContext& b);
void BenchmarkWordsEncode1e3(BenchContext& b);
void BenchmarkWordsEncode1e4(BenchContext& b);
void BenchmarkWordsEncode1e5(BenchContext& b);
void BenchmarkWordsEncode1e6(BenchContext& b);
void BenchmarkRandomEncode(BenchContext& b);
void Benchmark_UFlat0(BenchContext& b);
void Benchmark_UFlat1(BenchContext& b);
void Benchmark_UFlat2(BenchContext& b);
void Benchmark_UFlat3(BenchContext& b);
void Benchmark_UFlat4(BenchContext& b);
void Benchmark_UFlat5(BenchContext& b);
void Benchmark_UFlat6(BenchContext& b);
void Benchmark_UFlat7(BenchContext& b);
void Benchmark_UFlat8(BenchContext& b);
void Benchmark_UFlat9(BenchContext& b);
void Benchmark_UFlat10(BenchContext& b);
void Benchmark_UFlat11(BenchContext& b);
void Benchmark_ZFlat0(BenchContext& b);
void Benchmark_ZFlat1(BenchContext& b);
void Benchmark_ZFlat2(BenchContext& b);
void Benchmark_ZFlat3(BenchContext& b);
void Benchmark_ZFlat4(BenchContext& b);
void Benchmark_ZFlat5(BenchContext& b);
void Benchmark_ZFlat6(BenchContext& b);
void Benchmark_ZFlat7(BenchContext& b);
void Benchmark_ZFlat8(BenchContext& b);
void Benchmark_ZFlat9(BenchContext& b);
void Benchmark_ZFlat10(BenchContext& b);
void Benchmark_ZFlat11(BenchContext& b);
void BenchmarkExtendMatch(BenchContext& b);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_CHECKS_H_
