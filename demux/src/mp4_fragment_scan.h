// What the movie fragments of an MP4 file add to one track: sample count,
// duration and sync samples, read from the top-level `moof` boxes. File
// analysis and media inspection read the file this way; the demuxer's core
// reads the fragments' samples themselves.
#ifndef QV_DEMUX_SRC_MP4_FRAGMENT_SCAN_H_
#define QV_DEMUX_SRC_MP4_FRAGMENT_SCAN_H_

#include <stdint.h>

#include <functional>
#include <vector>

namespace qv::demux {

// A track's sample defaults, from its `trex` and overridden by each `tfhd`.
struct Mp4SampleDefaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct Mp4FragmentTotals {
  uint64_t samples = 0;        // start it at the samples the moov holds itself
  uint64_t ticks = 0;          // in the track's time scale
  uint64_t bytes = 0;          // of the samples, which must fit in the file
  std::vector<uint32_t> keys;  // 1-based sample numbers
  bool damaged = false;        // the scan stopped at damage, or met a run of no samples
};

// The `trex` defaults of `track_id` from a moov's payload; false without an
// `mvex` (the file is not fragmented).
bool FindMp4TrackDefaults(const uint8_t* moov, uint64_t n, uint32_t track_id,
                          Mp4SampleDefaults* defaults);

// Reads `n` bytes at `at` of the file (after any header of ours); false on a
// short read.
using Mp4FileRead = std::function<bool(uint64_t at, uint32_t n, uint8_t* out)>;

// Adds the samples of `track_id` in the top-level `moof` boxes of a file of
// `size` bytes, in order, up to the first damage: a box that runs past the
// end, a `moof` over 16 MiB, or a run claiming more entries than it holds or
// samples whose bytes the file could not hold. A run of no samples is
// counted as damage too: no writer makes one, and a zeroed count would
// otherwise drop a fragment without a word.
void ScanMp4Fragments(const Mp4FileRead& read, uint64_t size, uint32_t track_id,
                      Mp4SampleDefaults defaults, Mp4FragmentTotals* totals);

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_MP4_FRAGMENT_SCAN_H_
