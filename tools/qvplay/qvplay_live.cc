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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include "mp_manager.h"
#include "playq7_api.h"

const char kQvplayLiveUsage[] =
    "RTP input: IN is udp://IP:PORT (live; every port of the description's media lines is\n"
    "bound too) or a pcap file of the RTP, described by one of\n"
    "  --sdp FILE              a session description (as ffmpeg's -sdp_file writes it)\n"
    "  --header FILE           the 40-byte media header of the stream\n"
    "  --duration S            live input ends after S seconds (else at SIGINT or SIGTERM)\n";

void QvplayAddLiveOptions(std::vector<option>* all) {
  const option mine[] = {{"sdp", required_argument, nullptr, kQvplaySdp},
                         {"header", required_argument, nullptr, kQvplayHeader},
                         {"duration", required_argument, nullptr, kQvplayDuration}};
  const auto end = all->empty() || all->back().name != nullptr ? all->end() : all->end() - 1;
  all->insert(end, std::begin(mine), std::end(mine));
  if (all->back().name != nullptr) all->push_back({nullptr, 0, nullptr, 0});
}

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
      const double s = strtod(arg, &end);
      *ok = end != arg && *end == '\0' && s > 0 && s <= 86400;
      if (*ok) live->duration = s;
      return true;
    }
    default:
      return false;
  }
}

bool QvplayReadFile(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

bool QvplayIsUdp(const std::string& input) { return input.rfind("udp://", 0) == 0; }

bool QvplayWantsLive(int argc, char** argv, const std::string& input) {
  if (QvplayIsUdp(input)) return true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--sdp") == 0 || strcmp(argv[i], "--header") == 0 ||
        strncmp(argv[i], "--sdp=", 6) == 0 || strncmp(argv[i], "--header=", 9) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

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
  if (number.empty() || *end != '\0' || p < 1 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), ip) == 1;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Le32(const uint8_t* p, bool swap) {
  return swap ? static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
              : static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

// The UDP payload of an IP packet to one of `ports` (any when empty); false for none.
bool UdpPayload(const uint8_t* p, size_t n, const std::vector<uint16_t>& ports,
                const uint8_t** payload, size_t* length) {
  if (n < 1) return false;
  size_t ip_header;
  if ((p[0] >> 4) == 4) {
    ip_header = (p[0] & 0x0F) * 4u;
    if (ip_header < 20 || n < ip_header || p[9] != 17) return false;
    if ((Be16(p + 6) & 0x3FFF) != 0) return false;  // a fragment
    n = std::min<size_t>(n, Be16(p + 2));
  } else if ((p[0] >> 4) == 6) {
    ip_header = 40;
    if (n < ip_header || p[6] != 17) return false;
    n = std::min<size_t>(n, 40u + Be16(p + 4));
  } else {
    return false;
  }
  if (n < ip_header + 8) return false;
  const uint8_t* udp = p + ip_header;
  const size_t udp_length = Be16(udp + 4);
  if (udp_length < 8 || udp_length > n - ip_header) return false;
  if (!ports.empty() && std::find(ports.begin(), ports.end(), Be16(udp + 2)) == ports.end()) {
    return false;
  }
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
    if (fields >> media >> port && port > 0 && port <= 65535) {
      ports.push_back(static_cast<uint16_t>(port));
    }
  }
  return ports;
}

bool QvplayReadPcap(const std::vector<uint8_t>& file, const std::vector<uint16_t>& ports,
                    std::vector<QvplayPcapPacket>* out, uint64_t* damaged) {
  if (file.size() < 24) return false;
  const uint32_t magic = Le32(file.data(), false);
  bool swap, nano;
  if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
    swap = false, nano = magic == 0xA1B23C4Du;
  } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
    swap = true, nano = magic == 0x4D3CB2A1u;
  } else {
    return false;
  }
  const uint32_t link = Le32(file.data() + 20, swap) & 0xFFFF;
  size_t at = 24;
  while (at < file.size()) {
    if (file.size() - at < 16) {
      ++*damaged;
      break;
    }
    const uint8_t* r = file.data() + at;
    const int64_t seconds = Le32(r, swap), fraction = Le32(r + 4, swap);
    const uint32_t captured = Le32(r + 8, swap);
    if (captured > file.size() - at - 16 || captured > (1u << 18)) {
      ++*damaged;
      break;
    }
    const uint8_t* p = r + 16;
    size_t n = captured;
    at += 16 + captured;
    // The link header in front of the IP packet.
    size_t skip = 0;
    uint16_t type = 0x0800;
    if (link == 1) {  // Ethernet, perhaps behind VLAN tags
      skip = 14;
      if (n < skip) continue;
      type = Be16(p + 12);
      while ((type == 0x8100 || type == 0x88A8) && n >= skip + 4) {
        type = Be16(p + skip + 2);
        skip += 4;
      }
    } else if (link == 113) {  // Linux cooked
      skip = 16;
      if (n < skip) continue;
      type = Be16(p + 14);
    } else if (link == 276) {  // Linux cooked, version 2
      skip = 20;
      if (n < skip) continue;
      type = Be16(p);
    } else if (link == 0 || link == 108) {  // BSD loopback: the family word
      skip = 4;
      type = 0;
    } else if (link == 101 || link == 228 || link == 229 || link == 12) {  // raw IP
      type = 0;
    } else {
      return false;
    }
    if (n < skip || (type != 0 && type != 0x0800 && type != 0x86DD)) continue;
    p += skip, n -= skip;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    if (!UdpPayload(p, n, ports, &payload, &length) || length == 0) continue;
    out->push_back({seconds * 1000000 + (nano ? fraction / 1000 : fraction),
                    std::vector<uint8_t>(payload, payload + length)});
  }
  return true;
}

bool QvplayLiveReady(const std::string& input, const QvplayLive& live, std::string* error) {
  if (live.sdp.empty() == live.header.empty()) {
    *error = "RTP input needs one of --sdp and --header";
    return false;
  }
  const std::string& file = live.sdp.empty() ? live.header : live.sdp;
  if (access(file.c_str(), R_OK) != 0) {
    *error = "cannot read " + file;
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
  return true;
}

bool QvplayLiveOpen(int32_t port, const QvplayLive& live, bool real_time, std::string* error) {
  if (live.sdp.empty() == live.header.empty()) {
    *error = "RTP input needs one of --sdp and --header";
    return false;
  }
  std::vector<uint8_t> text;
  if (!QvplayReadFile(live.sdp.empty() ? live.header : live.sdp, &text)) {
    *error = "cannot read " + (live.sdp.empty() ? live.header : live.sdp);
    return false;
  }
  if (PlayQ7_SetStreamOpenMode(port, real_time ? 0 : 1) != 1) {
    *error = "the port refused the stream mode (error " +
             std::to_string(PlayQ7_GetLastError(port)) + ")";
    return false;
  }
  int opened;
  if (!live.sdp.empty()) {
    if (text.empty() || text.size() > (1u << 20)) {
      *error = live.sdp + " is no session description";
      return false;
    }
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

// One datagram into the port, retried while its source is full; false when refused.
bool Feed(int32_t port, const uint8_t* p, size_t n, const std::function<void(uint32_t)>& fed) {
  for (;;) {
    if (PlayQ7_InputData(port, p, static_cast<uint32_t>(n)) == 1) {
      fed(static_cast<uint32_t>(n));
      return true;
    }
    if (PlayQ7_GetLastError(port) != PLAYQ7_BUF_OVER || g_stop != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool FeedPcap(int32_t port, const std::string& path, const std::vector<uint16_t>& ports,
              bool realtime, const std::function<void(uint32_t)>& fed, uint64_t* damaged,
              std::string* error) {
  std::vector<uint8_t> file;
  if (!QvplayReadFile(path, &file)) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<QvplayPcapPacket> packets;
  if (!QvplayReadPcap(file, ports, &packets, damaged)) {
    *error = path + " is no pcap file of a link qvplay reads";
    return false;
  }
  file.clear();
  const auto begin = std::chrono::steady_clock::now();
  const int64_t first = packets.empty() ? 0 : packets.front().us;
  for (const QvplayPcapPacket& p : packets) {
    if (g_stop != 0) break;
    const int64_t ahead = p.us - first;
    if (realtime && ahead > 0 && ahead < int64_t{3600} * 1000000) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(ahead));
    }
    if (!Feed(port, p.payload.data(), p.payload.size(), fed)) ++*damaged;
  }
  return true;
}

bool FeedUdp(int32_t port, const std::string& url, std::vector<uint16_t> ports,
             const QvplayLive& live, const std::function<void(uint32_t)>& fed, uint64_t* damaged,
             std::string* error) {
  in_addr ip{};
  uint16_t first = 0;
  if (!ParseUdp(url, &ip, &first)) {
    *error = url + " is no udp://IP:PORT";
    return false;
  }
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
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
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
  std::string list;
  for (uint16_t p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
  fprintf(stderr, "qvplay: listening on %s (ports %s)\n", url.c_str(), list.c_str());
  fflush(stderr);
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<int64_t>(live.duration * 1000));
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<uint8_t> buf(65536);
  auto take = [&](int fd) {
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      if (!Feed(port, buf.data(), static_cast<size_t>(n), fed)) ++*damaged;
    }
  };
  while (g_stop == 0 && (live.duration <= 0 || std::chrono::steady_clock::now() < end)) {
    if (poll(polls.data(), polls.size(), 100) < 0 && errno != EINTR) break;
    for (const pollfd& p : polls) {
      if ((p.revents & POLLIN) != 0) take(p.fd);
    }
  }
  // What arrived before the end still plays.
  g_stop = 0;
  for (int fd : fds) take(fd);
  close_all();
  return true;
}

}  // namespace

bool QvplayLiveFeed(int32_t port, const std::string& input, const QvplayLive& live, bool realtime,
                    const std::function<void(uint32_t)>& fed, uint64_t* damaged,
                    std::string* error) {
  std::vector<uint16_t> ports;
  if (!live.sdp.empty()) {
    std::vector<uint8_t> text;
    if (QvplayReadFile(live.sdp, &text))
      ports = QvplaySdpPorts(std::string(text.begin(), text.end()));
  }
  g_stop = 0;
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &stop, &old_int);
  sigaction(SIGTERM, &stop, &old_term);
  const bool ok = QvplayIsUdp(input) ? FeedUdp(port, input, ports, live, fed, damaged, error)
                                     : FeedPcap(port, input, ports, realtime, fed, damaged, error);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return ok;
}
