// The moov reader of MP4 file analysis on a fuzzed file: the moov size is
// found, a buffer of exactly the size the reader asks for is made (so that
// ASan sees any byte past it), and every table the walk records must lie
// inside the moov bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "iso_file.h"
#include "scratch_file.h"
#include "zq_osal.h"

namespace {

void CheckTable(const _ISO_DEMUX_SOURCE_& s, const ISO_INN_TABLE& t) {
  if (t.entries == nullptr) return;
  if (t.entries < s.moov || t.entries + t.entryBytes > s.moov + s.moovSize) abort();
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < t.entryBytes; ++i) sum = static_cast<uint8_t>(sum + t.entries[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x400000) return 0;
  const char* path = qv::fuzz::WriteScratch(data, size);
  if (path == nullptr) return 0;
  void* file = ZQ_OpenFile(path, ZQ_IO_READ);
  if (file == nullptr) return 0;
  uint64_t moov = 0;
  if (ISOINN_GetMoovBoxSize(file, &moov, nullptr, static_cast<int64_t>(size)) == 1 &&
      moov <= size) {
    std::vector<uint8_t> buffer(moov + kIsoInnExtra);
    _ISO_DEMUX_SOURCE_ s{};
    s.file = file;
    s.buffer = buffer.data();
    s.moovSize = static_cast<uint32_t>(moov);
    if (ISOINN_DemuxFile(&s, static_cast<int64_t>(size)) == 1) {
      if (s.trackCount > kIsoInnMaxTracks) abort();
      for (uint32_t t = 0; t < s.trackCount; ++t) {
        const ISO_INN_TRACK& k = s.tracks[t];
        for (const ISO_INN_TABLE* table : {&k.stts, &k.ctts, &k.stss, &k.stsc, &k.stsz, &k.stco}) {
          CheckTable(s, *table);
        }
      }
    }
    // A second walk on a record already filled is refused.
    if (s.moov != nullptr && ISOINN_DemuxFile(&s, static_cast<int64_t>(size)) != 0) abort();
  }
  ZQ_CloseFile(file);
  return 0;
}
