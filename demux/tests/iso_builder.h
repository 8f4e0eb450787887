// A small MP4 writer for the parser-core tests: one chunk per sample, the
// `moov` in front of `mdat` (or behind it), any track's tables overridable,
// and fragments (`moof` + `mdat`) behind an empty `moov`.
#ifndef QV_DEMUX_TESTS_ISO_BUILDER_H_
#define QV_DEMUX_TESTS_ISO_BUILDER_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace qv::demux::testing {

using Bytes = std::vector<uint8_t>;

// Big-endian, as MP4 fields are: 0x00480000 goes out as 00 48 00 00.
inline void Put32(Bytes* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
inline void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// The size field counts its own four bytes and the type, so `type` must have exactly four letters
// or the added 8 is wrong. A 12-byte payload gives a box of size 20.
inline Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes b;
  Put32(&b, static_cast<uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  Append(&b, payload);
  return b;
}

// For boxes with a version and flags the callers pass those as the first word, usually 0, and the
// entry count follows.
inline Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(&b, w);
  return b;
}

// Length-prefixed NAL units.
inline Bytes Nals(std::initializer_list<Bytes> units) {
  Bytes b;
  for (const Bytes& u : units) {
    // The prefix is four bytes and counts the unit alone, so a 30-byte unit takes 34 bytes. The
    // width has to agree with the one AvcC declares.
    Put32(&b, static_cast<uint32_t>(u.size()));
    Append(&b, u);
  }
  return b;
}

// `n` must be at least 1, because the first byte is overwritten with the header whatever the size.
inline Bytes Filled(uint8_t header, size_t n, uint8_t fill = 0x5A) {
  Bytes b(n, fill);
  b[0] = header;
  return b;
}

inline const Bytes& Sps() {
  static const Bytes b = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x40};
  return b;
}
inline const Bytes& Pps() {
  static const Bytes b = {0x68, 0xEB, 0xE3, 0xCB};
  return b;
}

// The fixed fields add up to 78 bytes, and the child boxes must start right behind them; a changed
// field width would shift `avcC` away from where a reader looks for it.
inline Bytes VisualEntry(const std::string& type, uint16_t w, uint16_t h, const Bytes& children) {
  Bytes e(6, 0);
  Put16(&e, 1);
  e.resize(e.size() + 16, 0);
  Put16(&e, w);
  Put16(&e, h);
  // Resolution in 16.16 fixed point: 0x0048 is 72 dpi.
  Put32(&e, 0x00480000);
  Put32(&e, 0x00480000);
  Put32(&e, 0);
  Put16(&e, 1);
  e.resize(e.size() + 32, 0);
  Put16(&e, 0x18);
  Put16(&e, 0xFFFF);
  Append(&e, children);
  return Box(type, e);
}

inline Bytes AvcC(const Bytes& sps, const Bytes& pps) {
  // Copies the profile, compatibility and level bytes out of the SPS, which therefore needs at
  // least four bytes. The low two bits of 0xFF hold 3, meaning 4-byte NAL lengths as Nals writes
  // them; the low five bits of 0xE1 announce one SPS.
  Bytes c = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  Put16(&c, static_cast<uint16_t>(sps.size()));
  Append(&c, sps);
  c.push_back(1);
  Put16(&c, static_cast<uint16_t>(pps.size()));
  Append(&c, pps);
  return Box("avcC", c);
}

inline Bytes Avc1(uint16_t w = 64, uint16_t h = 48) {
  return VisualEntry("avc1", w, h, AvcC(Sps(), Pps()));
}

inline Bytes AudioEntry(const std::string& type, uint16_t channels, uint16_t rate,
                        const Bytes& children) {
  Bytes e(6, 0);
  Put16(&e, 1);
  e.resize(e.size() + 8, 0);
  Put16(&e, channels);
  Put16(&e, 16);
  Put32(&e, 0);
  // The sample rate is 16.16 fixed point: this is the integer half, the next line the fraction.
  Put16(&e, rate);
  Put16(&e, 0);
  Append(&e, children);
  return Box(type, e);
}

// mp4a with an esds holding an AAC LC configuration of `index` and
// `channels`.
inline Bytes Mp4a(uint32_t index = 4, uint32_t channels = 2, uint8_t object = 0x40) {
  // Five bits of object type (2, AAC LC), four of sampling index and four of channels, so the
  // index straddles both bytes. Index 4 with 2 channels gives 0x12, 0x10.
  const uint8_t asc0 = static_cast<uint8_t>(2 << 3 | index >> 1);
  const uint8_t asc1 = static_cast<uint8_t>((index & 1) << 7 | channels << 3);
  Bytes dsi = {0x05, 0x02, asc0, asc1};
  // 13 is the object type, the stream type, three bytes of buffer size and two 4-byte bit rates;
  // with the 4-byte `dsi` the length is 17. Single length bytes are enough only while each
  // descriptor stays below 128 bytes.
  Bytes dcd = {0x04, static_cast<uint8_t>(13 + dsi.size()), object, 0x15, 0, 0, 0};
  Put32(&dcd, 128000);
  Put32(&dcd, 128000);
  Append(&dcd, dsi);
  // `dcd` must be complete here, since its size goes into the length: 3 bytes of ID and flags, 19
  // of `dcd` and 3 of the closing descriptor make 25.
  Bytes es = {0x03, static_cast<uint8_t>(3 + dcd.size() + 3), 0, 1, 0};
  Append(&es, dcd);
  Append(&es, {0x06, 0x01, 0x02});
  Bytes esds = {0, 0, 0, 0};
  Append(&esds, es);
  // The entry states 44100 whatever `index` is, so a test that changes the index changes the AAC
  // configuration alone.
  return AudioEntry("mp4a", static_cast<uint16_t>(channels), 44100, Box("esds", esds));
}

// Trak writes the tables as given and does not compare them with `samples`, so a test can make
// them disagree.
struct TrackSpec {
  std::string handler = "vide";
  Bytes entry;
  uint32_t timescale = 1000;
  std::vector<Bytes> samples;
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // count, delta
  std::vector<std::pair<uint32_t, uint32_t>> ctts;
  std::vector<uint32_t> stss;  // 1-based; empty: no box
  uint32_t stsd_count = 1;
  // Zeroes the counts of `stts`, `stsz` and the chunk offsets, and of `stsc` without `byte_runs`;
  // `ctts` and `stss` are still written if filled.
  bool empty_tables = false;  // a fragmented file's track
  uint32_t track_id = 0;      // 0: its number
  bool co64 = false;          // 64-bit chunk offsets
  // Raw sound: every sample is a chunk of bytes of one size (`stsz` size 1),
  // sized by these `stsc` runs (first chunk, bytes per chunk, description).
  std::vector<std::array<uint32_t, 3>> byte_runs;
};

// `offsets` holds absolute file positions, one per sample unless `empty_tables` is set. Their
// values never change the size of the result, which BuildMp4 depends on.
inline Bytes Trak(const TrackSpec& t, uint32_t id, const std::vector<uint32_t>& offsets) {
  Bytes mdhd = Words({0, 0, 0, t.timescale});
  uint64_t duration = 0;
  for (auto& r : t.stts) duration += static_cast<uint64_t>(r.first) * r.second;
  Put32(&mdhd, static_cast<uint32_t>(duration));
  Put32(&mdhd, 0);
  Bytes hdlr = Words({0, 0});
  hdlr.insert(hdlr.end(), t.handler.begin(), t.handler.end());
  Append(&hdlr, Words({0, 0, 0}));
  hdlr.push_back(0);
  Bytes stbl;
  Bytes stsd = Words({0, t.stsd_count});
  for (uint32_t i = 0; i < t.stsd_count; ++i) Append(&stsd, t.entry);
  Append(&stbl, Box("stsd", stsd));
  Bytes stts = Words({0, static_cast<uint32_t>(t.empty_tables ? 0 : t.stts.size())});
  if (!t.empty_tables) {
    for (auto& r : t.stts) Append(&stts, Words({r.first, r.second}));
  }
  Append(&stbl, Box("stts", stts));
  if (!t.ctts.empty()) {
    Bytes ctts = Words({0, static_cast<uint32_t>(t.ctts.size())});
    for (auto& r : t.ctts) Append(&ctts, Words({r.first, r.second}));
    Append(&stbl, Box("ctts", ctts));
  }
  if (!t.stss.empty()) {
    Bytes stss = Words({0, static_cast<uint32_t>(t.stss.size())});
    for (uint32_t s : t.stss) Put32(&stss, s);
    Append(&stbl, Box("stss", stss));
  }
  const uint32_t n = t.empty_tables ? 0 : static_cast<uint32_t>(t.samples.size());
  if (!t.byte_runs.empty()) {
    Bytes stsc = Words({0, static_cast<uint32_t>(t.byte_runs.size())});
    for (auto& r : t.byte_runs) Append(&stsc, Words({r[0], r[1], r[2]}));
    Append(&stbl, Box("stsc", stsc));
    uint32_t bytes = 0;
    for (auto& sample : t.samples) bytes += static_cast<uint32_t>(sample.size());
    // With a fixed sample size of 1 the count is in bytes: chunks of 160, 160, 80 and 80 give 480,
    // while the offset table still lists four chunks.
    Append(&stbl, Box("stsz", Words({0, 1, bytes})));
  } else {
    // One run covers all chunks: from chunk 1 on, one sample each, description 1.
    Append(&stbl, Box("stsc", n ? Words({0, 1, 1, 1, 1}) : Words({0, 0})));
    Bytes stsz = Words({0, 0, n});
    for (uint32_t i = 0; i < n; ++i) Put32(&stsz, static_cast<uint32_t>(t.samples[i].size()));
    Append(&stbl, Box("stsz", stsz));
  }
  Bytes stco = Words({0, n});
  for (uint32_t i = 0; i < n; ++i) {
    if (t.co64) Put32(&stco, 0);
    Put32(&stco, offsets[i]);
  }
  Append(&stbl, Box(t.co64 ? "co64" : "stco", stco));
  Bytes tkhd = Words({0, 0, 0, t.track_id ? t.track_id : id, 0, 0});
  Bytes trak = Box("tkhd", tkhd);
  Append(&trak, Box("mdia", [&] {
    Bytes m = Box("mdhd", mdhd);
    Append(&m, Box("hdlr", hdlr));
    Append(&m, Box("minf", Box("stbl", stbl)));
    return m;
  }()));
  return Box("trak", trak);
}

// Samples are laid out in mdat interleaved by sample index (track 0's
// first, track 1's first, ...).
inline Bytes BuildMp4(const std::vector<TrackSpec>& tracks, bool moov_first = true,
                      const Bytes& extra_moov = {}) {
  // 20 bytes in all; the tests that cut a file apart by position count on `moov` starting there.
  const Bytes ftyp = Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'});
  std::vector<std::vector<uint32_t>> offsets(tracks.size());
  Bytes payload;
  size_t most = 0;
  for (auto& t : tracks) most = t.samples.size() > most ? t.samples.size() : most;
  std::vector<std::vector<uint32_t>> rel(tracks.size());
  for (size_t i = 0; i < most; ++i) {
    for (size_t k = 0; k < tracks.size(); ++k) {
      if (i < tracks[k].samples.size()) {
        // Relative to the `mdat` payload, as the position of `mdat` is not known yet.
        rel[k].push_back(static_cast<uint32_t>(payload.size()));
        Append(&payload, tracks[k].samples[i]);
      }
    }
  }
  auto moov_with = [&](uint32_t base) {
    Bytes moov;
    for (size_t k = 0; k < tracks.size(); ++k) {
      std::vector<uint32_t> abs;
      for (uint32_t r : rel[k]) abs.push_back(base + r);
      Append(&moov, Trak(tracks[k], static_cast<uint32_t>(k + 1), abs));
    }
    Append(&moov, extra_moov);
    return Box("moov", moov);
  };
  // Offsets have a fixed width, so a trial build with base 0 has the final size. That breaks the
  // circle in which the offsets depend on the size of the `moov` that holds them.
  const size_t moov_size = moov_with(0).size();
  Bytes file = ftyp;
  if (moov_first) {
    // The 8 is the `mdat` header, as offsets point at the sample bytes behind it.
    Append(&file, moov_with(static_cast<uint32_t>(ftyp.size() + moov_size + 8)));
    // Written even when there are no samples; the fragment tests cut this empty 8-byte box off the
    // end.
    Append(&file, Box("mdat", payload));
  } else {
    Append(&file, Box("mdat", payload));
    Append(&file, moov_with(static_cast<uint32_t>(ftyp.size() + 8)));
  }
  return file;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_ISO_BUILDER_H_
