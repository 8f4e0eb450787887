// The RTMP packer: creation limits, chunking at the chunk size, extended
// time stamps (repeated in fmt-3 chunks), deltas on the shared chunk
// stream, sequence headers, ADTS headers, aggregates cut anywhere by chunk
// boundaries, every unit of a picture, and bad frames that keep the state.
#include "rtmpmux.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "mux_test_util.h"
#include "rtmp_chunks.h"

namespace {

using namespace qv::mux::testing;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

Bytes Tail(const Bytes& b, size_t from) { return Bytes(b.begin() + from, b.end()); }
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

Bytes Key(size_t slice = 20) { return Cat({kSps, kPps, Nal(0x65, slice)}); }

// An ADTS frame: AAC LC, 44.1 kHz, stereo, `payload` bytes, with or
// without CRC.
Bytes Adts(size_t payload, bool crc = false, uint8_t frequency = 4, uint8_t channels = 2) {
  const size_t length = payload + (crc ? 9 : 7);
  Bytes b = {0xFF,
             static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
             static_cast<uint8_t>(1 << 6 | frequency << 2 | channels >> 2),
             static_cast<uint8_t>((channels & 3) << 6 | (length >> 11 & 3)),
             static_cast<uint8_t>(length >> 3),
             static_cast<uint8_t>((length & 7) << 5 | 0x1F),
             0xFC};
  if (crc) b.insert(b.end(), {0xAB, 0xCD});
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x21 + i));
  return b;
}

class Packer {
 public:
  explicit Packer(uint32_t chunk = 128, uint32_t aggregate = 0, uint32_t audio = 0x2001,
                  uint32_t video = 0x100)
      : output_(1 << 20) {
    param_.memory = memory_;
    param_.memory_size = RTMPMUX_MEM_SIZE;
    param_.rtmp_message_stream_id = 1;
    param_.rtmp_chunk_stream_id = 4;
    param_.pack_size = chunk;
    param_.rtmp_aggregate = aggregate;
    param_.video_codec = video;
    param_.audio_codec = audio;
    param_.sample_rate = 44100;
    param_.bits_per_sample = 16;
    param_.channels = 2;
    status = rtmpmux_create(&handle_, &param_);
  }
  // Bytes ready after one frame (appended to `stream` as well).
  Bytes Put(uint32_t kind, const Bytes& frame, uint32_t time, uint32_t* result = nullptr,
            uint32_t space = 1 << 20, uint32_t end_of_sequence = 0) {
    Bytes f = frame;
    RTMPMUX_PROCESS_PARAM p{};
    p.frame_type = kind;
    p.data = f.data();
    p.length = static_cast<uint32_t>(f.size());
    p.time_stamp = time;
    p.end_of_sequence = end_of_sequence;
    p.output = output_.data();
    p.output_size = space;
    const uint32_t r = rtmpmux_process(handle_, &p);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_EQ(r, RTMPMUX_OK);
    }
    flags = p.flags;
    Bytes out(output_.begin(), output_.begin() + p.written);
    stream.insert(stream.end(), out.begin(), out.end());
    return out;
  }
  Bytes Flush() {
    RTMPMUX_PROCESS_PARAM p{};
    p.output = output_.data();
    p.output_size = static_cast<uint32_t>(output_.size());
    EXPECT_EQ(rtmpmux_flush(handle_, &p), RTMPMUX_OK);
    Bytes out(output_.begin(), output_.begin() + p.written);
    stream.insert(stream.end(), out.begin(), out.end());
    return out;
  }
  void Grow(size_t bytes) { output_.resize(bytes); }
  // The whole stream read back.
  RtmpReader Read() {
    RtmpReader r(param_.pack_size);
    EXPECT_EQ(r.Read(stream), "");
    return r;
  }

  uint32_t status = 0;
  uint32_t flags = 0;
  Bytes stream;
  void* handle_ = nullptr;

 private:
  alignas(8) uint8_t memory_[RTMPMUX_MEM_SIZE + 8];
  RTMPMUX_PARAM param_{};
  Bytes output_;
};

TEST(RtmpMux, CreationLimits) {
  RTMPMUX_PARAM q{};
  EXPECT_EQ(rtmpmux_get_memsize(&q, nullptr), RTMPMUX_OK);
  EXPECT_EQ(q.memory_size, 688u);
  EXPECT_EQ(rtmpmux_get_memsize(nullptr, nullptr), RTMPMUX_E_ARGUMENT);
  struct Case {
    uint32_t chunk, memory, video, audio, expected;
  };
  const Case cases[] = {
      {127, 688, 0x100, 0x2001, RTMPMUX_E_ARGUMENT},
      {65537, 688, 0x100, 0x2001, RTMPMUX_E_ARGUMENT},
      {128, 688, 0x100, 0x2001, RTMPMUX_OK},
      {65536, 688, 0x100, 0x2001, RTMPMUX_OK},
      {128, 687, 0x100, 0x2001, RTMPMUX_E_MEMORY},
      {128, 688, 5, 0x2001, RTMPMUX_E_CODEC},
      {128, 688, 0x100, 0x2002, RTMPMUX_E_CODEC},
      {128, 688, 0, 0x7111, RTMPMUX_OK},
  };
  for (const Case& c : cases) {
    alignas(8) uint8_t memory[700];
    RTMPMUX_PARAM p{};
    p.memory = memory + 1;  // the context aligns itself inside
    p.memory_size = c.memory;
    p.rtmp_chunk_stream_id = 4;
    p.pack_size = c.chunk;
    p.video_codec = c.video;
    p.audio_codec = c.audio;
    void* h = nullptr;
    EXPECT_EQ(rtmpmux_create(&h, &p), c.expected) << c.chunk << " " << c.memory;
    if (c.expected == RTMPMUX_OK) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 8, 0u);
    }
  }
  void* h = nullptr;
  EXPECT_EQ(rtmpmux_create(&h, nullptr), RTMPMUX_E_ARGUMENT);
  RTMPMUX_PARAM none{};
  none.pack_size = 128;
  EXPECT_EQ(rtmpmux_create(&h, &none), RTMPMUX_E_ARGUMENT);
}

TEST(RtmpMux, KeyFrameGivesSequenceHeaderThenTheFrame) {
  Packer p;
  const Bytes out = p.Put(RTMPMUX_FRAME_KEY, Key(), 40);
  EXPECT_EQ(p.flags, RTMPMUX_FLAG_AVC_HEADER | RTMPMUX_FLAG_VIDEO);
  // fmt 0 on chunk stream 4: time 40, length 16 + 7 + 4, type 9, stream 1.
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), (Bytes{0x04, 0, 0, 40, 0, 0, 27, 9, 1, 0, 0, 0}));
  const RtmpReader r = p.Read();
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].body, (Bytes{0x17, 0,    0, 0, 0,    1,    0x42, 0xC0, 0x1E,
                                       0xFF, 0xE1, 0, 7, 0x67, 0x42, 0xC0, 0x1E, 0x8C,
                                       0x8D, 0x40, 1, 0, 4,    0x68, 0xCE, 0x3C, 0x80}));
  // The frame: fmt 1, delta 0, the video tag header and the slice alone.
  EXPECT_EQ(r.chunks[1].fmt, 1u);
  EXPECT_EQ(r.messages[1].time, 40u);
  const Bytes& body = r.messages[1].body;
  ASSERT_EQ(body.size(), 5u + 4 + 21);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 9), (Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 21}));
  // Later key frames: the sequence header with a fmt-1 header.
  p.Put(RTMPMUX_FRAME_KEY, Key(), 80);
  const RtmpReader again = p.Read();
  ASSERT_EQ(again.messages.size(), 4u);
  EXPECT_EQ(again.chunks[2].fmt, 1u);
  EXPECT_EQ(again.messages[2].time, 80u);
}

TEST(RtmpMux, ThreeHundredByteMessageInChunksOf128) {
  Packer p;
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0);
  // 5 + 4 + 291 = 300 bytes of message.
  const Bytes out = p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, 290), 40);
  ASSERT_EQ(out.size(), 8u + 128 + 1 + 128 + 1 + 44);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x44, 0, 0, 40, 0, 0x01, 0x2C, 9}));
  EXPECT_EQ(out[8 + 128], 0xC4);
  EXPECT_EQ(out[8 + 128 + 1 + 128], 0xC4);
  const RtmpReader r = p.Read();
  ASSERT_EQ(r.chunks.size(), 5u);
  EXPECT_EQ(r.chunks[2].payload, 128u);
  EXPECT_EQ(r.chunks[3].payload, 128u);
  EXPECT_EQ(r.chunks[4].payload, 44u);
  EXPECT_EQ(r.messages.back().time, 40u);
}

// A time stamp of 2^24 in a fmt-0 header: FF FF FF, then 01 00 00 00, which
// every fmt-3 chunk of the message repeats.
TEST(RtmpMux, ExtendedTimeStampsRepeatInContinuationChunks) {
  struct Case {
    const char* name;
    uint32_t aggregate, video;
  };
  for (const Case& c : {Case{"audio only", 0, 0}, Case{"aggregate", 2, 0x100}}) {
    SCOPED_TRACE(c.name);
    Packer p(128, c.aggregate, 0x2000, c.video);
    const Bytes big(300, 0x55);
    Bytes out = c.video != 0 ? p.Put(RTMPMUX_FRAME_KEY, Key(300), 0x1000000)
                             : p.Put(RTMPMUX_FRAME_AUDIO, big, 0x1000000);
    if (c.aggregate != 0) out = p.Flush();
    const RtmpReader r = p.Read();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().time, 0x1000000u);
    // The message with continuation chunks.
    const RtmpChunk* first = nullptr;
    size_t continuations = 0;
    for (const RtmpChunk& k : r.chunks) {
      if (k.fmt == 0 && first == nullptr && k.payload == 128) first = &k;
      if (k.fmt == 3) {
        ++continuations;
        EXPECT_EQ(Bytes(p.stream.begin() + k.at + 1, p.stream.begin() + k.at + 5),
                  (Bytes{1, 0, 0, 0}));
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Bytes(p.stream.begin() + first->at + 1, p.stream.begin() + first->at + 4),
              (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(p.stream.begin() + first->at + 12, p.stream.begin() + first->at + 16),
              (Bytes{1, 0, 0, 0}));
    EXPECT_GE(continuations, 2u);
  }
}

TEST(RtmpMux, DeltasWrapModulo2To32) {
  Packer p;
  p.Put(RTMPMUX_FRAME_KEY, Key(), 1000);
  const Bytes out = p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, 10), 500);
  // 500 - 1000 modulo 2^32 = 0xFFFFFE0C: the extended delta.
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x44, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), (Bytes{0xFF, 0xFF, 0xFE, 0x0C}));
  EXPECT_EQ(p.Read().messages.back().time, 500u);
}

// Audio and video share the chunk stream: each delta counts from the last
// message on it, so the receiver's sums are the frames' times.
TEST(RtmpMux, InterleavedAudioAndVideoKeepTheirTimes) {
  Packer p;
  const uint32_t video[] = {0, 40, 80, 120};
  const uint32_t audio[] = {0, 23, 46, 69, 92, 116};
  struct Item {
    uint32_t time;
    bool audio;
  };
  std::vector<Item> items;
  for (uint32_t t : video) items.push_back({t, false});
  for (uint32_t t : audio) items.push_back({t, true});
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.time < b.time; });
  std::vector<uint32_t> expected_video, expected_audio;
  for (const Item& it : items) {
    if (it.audio) {
      p.Put(RTMPMUX_FRAME_AUDIO, Adts(10), it.time);
    } else {
      p.Put(it.time == 0 ? RTMPMUX_FRAME_KEY : RTMPMUX_FRAME_VIDEO,
            it.time == 0 ? Key() : Nal(0x41, 10), it.time);
    }
  }
  std::vector<uint32_t> got_video, got_audio;
  const RtmpReader r = p.Read();
  for (const RtmpMessage& m : r.messages) {
    if (m.body.size() > 1 && m.body[1] == 0) continue;  // sequence headers
    (m.type == 9 ? got_video : got_audio).push_back(m.time);
  }
  EXPECT_EQ(got_video, std::vector<uint32_t>(std::begin(video), std::end(video)));
  EXPECT_EQ(got_audio, std::vector<uint32_t>(std::begin(audio), std::end(audio)));
}

TEST(RtmpMux, AacSequenceHeaderAndAdtsHeadersStripped) {
  struct Case {
    bool crc;
    size_t payload;
  };
  for (const Case& c : {Case{false, 30}, Case{true, 30}}) {
    Packer p;
    // Audio before the first key frame: nothing, no error.
    EXPECT_TRUE(p.Put(RTMPMUX_FRAME_AUDIO, Adts(c.payload, c.crc), 0).empty());
    EXPECT_EQ(p.flags, 0u);
    p.Put(RTMPMUX_FRAME_KEY, Key(), 0);
    p.Put(RTMPMUX_FRAME_AUDIO, Adts(c.payload, c.crc), 10);
    EXPECT_EQ(p.flags, RTMPMUX_FLAG_AAC_HEADER | RTMPMUX_FLAG_AAC);
    const RtmpReader r = p.Read();
    ASSERT_EQ(r.messages.size(), 4u);
    // AAC LC, index 4, 2 channels: 0x12 0x10.
    EXPECT_EQ(r.messages[2].body, (Bytes{0xAF, 0, 0x12, 0x10}));
    EXPECT_EQ(r.chunks[2].fmt, 0u);
    const Bytes& frame = r.messages[3].body;
    ASSERT_EQ(frame.size(), 2 + c.payload);
    EXPECT_EQ(frame[0], 0xAF);
    EXPECT_EQ(frame[1], 1);
    EXPECT_EQ(frame[2], 0x21);  // the payload's first byte: 7 or 9 header bytes gone
  }
}

TEST(RtmpMux, EveryUnitOfAPictureGoesOut) {
  Packer p;
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0);
  // Delimiter, SEI and two slices, the second behind a 3-byte start code.
  const Bytes frame = Cat({Nal(0x09, 1), Nal(0x06, 5), Nal(0x41, 12), Nal(0x41, 8, 3)});
  p.Put(RTMPMUX_FRAME_VIDEO, frame, 40);
  const RtmpReader r = p.Read();
  const Bytes& body = r.messages.back().body;
  const Bytes expected = Cat({{0x27, 1, 0, 0, 0},
                              {0, 0, 0, 2, 0x09},
                              Tail(Nal(0x09, 1), 5),
                              {0, 0, 0, 6, 0x06},
                              Tail(Nal(0x06, 5), 5),
                              {0, 0, 0, 13, 0x41},
                              Tail(Nal(0x41, 12), 5),
                              {0, 0, 0, 9, 0x41},
                              Tail(Nal(0x41, 8, 3), 4)});
  EXPECT_EQ(body, expected);
}

// Aggregates of 3 frames, the frame sizes moving the chunk boundaries
// through the tag heads and trailers: the reader finds every tag, and a
// stream closed at any point ends on a whole message.
TEST(RtmpMux, AggregatesOfThreeFrames) {
  for (size_t size = 60; size < 200; ++size) {
    SCOPED_TRACE(size);
    Packer p(128, 3);
    uint32_t time = 0;
    p.Put(RTMPMUX_FRAME_KEY, Key(size), time);
    for (int i = 0; i < 5; ++i) {
      time += 40;
      p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, size + i), time);
      // The fourth frame closes the first aggregate.
      EXPECT_EQ(p.flags & RTMPMUX_FLAG_AGGREGATE, i == 2 ? RTMPMUX_FLAG_AGGREGATE : 0u);
    }
    p.Flush();
    const RtmpReader r = p.Read();
    std::vector<const RtmpMessage*> aggregates;
    for (const RtmpMessage& m : r.messages) {
      if (m.type == 22) aggregates.push_back(&m);
    }
    ASSERT_EQ(aggregates.size(), 2u);
    uint32_t frames = 0;
    for (const RtmpMessage* m : aggregates) {
      std::vector<FlvTag> tags;
      ASSERT_EQ(ReadTags(m->body, &tags), "");
      ASSERT_EQ(tags.size(), 3u);
      EXPECT_EQ(m->time, tags[0].time);
      for (const FlvTag& t : tags) {
        EXPECT_EQ(t.type, 9u);
        EXPECT_EQ(t.stream_id, 1u);
        EXPECT_EQ(t.time, 40 * frames);
        EXPECT_EQ(t.data[0], frames == 0 ? 0x17 : 0x27);
        EXPECT_EQ(Be32Of(t.data, 5), (frames == 0 ? size : size + frames - 1) + 1);
        ++frames;
      }
    }
    EXPECT_EQ(r.chunks[2].fmt, 0u);  // the key frame's aggregate
  }
}

TEST(RtmpMux, AacJoinsTheOpenAggregate) {
  Packer p(128, 2);
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0);
  EXPECT_EQ(p.flags & RTMPMUX_FLAG_AAC_HEADER, RTMPMUX_FLAG_AAC_HEADER);
  p.Put(RTMPMUX_FRAME_AUDIO, Adts(50, true), 10);
  p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, 30), 40);
  p.Flush();
  const RtmpReader r = p.Read();
  ASSERT_EQ(r.messages.size(), 3u);  // AVC and AAC headers, one aggregate
  std::vector<FlvTag> tags;
  ASSERT_EQ(ReadTags(r.messages[2].body, &tags), "");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1].type, 8u);
  EXPECT_EQ(tags[1].time, 10u);
  EXPECT_EQ(tags[1].data.size(), 52u);
}

// MP3 and G.711 are standalone messages: an open aggregate closes first.
TEST(RtmpMux, StandaloneAudioClosesTheAggregate) {
  Packer p(128, 3, 0x7111);
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0);
  EXPECT_EQ(p.flags & RTMPMUX_FLAG_AAC_HEADER, 0u);
  p.Put(RTMPMUX_FRAME_AUDIO, Bytes(160, 0xD5), 0);
  EXPECT_EQ(p.flags & RTMPMUX_FLAG_AGGREGATE, RTMPMUX_FLAG_AGGREGATE);
  p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, 30), 40);
  p.Flush();
  const RtmpReader r = p.Read();
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[1].type, 22u);
  EXPECT_EQ(r.messages[2].type, 8u);
  EXPECT_EQ(r.messages[2].body[0], 0x7F);  // A-law, 44 kHz, 16 bits, stereo
  EXPECT_EQ(r.messages[3].type, 22u);
  EXPECT_EQ(r.messages[3].time, 40u);
}

TEST(RtmpMux, EndOfSequenceMessage) {
  Packer p;
  uint32_t result = 0;
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0, &result, 1 << 20, 1);
  const RtmpReader r = p.Read();
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[2].body, (Bytes{0x17, 2, 0, 0, 0}));
}

// Bad frames give their codes, nothing ready, and the context keeps its
// time stamps and sequence-header state.
TEST(RtmpMux, BadFramesKeepTheState) {
  struct Case {
    const char* name;
    uint32_t kind;
    Bytes frame;
    uint32_t space;
    uint32_t expected;
  };
  Bytes no_sps = Cat({kPps, Nal(0x65, 10)});
  Bytes long_sps = Cat({Nal(0x67, 256), kPps, Nal(0x65, 10)});
  Bytes short_sps = Cat({Bytes{0, 0, 0, 1, 0x67, 0x42}, kPps, Nal(0x65, 10)});
  Bytes big_header = Cat({Nal(0x67, 100), Nal(0x68, 20), Nal(0x65, 10)});
  Bytes no_index = Adts(10);
  no_index[2] = static_cast<uint8_t>((no_index[2] & ~0x3C) | 13 << 2);
  Bytes no_channels = Adts(10, false, 4, 0);
  const Case cases[] = {
      {"no start code", RTMPMUX_FRAME_KEY, Bytes{0, 0, 1, 0x65, 1, 2}, 1 << 20, RTMPMUX_E_DATA},
      {"too short", RTMPMUX_FRAME_VIDEO, Bytes{0, 0, 0}, 1 << 20, RTMPMUX_E_DATA},
      {"no slice", RTMPMUX_FRAME_VIDEO, Nal(0x06, 10), 1 << 20, RTMPMUX_E_DATA},
      {"no SPS", RTMPMUX_FRAME_KEY, no_sps, 1 << 20, RTMPMUX_E_DATA},
      {"SPS of 3 bytes", RTMPMUX_FRAME_KEY, short_sps, 1 << 20, RTMPMUX_E_DATA},
      {"SPS of 257 bytes", RTMPMUX_FRAME_KEY, long_sps, 1 << 20, RTMPMUX_E_HEADER},
      {"header over a chunk", RTMPMUX_FRAME_KEY, big_header, 1 << 20, RTMPMUX_E_HEADER},
      {"output too small", RTMPMUX_FRAME_VIDEO, Nal(0x41, 300), 200, RTMPMUX_E_SPACE},
      {"unknown kind", 3, Nal(0x41, 10), 1 << 20, RTMPMUX_E_CODEC},
      {"truncated ADTS", RTMPMUX_FRAME_AUDIO, Bytes{0xFF, 0xF1, 0x50, 0x80, 0x01}, 1 << 20,
       RTMPMUX_E_DATA},
      {"ADTS index 13", RTMPMUX_FRAME_AUDIO, no_index, 1 << 20, RTMPMUX_E_CODEC},
      {"ADTS no channels", RTMPMUX_FRAME_AUDIO, no_channels, 1 << 20, RTMPMUX_E_CODEC},
      {"ADTS CRC, no payload", RTMPMUX_FRAME_AUDIO, Adts(0, true), 1 << 20, RTMPMUX_E_ADTS},
      {"ADTS CRC, 8 bytes", RTMPMUX_FRAME_AUDIO, Head(Adts(0, true), 8), 1 << 20, RTMPMUX_E_ADTS},
  };
  for (uint32_t aggregate : {0u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (aggregate ? " aggregated" : ""));
      Packer p(128, aggregate);
      uint32_t result = 0;
      // Before any sequence header the context must stay pending.
      if (c.kind == RTMPMUX_FRAME_KEY) {
        EXPECT_TRUE(p.Put(c.kind, c.frame, 5, &result, c.space).empty());
        EXPECT_EQ(result, c.expected);
      }
      p.Put(RTMPMUX_FRAME_KEY, Key(), 1000);
      p.Put(RTMPMUX_FRAME_AUDIO, Adts(5), 1010);
      EXPECT_TRUE(p.Put(c.kind, c.frame, 1020, &result, c.space).empty());
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(p.flags, 0u);
      p.Put(RTMPMUX_FRAME_VIDEO, Nal(0x41, 10), 1040);
      p.Flush();
      const RtmpReader r = p.Read();
      ASSERT_FALSE(r.chunks.empty());
      EXPECT_EQ(r.chunks[0].fmt, 0u);  // the first sequence header still fmt 0
      EXPECT_EQ(r.messages[0].time, 1000u);
      uint32_t last = 0;
      for (const RtmpMessage& m : r.messages) {
        if (m.type != 22) last = m.time;
        std::vector<FlvTag> tags;
        if (m.type == 22 && ReadTags(m.body, &tags).empty()) last = tags.back().time;
      }
      EXPECT_EQ(last, 1040u);
    }
  }
}

TEST(RtmpMux, AudioOnlyStreamsStartAtOnce) {
  Packer p(128, 0, 0x2001, 0);
  EXPECT_FALSE(p.Put(RTMPMUX_FRAME_AUDIO, Adts(20), 0).empty());
  uint32_t result = 0;
  p.Put(RTMPMUX_FRAME_KEY, Key(), 0, &result);
  EXPECT_EQ(result, RTMPMUX_E_CODEC);
  EXPECT_EQ(p.Read().messages.size(), 2u);
}

// After a rebase the receiver, which adds deltas to what it last read,
// reads each message at the time it was given: the next header is fmt 0.
// Judged by the chunk reader: every message a call hands out reads at that
// call's time, an aggregate at its first tag's; the aggregate open at the
// rebase takes no tag of the new base.
TEST(RtmpMux, ResetRebasesTheTimes) {
  enum Kind { kVideo, kAac, kAlaw, kReset };
  struct Step {
    Kind kind;
    uint32_t time;
  };
  struct Case {
    const char* name;
    uint32_t aggregate, audio;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"video", 0, 0x2001, {{kVideo, 5000}, {kReset, 100}, {kVideo, 140}, {kVideo, 180}}},
      {"AAC first",
       0,
       0x2001,
       {{kVideo, 5000}, {kAac, 5010}, {kReset, 100}, {kAac, 120}, {kVideo, 140}}},
      {"A-law first",
       0,
       0x7111,
       {{kVideo, 5000}, {kAlaw, 5010}, {kReset, 100}, {kAlaw, 120}, {kVideo, 140}}},
      {"key frame", 0, 0x2001, {{kVideo, 5000}, {kVideo, 5040}, {kReset, 100}, {kVideo, 0}}},
      {"extended", 0, 0x2001, {{kVideo, 0x2000000}, {kReset, 0x1000100}, {kVideo, 0x1000140}}},
      {"aggregate open",
       3,
       0x2001,
       {{kVideo, 5000},
        {kVideo, 5040},
        {kReset, 100},
        {kVideo, 140},
        {kVideo, 180},
        {kVideo, 220},
        {kVideo, 260},
        {kVideo, 300}}},
      {"aggregate open, AAC next",
       3,
       0x2001,
       {{kVideo, 5000}, {kVideo, 5040}, {kReset, 100}, {kAac, 120}, {kVideo, 140}, {kVideo, 180}}},
      {"aggregate closed",
       1,
       0x2001,
       {{kVideo, 5000}, {kVideo, 5040}, {kReset, 100}, {kVideo, 140}, {kVideo, 180}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packer p(128, c.aggregate, c.audio);
    size_t seen = 0, rebased_at = SIZE_MAX;
    bool first = true;
    const auto check = [&](uint32_t time) {
      RtmpReader r(128);
      ASSERT_EQ(r.Read(p.stream), "");
      for (; seen < r.messages.size(); ++seen) {
        const RtmpMessage& m = r.messages[seen];
        SCOPED_TRACE(testing::Message() << "message " << seen << " type " << m.type);
        if (m.type == 22) {
          std::vector<FlvTag> tags;
          ASSERT_EQ(ReadTags(m.body, &tags), "");
          EXPECT_EQ(m.time, tags[0].time);
          for (const FlvTag& t : tags) EXPECT_GE(t.time, m.time);
        } else {
          EXPECT_EQ(m.time, time);
        }
      }
    };
    for (const Step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "time " << s.time);
      switch (s.kind) {
        case kReset: {
          RTMPMUX_PROCESS_PARAM reset{};
          reset.time_stamp = s.time;
          ASSERT_EQ(rtmpmux_Reset(p.handle_, &reset), RTMPMUX_OK);
          rebased_at = p.stream.size();
          continue;
        }
        case kVideo:
          p.Put(first || s.time == 0 ? RTMPMUX_FRAME_KEY : RTMPMUX_FRAME_VIDEO,
                first || s.time == 0 ? Key() : Nal(0x41, 10), s.time);
          first = false;
          break;
        case kAac:
          p.Put(RTMPMUX_FRAME_AUDIO, Adts(10), s.time);
          break;
        case kAlaw:
          p.Put(RTMPMUX_FRAME_AUDIO, Bytes(80, 0xD5), s.time);
          break;
      }
      check(s.time);
      if (c.aggregate == 0 && rebased_at != SIZE_MAX) {
        // The first header after the rebase.
        RtmpReader r(128);
        ASSERT_EQ(r.Read(p.stream), "");
        for (const RtmpChunk& k : r.chunks) {
          if (k.at == rebased_at) EXPECT_EQ(k.fmt, 0u);
        }
        rebased_at = SIZE_MAX;
      }
    }
    p.Flush();
    check(0);
    EXPECT_GE(seen, 3u);
  }
  RTMPMUX_PROCESS_PARAM reset{};
  EXPECT_EQ(rtmpmux_Reset(nullptr, &reset), RTMPMUX_E_ARGUMENT);
}

// An aggregate closes before its 24-bit length would overflow: a new one
// takes the frame (or the AAC frame goes out on its own), and every
// aggregate reads back whole with all its tags.
TEST(RtmpMux, AggregatesStayWithin24BitLengths) {
  struct Case {
    const char* name;
    size_t frame;  // slice bytes of each P frame
    int frames;
    int audio;  // AAC frames: 0 none, 1 behind every P frame, 2 behind the last
  };
  const Case cases[] = {
      // The key frame's tag takes 45 bytes with its trailer, a P frame's 25
      // + its slice: three of these fill 0xFFFFFF exactly, one byte more
      // does not fit.
      {"exact fill", 5592365, 4, 0},
      {"one byte over", 5592366, 4, 0},
      {"with AAC", 4u << 20, 4, 1},
      // 102 bytes left for an AAC tag of 1017: it goes out on its own.
      {"AAC over the edge", 5592331, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packer p(65536, 100);
    p.Grow(40u << 20);
    const uint32_t space = 40u << 20;
    uint32_t time = 0;
    p.Put(RTMPMUX_FRAME_KEY, Key(), time, nullptr, space);
    int tags_in = 1;
    const Bytes frame = Nal(0x41, c.frame);
    for (int i = 0; i < c.frames; ++i) {
      time += 40;
      p.Put(RTMPMUX_FRAME_VIDEO, frame, time, nullptr, space);
      ++tags_in;
      if (c.audio == 1 || (c.audio == 2 && i == c.frames - 1)) {
        p.Put(RTMPMUX_FRAME_AUDIO, Adts(1000), time + 1, nullptr, space);
        ++tags_in;
      }
    }
    p.Flush();
    RtmpReader r(65536);
    ASSERT_EQ(r.Read(p.stream), "");
    int tags_out = 0, aggregates = 0;
    for (const RtmpMessage& m : r.messages) {
      if (m.type == 8 && m.body.size() > 1 && m.body[1] == 1) ++tags_out;  // AAC on its own
      if (m.type != 22) continue;
      ++aggregates;
      EXPECT_LE(m.body.size(), 0xFFFFFFu);
      std::vector<FlvTag> tags;
      ASSERT_EQ(ReadTags(m.body, &tags), "");
      tags_out += static_cast<int>(tags.size());
    }
    EXPECT_EQ(tags_out, tags_in);
    EXPECT_GE(aggregates, c.audio == 2 ? 1 : 2);
  }
}

}  // namespace
