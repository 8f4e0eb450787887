// The publishing side of an RTMP session for imux_tool: the plain
// handshake, connect, releaseStream, FCPublish, createStream and publish in
// AMF0, Set Chunk Size, then the caller's chunk stream as it comes, paced at
// its frame times on request; deleteStream at the end.
#ifndef QV_TOOLS_IMUX_TOOL_RTMP_PUBLISH_H_
#define QV_TOOLS_IMUX_TOOL_RTMP_PUBLISH_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace qv::tools {

class RtmpPublisher {
 public:
  ~RtmpPublisher();
  // rtmp://HOST[:PORT]/APP/NAME; false with the reason on stderr. Sets the
  // chunk size of everything sent after publish and gives the message
  // stream id the server assigned.
  bool Open(const std::string& url, uint32_t chunk_size, uint32_t* stream_id);
  // Chunks of the caller's stream, due at `ms` when pacing.
  bool Send(const uint8_t* data, uint32_t length, uint32_t ms);
  bool Close();
  void set_pace(bool pace) { pace_ = pace; }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Message {
    uint32_t type = 0, stream_id = 0;
    std::vector<uint8_t> body;
  };
  bool Handshake();
  bool SendAll(const uint8_t* data, size_t length);
  // A message with a fmt-0 header, in chunks of the current size.
  bool Command(uint8_t type, uint32_t stream_id, const std::vector<uint8_t>& body);
  bool Read(Message* m);
  // Reads until the answer to `transaction`; the first number after the
  // command object lands in `number`.
  bool Await(double transaction, const char* what, double* number);
  bool AwaitStatus(const char* code);
  bool ReadExact(uint8_t* p, size_t n);

  int socket_ = -1;
  uint32_t out_chunk_ = 128, in_chunk_ = 128;
  uint32_t stream_id_ = 0;
  bool pace_ = false, started_ = false;
  double start_ = 0;
  uint32_t first_ms_ = 0;
  uint64_t bytes_ = 0;
  struct InStream {
    uint32_t length = 0, type = 0, stream_id = 0, extended = 0;
    std::vector<uint8_t> body;
  };
  std::map<uint32_t, InStream> in_;  // by chunk stream id
};

}  // namespace qv::tools

#endif  // QV_TOOLS_IMUX_TOOL_RTMP_PUBLISH_H_
