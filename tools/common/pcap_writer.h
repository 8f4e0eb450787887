// Classic pcap files (microsecond time stamps, Ethernet link type) of UDP
// datagrams between ports of 127.0.0.1 (by default from 40000 to <port>), as
// capture tools and tshark read them.
//
//   qv::tools::PcapWriter pcap("out.pcap", 5004);
//   pcap.Add(packet, length, time_us);
//   pcap.Add(packet, length, time_us, source_port, 5005);
#ifndef QV_TOOLS_COMMON_PCAP_WRITER_H_
#define QV_TOOLS_COMMON_PCAP_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <fstream>
#include <string>
#include <vector>

namespace qv::tools {

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path, uint16_t port = 5004)
      : out_(path, std::ios::binary), port_(port) {
    Put32(0xA1B2C3D4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(1);
  }

  // Without a time, datagram n is stamped n seconds: the capture stays in
  // order.
  void Add(const uint8_t* datagram, size_t len) { Add(datagram, len, uint64_t{count_} * 1000000); }

  void Add(const uint8_t* datagram, size_t len, uint64_t time_us) {
    Add(datagram, len, time_us, 40000, port_);
  }

  void Add(const uint8_t* datagram, size_t len, uint64_t time_us, uint16_t from_port,
           uint16_t to_port) {
    std::vector<uint8_t> frame(14, 0);
    frame[12] = 0x08;  // IPv4
    const size_t ip_len = 20 + 8 + len;
    const uint8_t ip[20] = {0x45, 0, Hi(ip_len), Lo(ip_len), Hi(count_), Lo(count_), 0,   0, 64, 17,
                            0,    0, 127,        0,          0,          1,          127, 0, 0,  1};
    frame.insert(frame.end(), ip, ip + 20);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    frame[14 + 10] = Hi(~sum & 0xFFFF);
    frame[14 + 11] = Lo(~sum & 0xFFFF);
    const size_t udp_len = 8 + len;
    const uint8_t udp[8] = {Hi(from_port), Lo(from_port), Hi(to_port), Lo(to_port),
                            Hi(udp_len),   Lo(udp_len),   0,           0};
    frame.insert(frame.end(), udp, udp + 8);
    frame.insert(frame.end(), datagram, datagram + len);
    Put32(static_cast<uint32_t>(time_us / 1000000));
    Put32(static_cast<uint32_t>(time_us % 1000000));
    Put32(static_cast<uint32_t>(frame.size()));
    Put32(static_cast<uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char*>(frame.data()), frame.size());
    ++count_;
  }
  bool good() const { return out_.good(); }
  void Flush() { out_.flush(); }
  void Close() { out_.close(); }

 private:
  static uint8_t Hi(size_t v) { return static_cast<uint8_t>(v >> 8); }
  static uint8_t Lo(size_t v) { return static_cast<uint8_t>(v); }
  void Put16(uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
  void Put32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }

  std::ofstream out_;
  uint16_t port_;
  uint32_t count_ = 0;
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_PCAP_WRITER_H_
