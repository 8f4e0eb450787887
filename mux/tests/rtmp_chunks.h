// A reader of RTMP chunk streams for the tests, written from the chunking
// rules: per chunk stream the last header's fields, deltas added to the
// stream's time, and the 4-byte extended time stamp repeated by the fmt-3
// chunks of a message whose header carried one.
#ifndef QV_MUX_TESTS_RTMP_CHUNKS_H_
#define QV_MUX_TESTS_RTMP_CHUNKS_H_

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mux_test_util.h"

namespace qv::mux::testing {

struct RtmpChunk {
  uint32_t fmt, csid, payload;
  size_t at;  // offset of the basic header
};

struct RtmpMessage {
  uint32_t csid = 0, type = 0, stream_id = 0, time = 0;
  size_t end = 0;  // offset behind its last chunk
  Bytes body;
};

inline uint32_t Be24Of(const Bytes& b, size_t at) {
  return b[at] << 16 | b[at + 1] << 8 | b[at + 2];
}
inline uint32_t Be32Of(const Bytes& b, size_t at) { return Be24Of(b, at) << 8 | b[at + 3]; }

// Reads `b` whole; an error text when it does not end on a message's end or
// breaks a rule.
class RtmpReader {
 public:
  explicit RtmpReader(uint32_t chunk_size) : chunk_size_(chunk_size) {}

  std::string Read(const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
      const size_t start = at;
      const uint32_t fmt = b[at] >> 6, csid = b[at] & 0x3F;
      ++at;
      if (csid < 2) return "two- and three-byte basic headers are not used";
      Stream& s = streams_[csid];
      static const uint32_t kSize[4] = {11, 7, 3, 0};
      if (at + kSize[fmt] > b.size()) return "truncated header";
      const bool fresh = s.partial.empty();
      if (!fresh && fmt != 3) return "a new header inside a message";
      uint32_t field = 0;
      if (fmt < 3) {
        field = Be24Of(b, at);
        s.extended = field == 0xFFFFFF;
      }
      if (fmt <= 1) {
        s.length = Be24Of(b, at + 3);
        s.type = b[at + 6];
      }
      if (fmt == 0) s.stream_id = Le32At(b, at + 7);
      at += kSize[fmt];
      if (s.extended) {
        if (at + 4 > b.size()) return "truncated extended time stamp";
        const uint32_t ext = Be32Of(b, at);
        at += 4;
        if (fmt < 3) {
          field = ext;
          s.extended_value = ext;
        } else if (ext != s.extended_value) {
          return "fmt-3 extended time stamp differs";
        }
      }
      if (fresh) {
        if (fmt == 0) {
          s.time = field;
          s.delta = 0;
        } else if (fmt < 3) {
          s.delta = field;
          s.time += field;
        } else {
          s.time += s.delta;
        }
      }
      const uint32_t left = s.length - static_cast<uint32_t>(s.partial.size());
      const uint32_t take = left < chunk_size_ ? left : chunk_size_;
      if (at + take > b.size()) return "truncated chunk";
      chunks.push_back({fmt, csid, take, start});
      s.partial.insert(s.partial.end(), b.begin() + at, b.begin() + at + take);
      at += take;
      if (s.partial.size() == s.length) {
        RtmpMessage m;
        m.csid = csid;
        m.type = s.type;
        m.stream_id = s.stream_id;
        m.time = s.time;
        m.end = at;
        m.body.swap(s.partial);
        messages.push_back(std::move(m));
      }
    }
    for (const auto& [id, s] : streams_) {
      if (!s.partial.empty()) return "a message left open";
    }
    return "";
  }

  std::vector<RtmpChunk> chunks;
  std::vector<RtmpMessage> messages;

 private:
  struct Stream {
    uint32_t time = 0, delta = 0, length = 0, type = 0, stream_id = 0;
    bool extended = false;
    uint32_t extended_value = 0;
    Bytes partial;
  };
  uint32_t chunk_size_;
  std::map<uint32_t, Stream> streams_;
};

// The FLV tags of an aggregate message body.
struct FlvTag {
  uint32_t type, time, stream_id;
  Bytes data;
};

inline std::string ReadTags(const Bytes& b, std::vector<FlvTag>* tags) {
  size_t at = 0;
  while (at < b.size()) {
    if (at + 11 > b.size()) return "truncated tag header";
    FlvTag t;
    t.type = b[at];
    const uint32_t size = Be24Of(b, at + 1);
    t.time = Be24Of(b, at + 4) | static_cast<uint32_t>(b[at + 7]) << 24;
    t.stream_id = Be24Of(b, at + 8);
    if (at + 11 + size + 4 > b.size()) return "truncated tag";
    t.data.assign(b.begin() + at + 11, b.begin() + at + 11 + size);
    if (Be32Of(b, at + 11 + size) != 11 + size) return "wrong back pointer";
    tags->push_back(std::move(t));
    at += 11 + size + 4;
  }
  return "";
}

}  // namespace qv::mux::testing

#endif  // QV_MUX_TESTS_RTMP_CHUNKS_H_
