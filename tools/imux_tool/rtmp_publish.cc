/*
 * Runs the client side of an RTMP publishing session over one blocking TCP socket. Open()
 * connects, shakes hands and sends the AMF0 commands in a fixed order, waiting for an answer where
 * the next step depends on it; after that Send() passes the caller's ready-made chunks through
 * unchanged, and Close() ends the stream. Outgoing commands are cut by out_chunk_ and incoming
 * messages are joined by in_chunk_, two sizes that change independently. Server messages are read
 * only while Open() waits for an answer, and Close() merely drains what is left.
 */
#include "imux_tool/rtmp_publish.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace qv::tools {
namespace {

// Size of each handshake block without the version byte.
constexpr int kHandshake = 1536;
constexpr int kAnswerMs = 10000;  // how long the server may take to answer

// Monotonic time keeps pacing and the closing deadline unaffected when the system clock is set.
double Clock() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// AMF0 values.
void AmfString(std::vector<uint8_t>* b, const std::string& s) {
  // Type marker, 16-bit big-endian length, then the bytes without a terminator. The length field
  // limits s to 65535 bytes.
  b->push_back(0x02);
  b->push_back(static_cast<uint8_t>(s.size() >> 8));
  b->push_back(static_cast<uint8_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}
void AmfNumber(std::vector<uint8_t>* b, double v) {
  // The IEEE 754 bits go out highest byte first: 1.0 becomes 00 for the type, then 3F F0 and six
  // zero bytes.
  uint64_t bits;
  memcpy(&bits, &v, 8);
  b->push_back(0x00);
  for (int i = 7; i >= 0; --i) b->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
void AmfKey(std::vector<uint8_t>* b, const std::string& k) {
  // Property names inside an object have the layout of a string but no type marker.
  b->push_back(static_cast<uint8_t>(k.size() >> 8));
  b->push_back(static_cast<uint8_t>(k.size()));
  b->insert(b->end(), k.begin(), k.end());
}
// Starts a command body with its name and transaction number; the caller appends the command
// object or null (0x05) and then the arguments.
std::vector<uint8_t> Invoke(const std::string& name, double transaction) {
  std::vector<uint8_t> b;
  AmfString(&b, name);
  AmfNumber(&b, transaction);
  return b;
}

// A reader of the AMF0 values a server answers with; false past the end or
// on a type it does not know.
struct AmfReader {
  const uint8_t* p;
  const uint8_t* end;
  // Steps over one value of any known type, nested ones included. The depth limit bounds the
  // recursion on input the server controls.
  bool Skip(int depth = 0) {
    if (p >= end || depth > 8) return false;
    const uint8_t type = *p++;
    switch (type) {
      case 0x00:
        return Advance(8);
      case 0x01:
        return Advance(1);
      case 0x02: {
        std::string s;
        return Text(&s);
      }
      case 0x05:
      case 0x06:
        return true;
      case 0x08:  // ECMA array: a count, then like an object
        if (!Advance(4)) return false;
        [[fallthrough]];
      case 0x03:
        for (;;) {
          std::string key;
          if (!Text(&key)) return false;
          // An empty key followed by 0x09 closes the object. In 03 00 01 61 05 00 00 09 the loop
          // reads key "a", skips its null, then finds the end.
          if (key.empty() && p < end && *p == 0x09) return Advance(1);
          if (!Skip(depth + 1)) return false;
        }
      default:
        return false;
    }
  }
  bool Advance(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }
  bool Text(std::string* s) {
    if (end - p < 2) return false;
    const size_t n = static_cast<size_t>(p[0] << 8 | p[1]);
    p += 2;
    if (static_cast<size_t>(end - p) < n) return false;
    s->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  bool String(std::string* s) { return p < end && *p++ == 0x02 && Text(s); }
  // Checks type and length before moving, so p stays where it was on failure; String() may already
  // have consumed bytes when it fails.
  bool Number(double* v) {
    if (end - p < 9 || *p != 0x00) return false;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = bits << 8 | p[i];
    memcpy(v, &bits, 8);
    p += 9;
    return true;
  }
};

}  // namespace

RtmpPublisher::~RtmpPublisher() {
  // Drops the connection without deleteStream; an orderly end needs Close().
  if (socket_ >= 0) close(socket_);
}

bool RtmpPublisher::Open(const std::string& url, uint32_t chunk_size, uint32_t* stream_id) {
  const std::string scheme = "rtmp://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    fprintf(stderr, "imux_tool: --publish takes rtmp://HOST[:PORT]/APP/NAME\n");
    return false;
  }
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  const size_t last = rest.rfind('/');
  // At least two slashes and a nonempty name are required. The last slash splits them, so
  // host/live/a/b gives app "live/a" and name "b".
  if (slash == std::string::npos || last == slash || last + 1 >= rest.size()) {
    fprintf(stderr, "imux_tool: --publish takes rtmp://HOST[:PORT]/APP/NAME\n");
    return false;
  }
  const std::string authority = rest.substr(0, slash);
  const std::string app = rest.substr(slash + 1, last - slash - 1);
  const std::string name = rest.substr(last + 1);
  std::string host = authority, port = "1935";
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    fprintf(stderr, "imux_tool: cannot resolve %s\n", authority.c_str());
    return false;
  }
  socket_ = socket(found->ai_family, SOCK_STREAM, 0);
  const bool connected = socket_ >= 0 && connect(socket_, found->ai_addr, found->ai_addrlen) == 0;
  // The list owns the address that connect() reads, so it is freed only afterwards.
  freeaddrinfo(found);
  if (!connected) {
    fprintf(stderr, "imux_tool: cannot connect to %s: %s\n", authority.c_str(), strerror(errno));
    return false;
  }
  if (!Handshake()) return false;

  std::vector<uint8_t> connect = Invoke("connect", 1);
  // Opens the command object; the empty key and 0x09 further down close it.
  connect.push_back(0x03);
  AmfKey(&connect, "app");
  AmfString(&connect, app);
  AmfKey(&connect, "type");
  AmfString(&connect, "nonprivate");
  AmfKey(&connect, "flashVer");
  AmfString(&connect, "FMLE/3.0 (compatible; imux_tool)");
  AmfKey(&connect, "tcUrl");
  AmfString(&connect, scheme + authority + "/" + app);
  connect.insert(connect.end(), {0x00, 0x00, 0x09});
  double number = 0;
  if (!Command(20, 0, connect) || !Await(1, "connect", &number)) return false;
  // These two are sent without waiting. Any answers to transactions 2 and 3 are dropped by the
  // later Await(4), which looks only for its own number.
  for (const char* step : {"releaseStream", "FCPublish"}) {
    std::vector<uint8_t> b = Invoke(step, step[0] == 'r' ? 2 : 3);
    b.push_back(0x05);
    AmfString(&b, name);
    if (!Command(20, 0, b)) return false;
  }
  std::vector<uint8_t> create = Invoke("createStream", 4);
  create.push_back(0x05);
  if (!Command(20, 0, create) || !Await(4, "createStream", &number)) return false;
  // Written as a negated range so that NaN fails too, before the conversion to 32 bits.
  if (!(number >= 0 && number < 4294967296.0)) {
    fprintf(stderr, "imux_tool: the server gave no stream id\n");
    return false;
  }
  stream_id_ = static_cast<uint32_t>(number);
  std::vector<uint8_t> publish = Invoke("publish", 5);
  publish.push_back(0x05);
  AmfString(&publish, name);
  AmfString(&publish, "live");
  // Publish goes out on the stream the server has just assigned, and its outcome comes as a status
  // message, hence the different wait.
  if (!Command(20, stream_id_, publish) || !AwaitStatus("NetStream.Publish.Start")) return false;
  const uint8_t size[4] = {static_cast<uint8_t>(chunk_size >> 24),
                           static_cast<uint8_t>(chunk_size >> 16),
                           static_cast<uint8_t>(chunk_size >> 8), static_cast<uint8_t>(chunk_size)};
  // Set Chunk Size itself still goes out under the old size; out_chunk_ changes only once it has
  // been sent, or the two sides would cut chunks differently.
  if (!Command(1, 0, std::vector<uint8_t>(size, size + 4))) return false;
  out_chunk_ = chunk_size;
  *stream_id = stream_id_;
  return true;
}

bool RtmpPublisher::Handshake() {
  // C0 and C1 in one buffer: the version byte, then time and zero fields left at 0 in bytes 1 to
  // 8, then filler from a simple generator. The filler needs no secrecy.
  std::vector<uint8_t> c01(1 + kHandshake, 0);
  c01[0] = 3;
  uint32_t seed = static_cast<uint32_t>(Clock() * 1000);
  for (int i = 9; i <= kHandshake; ++i) {
    seed = seed * 1103515245u + 12345u;
    c01[i] = static_cast<uint8_t>(seed >> 16);
  }
  if (!SendAll(c01.data(), c01.size())) return false;
  // S0, S1 and S2 together are 1 + 2 * 1536 = 3073 bytes.
  std::vector<uint8_t> s012(1 + 2 * kHandshake);
  if (!ReadExact(s012.data(), s012.size())) return false;
  if (s012[0] != 3) {
    fprintf(stderr, "imux_tool: the server speaks RTMP version %u\n", s012[0]);
    return false;
  }
  // C2 echoes S1.
  return SendAll(s012.data() + 1, kHandshake);
}

bool RtmpPublisher::SendAll(const uint8_t* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A partial send continues with the remainder.
    const ssize_t n = send(socket_, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "imux_tool: send: %s\n", strerror(errno));
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool RtmpPublisher::Command(uint8_t type, uint32_t stream_id, const std::vector<uint8_t>& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  // Protocol control messages travel on chunk stream 2, commands on 3.
  const uint8_t csid = type <= 6 ? 2 : 3;
  // Full 12-byte header: format 0 with the chunk stream id, a zero timestamp, and the length in
  // big-endian order. The message stream id that follows is little-endian, as RTMP has it.
  std::vector<uint8_t> out = {csid,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n),
                              type};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  for (uint32_t at = 0; at < n; at += out_chunk_) {
    // Every chunk after the first gets a one-byte format 3 header. A 300-byte body at size 128 is
    // cut into 128, 128 and 44, so 12 + 300 + 2 = 314 bytes are sent.
    if (at > 0) out.push_back(static_cast<uint8_t>(0xC0 | csid));
    const uint32_t k = n - at < out_chunk_ ? n - at : out_chunk_;
    out.insert(out.end(), body.begin() + at, body.begin() + at + k);
  }
  return SendAll(out.data(), out.size());
}

bool RtmpPublisher::ReadExact(uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd f{socket_, POLLIN, 0};
    // The limit applies to each wait for data, not to the whole read, so a slow but steady server
    // can take longer in total.
    const int ready = poll(&f, 1, kAnswerMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fprintf(stderr, "imux_tool: the server did not answer\n");
      return false;
    }
    const ssize_t got = recv(socket_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fprintf(stderr, "imux_tool: the server closed the connection\n");
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One whole message from the server; Set Chunk Size is applied here.
bool RtmpPublisher::Read(Message* m) {
  for (;;) {
    uint8_t basic;
    if (!ReadExact(&basic, 1)) return false;
    const uint32_t fmt = basic >> 6;
    uint32_t csid = basic & 0x3F;
    // Ids 0 and 1 announce one or two further bytes. After 1, the bytes 02 01 mean 64 + 2 + 256 =
    // 322.
    if (csid < 2) {
      uint8_t more[2] = {0, 0};
      if (!ReadExact(more, csid == 0 ? 1 : 2)) return false;
      csid = 64 + more[0] + (csid == 1 ? more[1] * 256u : 0);
    }
    // Chunks of different streams may interleave, so each id keeps its own header fields and
    // partial body. Shorter header formats leave the missing fields as the last header set them.
    InStream& s = in_[csid];
    static const int kSize[4] = {11, 7, 3, 0};
    uint8_t h[11];
    if (!ReadExact(h, kSize[fmt])) return false;
    if (fmt < 3) s.extended = (h[0] << 16 | h[1] << 8 | h[2]) == 0xFFFFFF;
    if (fmt <= 1) {
      s.length = h[3] << 16 | h[4] << 8 | h[5];
      s.type = h[6];
    }
    if (fmt == 0) s.stream_id = h[7] | h[8] << 8 | h[9] << 16 | static_cast<uint32_t>(h[10]) << 24;
    // The extended timestamp is consumed only to stay aligned; times from the server are not used.
    // Format 3 chunks repeat it, which is why the flag persists.
    if (s.extended) {
      uint8_t ext[4];
      if (!ReadExact(ext, 4)) return false;
    }
    // Caps at 1 MiB what a single message can make the body grow to.
    if (s.length > (1u << 20)) {
      fprintf(stderr, "imux_tool: a server message of %u bytes\n", s.length);
      return false;
    }
    const size_t have = s.body.size();
    // A new header in the middle of a message may name a shorter one.
    if (have > s.length) {
      fprintf(stderr, "imux_tool: a server message shorter than what it already sent\n");
      return false;
    }
    const size_t take = s.length - have < in_chunk_ ? s.length - have : in_chunk_;
    s.body.resize(have + take);
    if (!ReadExact(s.body.data() + have, take)) return false;
    // The message is incomplete, so go on with the next chunk, which may belong to another stream.
    if (s.body.size() < s.length) continue;
    m->type = s.type;
    m->stream_id = s.stream_id;
    m->body.swap(s.body);
    s.body.clear();
    if (m->type == 1 && m->body.size() >= 4) {
      const uint32_t size =
          (m->body[0] & 0x7F) << 24 | m->body[1] << 16 | m->body[2] << 8 | m->body[3];
      // A size of 0 is ignored: with it no chunk would carry data and a message would never
      // complete.
      if (size >= 1 && size <= 0x7FFFFFFF) in_chunk_ = size;
    }
    return true;
  }
}

bool RtmpPublisher::Await(double transaction, const char* what, double* number) {
  for (;;) {
    Message m;
    if (!Read(&m)) return false;
    if (m.type != 20) continue;
    AmfReader r{m.body.data(), m.body.data() + m.body.size()};
    std::string name;
    double id = -1;
    // Anything but the answer to this transaction is discarded, so commands have to be awaited in
    // the order they were sent.
    if (!r.String(&name) || !r.Number(&id) || id != transaction) continue;
    if (name == "_error") {
      fprintf(stderr, "imux_tool: the server refused %s\n", what);
      return false;
    }
    if (name != "_result") continue;
    *number = 0;
    // A missing number is no failure: connect needs none, and the caller then sees 0.
    if (r.Skip()) r.Number(number);  // behind the command object (or null)
    return true;
  }
}

bool RtmpPublisher::AwaitStatus(const char* code) {
  for (;;) {
    Message m;
    if (!Read(&m)) return false;
    if (m.type != 20) continue;
    AmfReader r{m.body.data(), m.body.data() + m.body.size()};
    std::string name;
    double id = 0;
    if (!r.String(&name) || !r.Number(&id)) continue;
    if (name == "_error") {
      fprintf(stderr, "imux_tool: the server refused publish\n");
      return false;
    }
    if (name != "onStatus") continue;
    // Looks for the code as plain text in the raw body rather than parsing the info object. The
    // first onStatus decides, whether it matches or not.
    const std::string text(m.body.begin(), m.body.end());
    if (text.find(code) != std::string::npos) return true;
    fprintf(stderr, "imux_tool: publish: the server answered without %s\n", code);
    return false;
  }
}

bool RtmpPublisher::Send(const uint8_t* data, uint32_t length, uint32_t ms) {
  if (length == 0) return true;
  if (pace_) {
    if (!started_) {
      // The first nonempty call sets the origin for both clocks; later waits are measured from it,
      // so delays do not add up.
      start_ = Clock();
      first_ms_ = ms;
      started_ = true;
    }
    // The signed 32-bit difference survives a wrap of ms: from 0xFFFFFFF0 to 0x10 is 32 ms. A
    // chunk that is already late goes out at once.
    const double wait = start_ + static_cast<int32_t>(ms - first_ms_) / 1000.0 - Clock();
    if (wait > 0) {
      // Splits the wait into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000.
      const timespec t{
          static_cast<time_t>(wait),
          static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
      nanosleep(&t, nullptr);
    }
  }
  // Counts the caller's bytes only, not handshake or commands, and does so before the send is
  // known to succeed.
  bytes_ += length;
  return SendAll(data, length);
}

bool RtmpPublisher::Close() {
  // A second call, or one without a connection, is a successful no-op.
  if (socket_ < 0) return true;
  std::vector<uint8_t> b = Invoke("deleteStream", 6);
  b.push_back(0x05);
  AmfNumber(&b, stream_id_);
  const bool ok = Command(20, 0, b);
  // Closes only the sending half, so the server sees the end of the stream while its last messages
  // can still be read.
  shutdown(socket_, SHUT_WR);
  // The server ends the session on its side; what it still says is not needed.
  uint8_t sink[4096];
  const double deadline = Clock() + 5;
  while (Clock() < deadline) {
    pollfd f{socket_, POLLIN, 0};
    // The short poll lets the five-second deadline be checked even when the server stays silent.
    // The result reports only whether deleteStream was sent.
    if (poll(&f, 1, 500) <= 0) continue;
    if (recv(socket_, sink, sizeof(sink), 0) <= 0) break;
  }
  close(socket_);
  socket_ = -1;
  return ok;
}

}  // namespace qv::tools
