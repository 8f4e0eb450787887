// Parsing and building a 1200-byte RTP packet with audio-level and
// transport-wide sequence number extensions: ns and heap allocations per
// packet, ours beside GStreamer's GstRTPBuffer on the same bytes.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"

// Every heap allocation of the process, GLib's included, goes through these.
extern "C" {
// glibc's own entry points. The replacements below must forward to these, because calling malloc
// from inside the malloc defined here would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Constant-initialised, so allocations made before main, while other static objects are being
// constructed, already find a valid counter. Relaxed order is enough because the count guards no
// other data.
std::atomic<uint64_t> g_allocations{0};
void Count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
// These definitions take the place of the C library's in the whole program. free is left alone,
// since each block still comes from glibc's heap.
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
// Counts one for each call, whether the block grows in place or moves.
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  *out = __libc_memalign(alignment, size);
  // posix_memalign reports failure through its return value, so a null block becomes an error code
  // here.
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
}

namespace {

constexpr size_t kPayloadSize = 1200;
constexpr uint8_t kPayloadType = 111;
// BuildOurs names its extensions by type and never passes these ids. They have to equal the ids
// that RtpPacket writes, or the byte comparison in Wire() aborts the program.
constexpr uint8_t kAudioLevelId = 2;
constexpr uint8_t kTransportSequenceId = 5;

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> payload(kPayloadSize);
  // The cast keeps the low byte: index 0 gives 7, 19 gives 254, and 20 gives 267, stored as 11. As
  // 13 is odd, the pattern takes every byte value before it repeats after 256 bytes.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 7);
  return payload;
}

void BuildOurs(qvrtc::RtpPacket& packet, const std::vector<uint8_t>& payload, uint16_t seq) {
  // The benchmarks also pass in a packet that still holds the previous build, so it is emptied
  // first.
  packet.clear();
  packet.set_marker(true);
  packet.set_payloadtype(kPayloadType);
  packet.set_seq(seq);
  packet.set_timestamp(960u * seq);
  packet.set_ssrc(0x11223344);
  packet.set_extension<qvrtc::AudioLevel>(true, 42);
  packet.set_extension<qvrtc::TransportSequenceNumber>(seq);
  // set_payloadsize returns the place to write the payload, so the size is set and the bytes
  // copied in one step.
  memcpy(packet.set_payloadsize(payload.size()), payload.data(), payload.size());
}

// GStreamer's buffer for the same packet.
GstBuffer* BuildGst(const std::vector<uint8_t>& payload, uint16_t seq) {
  // Room for the payload only, with no padding and no CSRC entries.
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(payload.size(), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp);
  gst_rtp_buffer_set_marker(&rtp, TRUE);
  gst_rtp_buffer_set_payload_type(&rtp, kPayloadType);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, 960u * seq);
  gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
  // The voice flag is the top bit and the level the low seven: 0x80 | 42 is 0xAA, the same as
  // set_extension<AudioLevel>(true, 42) in BuildOurs.
  const uint8_t level = 0x80 | 42;
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kAudioLevelId, &level, 1);
  // Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
  const uint8_t tsn[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kTransportSequenceId, tsn, 2);
  memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
  gst_rtp_buffer_unmap(&rtp);
  // The caller owns the returned reference and must unref it.
  return buffer;
}

// The wire bytes both sides parse; checked once that both builders agree.
const std::vector<uint8_t>& Wire() {
  static const std::vector<uint8_t> wire = [] {
    const auto payload = Payload();
    qvrtc::RtpPacket ours;
    BuildOurs(ours, payload, 0x1234);
    std::vector<uint8_t> bytes(ours.Data(), ours.Data() + ours.Len());
    GstBuffer* theirs = BuildGst(payload, 0x1234);
    GstMapInfo map;
    gst_buffer_map(theirs, &map, GST_MAP_READ);
    // The sizes are compared first, so memcmp runs only over two ranges of equal length.
    if (map.size != bytes.size() || memcmp(map.data, bytes.data(), map.size) != 0) {
      fprintf(stderr, "the two builders disagree (%zu vs %zu bytes)\n", bytes.size(), map.size);
      abort();
    }
    gst_buffer_unmap(theirs, &map);
    gst_buffer_unref(theirs);
    return bytes;
  }();
  return wire;
}

// What a receiver reads of each packet.
struct Fields {
  uint32_t sum;
};

// Counts the allocations between its construction and the end of the enclosing scope. Declare it
// after the setup and just before the loop, so that setup is left out. The count covers the whole
// process, not just the calling thread.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(g_allocations.load(std::memory_order_relaxed)) {}
  ~AllocationCounter() {
    // Read before the counters map is touched, because inserting an entry there can itself
    // allocate.
    const double n = static_cast<double>(g_allocations.load(std::memory_order_relaxed) - start_);
    // An average over the iterations: 1000 allocations in 1000 iterations give 1, while a single
    // one made only in the first iteration gives 0.001.
    state_.counters["allocs/packet"] =
        benchmark::Counter(n / static_cast<double>(state_.iterations()));
    state_.SetItemsProcessed(state_.iterations());
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// Folds each field into one number, so that DoNotOptimize on the result keeps all the reads alive.
// The sum may wrap, which is harmless for unsigned values. The payload must not be empty, as its
// first byte is read.
uint32_t ReadOurs(const qvrtc::RtpPacket& packet) {
  bool voice = false;
  uint8_t level = 0;
  uint16_t tsn = 0;
  packet.get_extension<qvrtc::AudioLevel>(&voice, &level);
  packet.get_extension<qvrtc::TransportSequenceNumber>(&tsn);
  const auto payload = packet.payload();
  return packet.seq() + packet.timestamp() + packet.ssrc() + packet.marker() +
         packet.payloadtype() + level + voice + tsn + payload[0] +
         static_cast<uint32_t>(payload.size());
}

uint32_t ReadGst(GstRTPBuffer& rtp) {
  gpointer data = nullptr;
  guint size = 0;
  uint32_t sum = gst_rtp_buffer_get_seq(&rtp) + gst_rtp_buffer_get_timestamp(&rtp) +
                 gst_rtp_buffer_get_ssrc(&rtp) + gst_rtp_buffer_get_marker(&rtp) +
                 gst_rtp_buffer_get_payload_type(&rtp);
  // The 0 asks for the first extension with this id. If there is none, nothing is added to the
  // sum.
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, kAudioLevelId, 0, &data, &size)) {
    const uint8_t byte = *static_cast<uint8_t*>(data);
    // Splits the byte as ReadOurs gets it: 0xAA adds 42 for the level and 1 for the voice flag.
    sum += (byte & 0x7F) + (byte >> 7);
  }
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, kTransportSequenceId, 0, &data, &size)) {
    const uint8_t* bytes = static_cast<uint8_t*>(data);
    sum += (bytes[0] << 8) | bytes[1];
  }
  const uint8_t* payload = static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  return sum + payload[0] + gst_rtp_buffer_get_payload_len(&rtp);
}

// Parse into a packet object that is reused, as a receive loop would.
void BM_ParseOurs(benchmark::State& state) {
  const auto& wire = Wire();
  qvrtc::RtpPacket packet;
  AllocationCounter counter(state);
  for (auto _ : state) {
    packet.parse(wire.data(), wire.size());
    benchmark::DoNotOptimize(ReadOurs(packet));
  }
}

// Map and read a GstBuffer that already holds the bytes.
void BM_ParseGst(benchmark::State& state) {
  const auto& wire = Wire();
  // Copied before the counter starts, so only mapping, reading and unmapping are measured.
  GstBuffer* buffer = gst_buffer_new_memdup(wire.data(), wire.size());
  AllocationCounter counter(state);
  for (auto _ : state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
    benchmark::DoNotOptimize(ReadGst(rtp));
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
}

// A new packet per datagram: create_rtp_packet, read, release.
void BM_CreateOurs(benchmark::State& state) {
  const auto& wire = Wire();
  AllocationCounter counter(state);
  for (auto _ : state) {
    // The packet is released at the end of each pass through the loop body, so its release is
    // timed too.
    auto packet = qvrtc::create_rtp_packet(wire.data(), wire.size(), true);
    benchmark::DoNotOptimize(ReadOurs(*packet));
  }
}

// A new buffer per datagram: copy the bytes in, map, read, release.
void BM_CreateGst(benchmark::State& state) {
  const auto& wire = Wire();
  AllocationCounter counter(state);
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_memdup(wire.data(), wire.size());
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
    benchmark::DoNotOptimize(ReadGst(rtp));
    gst_rtp_buffer_unmap(&rtp);
    gst_buffer_unref(buffer);
  }
}

// Build the packet into a reused object (0 allocations). GStreamer's buffers
// have no such reuse: this row has no peer; BM_BuildNewOurs is the one to set
// beside BM_BuildGst (one allocation each).
void BM_BuildReusedOurs(benchmark::State& state) {
  const auto payload = Payload();
  qvrtc::RtpPacket packet;
  uint16_t seq = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    // Sequence numbers start at 1 and wrap from 65535 to 0, so the header changes on each pass.
    BuildOurs(packet, payload, ++seq);
    benchmark::DoNotOptimize(packet.Data());
  }
}

// Build a new packet, payload first and extensions after it (the send path).
void BM_BuildNewOurs(benchmark::State& state) {
  const auto payload = Payload();
  uint16_t seq = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto packet = qvrtc::make_rtp_packet();
    BuildOurs(*packet, payload, ++seq);
    benchmark::DoNotOptimize(packet->Data());
  }
}

void BM_BuildGst(benchmark::State& state) {
  const auto payload = Payload();
  uint16_t seq = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    GstBuffer* buffer = BuildGst(payload, ++seq);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
}

BENCHMARK(BM_ParseOurs);
BENCHMARK(BM_ParseGst);
BENCHMARK(BM_CreateOurs);
BENCHMARK(BM_CreateGst);
BENCHMARK(BM_BuildNewOurs);
BENCHMARK(BM_BuildGst);
BENCHMARK(BM_BuildReusedOurs);

}  // namespace

int main(int argc, char** argv) {
  // Must come before Wire(), which already builds a GstBuffer.
  gst_init(nullptr, nullptr);
  // Built up front so that a mismatch stops the program before anything is timed, and no benchmark
  // pays for the first call.
  Wire();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
