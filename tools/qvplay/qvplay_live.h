// qvplay's RTP inputs: live RTP on udp://IP:PORT, or a pcap file of it, described by a session
// description (--sdp FILE, the port opened with PlayQ7_OpenStreamAdvanced) or a 40-byte media
// header (--header FILE); every datagram of the stream goes to the port as it is (but AAC
// with several access units in a packet, which goes as one packet per unit).
#ifndef QV_TOOLS_QVPLAY_QVPLAY_LIVE_H_
#define QV_TOOLS_QVPLAY_QVPLAY_LIVE_H_

#include <getopt.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct QvplayLive {
  std::string sdp;      // --sdp FILE
  std::string header;   // --header FILE
  double duration = 0;  // --duration S: live input ends after S seconds (0: at a signal)
  // The bytes of --sdp or --header, read once by QvplayLiveReady.
  std::vector<uint8_t> description;
};

// getopt_long codes of the RTP input flags.
enum { kQvplaySdp = 1300, kQvplayHeader, kQvplayDuration };
// Appends the flags to `all` (which ends with the zero entry, kept last).
void QvplayAddLiveOptions(std::vector<option>* all);
extern const char kQvplayLiveUsage[];
// Whether `code` is one of the flags; `*ok` false for a bad value.
bool QvplayLiveOption(int code, const char* arg, QvplayLive* live, bool* ok);
// Whether the parsed command line names RTP input: a udp:// address, or --sdp / --header.
bool QvplayWantsLive(const std::string& input, const QvplayLive& live);
bool QvplayIsUdp(const std::string& input);

// Whether the input and its description can be read, and the description fits the input
// (else a usage or file error, with the reason; an empty reason was printed already). Keeps
// the description's bytes in `live`.
bool QvplayLiveReady(const std::string& input, QvplayLive* live, std::string* error);
// Opens the port on the description QvplayLiveReady took (of --sdp, else of --header), in
// real-time stream mode when `real_time` (live input, or a pcap at its own pace); false with the
// reason.
bool QvplayLiveOpen(int32_t port, const QvplayLive& live, bool real_time, std::string* error);

// The RTP packets of an input each source sent (by SSRC and payload type) and how many of them
// never came: the sequence numbers from a source's first to its highest, less those that came.
class QvplayRtpCounter {
 public:
  void Packet(const uint8_t* p, size_t n);
  uint64_t received() const;
  uint64_t lost() const;

 private:
  struct Source {
    uint64_t key;
    uint32_t first, highest;  // extended sequence numbers
    uint64_t received;
  };
  std::vector<Source> sources_;
};

// Feeds the input's datagrams to the port until it ends: a pcap file at its end (at its packet
// times with `realtime`), live input after --duration or at SIGINT / SIGTERM. `fed` is told
// the bytes of each datagram the port took; `rtp`, when given, counts the RTP packets of the stream
// as they came (a loss before the player). Counts datagrams the port refused or that were damaged
// into *damaged; false (with the reason) when the input could not be read at all.
bool QvplayLiveFeed(int32_t port, const std::string& input, const QvplayLive& live, bool realtime,
                    const std::function<void(uint32_t)>& fed, uint64_t* damaged, std::string* error,
                    QvplayRtpCounter* rtp = nullptr);

// A pcap file is held whole while it plays: larger files are refused.
constexpr uint64_t kQvplayPcapLimit = uint64_t{1} << 30;

// The UDP payloads of a pcap file (classic format; Ethernet, Linux cooked, loopback or raw IP
// links; IPv4 or IPv6) with their destination ports and times in microseconds; each payload
// points into `file`, which must outlive the list. False when the bytes are no pcap file;
// damaged records end the list and are counted.
struct QvplayPcapPacket {
  int64_t us;
  uint16_t port;
  const uint8_t* payload;
  size_t size;
};
bool QvplayReadPcap(const std::vector<uint8_t>& file, std::vector<QvplayPcapPacket>* out,
                    uint64_t* damaged);
// The ports of the media lines of a session description.
std::vector<uint16_t> QvplaySdpPorts(const std::string& sdp);
// The RTP payload types the player takes from a stream opened on this 40-byte media header
// alone (its video, its audio and private data); empty when the header is no RTP header.
std::vector<uint8_t> QvplayHeaderPayloadTypes(const uint8_t* header, size_t size);
// Whether a session description has an audio media line.
bool QvplaySdpHasAudio(const std::string& sdp);
// The payload types a session description gives AAC with AU headers (mpeg4-generic).
std::vector<uint8_t> QvplaySdpAacTypes(const std::string& sdp);
// An RTP packet of AAC with AU headers as packets of one access unit each, the only form the
// player's depacketizer takes (senders such as ffmpeg put several in a packet): the same
// header, time stamps 1024 samples apart, sequence numbers moved on by *extra, the access
// units split off the stream's earlier packets, which this counts on. A packet of one access
// unit, or one that does not parse, goes out whole (its sequence number moved all the same).
void QvplaySplitAac(const uint8_t* p, size_t n, uint16_t* extra,
                    const std::function<void(const uint8_t*, size_t)>& out);
// Whether a datagram is an RTP packet of one of `types`.
bool QvplayIsStreamPacket(const uint8_t* p, size_t n, const std::vector<uint8_t>& types);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_LIVE_H_
