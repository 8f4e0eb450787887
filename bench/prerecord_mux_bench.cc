// Pre-record muxing of a stream (bench_prerecord_mux: an H.264 Annex-B
// stream with access unit delimiters and an ADTS AAC stream in, the
// program-stream pieces written out back to back): every frame goes through
// the keeper's queue and muxing thread as a live stream's frames do.
//   bench_prerecord_mux video.264 audio.aac out.ps [fps]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "prerecord.h"

namespace {

// The file mapped, as a live source hands frames from its own memory.
struct Mapped {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit Mapped(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<const uint8_t*>(p);
        size = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~Mapped() {
    if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  }
  const uint8_t& operator[](size_t i) const { return data[i]; }
};

struct Out {
  FILE* file = nullptr;
  std::atomic<size_t> pieces{0};
  static void Write(void*, const MP_RECORD_DATA_INFO* r, void* user, int) {
    auto* self = static_cast<Out*>(user);
    if (r->nKind != 1) fwrite(r->pData, 1, r->nLength, self->file);
    ++self->pieces;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_prerecord_mux video.264 audio.aac out.ps [fps]\n");
    return 2;
  }
  const double fps = argc > 4 ? atof(argv[4]) : 25.0;
  const Mapped es(argv[1]);
  const Mapped aac(argv[2]);
  // Access units at their delimiters (00 00 00 01, then a unit of type 9), found from each 01
  // byte: the scan stands for what a live source knows of its frames, and ffmpeg's parser does
  // no more.
  std::vector<std::pair<size_t, size_t>> units;
  size_t start = SIZE_MAX;
  for (size_t k = 3; es.size >= 5 && k + 1 < es.size;) {
    const void* one = memchr(es.data + k, 1, es.size - 1 - k);
    if (one == nullptr) break;
    k = static_cast<size_t>(static_cast<const uint8_t*>(one) - es.data);
    if (es[k - 1] == 0 && es[k - 2] == 0 && es[k - 3] == 0 && (es[k + 1] & 0x1F) == 9) {
      if (start != SIZE_MAX) units.push_back({start, k - 3 - start});
      start = k - 3;
    }
    ++k;
  }
  if (start != SIZE_MAX) units.push_back({start, es.size - start});
  std::vector<std::pair<size_t, size_t>> frames;
  for (size_t at = 0; at + 7 <= aac.size && aac[at] == 0xFF;) {
    const size_t n = (aac[at + 3] & 3) << 11 | aac[at + 4] << 3 | aac[at + 5] >> 5;
    if (n < 7 || at + n > aac.size) break;
    frames.push_back({at, n});
    at += n;
  }
  Out out;
  out.file = fopen(argv[3], "wb");
  if (out.file == nullptr || units.empty()) return 2;
  CZQMuxDataManage keep(nullptr, 0);
  keep.set_max_gap(17000);
  MP_VIDEO_STREAM_RECORD video{0x100, {}};
  MP_AUDIO_STREAM_RECORD audio{0x2001, 2, 16, 48000, 128000, {}};
  _MP_MEDIA_INFO_ info{0, 2, 1, 1, 0, &video, &audio, nullptr};
  size_t next_audio = 0;
  // Pieces the callback is due: the opening one of kind 1 (not written), then
  // one per frame offered.
  constexpr size_t kOpeningPieces = 1;
  size_t offered = kOpeningPieces;
  bool on = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t t = static_cast<uint32_t>(i * 1000.0 / fps);
    // Fed at the pace the muxing thread drains, as a live stream is.
    while (on && keep.queued() > 100) usleep(200);
    for (; next_audio < frames.size() && next_audio * 1024 * 1000 / 48000 < t; ++next_audio) {
      AUDIO_DEC_PARA a{
          2, 16, 48000, 128000, static_cast<uint32_t>(next_audio * 1024 * 1000 / 48000), 21};
      keep.InputDataToList(0x2001, const_cast<uint8_t*>(&aac[frames[next_audio].first]),
                           static_cast<uint32_t>(frames[next_audio].second), &a, 0);
      ++offered;
    }
    const uint8_t* au = &es[units[i].first];
    // A key frame by its first picture slice (type 5), which follows the parameter sets.
    bool idr = false;
    for (size_t k = 0; k + 4 < units[i].second; ++k) {
      if (au[k] != 0 || au[k + 1] != 0 || au[k + 2] != 1) continue;
      const int type = au[k + 3] & 0x1F;
      if (type >= 1 && type <= 5) {
        idr = type == 5;
        break;
      }
    }
    VIDEO_DEC_PARA p{};
    p.nFrameInterval = static_cast<uint32_t>(1000 / fps);
    p.stDisplay.nDataKind = idr ? 0x1001 : 0x1003;
    p.stDisplay.nTimeStamp = t;
    p.stDisplay.nRawTimeStamp = t * 45;
    p.stDisplay.nWidth = 1920;
    p.stDisplay.nHeight = 1080;
    p.stDisplay.fFrameRate = static_cast<float>(fps);
    keep.InputDataToList(0x100, const_cast<uint8_t*>(au), static_cast<uint32_t>(units[i].second),
                         &p, 0);
    ++offered;
    if (i == 0) {
      keep.SetPreRecordFlag(2, 2, 1, &info);
      keep.RegPreRecordCB(&Out::Write, &out);
      on = true;
    }
  }
  // A frame the keeper dropped or merged would never come: the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.pieces.load() < offered && std::chrono::steady_clock::now() < deadline) usleep(500);
  keep.SetPreRecordFlag(2, 2, 0, &info);
  fclose(out.file);
  if (out.pieces.load() < offered) {
    fprintf(stderr, "%zu of %zu pieces came out\n", out.pieces.load(), offered);
    return 1;
  }
  fprintf(stderr, "%zu video, %zu audio frames, %zu pieces\n", units.size(), next_audio,
          out.pieces.load());
  return 0;
}
