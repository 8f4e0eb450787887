// MP4 files in file analysis: a reader of the `moov` box alone (ISOINN_*)
// that gives the file information and the video track's tables, the source
// built on it (information, and a key-frame index of the `stss` samples)
// and its packet demuxer, which has nothing to cut: MP4 files give no
// packets here.
#ifndef QV_DEMUX_FILEOP_SRC_ISO_FILE_H_
#define QV_DEMUX_FILEOP_SRC_ISO_FILE_H_

#include <stdint.h>

#include <vector>

#include "index_only_file.h"

constexpr uint32_t kIsoInnMaxTracks = 12;
constexpr uint32_t kIsoInnRoom = 104;           // in front of the moov bytes
constexpr uint32_t kIsoInnExtra = 6368;         // room + track table + alignment
constexpr uint32_t kIsoInnMarker = 0x4D4F4F56;  // "MOOV"

// One table of the sample table box: where its entries lie in the moov
// bytes and how many the box says it has (not checked against its size).
typedef struct _ISO_INN_TABLE_ {
  uint32_t boxSize;
  uint32_t type;
  uint32_t versionFlags;
  uint32_t entryCount;
  uint32_t entryBytes;  // bytes of the box behind the count
  const uint8_t* entries;
} ISO_INN_TABLE;

typedef struct _ISO_INN_TRACK_ {
  // mvhd (first record only)
  uint32_t movieTimescale;
  uint32_t movieDuration;
  uint32_t nextTrackId;
  // tkhd
  uint32_t tkhdVersionFlags;
  uint32_t trackId;
  uint32_t trackDuration;
  // hdlr, mdhd
  uint32_t handler;
  uint32_t timescale;
  uint32_t sampleEntryType;
  ISO_INN_TABLE stts, ctts, stss, stsc, stsz, stco;
  uint32_t stszConstantSize;
  uint32_t stszSampleCount;
} ISO_INN_TRACK;

typedef struct _ISO_DEMUX_SOURCE_ {
  uint32_t marker;
  void* file;
  uint8_t* buffer;  // moov size + kIsoInnExtra bytes, owned by the source
  uint8_t* moov;    // the moov payload inside it
  uint32_t moovSize;
  ISO_INN_TRACK* tracks;
  uint32_t trackCount;
  uint32_t videoCodec;
  uint32_t width;
  uint32_t height;
  uint32_t videoSampleCount;
  uint32_t durationMs;
  uint32_t audioCodec;
  uint32_t reserved;
  uint32_t channels;
  uint32_t sampleRate;
} _ISO_DEMUX_SOURCE_;

static_assert(kIsoInnRoom + 7 + kIsoInnMaxTracks * sizeof(ISO_INN_TRACK) <= kIsoInnExtra,
              "the track table fits the room behind the moov bytes");

extern "C" {
// 1 when `moov` was found (its size in *moov_size; with a record, also read
// and walked whole), else 0. `file_size` stands in when the file cannot
// tell its size.
int ISOINN_GetMoovBoxSize(void* file, uint64_t* moov_size, _ISO_DEMUX_SOURCE_* source,
                          int64_t file_size);
int ISOINN_DemuxFile(_ISO_DEMUX_SOURCE_* source, int64_t file_size);
}

namespace qv::fileop {

class CISOSource : public CIndexOnlySource {
 public:
  ~CISOSource() override;
  int ReleaseSource() override;
  int GetFileIndex(FILEANA_KEYFRAME_NODE* node, uint32_t* count) override;

 protected:
  int GetFileInfo() override;
  // The `stss` entries as index nodes (no thread work beyond that).
  void IndexPass(void* file) override;
  uint32_t LookupModes() const override { return 1u << FILEOP_LOOKUP_FRAME_NUMBER; }

 private:
  // The first video track, or null.
  const ISO_INN_TRACK* VideoTrack() const;
  // The video track's `stss` entries, or null when there is no usable one.
  const ISO_INN_TABLE* KeyFrameTable() const;
  bool VideoSampleCountHolds() const;
  // A fragmented file (an `mvex` in its `moov`) keeps its samples in movie
  // fragments: the video track's runs give its count, duration and sync
  // samples. False when the file has no fragments to read.
  bool ReadFragments();
  void FreeMoov();

  _ISO_DEMUX_SOURCE_ source_{};
  bool fragmented_ = false;
  bool fragments_damaged_ = false;       // the fragment scan stopped at damage
  std::vector<uint32_t> fragment_keys_;  // 1-based numbers of the sync samples
  MEDIA_SYSTEM_TIME no_time_{};          // the date of entries given without a pass
};

class CISODemux : public CNoPacketDemux {};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_ISO_FILE_H_
