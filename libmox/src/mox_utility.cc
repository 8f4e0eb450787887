/*
 * Reads the monotonic clock in several units, writes byte blocks to a stream, sleeps, and inflates
 * gzip data into text. TryDecompress sizes the buffer and retries around Decompress, which makes
 * one zlib call sequence. CMoxStmTime pairs GetCurTick with GetStamp to log how long a scope
 * lasted.
 */
#include "libmox/src/mox_utility.h"

#include <string.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "libmox/src/mox_log.h"

namespace {

bool Monotonic(timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts) == 0; }

// The inflate buffers grow with the input; beyond this an input is not a
// signalling attribute (those are at most 65535 bytes).
constexpr size_t kMaxDecompressInput = 16u << 20;

}  // namespace

uint32_t CMoxUtility::GetCurTick() {
  timespec ts{};
  Monotonic(&ts);
  // With 16 bits of seconds the tick wraps after 65536 s, about 18.2 hours. An uptime of 65537.250
  // s gives seconds 1 and ms 250, so the tick is 65786.
  const uint32_t seconds = static_cast<uint32_t>(ts.tv_sec) & 0xFFFF;
  const uint32_t ms = static_cast<uint32_t>(ts.tv_nsec / 1000000);
  return seconds << 16 | ms;
}

uint32_t CMoxUtility::GetStamp(uint32_t start, uint32_t end) {
  // The seconds field is 16 bits wide: its difference is taken modulo 2^16,
  // so a span over the field's wrap is not read as a jump of hours.
  const uint32_t seconds = ((end >> 16) - (start >> 16)) & 0xFFFF;
  // From 65535 s 900 ms to 0 s 100 ms the seconds differ by 1, and 1000 + 100 - 900 gives 200 ms.
  // If `end` lies before `start`, the result is a very large number.
  return seconds * 1000 + (end & 0xFFFF) - (start & 0xFFFF);
}

uint64_t CMoxUtility::GetClockTick() {
  timespec ts{};
  if (!Monotonic(&ts)) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t CMoxUtility::GetTimeTick64() {
  timespec ts{};
  if (!Monotonic(&ts)) return 0;
  // Adding half a millisecond rounds to the nearest: 999600000 ns becomes 1000 ms and carries into
  // the next second.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 +
         (static_cast<uint64_t>(ts.tv_nsec) + 500000) / 1000000;
}

uint64_t CMoxUtility::hton64(uint64_t value) { return __builtin_bswap64(value); }

uint64_t CMoxUtility::ntoh64(uint64_t value) { return __builtin_bswap64(value); }

void CMoxUtility::WirteFile(std::ostream& out, const char* data, uint32_t length,
                            bool length_prefix) {
  if (!out.good()) return;
  if (length_prefix) {
    out.write(reinterpret_cast<const char*>(&length), sizeof(length));
    if (!out.good()) return;
  }
  constexpr uint32_t kChunk = 1024;
  for (uint32_t done = 0; done < length && out.good(); done += kChunk) {
    out.write(data + done, std::min(kChunk, length - done));
  }
}

void CMoxUtility::Sleepcp(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // nanosleep writes the time left back into ts, so a sleep cut short by a signal goes on with the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int CMoxUtility::Decompress(const uint8_t* source, size_t length, uint8_t* dest,
                            size_t* dest_size) {
  z_stream stream{};
  // 31 is the 15-bit window plus 16, which makes zlib accept a gzip header and no other.
  int rc = inflateInit2(&stream, 31);
  if (rc != Z_OK) return rc;
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = dest;
  stream.avail_out = static_cast<uInt>(*dest_size);
  rc = inflate(&stream, Z_FINISH);
  *dest_size = stream.total_out;
  inflateEnd(&stream);
  return rc;
}

bool CMoxUtility::TryDecompress(const uint8_t* source, size_t length, std::string& text) {
  if (source == nullptr || length == 0 || length > kMaxDecompressInput) return false;
  // An input of 100 bytes gets 5000 bytes of room, then 10000. Any result but Z_STREAM_END leads
  // to the second attempt, damaged data included.
  size_t room = length * 20 + 3000;
  for (int attempt = 0; attempt < 2; ++attempt, room *= 2) {
    const uint64_t start = GetClockTick();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]());
    if (!buffer) return false;
    size_t size = room;
    const int rc = Decompress(source, length, buffer.get(), &size);
    MOX_LOGI("TryDecompress ret:%d cost:%llu", rc,
             static_cast<unsigned long long>(GetClockTick() - start));
    if (rc == Z_STREAM_END) {
      const char* chars = reinterpret_cast<const char*>(buffer.get());
      // Output that fills the buffer has no NUL after it, so the inflated size bounds the search.
      text.assign(chars, strnlen(chars, size));
      return true;
    }
  }
  return false;
}

CMoxStmTime::CMoxStmTime(const char* function, const char* file)
    : function_(function), file_(file), start_(CMoxUtility::GetCurTick()) {}

CMoxStmTime::~CMoxStmTime() {
  MOX_LOGI("func:%s time:%d", function_,
           static_cast<int>(CMoxUtility::GetStamp(start_, CMoxUtility::GetCurTick())));
}

void MoxThread_join(pthread_t thread) { pthread_join(thread, nullptr); }
