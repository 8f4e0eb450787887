// Clock ticks, 64-bit byte order, the chunked file writer and gzip inflation.
#include "libmox/src/mox_utility.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <string>

#include "libmox/tests/mox_log_capture.h"

namespace mox_test {
namespace {

// Exercises CMoxUtility's static functions one by one, with no state shared between the tests.
// Tick packs seconds modulo 65536 into the high half of a 32-bit value and milliseconds into the
// low half, the form the elapsed-time cases use. The inflation tests make their input with Gzip,
// pass it through Inflate to TryDecompress, and then check both the resulting text and the logged
// result codes.
uint32_t Tick(uint32_t seconds, uint32_t ms) { return (seconds & 0xFFFF) << 16 | ms; }

TEST(MoxUtility, GetStamp) {
  struct Case {
    uint32_t start, end, expected;
  } cases[] = {
      {Tick(10, 200), Tick(11, 700), 1500},  // across a second boundary
      {Tick(10, 100), Tick(11, 600), 1500},  {Tick(10, 999), Tick(12, 499), 1500},
      {Tick(10, 0), Tick(10, 1), 1},         {Tick(10, 5), Tick(10, 5), 0},
      {Tick(65535, 800), Tick(0, 300), 500},  // the 16-bit seconds field wraps
      {Tick(65534, 0), Tick(1, 0), 3000},
  };
  // In the wrap case the seconds go from 65535 to 0, which is 1 modulo 65536, so the elapsed time
  // is 1000 + 300 - 800 = 500 ms.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CMoxUtility::GetStamp(c.start, c.end))
        << std::hex << c.start << " " << c.end;
  }
}

TEST(MoxUtility, TicksComeFromTheMonotonicClock) {
  const uint32_t tick = CMoxUtility::GetCurTick();
  EXPECT_LT(tick & 0xFFFF, 1000u);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t seconds = static_cast<uint32_t>(ts.tv_sec) & 0xFFFF;
  // The subtraction is taken modulo 65536 to survive a wrap of the seconds field; a difference of
  // 1 is allowed because a second boundary may pass between the two clock reads.
  EXPECT_LE(((seconds - (tick >> 16)) & 0xFFFF), 1u);
  const uint64_t us = CMoxUtility::GetClockTick();
  const uint64_t ms = CMoxUtility::GetTimeTick64();
  // Both values are unsigned, so the larger one is picked first; a plain difference could wrap to
  // a huge number.
  EXPECT_LE(us / 1000 > ms ? us / 1000 - ms : ms - us / 1000, 1000u);
  EXPECT_GE(CMoxUtility::GetClockTick(), us);
}

TEST(MoxUtility, ByteOrder64) {
  // The swapped constant is what a little-endian host yields.
  EXPECT_EQ(0x0807060504030201ull, CMoxUtility::hton64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, CMoxUtility::ntoh64(CMoxUtility::hton64(0x0102030405060708ull)));
}

TEST(MoxUtility, WirteFile) {
  std::string data(2500, '\0');
  // The cast wraps every 256 bytes, so the data holds all byte values, NUL included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  std::ostringstream plain;
  CMoxUtility::WirteFile(plain, data.data(), static_cast<uint32_t>(data.size()), false);
  EXPECT_EQ(data, plain.str());
  std::ostringstream prefixed;
  CMoxUtility::WirteFile(prefixed, data.data(), 3, true);
  const uint32_t three = 3;
  // The optional prefix is the length as four bytes in host order, taken here straight from the
  // memory of a uint32_t.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&three), 4) + data.substr(0, 3),
            prefixed.str());
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  CMoxUtility::WirteFile(bad, data.data(), 10, true);
  EXPECT_EQ("", bad.str());
}

std::string Gzip(const std::string& text) {
  z_stream s{};
  // Window bits 31 mean 15 plus 16, which makes zlib write a gzip header and trailer instead of
  // the zlib ones.
  EXPECT_EQ(Z_OK, deflateInit2(&s, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // deflateBound sized the buffer for the worst case, so a single Z_FINISH call must reach the end
  // of the stream.
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

bool Inflate(const std::string& gz, std::string* text) {
  return CMoxUtility::TryDecompress(reinterpret_cast<const uint8_t*>(gz.data()), gz.size(), *text);
}

TEST(MoxUtility, TryDecompressFirstTry) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  const std::string json = R"({"videoConference":"message","data":{}})";
  std::string text = "old";
  ASSERT_TRUE(Inflate(Gzip(json), &text));
  EXPECT_EQ(json, text);
  EXPECT_EQ(1u, capture.Count("TryDecompress ret:1 cost:"));
  // The text ends at its first NUL.
  ASSERT_TRUE(Inflate(Gzip(std::string("abc\0def", 7)), &text));
  EXPECT_EQ("abc", text);
}

TEST(MoxUtility, TryDecompressDoublesItsBufferOnce) {
  // A run of one character inflates far beyond 20 x its gzip length + 3000:
  // pick a length that needs the second, doubled buffer.
  std::string run;
  std::string gz;
  // The length must exceed the first buffer yet fit the doubled one. With a gzip of 40 bytes, for
  // example, the first buffer is 40 x 20 + 3000 = 3800, so lengths from 3801 to 7600 qualify.
  for (size_t n = 4000;; n += 500) {
    run.assign(n, 'x');
    gz = Gzip(run);
    const size_t first = gz.size() * 20 + 3000;
    if (n > first && n <= 2 * first) break;
    // Ends the search with a failure if no length ever qualifies.
    ASSERT_LT(n, 100000u);
  }
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  std::string text;
  ASSERT_TRUE(Inflate(gz, &text));
  EXPECT_EQ(run, text);
  EXPECT_EQ(1u, capture.Count("TryDecompress ret:-5 cost:"));  // Z_BUF_ERROR
  EXPECT_EQ(1u, capture.Count("TryDecompress ret:1 cost:"));
}

TEST(MoxUtility, TryDecompressGivesUp) {
  const std::string gz = Gzip(std::string(100000, 'y'));
  // Checks the premise that even the doubled buffer is too small, which holds while the gzip stays
  // under 2350 bytes.
  ASSERT_LT(2 * (gz.size() * 20 + 3000), 100000u);
  std::string text = "kept";
  EXPECT_FALSE(Inflate(gz, &text));
  EXPECT_EQ("kept", text);
  EXPECT_FALSE(Inflate("not gzip at all", &text));
  EXPECT_FALSE(Inflate(gz.substr(0, gz.size() / 2), &text));  // truncated
  EXPECT_EQ("kept", text);
}

}  // namespace
}  // namespace mox_test
