// The AVI parser core on files written by the test: the header list behind
// a JUNK chunk, refused headers, index offsets relative to `movi` or
// absolute, the ADTS header of AAC chunks, private chunks, seeks, the end
// flag, and chunks the core cannot read (passed over, not read past the
// frame buffer).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "avi_demux.h"
#include "diza_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first: 0xFF with n = 2 gives FF 00.
void Le(Bytes* b, uint32_t v, int n = 4) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Tag(Bytes* b, const char* t) { b->insert(b->end(), t, t + 4); }
// The size field leaves out the padding byte that keeps chunks at even offsets: a body of 5 bytes
// is written with size 5 but takes 14 bytes in the file.
Bytes Chunk(const char* id, const Bytes& body) {
  Bytes b;
  Tag(&b, id);
  Le(&b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
  return b;
}
// The type counts as part of the list's size, so a body of 10 bytes gives 14.
Bytes List(const char* type, const Bytes& body) {
  Bytes t;
  Tag(&t, type);
  t.insert(t.end(), body.begin(), body.end());
  return Chunk("LIST", t);
}

// The frame rate is rate / scale: 25 / 1 for video. For AAC, 48000 / 1024 makes one chunk a frame
// of 1024 samples. `type` and `handler` must each have four readable bytes.
Bytes Strh(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length) {
  Bytes b;
  Tag(&b, type);
  Tag(&b, handler);
  Le(&b, 0);
  Le(&b, 0);
  Le(&b, 0);
  Le(&b, scale);
  Le(&b, rate);
  Le(&b, 0);
  Le(&b, length);
  for (int i = 0; i < 5; ++i) Le(&b, 0);
  return Chunk("strh", b);
}

// What varies between the test files. `chunks` sets the order in `movi` and in the index alike;
// `relative` chooses what the index offsets count from.
struct AviSpec {
  const char* handler = "H264";
  uint16_t audio_tag = 0xFF;  // AAC
  bool junk_first = false;
  bool relative = true;
  std::vector<std::pair<std::string, Bytes>> chunks;  // id, data
  bool with_private = false;
};

// Builds the file from the inside out, because each size field needs its finished body. The order
// is header list, `movi`, then index.
Bytes BuildAvi(const AviSpec& s) {
  Bytes avih;
  // Microseconds per frame: 1000000 / 40000 = 25 frames per second.
  Le(&avih, 40000);
  for (int i = 0; i < 3; ++i) Le(&avih, 0);
  Le(&avih, 0);  // total frames: raised to the streams' lengths
  Le(&avih, 0);
  Le(&avih, s.with_private ? 3 : 2);
  Le(&avih, 0);
  Le(&avih, 64);
  Le(&avih, 48);
  for (int i = 0; i < 4; ++i) Le(&avih, 0);
  Bytes bih;
  Le(&bih, 40);
  Le(&bih, 64);
  Le(&bih, 48);
  // Two 16-bit fields in one word: 1 plane in the low half, 24 bits per pixel in the high half.
  Le(&bih, 1 | 24 << 16);
  Tag(&bih, "H264");
  for (int i = 0; i < 5; ++i) Le(&bih, 0);
  Bytes wav;
  Le(&wav, s.audio_tag, 2);
  Le(&wav, 2, 2);
  Le(&wav, 48000);
  Le(&wav, 16000);
  Le(&wav, 1, 2);
  Le(&wav, 16, 2);
  Le(&wav, 0, 2);
  uint32_t videos = 0, audios = 0, privs = 0;
  for (auto& c : s.chunks) {
    // The last two letters of an id tell the kind, and each match adds 1. An id such as "01xx" is
    // counted for no stream.
    videos += c.first.substr(2) == "dc";
    audios += c.first.substr(2) == "wb";
    privs += c.first.substr(2) == "zq";
  }
  Bytes strl_v = Strh("vids", s.handler, 1, 25, videos);
  const Bytes fv = Chunk("strf", bih);
  strl_v.insert(strl_v.end(), fv.begin(), fv.end());
  Bytes strl_a = Strh("auds", "\0\0\0\0", 1024, 48000, audios);
  const Bytes fa = Chunk("strf", wav);
  strl_a.insert(strl_a.end(), fa.begin(), fa.end());
  Bytes hdrl = Chunk("avih", avih);
  // The order of the lists numbers the streams: video is 00, audio 01, and the private stream
  // added below is 02, as in the chunk ids.
  for (const Bytes& l : {List("strl", strl_v), List("strl", strl_a)}) {
    hdrl.insert(hdrl.end(), l.begin(), l.end());
  }
  if (s.with_private) {
    Bytes strl_p = Strh("pris", "PRIV", 1, 25, privs);
    const Bytes fp = Chunk("strf", Bytes(4, 0));
    strl_p.insert(strl_p.end(), fp.begin(), fp.end());
    const Bytes l = List("strl", strl_p);
    hdrl.insert(hdrl.end(), l.begin(), l.end());
  }
  Bytes body;
  Tag(&body, "AVI ");
  if (s.junk_first) {
    const Bytes j = Chunk("JUNK", Bytes(30, 0));
    body.insert(body.end(), j.begin(), j.end());
  }
  const Bytes h = List("hdrl", hdrl);
  body.insert(body.end(), h.begin(), h.end());
  Bytes movi;
  Bytes idx;
  // Must be taken before the list is appended. The first 8 is RIFF and its size, the second is
  // LIST and its size.
  const size_t movi_at = 8 + body.size() + 8;  // file offset of the `movi` fourcc
  for (auto& c : s.chunks) {
    // Counted from the `movi` fourcc, so the first chunk is at 4. If it holds 10 bytes, the next
    // is at 4 + 8 + 10 = 22.
    const uint32_t rel = static_cast<uint32_t>(4 + movi.size());
    Tag(&idx, c.first.c_str());
    // The key frame flag of an index entry.
    Le(&idx, 0x10);
    Le(&idx, s.relative ? rel : static_cast<uint32_t>(movi_at + rel));
    Le(&idx, static_cast<uint32_t>(c.second.size()));
    const Bytes ch = Chunk(c.first.c_str(), c.second);
    movi.insert(movi.end(), ch.begin(), ch.end());
  }
  const Bytes m = List("movi", movi);
  body.insert(body.end(), m.begin(), m.end());
  const Bytes i = Chunk("idx1", idx);
  body.insert(body.end(), i.begin(), i.end());
  Bytes riff;
  Tag(&riff, "RIFF");
  Le(&riff, static_cast<uint32_t>(body.size()));
  riff.insert(riff.end(), body.begin(), body.end());
  return riff;
}

// Writes the bytes to a temporary file and opens the parser on it. It owns the file, the instance
// memory and the frame buffer for as long as the handle lives. The two results are kept for the
// tests to check.
struct Parser {
  std::string path;
  _AVIDEMUX_PARAM_ p{};
  std::vector<uint64_t> memory;
  Bytes frame;
  void* h = nullptr;
  uint32_t size_result = 0, create_result = 0;

  explicit Parser(const Bytes& file, uint32_t frame_size = 0) {
    char name[] = "/tmp/avi_demux_testXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    path = name;
    snprintf(p.file_path, sizeof(p.file_path), "%s", name);
    size_result = AVIDEMUX_GetMemSize(&p);
    // A refused file leaves `h` null, so the destructor only removes the file.
    if (size_result != 0) return;
    // Has to come before the resize, so that the size told to the parser and the real buffer
    // agree.
    if (frame_size != 0) p.frame_buffer_size = frame_size;
    // Rounded up to whole 8-byte words, which also aligns the memory: 9 bytes take 2 words.
    memory.resize((p.instance_size + 7) / 8);
    frame.resize(p.frame_buffer_size);
    p.instance_memory = memory.data();
    p.frame_buffer = frame.data();
    create_result = AVIDEMUX_Create(&p, &h);
  }
  ~Parser() {
    // The vectors are freed only after this body, so the instance memory is still there for the
    // call.
    if (h != nullptr) AVIDEMUX_Detroy(h);
    unlink(path.c_str());
  }
  Bytes Data() const { return Bytes(frame.begin(), frame.begin() + p.frame_length); }
};

// Each chunk has its own fill byte, so a test can tell from the data which one it got.
AviSpec Typical() {
  AviSpec s;
  s.chunks = {{"01wb", Bytes(10, 1)},  {"00dc", Bytes(50, 2)}, {"01wb", Bytes(300, 3)},
              {"00dc", Bytes(40, 4)},  {"00dc", Bytes(40, 5)}, {"01wb", Bytes(20, 6)}};
  return s;
}

TEST(AviDemux, ReadsInIndexOrderAacBehindItsAdtsHeader) {
  for (bool relative : {true, false}) {
    for (bool junk : {false, true}) {
      AviSpec s = Typical();
      s.relative = relative;
      s.junk_first = junk;
      Parser p(BuildAvi(s));
      ASSERT_EQ(p.size_result, 0u);
      ASSERT_EQ(p.create_result, 0u);
      EXPECT_EQ(p.p.width, 64u);
      EXPECT_EQ(p.p.frame_rate, 25u);
      std::vector<std::pair<uint32_t, uint32_t>> seen;  // media, time
      for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u) << i;
        seen.push_back({p.p.media_type, p.p.time_stamp});
        // The flag comes together with the sixth and last chunk, not in a call after it.
        EXPECT_EQ(p.p.end_flag, i == 5 ? 1u : 0u);
        if (i == 2) {
          const Bytes d = p.Data();
          // 7 bytes of ADTS header and the 300 of the chunk.
          ASSERT_EQ(d.size(), 307u);
          // FF F1 is the sync word without a checksum. 4C 80 says AAC LC, rate index 3 (48000 Hz)
          // and 2 channels, as in the file's audio format.
          EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0xFF, 0xF1, 0x4C, 0x80}));
          EXPECT_EQ(d[7], 3);
        }
      }
      // An AAC frame lasts 1024 / 48000 s, about 21.33 ms, so the audio times are 0, 21 and 42.
      // Video steps by 40 ms, and each stream counts for itself.
      const std::vector<std::pair<uint32_t, uint32_t>> want = {
          {DIZA_CODEC_AAC, 0}, {DIZA_CODEC_H264, 0}, {DIZA_CODEC_AAC, 21},
          {DIZA_CODEC_H264, 40}, {DIZA_CODEC_H264, 80}, {DIZA_CODEC_AAC, 42}};
      EXPECT_EQ(seen, want) << relative << junk;
    }
  }
}

TEST(AviDemux, RefusedHeaders) {
  AviSpec unknown = Typical();
  unknown.handler = "ABCD";
  AviSpec wma = Typical();
  wma.audio_tag = 0x161;
  Bytes not_riff = BuildAvi(Typical());
  // Byte 8 starts the form type behind RIFF and its size.
  not_riff[8] = 'W';
  struct Case {
    const char* what;
    Bytes file;
    uint32_t result;
  };
  const Case cases[] = {{"unknown video handler", BuildAvi(unknown), AVIDEMUX_E_UNSUPPORTED},
                        {"unknown audio format", BuildAvi(wma), AVIDEMUX_E_UNSUPPORTED},
                        {"not AVI", not_riff, AVIDEMUX_E_FILE},
                        {"empty", Bytes(), AVIDEMUX_E_FILE}};
  for (const Case& c : cases) {
    Parser p(c.file);
    EXPECT_EQ(p.size_result, c.result) << c.what;
  }
  AviSpec x264 = Typical();
  x264.handler = "X264";
  Parser p(BuildAvi(x264));
  ASSERT_EQ(p.create_result, 0u);
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  // The first chunk is audio, so the second call is the one that returns video.
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  EXPECT_EQ(p.p.media_type, static_cast<uint32_t>(DIZA_CODEC_H264));
}

// A chunk larger than the frame buffer is refused once and passed over; the
// next call reads the next chunk.
TEST(AviDemux, AChunkLargerThanTheFrameBufferIsPassedOver) {
  AviSpec s;
  s.chunks = {{"00dc", Bytes(100, 1)}, {"00dc", Bytes(5000, 2)}, {"00dc", Bytes(100, 3)}};
  Parser p(BuildAvi(s), 4096);
  ASSERT_EQ(p.create_result, 0u);
  EXPECT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  EXPECT_EQ(AVIDEMUX_Process(&p.p, p.h), AVIDEMUX_E_RANGE);
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  EXPECT_EQ(p.p.frame_length, 100u);
  EXPECT_EQ(p.frame[0], 3);
  // Frame numbers start at 0 and the refused chunk used up number 1, so the time is 2 * 40 = 80.
  EXPECT_EQ(p.p.video_frame_number, 2u);
  EXPECT_EQ(p.p.time_stamp, 80u);
}

TEST(AviDemux, SeeksPrivateChunksAndUnknownEntries) {
  AviSpec s;
  s.with_private = true;
  // The first two bytes, read high byte first, are the 5 expected in private_type.
  Bytes priv = {0x00, 0x05, 0x00, 0x01, 1, 2, 3, 4};
  for (int i = 0; i < 30; ++i) {
    s.chunks.push_back({"00dc", Bytes(10, static_cast<uint8_t>(i))});
    if (i == 26) s.chunks.push_back({"02zq", priv});
    if (i == 27) s.chunks.push_back({"01xx", Bytes(4, 0)});
  }
  Parser p(BuildAvi(s));
  ASSERT_EQ(p.create_result, 0u);
  p.p.seek_mode = 2;
  // In milliseconds: at 40 per frame, 1000 is frame 25.
  p.p.seek_time = 1000;
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  // Back to plain reading, so the next calls go on from frame 26.
  p.p.seek_mode = 0;
  EXPECT_EQ(p.p.video_frame_number, 25u);
  EXPECT_EQ(p.p.time_stamp, 1000u);
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);  // frame 26
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);  // the private chunk: time of frame 26
  EXPECT_EQ(p.p.media_type, AVIDEMUX_CODEC_PRIVATE);
  EXPECT_EQ(p.p.time_stamp, 26 * 40u);
  EXPECT_EQ(p.p.private_type, 5u);
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);  // frame 27
  EXPECT_EQ(AVIDEMUX_Process(&p.p, p.h), AVIDEMUX_E_FILE);  // unknown entry, passed over
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  EXPECT_EQ(p.p.video_frame_number, 28u);
  // The streams' lengths (30 video, 1 private) bound the entries read: the
  // unknown one took a place, so the last video chunk is not reached.
  EXPECT_EQ(p.p.end_flag, 1u);
  p.p.seek_mode = 1;
  // The frames run from 0 to 29, so 30 is the first number out of range.
  p.p.seek_frame = 30;
  EXPECT_EQ(AVIDEMUX_Process(&p.p, p.h), AVIDEMUX_E_SEEK);
  p.p.seek_mode = 7;
  EXPECT_EQ(AVIDEMUX_Process(&p.p, p.h), AVIDEMUX_E_ARGUMENT);
  p.p.seek_mode = 1;
  // A refused seek does not spoil the handle: this one succeeds, and the fill byte confirms the
  // chunk.
  p.p.seek_frame = 3;
  ASSERT_EQ(AVIDEMUX_Process(&p.p, p.h), 0u);
  EXPECT_EQ(p.p.video_frame_number, 3u);
  EXPECT_EQ(p.frame[0], 3);
}

}  // namespace
