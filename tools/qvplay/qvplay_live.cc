// qvplay's RTP inputs (see qvplay_live.h).
#include "tools/qvplay/qvplay_live.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "diza_codes.h"
#include "media_header.h"
#include "mp_manager.h"
#include "playq7_api.h"
#include "rtp_demux.h"
#include "tools/common/tool_io.h"
#include "tools/qvplay/qvplay_options.h"

// Plays RTP from UDP sockets or from a pcap or pcapng capture into a player port. The options fill
// a QvplayLive, QvplayLiveReady loads its description and checks it against the input,
// QvplayLiveOpen opens the port with those bytes, and QvplayLiveFeed then pushes datagrams until
// the capture ends or the live input stops. That order matters, since opening and feeding both
// read the description that the ready step loads. Both feeders pick datagrams with a StreamFilter,
// count them before AAC packets are split and renumbered, and hand them to Feed, which waits while
// the port is full. Concurrent inputs share one stop flag and one pair of signal handlers.
const char kQvplayLiveUsage[] =
    "RTP input: IN is udp://IP:PORT (live; every port of the description's media lines is\n"
    "bound too) or a pcap file of the RTP (at most 1024 MiB), described by one of\n"
    "  --sdp FILE              a session description (as ffmpeg's -sdp_file writes it) with a\n"
    "                          media line for the udp:// port; of a pcap the datagrams to its\n"
    "                          media lines' ports play\n"
    "  --header FILE           the 40-byte media header of the stream; only RTP packets of the\n"
    "                          payload types it gives play, each from the port it first came to\n"
    "  --duration S            live input ends after S seconds (else at SIGINT or SIGTERM)\n";

void QvplayAddLiveOptions(std::vector<option>* all) {
  // The codes here are the ones QvplayLiveOption switches on, so a new option needs an entry in
  // both places.
  const option mine[] = {{"sdp", required_argument, nullptr, kQvplaySdp},
                         {"header", required_argument, nullptr, kQvplayHeader},
                         {"duration", required_argument, nullptr, kQvplayDuration}};
  QvplayAppendOptions(all, mine);
}

// The return value tells whether the code is one of these options, and *ok whether its argument is
// acceptable. An unknown code gives false with *ok still true.
bool QvplayLiveOption(int code, const char* arg, QvplayLive* live, bool* ok) {
  *ok = true;
  switch (code) {
    case kQvplaySdp:
      live->sdp = arg;
      *ok = !live->sdp.empty();
      return true;
    case kQvplayHeader:
      live->header = arg;
      *ok = !live->header.empty();
      return true;
    case kQvplayDuration: {
      char* end = nullptr;
      // An empty argument leaves end at arg, and trailing text such as "10s" leaves it short of
      // the terminator; both are refused. NaN fails the range comparisons too. A refused value
      // leaves the earlier duration in place.
      const double s = strtod(arg, &end);
      *ok = end != arg && *end == '\0' && s > 0 && s <= 86400;
      if (*ok) live->duration = s;
      return true;
    }
    default:
      return false;
  }
}

bool QvplayIsUdp(const std::string& input) { return input.rfind("udp://", 0) == 0; }

bool QvplayWantsLive(const std::string& input, const QvplayLive& live) {
  return QvplayIsUdp(input) || !live.sdp.empty() || !live.header.empty();
}

void QvplayRtpCounter::Packet(const uint8_t* p, size_t n) {
  // RTP of version 2, not RTCP (its packet types 200..204 where RTP has marker and type).
  if (n < 12 || (p[0] >> 6) != 2 || (p[1] >= 200 && p[1] <= 204)) return;
  // The key holds the SSRC in bits 8 to 39 and the payload type in the low 7 bits, without the
  // marker, so one SSRC sending two payload types is counted as two sources.
  const uint64_t key = static_cast<uint64_t>(p[8]) << 32 | static_cast<uint64_t>(p[9]) << 24 |
                       static_cast<uint64_t>(p[10]) << 16 | static_cast<uint64_t>(p[11]) << 8 |
                       (p[1] & 0x7F);
  const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  auto s = std::find_if(sources_.begin(), sources_.end(),
                        [key](const Source& x) { return x.key == key; });
  if (s == sources_.end()) {
    // Streams are counted for the first 64 sources only: random sources off the network
    // must not grow the list (or the search) without bound.
    if (sources_.size() >= 64) return;
    // The first packet sets both ends of the range, so the source starts with one packet expected
    // and one received.
    sources_.push_back({key, seq, seq, 1});
    return;
  }
  ++s->received;
  // Ahead of the highest by less than half the sequence space: the highest moves on (across
  // the wrap too); otherwise a late or repeated packet.
  const uint16_t ahead = static_cast<uint16_t>(seq - static_cast<uint16_t>(s->highest));
  // The highest number keeps counting past 16 bits. With highest 65534 and a packet numbered 1,
  // ahead is 3 and highest becomes 65537, whose low 16 bits are again 1.
  if (ahead != 0 && ahead < 0x8000) s->highest += ahead;
}

uint64_t QvplayRtpCounter::received() const {
  uint64_t n = 0;
  for (const Source& s : sources_) n += s.received;
  return n;
}

// First 10, highest 14 and 4 received give 5 expected and 1 lost. Repeated packets count as
// received and can push that number above the expected one, so the difference is held at 0 instead
// of wrapping.
uint64_t QvplayRtpCounter::lost() const {
  uint64_t n = 0;
  for (const Source& s : sources_) {
    const uint64_t expected = uint64_t{s.highest} - s.first + 1;
    n += expected > s.received ? expected - s.received : 0;
  }
  return n;
}

namespace {

// A signal handler may write this type. The feed loops and Feed poll it, and the first of several
// concurrent feeds clears it.
volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

// udp://IP:PORT, IPv4.
bool ParseUdp(const std::string& url, in_addr* ip, uint16_t* port) {
  const std::string rest = url.substr(6);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = rest.substr(0, colon), number = rest.substr(colon + 1);
  char* end = nullptr;
  const long p = strtol(number.c_str(), &end, 10);
  // Trailing text and port 0 are refused. A number too large for long comes back as the type's
  // limit and so fails the range check as well.
  if (number.empty() || *end != '\0' || p < 1 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), ip) == 1;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Here and in Le32, swap means that the bytes are stored big-endian. The result does not depend on
// the byte order of the machine.
uint16_t Le16(const uint8_t* p, bool swap) {
  return swap ? Be16(p) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t Le32(const uint8_t* p, bool swap) {
  return swap ? static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
              : static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

// The UDP payload of an IP packet and its destination port; false for none.
bool UdpPayload(const uint8_t* p, size_t n, uint16_t* port, const uint8_t** payload,
                size_t* length) {
  if (n < 1) return false;
  size_t ip_header;
  if ((p[0] >> 4) == 4) {
    // The low four bits give the header length in 32-bit words: 5 means 20 bytes, the smallest
    // valid header, and more means IP options follow.
    ip_header = (p[0] & 0x0F) * 4u;
    if (ip_header < 20 || n < ip_header || p[9] != 17) return false;
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment:
    // 0x4000 passes, while 0x2000 or an offset does not.
    if ((Be16(p + 6) & 0x3FFF) != 0) return false;  // a fragment
    // Cuts off link padding behind the packet: a 40-byte IP packet in a 46-byte Ethernet payload
    // is read as 40. A length field below the header size is caught by the check before the UDP
    // header is read.
    n = std::min<size_t>(n, Be16(p + 2));
  } else if ((p[0] >> 4) == 6) {
    ip_header = 40;
    // The UDP header must follow the fixed header directly, so a packet with IPv6 extension
    // headers gives no payload.
    if (n < ip_header || p[6] != 17) return false;
    // Unlike the IPv4 total, the IPv6 length field leaves out the 40-byte header.
    n = std::min<size_t>(n, 40u + Be16(p + 4));
  } else {
    return false;
  }
  if (n < ip_header + 8) return false;
  const uint8_t* udp = p + ip_header;
  const size_t udp_length = Be16(udp + 4);
  // A datagram cut short by the capture claims more bytes than are there and is dropped instead of
  // passed on truncated.
  if (udp_length < 8 || udp_length > n - ip_header) return false;
  *port = Be16(udp + 2);
  *payload = udp + 8;
  *length = udp_length - 8;
  return true;
}

}  // namespace

std::vector<uint16_t> QvplaySdpPorts(const std::string& sdp) {
  std::vector<uint16_t> ports;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("m=", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    std::string media;
    long port = 0;
    // "m=video 5004 RTP/AVP 96" gives 5004. Port 0, which SDP uses for a media stream that is
    // turned off, is left out, as is a line whose second field is not a number.
    if (fields >> media >> port && port > 0 && port <= 65535) {
      ports.push_back(static_cast<uint16_t>(port));
    }
  }
  return ports;
}

namespace {

// The UDP payload of a captured frame of a link type (its header in front of the IP packet);
// false for none, or for a link qvplay does not read (*known false).
bool LinkPayload(uint32_t link, const uint8_t* p, size_t n, uint16_t* port, const uint8_t** payload,
                 size_t* length, bool* known) {
  *known = true;
  size_t skip = 0;
  // A type of 0 means that the link names no protocol that is read here; the version bits of the
  // IP packet then decide in UdpPayload.
  uint16_t type = 0x0800;
  if (link == 1) {  // Ethernet, perhaps behind VLAN tags
    skip = 14;
    if (n < skip) return false;
    type = Be16(p + 12);
    // Each VLAN tag adds 4 bytes, with the next type in its last two. One tag moves the IP packet
    // from offset 14 to 18, two move it to 22.
    while ((type == 0x8100 || type == 0x88A8) && n >= skip + 4) {
      type = Be16(p + skip + 2);
      skip += 4;
    }
  } else if (link == 113) {  // Linux cooked
    skip = 16;
    if (n < skip) return false;
    type = Be16(p + 14);
  } else if (link == 276) {  // Linux cooked, version 2
    skip = 20;
    if (n < skip) return false;
    type = Be16(p);
  } else if (link == 0 || link == 108) {  // BSD loopback: the family word
    // The family word is skipped unread, as its values for IPv6 differ between systems.
    skip = 4;
    type = 0;
  } else if (link == 101 || link == 228 || link == 229 || link == 12) {  // raw IP
    type = 0;
  } else {
    *known = false;
    return false;
  }
  if (n < skip || (type != 0 && type != 0x0800 && type != 0x86DD)) return false;
  // An empty datagram counts as none. The link is still known then, so the readers go on with the
  // next packet.
  return UdpPayload(p + skip, n - skip, port, payload, length) && *length > 0;
}

// The blocks of a pcapng file: a section header (its byte order), interface descriptions (link
// type, time unit) and packets (enhanced or simple); other blocks are passed over.
bool ReadPcapng(const std::vector<uint8_t>& file, std::vector<QvplayPcapPacket>* out,
                uint64_t* damaged) {
  struct Interface {
    uint32_t link;
    uint64_t per_second;  // time units a second
    uint32_t snap;
  };
  // Packets name their interface by its position in this list, which starts anew with each
  // section.
  std::vector<Interface> interfaces;
  bool swap = false;
  size_t at = 0;
  while (at < file.size()) {
    // The smallest block is 12 bytes: its type and its length at both ends. A shorter tail counts
    // as damage, and the packets read before it are kept.
    if (file.size() - at < 12) {
      ++*damaged;
      break;
    }
    const uint8_t* b = file.data() + at;
    const uint32_t type = Le32(b, swap);
    // This type reads the same in both byte orders, so it is recognised before the order of the
    // new section is known. The order mark behind it then sets swap, which the length below
    // already needs.
    if (type == 0x0A0D0D0Au) {  // a new section, perhaps of the other byte order
      const uint32_t order = Le32(b + 8, false);
      if (order != 0x1A2B3C4Du && order != 0x4D3C2B1Au) return false;
      swap = order == 0x4D3C2B1Au;
      interfaces.clear();
    } else if (at == 0) {
      return false;
    }
    const uint32_t total = Le32(b + 4, swap);
    // The length stands at both ends of a block. When the two disagree or do not fit, the start of
    // the next block is unknown, so reading stops there with the packets found so far.
    if (total < 12 || total % 4 != 0 || total > file.size() - at ||
        Le32(b + total - 4, swap) != total) {
      ++*damaged;
      break;
    }
    // Moves on before the body is parsed, so that each continue below leads to the next block.
    at += total;
    const uint8_t* body = b + 8;
    const size_t body_size = total - 12;
    if (type == 1 && body_size >= 8) {
      // Without a time unit option, stamps count microseconds.
      Interface i{Le16(body, swap), 1000000, Le32(body + 4, swap)};
      // Options: the time unit (code 9) as a power of ten, or of two with the high bit.
      for (size_t o = 8; o + 4 <= body_size;) {
        const uint32_t code = Le16(body + o, swap), len = Le16(body + o + 2, swap);
        if (code == 0 || len > body_size - o - 4) break;
        if (code == 9 && len >= 1) {
          const uint8_t r = body[o + 4];
          const uint32_t power = r & 0x7F;
          // The limits keep the unit within 64 bits; an exponent beyond them leaves the
          // microsecond default. A byte of 9 gives 10^9 units a second, 0x8A gives 2^10 = 1024.
          if ((r & 0x80) != 0 ? power <= 62 : power <= 18) {
            i.per_second = (r & 0x80) != 0 ? uint64_t{1} << power : 1;
            for (uint32_t k = 0; (r & 0x80) == 0 && k < power; ++k) i.per_second *= 10;
          }
        }
        // Option values are padded to 4 bytes, so a one-byte value takes 8 bytes with its code and
        // length.
        o += 4 + ((len + 3) & ~3u);
      }
      interfaces.push_back(i);
      continue;
    }
    const uint8_t* p = nullptr;
    size_t n = 0;
    uint64_t stamp = 0;
    const Interface* in = nullptr;
    if (type == 6 && body_size >= 20) {  // enhanced packet
      const uint32_t id = Le32(body, swap);
      // A packet of an interface that this section has not described has no known link type, so it
      // is passed over.
      if (id >= interfaces.size()) continue;
      in = &interfaces[id];
      stamp = uint64_t{Le32(body + 4, swap)} << 32 | Le32(body + 8, swap);
      n = Le32(body + 12, swap);
      // The 20 bytes are the interface, the two halves of the stamp, the captured length and the
      // original length. Only this packet is lost, since the block's own length still leads to the
      // next one.
      if (n > body_size - 20) {
        ++*damaged;
        continue;
      }
      p = body + 20;
    } else if (type == 3 && body_size >= 4 && !interfaces.empty()) {  // simple packet
      in = &interfaces[0];
      // A simple packet stores only its original length. The bytes present are the least of that,
      // the block's room and the interface's snap length, where 0 means no limit. It has no time,
      // so its stamp stays 0.
      n = std::min<size_t>(Le32(body, swap), body_size - 4);
      if (in->snap != 0) n = std::min<size_t>(n, in->snap);
      p = body + 4;
    } else {
      continue;
    }
    const uint8_t* payload = nullptr;
    size_t length = 0;
    uint16_t port = 0;
    bool known = true;
    if (!LinkPayload(in->link, p, n, &port, &payload, &length, &known)) {
      // A link type that is not read fails the whole file, whereas a frame without a UDP payload
      // is skipped.
      if (!known) return false;
      continue;
    }
    // In microseconds, held below 2^62 (a time only paces the packets).
    const double us = static_cast<double>(stamp) * 1e6 / static_cast<double>(in->per_second);
    // The payload points into the file's bytes, so the buffer must outlive the packet list.
    out->push_back(
        {us < 4.6e18 ? static_cast<int64_t>(us) : int64_t{1} << 62, port, payload, length});
  }
  return true;
}

}  // namespace

bool QvplayReadPcap(const std::vector<uint8_t>& file, std::vector<QvplayPcapPacket>* out,
                    uint64_t* damaged) {
  if (file.size() >= 12 && Le32(file.data(), false) == 0x0A0D0D0Au) {
    return ReadPcapng(file, out, damaged);
  }
  if (file.size() < 24) return false;
  // The magic gives the byte order and whether the fractions of a second are microseconds or
  // nanoseconds.
  const uint32_t magic = Le32(file.data(), false);
  bool swap, nano;
  if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
    swap = false, nano = magic == 0xA1B23C4Du;
  } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
    swap = true, nano = magic == 0x4D3CB2A1u;
  } else {
    return false;
  }
  // The link type is in the low 16 bits; the upper half of the field can carry other information.
  const uint32_t link = Le32(file.data() + 20, swap) & 0xFFFF;
  size_t at = 24;
  while (at < file.size()) {
    if (file.size() - at < 16) {
      ++*damaged;
      break;
    }
    const uint8_t* r = file.data() + at;
    // Widened to 64 bits so that the seconds can be multiplied into microseconds below.
    const int64_t seconds = Le32(r, swap), fraction = Le32(r + 4, swap);
    const uint32_t captured = Le32(r + 8, swap);
    // Records have no mark to find the next one by, so a length beyond the file or above 262144
    // bytes ends the reading. What came before it is kept.
    if (captured > file.size() - at - 16 || captured > (1u << 18)) {
      ++*damaged;
      break;
    }
    at += 16 + captured;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    uint16_t port = 0;
    bool known = true;
    if (!LinkPayload(link, r + 16, captured, &port, &payload, &length, &known)) {
      if (!known) return false;
      continue;
    }
    // One second and 500000000 ns give 1500000 microseconds; in a microsecond file the fraction is
    // added as it stands.
    out->push_back(
        {seconds * 1000000 + (nano ? fraction / 1000 : fraction), port, payload, length});
  }
  return true;
}

std::vector<uint8_t> QvplayHeaderPayloadTypes(const uint8_t* header, size_t size) {
  VEK_MEDIAINFO h{};
  // An empty result means the header gives no usable table. StreamFilter then takes each datagram
  // instead of none.
  std::vector<uint8_t> types;
  if (size != VEK_MEDIA_HEADER_SIZE || VEKReadMediaHeader(header, 40, &h) == 0 ||
      h.system_format != 4) {
    return types;
  }
  // The stream table the player's RTP demuxer builds from the header alone.
  if (h.video_format != 0)
    types.push_back(static_cast<uint8_t>(DIZARtpPayloadType(h.video_format, 0)));
  // The audio payload type depends on the sample rate as well as on the format.
  if (h.audio_format != 0) {
    types.push_back(static_cast<uint8_t>(DIZARtpPayloadType(h.audio_format, h.audio_samplesrate)));
  }
  types.push_back(RTP_PRIVATE_PAYLOAD_TYPE);
  return types;
}

// The length is tested before the bytes are read, and the marker bit is masked off before the type
// is compared.
bool QvplayIsStreamPacket(const uint8_t* p, size_t n, const std::vector<uint8_t>& types) {
  return n >= 12 && (p[0] >> 6) == 2 &&
         std::find(types.begin(), types.end(), p[1] & 0x7F) != types.end();
}

bool QvplaySdpHasAudio(const std::string& sdp) {
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // Looks at the media name alone, so an audio line with port 0 counts here although
    // QvplaySdpPorts leaves it out.
    if (line.rfind("m=audio ", 0) == 0) return true;
  }
  return false;
}

std::vector<uint8_t> QvplaySdpAacTypes(const std::string& sdp) {
  std::vector<uint8_t> types;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=rtpmap:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    long type = -1;
    std::string name;
    if (!(fields >> type >> name) || type < 0 || type > 127) continue;
    // "97 MPEG4-GENERIC/48000/2" is cut at the slash and put in lower case, as SDP encoding names
    // do not depend on case. The result is type 97.
    name = name.substr(0, name.find('/'));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "mpeg4-generic") types.push_back(static_cast<uint8_t>(type));
  }
  return types;
}

// Turns a packet of several AAC access units into packets of one unit each. Since that uses more
// sequence numbers, *extra carries the surplus to later packets of the same payload type: packet
// 100 with three units goes out as 100, 101 and 102, *extra becomes 2, and packet 101 then goes
// out as 103. A packet that does not parse as such a group goes out whole, renumbered if need be.
// The bytes given to out may lie in a reused buffer, so they hold only during the call.
void QvplaySplitAac(const uint8_t* p, size_t n, uint16_t* extra,
                    const std::function<void(const uint8_t*, size_t)>& out) {
  std::vector<uint8_t> packet;
  const auto whole = [&] {
    if (*extra == 0 || n < 4) return out(p, n);  // its own number still holds
    packet.assign(p, p + n);
    const uint16_t seq = static_cast<uint16_t>(Be16(p + 2) + *extra);
    packet[2] = static_cast<uint8_t>(seq >> 8), packet[3] = static_cast<uint8_t>(seq);
    out(packet.data(), packet.size());
  };
  if (n < 12 || (p[0] >> 6) != 2) return whole();
  // The low four bits count the contributing sources, 4 bytes each, behind the 12-byte header.
  size_t head = 12 + 4u * (p[0] & 0x0F);
  if ((p[0] & 0x10) != 0) {
    if (n < head + 4) return whole();
    // The extension has a 4-byte header whose second half counts the words that follow: a count of
    // 1 moves head from 12 to 20. A head beyond the packet is caught by the check against end.
    head += 4 + 4u * Be16(p + head + 2);
  }
  size_t end = n;
  if ((p[0] & 0x20) != 0) {
    // The last byte counts the padding, itself included, so 0 or more than what follows the fixed
    // header is invalid.
    if (p[n - 1] == 0 || p[n - 1] > n - 12) return whole();
    end -= p[n - 1];
  }
  if (end < head + 2) return whole();
  // Headers of 13 bits of size and 3 of index (AAC-hbr), then the access units in a row.
  const size_t bits = Be16(p + head), count = bits / 16;
  // The length field counts bits: 32 means two 16-bit headers. The last test makes sure that both
  // header bytes of each unit are present before they are read.
  if (bits == 0 || bits % 16 != 0 || end - head - 2 < 2 * count) return whole();
  const size_t data = head + 2 + 2 * count;
  size_t total = 0;
  // The shift drops the 3 index bits: 0x0C80 is a unit of 400 bytes.
  for (size_t i = 0; i < count; ++i) total += Be16(p + head + 2 + 2 * i) >> 3;
  // The sizes must fill the payload exactly. A fragment of a larger unit does not add up and so
  // stays whole, and the copies below cannot run past the end.
  if (count == 1 || data + total != end) return whole();
  const uint16_t seq = Be16(p + 2);
  const uint32_t stamp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
  size_t at = data;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = Be16(p + head + 2 + 2 * i) >> 3;
    packet.assign(p, p + head);
    packet[0] &= 0xDF;  // the padding stays behind
    const uint16_t s = static_cast<uint16_t>(seq + *extra + i);
    // An AAC frame covers 1024 samples and the stamp counts samples, so the third unit of a packet
    // stamped 9000 gets 11048.
    const uint32_t t = stamp + 1024u * static_cast<uint32_t>(i);
    packet[2] = static_cast<uint8_t>(s >> 8), packet[3] = static_cast<uint8_t>(s);
    for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<uint8_t>(t >> (24 - 8 * b));
    // The new payload starts with a header length of 16 bits and one header with index 0. A size
    // of 400 is written as 0C 80.
    packet.insert(packet.end(), {0x00, 0x10, static_cast<uint8_t>(size >> 5),
                                 static_cast<uint8_t>((size << 3) & 0xF8)});
    packet.insert(packet.end(), p + at, p + at + size);
    at += size;
    out(packet.data(), packet.size());
  }
  *extra = static_cast<uint16_t>(*extra + count - 1);
}

namespace {

std::string PortList(const std::vector<uint16_t>& ports) {
  std::string list;
  for (uint16_t p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
  return list;
}

}  // namespace

bool QvplayLiveReady(const std::string& input, QvplayLive* live, std::string* error) {
  // True both when neither description is given and when both are.
  if (live->sdp.empty() == live->header.empty()) {
    *error = "RTP input needs one of --sdp and --header";
    return false;
  }
  const std::string& file = live->sdp.empty() ? live->header : live->sdp;
  live->description.clear();
  // A description or media header is small: the port takes no description beyond 1 MiB.
  if (!qv::tools::ReadInput("qvplay", file, &live->description, 1u << 20)) {
    // The reader reports its own failure, so false with an empty error means there is nothing more
    // to say.
    error->clear();
    return false;
  }
  in_addr ip{};
  uint16_t port = 0;
  if (QvplayIsUdp(input) && !ParseUdp(input, &ip, &port)) {
    *error = input + " is no udp://IP:PORT";
    return false;
  }
  if (!QvplayIsUdp(input) && access(input.c_str(), R_OK) != 0) {
    *error = "cannot read " + input;
    return false;
  }
  if (!QvplayIsUdp(input)) {
    // Refuses an oversized regular file before playback starts. A pipe has no size to ask for, so
    // the read in FeedPcap holds to the same limit again.
    struct stat st {};
    if (stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kQvplayPcapLimit) {
      *error = input + " is larger than the " + std::to_string(kQvplayPcapLimit >> 20) +
               " MiB qvplay reads of a pcap file";
      return false;
    }
  }
  if (!live->sdp.empty()) {
    // A description that names none of the input's ports describes another stream.
    const std::vector<uint16_t> ports =
        QvplaySdpPorts(std::string(live->description.begin(), live->description.end()));
    if (ports.empty()) {
      *error = live->sdp + " has no media line with a port";
      return false;
    }
    // Applies to live input alone; for a capture, FeedPcap finds out whether any datagram goes to
    // these ports.
    if (QvplayIsUdp(input) && std::find(ports.begin(), ports.end(), port) == ports.end()) {
      *error = live->sdp + " has no media line for port " + std::to_string(port) +
               " (its ports: " + PortList(ports) + ")";
      return false;
    }
  }
  return true;
}

bool QvplayLiveOpen(int32_t port, const QvplayLive& live, bool real_time, std::string* error) {
  const std::vector<uint8_t>& text = live.description;
  // The mode is set before the stream is opened: 0 for real time, 1 otherwise.
  if (PlayQ7_SetStreamOpenMode(port, real_time ? 0 : 1) != 1) {
    *error = "the port refused the stream mode (error " +
             std::to_string(PlayQ7_GetLastError(port)) + ")";
    return false;
  }
  int opened;
  if (!live.sdp.empty()) {
    if (text.empty()) {
      *error = live.sdp + " is no session description";
      return false;
    }
    // The structure points at the description's bytes, so live must stay unchanged during the
    // call.
    _PLAYQ7_SESSION_INFO_ info{1, static_cast<int32_t>(text.size()),
                               reinterpret_cast<const char*>(text.data())};
    opened = PlayQ7_OpenStreamAdvanced(port, 1, &info, 4 << 20);
  } else {
    if (text.size() != 40) {
      *error = live.header + " is no 40-byte media header";
      return false;
    }
    opened = PlayQ7_OpenStream(port, text.data(), 40, 4 << 20);
  }
  if (opened != 1) {
    *error = "the player did not open the stream (error " +
             std::to_string(PlayQ7_GetLastError(port)) + ")";
    return false;
  }
  return true;
}

namespace {

// Which datagrams are the stream's: with a description, those to its media lines' ports;
// with a media header, the RTP packets of the payload types the player takes from it.
struct StreamFilter {
  // Stays empty in header mode, which selects by payload type instead.
  std::vector<uint16_t> ports;  // from --sdp
  bool by_type = false;         // --header
  std::vector<uint8_t> types;
  std::vector<uint8_t> aac;      // payload types of AAC with AU headers, and for each
  uint16_t aac_extra[128] = {};  // the access units split off so far
  uint16_t type_port[128] = {};  // --header: the port each payload type came to

  explicit StreamFilter(const QvplayLive& live) {
    if (!live.sdp.empty()) {
      const std::string text(live.description.begin(), live.description.end());
      ports = QvplaySdpPorts(text);
      aac = QvplaySdpAacTypes(text);
    } else {
      by_type = true;
      types = QvplayHeaderPayloadTypes(live.description.data(), live.description.size());
    }
  }
  bool Takes(uint16_t port, const uint8_t* p, size_t n) {
    // The header gave no usable payload types, so there is nothing to select by.
    if (by_type && types.empty()) return true;
    if (by_type) {
      if (!QvplayIsStreamPacket(p, n, types)) return false;
      // Each kind of the stream comes to one port: the one it was first seen on.
      uint16_t& first = type_port[p[1] & 0x7F];
      // The result depends on the order of the calls, as the first packet of a type claims its
      // port. FeedUdp passes 0, which leaves the entry unset and lets the port test succeed.
      if (first == 0) first = port;
      return first == port;
    }
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  }
  // A datagram of the stream to `feed`, as the player takes it.
  void Pass(const uint8_t* p, size_t n, const std::function<void(const uint8_t*, size_t)>& feed) {
    if (n >= 12 && std::find(aac.begin(), aac.end(), p[1] & 0x7F) != aac.end()) {
      // The surplus belongs to the payload type and lasts as long as the filter, so one filter
      // must serve a whole feed.
      return QvplaySplitAac(p, n, &aac_extra[p[1] & 0x7F], feed);
    }
    feed(p, n);
  }
};

// One datagram into the port, retried while its source is full (after a stop signal only while
// `draining`, the last datagrams of a live input); false when refused.
bool Feed(int32_t port, const uint8_t* p, size_t n, const std::function<void(uint32_t)>& fed,
          bool draining = false) {
  for (;;) {
    if (PlayQ7_InputData(port, p, static_cast<uint32_t>(n)) == 1) {
      fed(static_cast<uint32_t>(n));
      return true;
    }
    // Only a full buffer is worth waiting for; another error refuses the datagram at once. Without
    // the stop test, a port that no longer empties would hold the feeder here after a signal.
    if (PlayQ7_GetLastError(port) != PLAYQ7_BUF_OVER || (g_stop != 0 && !draining)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool FeedPcap(int32_t port, const std::string& path, const QvplayLive& live, bool realtime,
              const std::function<void(uint32_t)>& fed, QvplayRtpCounter* rtp, uint64_t* damaged,
              std::string* error) {
  std::vector<uint8_t> file;
  // Held to the bound as it is read, a pipe or a growing file too; the reader says why it failed.
  if (!qv::tools::ReadInput("qvplay", path, &file, kQvplayPcapLimit)) {
    error->clear();
    return false;
  }
  std::vector<QvplayPcapPacket> packets;
  if (!QvplayReadPcap(file, &packets, damaged)) {
    *error = path + " is no pcap file of a link qvplay reads";
    return false;
  }
  StreamFilter filter(live);
  // In capture order: the first packets of the stream decide its ports.
  size_t kept = 0;
  for (const QvplayPcapPacket& p : packets) {
    // Compacts the list in place; kept never passes the packet being read, so nothing unread is
    // overwritten.
    if (filter.Takes(p.port, p.payload, p.size)) packets[kept++] = p;
  }
  packets.resize(kept);
  if (packets.empty()) {
    *error = filter.by_type ? "no datagram of " + path + " is an RTP packet of the stream that " +
                                  live.header + " describes"
                            : "no datagram of " + path + " goes to a port of " + live.sdp +
                                  " (ports " + PortList(filter.ports) + ")";
    return false;
  }
  const auto begin = std::chrono::steady_clock::now();
  const int64_t first = packets.front().us;
  for (const QvplayPcapPacket& p : packets) {
    if (g_stop != 0) break;
    // Times are relative to the first packet kept, and the sleep is until a fixed moment, so time
    // spent in Feed does not add up. A packet 2.5 s after the first waits until begin + 2.5 s. One
    // that is not later than the first, or an hour or more ahead, goes out without a wait.
    const int64_t ahead = p.us - first;
    if (realtime && ahead > 0 && ahead < int64_t{3600} * 1000000) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(ahead));
    }
    // Counted before Pass, which may renumber packets; the loss count needs the sender's own
    // sequence numbers.
    rtp->Packet(p.payload, p.size);
    filter.Pass(p.payload, p.size, [&](const uint8_t* q, size_t m) {
      if (!Feed(port, q, m, fed)) ++*damaged;
    });
  }
  return true;
}

bool FeedUdp(int32_t port, const std::string& url, const QvplayLive& live,
             const std::function<void(uint32_t)>& fed, QvplayRtpCounter* rtp, uint64_t* damaged,
             std::string* error) {
  in_addr ip{};
  uint16_t first = 0;
  if (!ParseUdp(url, &ip, &first)) {
    *error = url + " is no udp://IP:PORT";
    return false;
  }
  StreamFilter filter(live);
  std::vector<uint16_t> ports = filter.ports;
  // In header mode the filter has no ports, so this leaves just the port of the URL.
  if (std::find(ports.begin(), ports.end(), first) == ports.end())
    ports.insert(ports.begin(), first);
  std::vector<int> fds;
  auto close_all = [&fds] {
    for (int fd : fds) close(fd);
  };
  for (uint16_t p : ports) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("no socket: ") + strerror(errno);
      close_all();
      return false;
    }
    fds.push_back(fd);
    // Room for a burst while the port is busy: a live sender does not wait.
    const int size = 8 << 20;
    // The result is not checked, as the kernel may grant less than the 8 MiB asked for and the
    // input still works.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
    // Must be set before bind to have an effect on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ip;
    a.sin_port = htons(p);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *error = "cannot bind " + url.substr(0, url.rfind(':') + 1) + std::to_string(p) + ": " +
               strerror(errno);
      close_all();
      return false;
    }
  }
  fprintf(stderr, "qvplay: listening on %s (ports %s)\n", url.c_str(), PortList(ports).c_str());
  fflush(stderr);
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<int64_t>(live.duration * 1000));
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  // Larger than the largest UDP datagram, so recv does not truncate one.
  std::vector<uint8_t> buf(65536);
  bool draining = false;
  // Reads a socket until nothing is waiting, without blocking. It sees draining by reference, so
  // the change after the main loop reaches the Feed calls made from here.
  auto take = [&](int fd) {
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      // Every socket is bound to a port of the stream: only the header mode has more to tell.
      if (!filter.by_type || filter.Takes(0, buf.data(), static_cast<size_t>(n))) {
        rtp->Packet(buf.data(), static_cast<size_t>(n));
        filter.Pass(buf.data(), static_cast<size_t>(n), [&](const uint8_t* q, size_t m) {
          if (!Feed(port, q, m, fed, draining)) ++*damaged;
        });
      }
    }
  };
  while (g_stop == 0 && (live.duration <= 0 || std::chrono::steady_clock::now() < end)) {
    // The 100 ms limit lets the loop notice the end of the duration or a stop signal while no
    // packets arrive. An interrupted poll goes round again, where g_stop is tested.
    if (poll(polls.data(), polls.size(), 100) < 0 && errno != EINTR) break;
    for (const pollfd& p : polls) {
      if ((p.revents & POLLIN) != 0) take(p.fd);
    }
  }
  // What arrived before the end still plays (the stop stays seen by other inputs playing).
  draining = true;
  for (int fd : fds) take(fd);
  close_all();
  return true;
}

}  // namespace

bool QvplayLiveFeed(int32_t port, const std::string& input, const QvplayLive& live, bool realtime,
                    const std::function<void(uint32_t)>& fed, uint64_t* damaged, std::string* error,
                    QvplayRtpCounter* rtp) {
  // Stands in when the caller wants no counts, so the feeders can use rtp without a null test.
  QvplayRtpCounter unasked;
  if (rtp == nullptr) rtp = &unasked;
  // Several inputs may play at once: the first to begin takes the signals, the last to end
  // gives them back.
  static std::mutex mu;
  // The count and the saved handlers are shared by the feeds and touched only under mu.
  static int feeding = 0;
  static struct sigaction old_int {
  }, old_term{};
  {
    std::lock_guard<std::mutex> g(mu);
    if (feeding++ == 0) {
      // Cleared by the first feed alone: an input that starts while others play must still see a
      // stop already asked for.
      g_stop = 0;
      struct sigaction stop {};
      stop.sa_handler = OnStopSignal;
      sigemptyset(&stop.sa_mask);
      sigaction(SIGINT, &stop, &old_int);
      sigaction(SIGTERM, &stop, &old_term);
    }
  }
  // Runs outside the lock, so that several inputs can feed at the same time. Both results come
  // back here, so the count is lowered after a failure too.
  const bool ok = QvplayIsUdp(input)
                      ? FeedUdp(port, input, live, fed, rtp, damaged, error)
                      : FeedPcap(port, input, live, realtime, fed, rtp, damaged, error);
  std::lock_guard<std::mutex> g(mu);
  if (--feeding == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
  return ok;
}
