// Support of the tests that let outside programs judge our RTP: the tools'
// pcap writer, shell capture, the datagrams a program sends to a loopback
// socket, and tshark's fields of every frame.
#ifndef LIBQVRTC_TESTS_RTP_ORACLE_UTIL_H_
#define LIBQVRTC_TESTS_RTP_ORACLE_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qv_testing/judge.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/pcap_writer.h"

namespace qvrtc::testing {

using ::qv_testing::HaveProgram;

// Standard output of a shell command.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Datagrams that `command` (with PORT in it) sends to a loopback socket. The
// program has finished when this returns, so everything it sent is queued.
inline std::vector<std::vector<uint8_t>> CaptureDatagrams(const std::string& command) {
  std::vector<std::vector<uint8_t>> datagrams;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return datagrams;
  const int buffer = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0) {
    std::string line = command;
    line.replace(line.find("PORT"), 4, std::to_string(ntohs(addr.sin_port)));
    if (system((line + " >/dev/null 2>&1").c_str()) == 0) {
      uint8_t buf[2048];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) >= 0) datagrams.emplace_back(buf, buf + n);
    }
  }
  close(fd);
  return datagrams;
}

// A scratch folder removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/qvrtc_oracle.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using ::qv::tools::PcapWriter;

// UDP datagrams from port 40000 to `port` in a pcap made by text2pcap from a
// hex dump of them (an outside program builds the frames). False when
// text2pcap failed.
inline bool Text2Pcap(const std::vector<std::vector<uint8_t>>& datagrams,
                      const std::string& hex_path, const std::string& pcap_path,
                      uint16_t port = 5004) {
  FILE* hex = fopen(hex_path.c_str(), "w");
  if (hex == nullptr) return false;
  for (const std::vector<uint8_t>& d : datagrams) {
    for (size_t i = 0; i < d.size(); ++i) {
      if (i % 16 == 0) fprintf(hex, "%s%06zx", i == 0 ? "" : "\n", i);
      fprintf(hex, " %02x", d[i]);
    }
    fprintf(hex, "\n");
  }
  fclose(hex);
  const std::string command = "text2pcap -q -u 40000," + std::to_string(port) + " '" + hex_path +
                              "' '" + pcap_path + "' >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// One frame's fields as tshark prints them with -T fields (every occurrence,
// comma separated), in the order asked for.
using TsharkRow = std::vector<std::string>;

inline std::vector<TsharkRow> TsharkFields(const std::string& pcap, const std::string& options,
                                           const std::vector<std::string>& fields) {
  std::string command = "tshark -n -r '" + pcap + "' -d udp.port==5004,rtp " + options +
                        " -T fields -E occurrence=a -E aggregator=, -E separator=/t";
  for (const std::string& f : fields) command += " -e " + f;
  std::vector<TsharkRow> rows;
  std::istringstream lines(Capture(command + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    TsharkRow row;
    std::string cell;
    std::istringstream cells(line);
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

inline std::string HexText(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < len; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

inline std::vector<std::string> Split(const std::string& text, char by = ',') {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_RTP_ORACLE_UTIL_H_
