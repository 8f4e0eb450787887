// The MP4 parser core on files written by the test builder: the order of
// samples across tracks, the parameter sets in front of key frames, ADTS
// headers, joined zero-duration samples, the output-buffer check (every
// byte written counts), refused boxes and tables, stream input in blocks of
// any size, and fragments.
#include "iso_demux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "iso_builder.h"

namespace {

using namespace qv::demux::testing;

std::string Temp(const Bytes& b) {
  char name[] = "/tmp/iso_demux_testXXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  return name;
}

struct Core {
  std::string path;
  std::vector<uint64_t> memory;
  void* handle = nullptr;
  uint32_t created = 0;

  explicit Core(const Bytes& file, uint32_t type = ISO_STREAM_FILE) {
    _ISO_DEMUX_PARAM_ p{};
    p.stream_type = type;
    if (type == ISO_STREAM_FILE) {
      path = Temp(file);
      p.file_path = path.c_str();
    }
    created = ISODemux_GetMemSize(&p);
    if (created != 0) return;
    memory.resize((p.memory_size + 7) / 8);
    p.memory = memory.data();
    created = ISODemux_Create(&p, &handle);
  }
  ~Core() {
    if (handle != nullptr) ISODemux_Destroy(handle);
    if (!path.empty()) unlink(path.c_str());
  }
};

struct Frame {
  uint32_t codec;
  uint32_t time;
  Bytes data;
};

// File mode: every frame (and error) until the end.
std::vector<Frame> ReadAll(Core& c, std::vector<uint32_t>* errors = nullptr,
                           uint32_t capacity = 1 << 16) {
  std::vector<Frame> out;
  Bytes buffer(capacity);
  for (int i = 0; i < 1000; ++i) {
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = buffer.data();
    io.size = capacity;
    const uint32_t r = ISODemux_Process(&io, c.handle);
    if (r == ISO_DEMUX_E_END) break;
    if (r != 0) {
      if (errors) errors->push_back(r);
      continue;
    }
    out.push_back({io.output->codec, io.output->time_stamp,
                   Bytes(io.output->data, io.output->data + io.output->length)});
  }
  return out;
}

Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes b;
  for (const Bytes& u : units) {
    Append(&b, {0, 0, 0, 1});
    Append(&b, u);
  }
  return b;
}

TrackSpec VideoTrack(std::vector<Bytes> samples, std::vector<uint32_t> stss = {1}) {
  TrackSpec v;
  v.entry = Avc1();
  v.stts = {{static_cast<uint32_t>(samples.size()), 40}};
  v.samples = std::move(samples);
  v.stss = std::move(stss);
  return v;
}

TrackSpec AacTrack(size_t n, size_t size, uint32_t index = 4) {
  TrackSpec a;
  a.handler = "soun";
  a.entry = Mp4a(index);
  a.timescale = 1000;
  a.stts = {{static_cast<uint32_t>(n), 30}};
  for (size_t i = 0; i < n; ++i) a.samples.push_back(Bytes(size, static_cast<uint8_t>(i + 1)));
  return a;
}

const Bytes kIdr = Filled(0x65, 30);
const Bytes kP = Filled(0x41, 20);

TEST(IsoDemuxFile, TracksAlternateByEndTimeVideoFirstOnTiesAacBehindAdts) {
  Core c(BuildMp4({VideoTrack({Nals({kIdr}), Nals({kP}), Nals({kP})}), AacTrack(4, 200)}));
  ASSERT_EQ(c.created, 0u);
  const auto frames = ReadAll(c);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const Frame& f : frames) order.push_back({f.codec, f.time});
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {ISO_CODEC_H264, 40}, {ISO_CODEC_AAC, 30},   {ISO_CODEC_AAC, 60}, {ISO_CODEC_H264, 80},
      {ISO_CODEC_AAC, 90},  {ISO_CODEC_H264, 120}, {ISO_CODEC_AAC, 120}};
  EXPECT_EQ(order, want);
  const Frame& aac = frames[1];
  ASSERT_EQ(aac.data.size(), 207u);
  EXPECT_EQ(aac.data[0], 0xFF);
  EXPECT_EQ(aac.data[1], 0xF9);
  EXPECT_EQ((aac.data[3] & 3) << 11 | aac.data[4] << 3 | aac.data[5] >> 5, 207);
  EXPECT_EQ((aac.data[2] >> 2) & 15, 4);  // 44100 Hz
  EXPECT_EQ((aac.data[2] & 1) << 2 | aac.data[3] >> 6, 2);
}

TEST(IsoDemuxFile, KeyFramesGetTheParameterSetsUnlessTheyCarryTheirOwn) {
  Core c(BuildMp4({VideoTrack({Nals({kIdr}), Nals({Sps(), Pps(), kIdr}), Nals({kP})}, {1, 2})}));
  ASSERT_EQ(c.created, 0u);
  const auto frames = ReadAll(c);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, AnnexB({Sps(), Pps(), kIdr}));
  EXPECT_EQ(frames[1].data, AnnexB({Sps(), Pps(), kIdr}));
  EXPECT_EQ(frames[2].data, AnnexB({kP}));
}

TEST(IsoDemuxFile, ASampleOfNoDurationGoesOutWithTheNext) {
  TrackSpec v = VideoTrack({Nals({kIdr}), Nals({kP}), Nals({kP})});
  v.stts = {{1, 40}, {1, 0}, {1, 40}};
  Core c(BuildMp4({v}));
  ASSERT_EQ(c.created, 0u);
  const auto frames = ReadAll(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].data, AnnexB({kP, kP}));
}

// Every byte written counts against the buffer: a key frame of many slices
// whose sample alone just fits is refused until the buffer holds the
// parameter sets in front of each slice.
TEST(IsoDemuxFile, TheFitCheckCountsTheParameterSetsInFrontOfEachSlice) {
  std::vector<Bytes> slices(32, Filled(0x65, 40));
  Bytes sample;
  for (const Bytes& s : slices) Append(&sample, Nals({s}));
  Core c(BuildMp4({VideoTrack({sample, Nals({kP})})}));
  ASSERT_EQ(c.created, 0u);
  const size_t want = sample.size() + 32 * (8 + Sps().size() + Pps().size());
  for (size_t capacity : {sample.size(), want - 1}) {
    std::vector<uint8_t> exact(capacity);  // ASan watches its end
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = exact.data();
    io.size = static_cast<uint32_t>(capacity);
    EXPECT_EQ(ISODemux_Process(&io, c.handle), ISO_DEMUX_E_BUFFER) << capacity;
  }
  std::vector<uint8_t> exact(want);
  _ISO_DEMUX_PROCESS_ io{};
  io.buffer = exact.data();
  io.size = static_cast<uint32_t>(want);
  ASSERT_EQ(ISODemux_Process(&io, c.handle), 0u);
  EXPECT_EQ(io.output->length, want);
  EXPECT_EQ(io.output->time_stamp, 40u);
}

TEST(IsoDemuxFile, RefusedFilesAndTracks) {
  const Bytes good = BuildMp4({VideoTrack({Nals({kIdr})})});
  // A 64-bit moov: found, not read.
  Bytes wide_moov;
  {
    const Bytes ftyp(good.begin(), good.begin() + 20);
    size_t at = 20;
    const uint32_t moov_size =
        good[at] << 24 | good[at + 1] << 16 | good[at + 2] << 8 | good[at + 3];
    wide_moov = ftyp;
    Put32(&wide_moov, 1);
    Append(&wide_moov, {'m', 'o', 'o', 'v'});
    Put32(&wide_moov, 0);
    Put32(&wide_moov, moov_size + 8);
    wide_moov.insert(wide_moov.end(), good.begin() + at + 8, good.begin() + at + moov_size);
  }
  TrackSpec two = VideoTrack({Nals({kIdr})});
  two.stsd_count = 2;
  TrackSpec other = VideoTrack({Nals({kIdr})});
  other.handler = "meta";
  struct Case {
    const char* what;
    Bytes file;
    uint32_t size_result, create_result;
  };
  const Case cases[] = {
      {"64-bit moov", wide_moov, 0, ISO_DEMUX_E_MALFORMED},
      {"two sample descriptions", BuildMp4({two}), 0, ISO_DEMUX_E_UNSUPPORTED},
      {"handler meta only", BuildMp4({other}), 0, ISO_DEMUX_E_UNSUPPORTED},
      {"no moov", Box("ftyp", Bytes(8, 0)), ISO_DEMUX_E_MALFORMED, 0},
      {"box larger than the file", Words({0x7FFFFFFF, 0x66747970}), ISO_DEMUX_E_MALFORMED, 0},
  };
  for (const Case& k : cases) {
    const std::string path = Temp(k.file);
    _ISO_DEMUX_PARAM_ p{};
    p.file_path = path.c_str();
    EXPECT_EQ(ISODemux_GetMemSize(&p), k.size_result) << k.what;
    if (k.size_result == 0) {
      std::vector<uint64_t> m((p.memory_size + 7) / 8);
      p.memory = m.data();
      void* h = nullptr;
      EXPECT_EQ(ISODemux_Create(&p, &h), k.create_result) << k.what;
      if (h != nullptr) ISODemux_Destroy(h);
    }
    unlink(path.c_str());
  }
  _ISO_DEMUX_PARAM_ p{};
  p.stream_type = 2;
  EXPECT_EQ(ISODemux_GetMemSize(&p), ISO_DEMUX_E_UNSUPPORTED);
  EXPECT_EQ(ISODemux_GetMemSize(nullptr), ISO_DEMUX_E_ARGUMENT);
}

TEST(IsoDemuxFile, AMetaTrackBehindVideoAndAudioEndsTheWalkBothStillPlay) {
  TrackSpec meta = VideoTrack({Nals({kP})});
  meta.handler = "meta";
  Core c(BuildMp4({VideoTrack({Nals({kIdr}), Nals({kP})}), AacTrack(2, 50), meta}));
  ASSERT_EQ(c.created, 0u);
  const auto frames = ReadAll(c);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(IsoDemuxFile, DamagedSamplesAreRefusedAndReadingGoesOn) {
  Bytes overrun;
  Put32(&overrun, 500);  // longer than the sample
  Append(&overrun, kP);
  // An AAC configuration with sampling index 13 has no rate: every AAC
  // sample is refused, the video still comes out.
  Core c(BuildMp4({VideoTrack({Nals({kIdr}), overrun, Nals({kP})}), AacTrack(2, 10, 13)}));
  ASSERT_EQ(c.created, 0u);
  std::vector<uint32_t> errors;
  const auto frames = ReadAll(c, &errors);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].data, AnnexB({kP}));
  EXPECT_EQ(errors, std::vector<uint32_t>(3, ISO_DEMUX_E_MALFORMED));
}

// Raw A-law: a chunk is one frame, sized by the `stsc` run it falls in. Runs
// out of order, or starting anywhere but chunk 1, leave the chunks past the
// last run in order without a size: they are reported, never read with
// another run's size.
TEST(IsoDemuxFile, RawSoundChunksTakeTheirOwnRunsSizeDamagedRunsEndTheTrack) {
  using Runs = std::vector<std::array<uint32_t, 3>>;
  struct Case {
    const char* name;
    Runs runs;
    std::vector<size_t> sizes;
    bool reported;
  };
  const Case cases[] = {
      {"in order", {{1, 160, 1}, {3, 80, 1}}, {160, 160, 80, 80}, false},
      {"a run behind the one before", {{1, 160, 1}, {3, 80, 1}, {2, 160, 1}}, {160, 160}, true},
      {"the first run at chunk 0", {{0, 160, 1}, {3, 80, 1}}, {}, true},
      {"the first run at chunk 2", {{2, 160, 1}, {3, 80, 1}}, {}, true},
      {"a run of no bytes", {{1, 160, 1}, {3, 0, 1}}, {160, 160}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec a;
    a.handler = "soun";
    a.entry = AudioEntry("alaw", 1, 8000, {});
    a.timescale = 8000;
    a.stts = {{480, 1}};
    for (size_t size : {160, 160, 80, 80}) a.samples.push_back(Filled(0xD5, size));
    a.byte_runs = c.runs;
    Core core(BuildMp4({a}));
    ASSERT_EQ(core.created, 0u);
    std::vector<uint32_t> errors;
    std::vector<size_t> sizes;
    for (const Frame& f : ReadAll(core, &errors)) {
      EXPECT_EQ(f.codec, ISO_CODEC_G711A);
      sizes.push_back(f.data.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(!errors.empty(), c.reported);
  }
}

// Each sample table's entry count checked against the bytes it may take (to
// the end of the `moov`, which the walk hands down): one entry more than
// fit, and counts whose entries would run far past the file.
TEST(IsoDemuxFile, HostileTableCountsAreRefused) {
  TrackSpec v = VideoTrack({Nals({kIdr}), Nals({kP})});
  v.ctts = {{2, 0}};
  const Bytes good = BuildMp4({v});
  auto find = [&](const char* fourcc) {
    size_t at = 0;
    while (at + 4 <= good.size() && memcmp(&good[at], fourcc, 4) != 0) ++at;
    return at;
  };
  const size_t moov = find("moov");
  ASSERT_LT(moov, good.size());
  const size_t moov_end =
      moov - 4 +
      (good[moov - 4] << 24 | good[moov - 3] << 16 | good[moov - 2] << 8 | good[moov - 1]);
  struct Table {
    const char* fourcc;
    size_t count_at;  // from the fourcc; the entries follow the count
    uint32_t entry;
  };
  const Table tables[] = {{"stts", 8, 8}, {"ctts", 8, 8},  {"stsc", 8, 12},
                          {"stss", 8, 4}, {"stsz", 12, 4}, {"stco", 8, 4}};
  for (const Table& t : tables) {
    const size_t at = find(t.fourcc) + t.count_at;
    ASSERT_LT(at + 4, moov_end) << t.fourcc;
    const uint32_t fit = static_cast<uint32_t>((moov_end - at - 4) / t.entry);
    for (uint32_t hostile : {fit + 1, fit + 0x40000000u, 0xFFFFFFFFu}) {
      Bytes file = good;
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(hostile >> (24 - 8 * i));
      const std::string path = Temp(file);
      _ISO_DEMUX_PARAM_ p{};
      p.file_path = path.c_str();
      ASSERT_EQ(ISODemux_GetMemSize(&p), 0u);
      std::vector<uint64_t> m((p.memory_size + 7) / 8);
      p.memory = m.data();
      void* h = nullptr;
      EXPECT_EQ(ISODemux_Create(&p, &h), ISO_DEMUX_E_MALFORMED) << t.fourcc << " " << hostile;
      if (h != nullptr) ISODemux_Destroy(h);
      unlink(path.c_str());
    }
  }
}

// Stream mode: frames of a run of blocks of seeded random sizes.
std::vector<Frame> Stream(const Bytes& file, uint32_t max_block, std::vector<uint32_t>* errors,
                          uint32_t seed = 7) {
  Core c(file, ISO_STREAM_PUSH);
  EXPECT_EQ(c.created, 0u);
  std::vector<Frame> out;
  Bytes pending;
  size_t fed = 0;
  srand(seed);
  while (fed < file.size()) {
    size_t n = max_block == 0 ? file.size() : 1 + rand() % max_block;
    n = std::min(n, file.size() - fed);
    pending.insert(pending.end(), file.begin() + fed, file.begin() + fed + n);
    fed += n;
    for (;;) {
      _ISO_DEMUX_PROCESS_ io{};
      io.buffer = pending.data();
      io.size = static_cast<uint32_t>(pending.size());
      const uint32_t r = ISODemux_Process(&io, c.handle);
      EXPECT_LE(io.remaining, pending.size());
      const size_t used = pending.size() - io.remaining;
      if (r == 0 && io.output != nullptr) {
        out.push_back({io.output->codec, io.output->time_stamp,
                       Bytes(io.output->data, io.output->data + io.output->length)});
      } else if (r != 0 && r != ISO_DEMUX_NEED_DATA && errors) {
        errors->push_back(r);
      }
      pending.erase(pending.begin(), pending.begin() + used);
      if (r == ISO_DEMUX_NEED_DATA || pending.empty() || r == ISO_DEMUX_E_END) break;
    }
  }
  // What a fragment still holds comes out without input.
  for (int i = 0; i < 1000; ++i) {
    uint8_t nothing = 0;
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = &nothing;
    const uint32_t r = ISODemux_Process(&io, c.handle);
    if (r != 0 || io.output == nullptr) break;
    out.push_back({io.output->codec, io.output->time_stamp,
                   Bytes(io.output->data, io.output->data + io.output->length)});
  }
  return out;
}

TEST(IsoDemuxStream, BlocksOfAnySizeGiveTheSameFramesInBandSetsReplaced) {
  const Bytes own = {0x67, 1, 2, 3};
  const Bytes file =
      BuildMp4({VideoTrack({Nals({own, Pps(), kIdr}), Nals({kP}), Nals({kP})}), AacTrack(3, 60)});
  std::vector<uint32_t> errors;
  const auto whole = Stream(file, 0, &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole[0].data, AnnexB({Sps(), Pps(), kIdr}));
  EXPECT_EQ(whole[1].codec, ISO_CODEC_AAC);
  EXPECT_EQ(whole[1].data.size(), 67u);
  for (uint32_t block : {1u, 3u, 13u}) {
    const auto run = Stream(file, block, &errors);
    ASSERT_EQ(run.size(), whole.size()) << block;
    for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].data, whole[i].data) << block;
  }
  // Five bytes of `ftyp`: more data, all five to give again.
  Core c(file, ISO_STREAM_PUSH);
  _ISO_DEMUX_PROCESS_ io{};
  io.buffer = const_cast<uint8_t*>(file.data());
  io.size = 5;
  EXPECT_EQ(ISODemux_Process(&io, c.handle), ISO_DEMUX_NEED_DATA);
  EXPECT_EQ(io.remaining, 5u);
}

// Behind the last listed sample (here a trailing box, then more bytes as a
// live source keeps sending them) every block is taken whole with the end
// result: a caller that gives back what `remaining` asks holds one block at
// most, however long the stream goes on.
TEST(IsoDemuxStream, BehindTheLastSampleTheInputIsTakenNotHandedBack) {
  Bytes file = BuildMp4({VideoTrack({Nals({kIdr}), Nals({kP})})});
  Append(&file, Box("free", Bytes(100, 0)));
  Core c(file, ISO_STREAM_PUSH);
  ASSERT_EQ(c.created, 0u);
  constexpr size_t kBlock = 4096;
  Bytes pending;
  size_t held_most = 0, frames = 0;
  std::vector<uint32_t> refused;
  for (int block = 0; block < 2000; ++block) {
    // The file, then blocks of bytes that belong to no box.
    Append(&pending, block == 0 ? file : Bytes(kBlock, 0xA5));
    held_most = std::max(held_most, pending.size());
    for (;;) {
      _ISO_DEMUX_PROCESS_ io{};
      io.buffer = pending.data();
      io.size = static_cast<uint32_t>(pending.size());
      const uint32_t r = ISODemux_Process(&io, c.handle);
      ASSERT_LE(io.remaining, pending.size());
      pending.erase(pending.begin(), pending.end() - io.remaining);
      if (r == ISO_DEMUX_OK && io.output != nullptr) ++frames;
      if (r != ISO_DEMUX_OK && r != ISO_DEMUX_NEED_DATA) refused.push_back(r);
      if (r != ISO_DEMUX_OK || pending.empty()) break;
    }
  }
  EXPECT_EQ(frames, 2u);
  ASSERT_FALSE(refused.empty());
  for (uint32_t r : refused) EXPECT_EQ(r, ISO_DEMUX_E_END);
  EXPECT_TRUE(pending.empty());
  EXPECT_LE(held_most, file.size() + kBlock);
}

TEST(IsoDemuxStream, MediaDataInFrontOfTheIndexCannotBeStreamed) {
  const Bytes file = BuildMp4({VideoTrack({Nals({kIdr}), Nals({kP})})}, false);
  std::vector<uint32_t> errors;
  EXPECT_TRUE(Stream(file, 0, &errors).empty());
}

// A fragmented file: an empty `moov` with `mvex`, then `moof` + `mdat`.
Bytes Fragmented(const std::vector<std::vector<Bytes>>& truns, uint32_t track_id = 1,
                 bool with_key_flags = true) {
  TrackSpec v = VideoTrack({}, {});
  v.empty_tables = true;
  Bytes trex = Box("trex", Words({0, 1, 1, 40, 0, 0x00010000}));
  Bytes file = BuildMp4({v}, true, Box("mvex", trex));
  file.resize(file.size() - 8);  // no empty mdat
  Bytes data;
  Bytes traf = Box("tfhd", Words({0x00020000, track_id}));
  uint32_t sample = 0;
  for (const auto& samples : truns) {
    Bytes trun =
        Words({with_key_flags ? 0x000205u : 0x000201u, static_cast<uint32_t>(samples.size()), 0});
    // The first sample of the first run: sync; the other runs open with a
    // non-sync sample.
    if (with_key_flags) Put32(&trun, sample == 0 ? 0x02000000 : 0x00010000);
    for (const Bytes& s : samples) {
      Put32(&trun, static_cast<uint32_t>(s.size()));
      Append(&data, s);
      ++sample;
    }
    Append(&traf, Box("trun", trun));
  }
  Bytes moof = Box("mfhd", Words({0, 1}));
  Append(&moof, Box("traf", traf));
  Bytes moof_box = Box("moof", moof);
  // Data offsets: from the start of `moof` (default-base-is-moof).
  uint32_t offset = static_cast<uint32_t>(moof_box.size() + 8);
  for (size_t at = 0, t = 0; at + 8 < moof_box.size(); ++at) {
    if (memcmp(&moof_box[at], "trun", 4) != 0) continue;
    moof_box[at + 12] = static_cast<uint8_t>(offset >> 24);
    moof_box[at + 13] = static_cast<uint8_t>(offset >> 16);
    moof_box[at + 14] = static_cast<uint8_t>(offset >> 8);
    moof_box[at + 15] = static_cast<uint8_t>(offset);
    for (const Bytes& s : truns[t]) offset += static_cast<uint32_t>(s.size());
    ++t;
  }
  Append(&file, moof_box);
  Append(&file, Box("mdat", data));
  return file;
}

TEST(IsoDemuxStream, FragmentsGiveEverySampleOnceKeyFramesWithTheirSets) {
  const Bytes one = Fragmented({{Nals({kIdr}), Nals({kP})}, {Nals({kP}), Nals({kP})}});
  for (uint32_t block : {0u, 1u, 9u}) {
    std::vector<uint32_t> errors;
    const auto frames = Stream(one, block, &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(frames.size(), 4u) << block;
    EXPECT_EQ(frames[0].data, AnnexB({Sps(), Pps(), kIdr}));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(frames[i].data, AnnexB({kP})) << i;
    EXPECT_EQ(frames[3].time, 160u);
  }
  // A `tfhd` naming no track: the fragment is passed over.
  std::vector<uint32_t> errors;
  EXPECT_TRUE(Stream(Fragmented({{Nals({kIdr})}}, 0), 0, &errors).empty());
  EXPECT_TRUE(Stream(Fragmented({{Nals({kIdr})}}, 9), 0, &errors).empty());
}

// A fragmented file whose first fragment is a hostile `trun` without
// per-sample fields: 0xFFFFFFFF samples of `default_size` bytes, then the
// fragment of `good` (an IDR and a P picture).
Bytes WithHostileTrun(uint32_t default_size) {
  const Bytes good = Fragmented({{Nals({kIdr}), Nals({kP})}});
  size_t moof = 0;
  while (memcmp(&good[moof + 4], "moof", 4) != 0) ++moof;
  // tfhd: default-base-is-moof with a default sample size; trun: a data
  // offset (to the `mdat` payload) only, 0xFFFFFFFF samples.
  Bytes traf = Box("tfhd", Words({0x00020010, 1, default_size}));
  const uint32_t moof_size = 8 + 16 + 8 + 20 + 20;
  Append(&traf, Box("trun", Words({0x000001, 0xFFFFFFFFu, moof_size + 8})));
  Bytes body = Box("mfhd", Words({0, 1}));
  Append(&body, Box("traf", traf));
  Bytes hostile = Box("moof", body);
  EXPECT_EQ(hostile.size(), moof_size);
  Append(&hostile, Box("mdat", Bytes(16, 0xEE)));
  Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(moof));
  Append(&file, hostile);
  file.insert(file.end(), good.begin() + static_cast<std::ptrdiff_t>(moof), good.end());
  return file;
}

// A `trun` without per-sample fields claims its count on the defaults alone:
// four billion samples of no bytes (or of one byte each, far beyond the
// fragment buffer) are refused, and the fragment behind it still plays.
TEST(IsoDemuxStream, ATrunClaimingBillionsOfSamplesIsRefusedTheNextFragmentPlays) {
  for (uint32_t default_size : {0u, 1u}) {
    const Bytes file = WithHostileTrun(default_size);
    for (uint32_t block : {0u, 7u}) {
      std::vector<uint32_t> errors;
      const auto frames = Stream(file, block, &errors);
      EXPECT_EQ(errors, std::vector<uint32_t>{ISO_DEMUX_E_MALFORMED}) << default_size;
      ASSERT_EQ(frames.size(), 2u) << default_size << " " << block;
      EXPECT_EQ(frames[0].data, AnnexB({Sps(), Pps(), kIdr}));
      EXPECT_EQ(frames[1].data, AnnexB({kP}));
    }
  }
}

// File mode reads the samples of a fragmented file's `moof` boxes: the
// frames the stream reading gives, at the ends of their spans, with
// seeking by frame and by time.
TEST(IsoDemuxFile, FragmentsAreReadAndSeekedLikeAnIndexedFile) {
  const Bytes file = Fragmented({{Nals({kIdr}), Nals({kP})}, {Nals({kP}), Nals({kP})}});
  Core c(file);
  ASSERT_EQ(c.created, 0u);
  std::vector<uint32_t> errors;
  const auto frames = ReadAll(c, &errors);
  EXPECT_TRUE(errors.empty());
  const auto streamed = Stream(file, 0, &errors);
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(streamed.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].data, streamed[i].data) << i;
    EXPECT_EQ(frames[i].time, 40u * (i + 1)) << i;
  }
  for (const auto& [mode, frame, time, want] :
       {std::tuple{1u, 2u, 0u, AnnexB({kP})}, std::tuple{2u, 0u, 150u, frames[0].data}}) {
    Core d(file);
    Bytes buffer(1 << 16);
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = buffer.data();
    io.size = static_cast<uint32_t>(buffer.size());
    io.seek_mode = mode;
    io.seek_frame = frame;
    io.seek_time = time;
    ASSERT_EQ(ISODemux_Process(&io, d.handle), 0u) << mode;
    EXPECT_EQ(Bytes(io.output->data, io.output->data + io.output->length), want) << mode;
  }
}

// The hostile `trun` in file mode: its fragment is reported once, the
// fragment behind it plays.
TEST(IsoDemuxFile, AHostileFragmentIsReportedTheNextOnePlays) {
  for (uint32_t default_size : {0u, 1u}) {
    Core c(WithHostileTrun(default_size));
    ASSERT_EQ(c.created, 0u);
    std::vector<uint32_t> errors;
    const auto frames = ReadAll(c, &errors);
    EXPECT_EQ(errors, std::vector<uint32_t>{ISO_DEMUX_E_MALFORMED}) << default_size;
    ASSERT_EQ(frames.size(), 2u) << default_size;
    EXPECT_EQ(frames[0].data, AnnexB({Sps(), Pps(), kIdr}));
    EXPECT_EQ(frames[1].data, AnnexB({kP}));
  }
}

// A box the walk over the fragments cannot pass hides what lies behind it:
// reported, the fragments before it play; a last box "to the end" (size 0)
// of another kind is no damage.
TEST(IsoDemuxFile, ABoxTheFragmentWalkCannotPassIsReported) {
  for (const auto& [size, type, damaged] :
       {std::tuple{3u, "moof", true}, std::tuple{0u, "moof", true},
        std::tuple{0xFFFFFFF0u, "free", true}, std::tuple{0u, "free", false}}) {
    Bytes file = Fragmented({{Nals({kIdr}), Nals({kP})}});
    Put32(&file, size);
    file.insert(file.end(), type, type + 4);
    Append(&file, Bytes(8, 0));
    Core c(file);
    ASSERT_EQ(c.created, 0u);
    std::vector<uint32_t> errors;
    EXPECT_EQ(ReadAll(c, &errors).size(), 2u) << type << " " << size;
    EXPECT_EQ(errors.size(), damaged ? 1u : 0u) << type << " " << size;
  }
}

// A fragment of a million one-byte samples (a run without sizes of its
// own): the tables file mode builds for it take a size a sample and runs of
// equal durations, not an entry of every table per sample.
TEST(IsoDemuxFile, TheTablesOfAFragmentTakeASizeASample) {
  const Bytes good = Fragmented({{Nals({kIdr})}});
  size_t moof = 0;
  while (memcmp(&good[moof + 4], "moof", 4) != 0) ++moof;
  constexpr uint32_t kSamples = 1000000;
  Bytes traf = Box("tfhd", Words({0x00020010, 1, 1}));
  const uint32_t moof_size = 8 + 16 + 8 + 20 + 20;
  Append(&traf, Box("trun", Words({0x000001, kSamples, moof_size + 8})));
  Bytes body = Box("mfhd", Words({0, 1}));
  Append(&body, Box("traf", traf));
  Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(moof));
  Append(&file, Box("moof", body));
  Append(&file, Box("mdat", Bytes(kSamples, 0x41)));
  _ISO_DEMUX_PARAM_ p{};
  const std::string path = Temp(file);
  p.file_path = path.c_str();
  ASSERT_EQ(ISODemux_GetMemSize(&p), 0u);
  unlink(path.c_str());
  // The instance, the read window, the moov and 4 MB of sizes.
  EXPECT_LT(p.memory_size, 6u << 20);
  EXPECT_GT(p.memory_size, 4000000u);
  Core c(file);
  EXPECT_EQ(c.created, 0u);
}

// File mode keeps the tables it builds for a fragmented file within 32 MiB
// of the caller's block. A fragment of six runs of 1,677,721 five-byte
// samples (over ten million: at four bytes a sample at least, past the
// limit) sits between two fragments of an IDR and a P picture: the samples
// in front of the limit are all kept and read, the rest are left out and
// reported once, and the block stays within the limit.
TEST(IsoDemuxFile, FragmentTablesStopAt32MiBWhatCameBeforeIsKept) {
  const Bytes good = Fragmented({{Nals({kIdr}), Nals({kP})}});
  size_t moof = 0;
  while (memcmp(&good[moof + 4], "moof", 4) != 0) ++moof;
  const Bytes fragment(good.begin() + static_cast<std::ptrdiff_t>(moof), good.end());
  constexpr uint32_t kRun = (8u << 20) / 5;
  constexpr uint32_t kRuns = 6;
  // base-is-moof, default size 5, default flags: not a sync sample.
  Bytes traf = Box("tfhd", Words({0x00020030, 1, 5, 0x00010000}));
  const uint32_t moof_size = 8 + 16 + 8 + 24 + kRuns * 20;
  // Every run reads the same media data.
  for (uint32_t r = 0; r < kRuns; ++r)
    Append(&traf, Box("trun", Words({0x1, kRun, moof_size + 8})));
  Bytes body = Box("mfhd", Words({0, 2}));
  Append(&body, Box("traf", traf));
  Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(moof));
  Append(&file, fragment);
  Bytes filler = Box("moof", body);
  ASSERT_EQ(filler.size(), moof_size);
  Append(&file, filler);
  const Bytes sample = Nals({{0x41}});
  Put32(&file, 8 + 5 * kRun);
  Append(&file, {'m', 'd', 'a', 't'});
  for (uint32_t i = 0; i < kRun; ++i) file.insert(file.end(), sample.begin(), sample.end());
  Append(&file, fragment);

  constexpr uint64_t kLimit = 32u << 20;
  Core c(file);
  ASSERT_EQ(c.created, 0u);
  // The instance, a 1 MiB read window and the moov beside the tables.
  EXPECT_LE(c.memory.size() * 8, kLimit + (2u << 20));
  EXPECT_GT(c.memory.size() * 8, kLimit - (1u << 20));
  Bytes buffer(1 << 16);
  auto next = [&](uint32_t seek_mode, uint32_t frame, Bytes* out) {
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = buffer.data();
    io.size = static_cast<uint32_t>(buffer.size());
    io.seek_mode = seek_mode;
    io.seek_frame = frame;
    const uint32_t r = ISODemux_Process(&io, c.handle);
    if (r == ISO_DEMUX_OK) *out = Bytes(io.output->data, io.output->data + io.output->length);
    return r;
  };
  Bytes frame;
  ASSERT_EQ(next(0, 0, &frame), ISO_DEMUX_OK);
  EXPECT_EQ(frame, AnnexB({Sps(), Pps(), kIdr}));
  ASSERT_EQ(next(0, 0, &frame), ISO_DEMUX_OK);
  EXPECT_EQ(frame, AnnexB({kP}));
  // Well in front of the limit: a filler sample. Each sample costs four
  // bytes of the tables at least, so none from kLimit / 4 on can be kept.
  constexpr uint32_t kFrom = 2 + 8388000;
  ASSERT_EQ(next(1, kFrom, &frame), ISO_DEMUX_OK);
  EXPECT_EQ(frame, AnnexB({{0x41}}));
  uint32_t n = kFrom + 1;
  uint32_t r = ISO_DEMUX_OK;
  for (; n <= kLimit / 4; ++n) {
    r = next(0, 0, &frame);
    if (r != ISO_DEMUX_OK) break;
    ASSERT_EQ(frame, AnnexB({{0x41}})) << n;
  }
  EXPECT_EQ(r, ISO_DEMUX_E_MALFORMED) << n;
  EXPECT_LT(n, kLimit / 4);
  EXPECT_EQ(next(0, 0, &frame), ISO_DEMUX_E_END);
}

// A table field set to the extremes of the hostile-file table.
struct Field {
  const char* fourcc;
  int occurrence;     // of the fourcc in the file, from 0
  size_t at;          // from the fourcc
  bool later;         // the field belongs to the third sample or later
  bool past_refused;  // a value past the file is refused in file mode
};

// Sets each field to 0, to the file size + 1, to 2^31 and to 2^32 - 1 and
// reads the file as a file and as a stream (whole and in 5-byte blocks):
// every reading ends within a bound of calls, the block stays the moov's
// size, and where the field belongs to a later sample the two in front of
// it come out whole; a size or offset past the end of the file is refused
// in file mode, never read.
void ReadAtExtremes(const Bytes& good, const std::vector<Field>& fields, const Bytes& first,
                    const Bytes& second, const Bytes& damaged) {
  for (const Field& f : fields) {
    size_t at = 0;
    for (int seen = -1; at + 4 <= good.size(); ++at) {
      if (memcmp(&good[at], f.fourcc, 4) == 0 && ++seen == f.occurrence) break;
    }
    at += f.at;
    ASSERT_LT(at + 4, good.size()) << f.fourcc;
    for (uint32_t value : {0u, static_cast<uint32_t>(good.size() + 1), 0x80000000u, 0xFFFFFFFFu}) {
      Bytes file = good;
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
      const std::string what = std::string(f.fourcc) + "#" + std::to_string(f.occurrence) + "+" +
                               std::to_string(f.at) + "=" + std::to_string(value);
      Core c(file);
      if (c.created == 0) {
        EXPECT_LE(c.memory.size() * 8, file.size() + (2u << 20)) << what;
        Bytes buffer(1 << 16);
        std::vector<Bytes> frames;
        std::vector<uint32_t> errors;
        bool ended = false;
        for (int call = 0; call < 64 && !ended; ++call) {
          _ISO_DEMUX_PROCESS_ io{};
          io.buffer = buffer.data();
          io.size = static_cast<uint32_t>(buffer.size());
          const uint32_t r = ISODemux_Process(&io, c.handle);
          if (r == ISO_DEMUX_OK) {
            frames.emplace_back(io.output->data, io.output->data + io.output->length);
          } else if (r == ISO_DEMUX_E_END) {
            ended = true;
          } else {
            errors.push_back(r);
          }
        }
        EXPECT_TRUE(ended) << what;
        if (f.later) {
          ASSERT_GE(frames.size(), 2u) << what;
          EXPECT_EQ(frames[0], first) << what;
          EXPECT_EQ(frames[1], second) << what;
          if (f.past_refused && value > good.size()) {
            EXPECT_NE(std::find(errors.begin(), errors.end(), ISO_DEMUX_E_MALFORMED), errors.end())
                << what;
            EXPECT_EQ(std::find(frames.begin(), frames.end(), damaged), frames.end()) << what;
          }
        }
      }
      // The helper's loops end with the input.
      for (uint32_t block : {0u, 5u}) {
        std::vector<uint32_t> errors;
        const auto frames = Stream(file, block, &errors);
        if (f.later) {
          ASSERT_GE(frames.size(), 2u) << what << " stream " << block;
          EXPECT_EQ(frames[0].data, first) << what;
          EXPECT_EQ(frames[1].data, second) << what;
        }
      }
    }
  }
}

// A file of four video samples, one a chunk: a field of each table.
TEST(IsoDemuxFile, EachTableFieldAtItsExtremesEndsTheReadingInBoundedSteps) {
  const Bytes third = Filled(0x41, 24);
  TrackSpec v = VideoTrack({Nals({kIdr}), Nals({kP}), Nals({third}), Nals({kP})}, {1});
  v.ctts = {{4, 0}};
  const std::vector<Field> fields = {
      {"stsz", 0, 16 + 8, true, true}, {"stco", 0, 12 + 8, true, true},
      {"stts", 0, 12, false, false},   {"stts", 0, 16, false, false},
      {"ctts", 0, 12, false, false},   {"ctts", 0, 16, false, false},
      {"stsc", 0, 12, false, false},   {"stsc", 0, 16, false, false},
      {"stsc", 0, 20, false, false},   {"stss", 0, 12, false, false}};
  ReadAtExtremes(BuildMp4({v}), fields, AnnexB({Sps(), Pps(), kIdr}), AnnexB({kP}),
                 AnnexB({third}));
  // 64-bit chunk offsets: the high and the low word of the third sample's.
  v.co64 = true;
  ReadAtExtremes(BuildMp4({v}),
                 {{"co64", 0, 12 + 16, true, true}, {"co64", 0, 12 + 20, true, true}},
                 AnnexB({Sps(), Pps(), kIdr}), AnnexB({kP}), AnnexB({third}));
}

// A fragmented file of two runs of two samples: the second run's count,
// data offset and first sample size.
TEST(IsoDemuxFile, EachRunFieldAtItsExtremesEndsTheReadingInBoundedSteps) {
  const Bytes third = Filled(0x41, 24);
  const std::vector<Field> fields = {
      {"trun", 1, 8, true, false}, {"trun", 1, 12, true, false}, {"trun", 1, 20, true, true}};
  ReadAtExtremes(Fragmented({{Nals({kIdr}), Nals({kP})}, {Nals({third}), Nals({kP})}}), fields,
                 AnnexB({Sps(), Pps(), kIdr}), AnnexB({kP}), AnnexB({third}));
}

}  // namespace
