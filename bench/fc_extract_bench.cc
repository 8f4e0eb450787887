// A 1080p H.264 + AAC TS in memory pushed through the locked input buffer
// and the media extractor in 64 KiB blocks, beside libavformat's mpegts
// demuxer reading the same bytes through a custom AVIOContext, in paired
// rounds in this one program (order alternating): MB/s of each, the median
// and range of the CPU-time ratio (ours / peer) and the load. Then the
// hand-off ring's frames per second between two threads.
//
//   bench_fc_extract [rounds]   (the TS is made once by ffmpeg into data/)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "avio_memory.h"
#include "bench_data.h"
#include "fc_buf_list.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

// CPU time of the whole process, summed over its threads: time spent waiting is left out, and work
// done on helper threads is included.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The one-minute load average, or -1 where the system cannot supply it.
double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// An existing non-empty file is reused as it is, so a change to the encoder options takes effect
// only once the old file is deleted. If the command fails the result is empty, and main stops with
// status 1.
std::vector<uint8_t> Stream() {
  const std::string path = bench::DataDir() + "/fc_extract_1080p.ts";
  const std::string make =
      "[ -s " + path +
      " ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 -t 20 -c:v libx264 -preset veryfast -b:v 6M -g 50 -bf 2 -c:a aac " +
      path;
  if (system(make.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every packet of the stream through the extractor; the count of packets.
uint64_t Ours(const std::vector<uint8_t>& bytes) {
  using namespace VudevU;
  void* me = MediaExtractor_New(nullptr);
  CSafeMediaData buffer;
  // The extractor gets the address of this local buffer and reads what InputData puts there, so it
  // has to be deleted before the buffer goes out of scope.
  MediaExtractor_SetDataSource(me, &buffer, 0);
  uint64_t packets = 0;
  auto drain = [&](bool end) {
    for (;;) {
      _PACKET_INFO_ packet{};
      // The packet is zeroed for each call; only the final drain, after the last block, passes
      // this value in.
      if (end) packet.nDataLen = 0xFFFFFFFFu;
      const int r = MediaExtractor_GetOnePacket(me, &packet);
      if (r == MX_OK) {
        // A successful call that carries no data pointer is not counted, but the loop goes on
        // asking.
        packets += packet.pData != nullptr;
        continue;
      }
      // Between blocks, only these two results end the drain, and any other makes it ask again.
      // The final drain stops at the first result that is not MX_OK.
      if (r == MX_E_NEEDMORE || r == MX_E_NODATA || end) return;
    }
  };
  constexpr size_t kBlock = 64 * 1024;
  // The last block may be short: 150000 bytes go in as 65536, 65536 and 18928. Draining after each
  // one lets the extractor work on what has arrived before more is added.
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    buffer.InputData(bytes.data() + at, static_cast<uint32_t>(n));
    drain(false);
  }
  drain(true);
  MediaExtractor_Delete(me);
  return packets;
}

uint64_t Peer(const std::vector<uint8_t>& bytes) {
  qv::bench::MemoryInput input(bytes, "mpegts");
  if (!input.get()) return 0;
  AVPacket* packet = av_packet_alloc();
  uint64_t packets = 0;
  // Both the end of the stream and a read error give a negative result and end the count. The one
  // packet is reused, so its data is released after each read.
  while (av_read_frame(input.get(), packet) >= 0) {
    ++packets;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return packets;
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count gives the mean of
// the middle two: 1, 2, 3, 10 gives 2.5. The input must not be empty, which the minimum of six
// rounds ensures.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One writer and one reader pass frames through the ring, each yielding when it finds no node.
// Wall time is used here because the figure is throughput across two threads. If Init fails, no
// ring line is printed.
void RingRate() {
  constexpr uint32_t kFrames = 2000000;
  CFCBufCtrl ring;
  if (ring.Init(6, 4096, 64) != 0) return;
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::thread writer([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      _FC_DATA_NODE_* node;
      while (!(node = ring.GetSpareNode())) std::this_thread::yield();
      // Only 4 bytes are written although the node is declared 1024 long, so the figure measures
      // the hand-off and not the copying of 1 KiB frames.
      memcpy(node->pMainBuf, &i, 4);
      node->nMainLen = 1024;
      ring.CommitWrite();
    }
    ring.SetWriteEnd();
  });
  uint32_t got = 0;
  // The reader stops by count and not by the writer's end mark, so every frame must arrive for
  // this loop to finish.
  while (got < kFrames) {
    if (!ring.GetDataNode()) {
      std::this_thread::yield();
      continue;
    }
    ++got;
    ring.CommitRead();
  }
  writer.join();
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond difference may be negative and still sum correctly: from 10.9 s to 12.1 s is 2
  // - 0.8 = 1.2 s.
  const double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
  printf("ring: %u frames of 1 KiB between two threads in %.3f s: %.2f M frames/s (load %.1f)\n",
         kFrames, s, kFrames / s / 1e6, Load());
}

}  // namespace

int main(int argc, char** argv) {
  // Eight rounds by default and never fewer than six; an argument that is not a number reads as 0
  // and so becomes six.
  const int rounds = argc > 1 ? std::max(6, atoi(argv[1])) : 8;
  const std::vector<uint8_t> bytes = Stream();
  if (bytes.empty()) {
    fprintf(stderr, "bench_fc_extract: no stream (ffmpeg)\n");
    return 1;
  }
  const double mb = bytes.size() / 1e6;
  printf("stream: %.1f MB 1080p H.264 + AAC TS, 64 KiB blocks; %d paired rounds\n", mb, rounds);
  std::vector<double> ratios, loads, ours_mbs, peer_mbs;
  uint64_t ours_packets = 0, peer_packets = 0;
  for (int round = 0; round < rounds; ++round) {
    double ours_s = 0, peer_s = 0;
    for (int side = 0; side < 2; ++side) {
      // Even rounds run ours first and odd rounds the peer first, so neither side always gains
      // from going second.
      const bool ours_now = (side == 0) == (round % 2 == 0);
      const double start = CpuSeconds();
      if (ours_now) {
        ours_packets = Ours(bytes);
        ours_s = CpuSeconds() - start;
      } else {
        peer_packets = Peer(bytes);
        peer_s = CpuSeconds() - start;
      }
    }
    // Both times come from the same round, so a slow spell of the machine tends to hit both. Below
    // 1 means ours used less CPU: 0.020 s against 0.025 s gives 0.8, a speed of 1.25x.
    ratios.push_back(ours_s / peer_s);
    loads.push_back(Load());
    ours_mbs.push_back(mb / ours_s);
    peer_mbs.push_back(mb / peer_s);
    printf("round %d: ours %.1f MB/s, libavformat %.1f MB/s, cpu ratio %.3f, load %.1f\n", round,
           mb / ours_s, mb / peer_s, ours_s / peer_s, loads.back());
  }
  // These are the counts of the last round, and they need not match, because the two sides cut the
  // audio differently.
  printf("packets: ours %llu (a PES of AAC frames each), libavformat %llu\n",
         static_cast<unsigned long long>(ours_packets),
         static_cast<unsigned long long>(peer_packets));
  // The speed is the inverse of the median ratio, not the quotient of the two median MB/s figures,
  // so it can differ slightly from what those two suggest.
  printf(
      "median: ours %.1f MB/s, libavformat %.1f MB/s; cpu ratio ours/peer %.3f (min %.3f, max "
      "%.3f); speed %.2fx (target at least 1.0x); load median %.1f (min %.1f, max %.1f)\n",
      Median(ours_mbs), Median(peer_mbs), Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), 1 / Median(ratios), Median(loads),
      *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));
  RingRate();
  return 0;
}
