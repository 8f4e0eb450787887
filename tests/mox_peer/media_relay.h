// The conference peer's media relay: the streams of a room register their
// address with their NAT message (command 0, answered by its echo), and the
// relay hands media and feedback between them by the 9-byte media head.
// RTP and a send stream's RTCP go to every other client's receive stream of
// the room; a receive stream's RTCP goes to the send stream of the client
// its head names (0: the room's sharer), marked small video (role 2) when
// that receiver subscribed the small video. Anything else is dropped and
// counted. Optionally every relayed datagram is written once, head
// stripped, to a pcap file as UDP to port 5004 (RTP) or 5005 (RTCP).
// The streams of a speed-test session end in the relay's own probe end
// instead (probe_end.h). With a capacity, each stream's path to and from the
// relay is a bottleneck of that rate.
#ifndef TESTS_MOX_PEER_MEDIA_RELAY_H_
#define TESTS_MOX_PEER_MEDIA_RELAY_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tests/mox_peer/probe_end.h"
#include "tools/link_emulator/link_emulator.h"

namespace qv::tools {
class PcapWriter;
}

namespace mox_peer {

struct RelayOptions {
  uint16_t port = 0;  // 0: ephemeral
  // Each datagram the relay sends is dropped with this probability.
  double loss = 0;
  uint32_t seed = 1;
  std::string pcap;  // empty: no capture
  // Registered streams at most (about two per client) and subscriptions
  // of small video at most; past them new ones are refused.
  size_t max_streams = 1024;
  size_t max_subscriptions = 4096;
  // A stream not heard from for this long gives its place to a new one
  // when the table is full.
  uint64_t idle_ms = 60000;
  // Each stream's path to the relay and from it: a bottleneck of this rate
  // (kbit/s) with a drop-tail queue of 300 ms; 0: none.
  uint32_t capacity_kbps = 0;
  // Registrations only for the (room, client) pairs the signalling side
  // admitted (Admit), carrying a STUN binding request: junk from anyone
  // else cannot take or move a stream.
  bool admitted_only = false;
};

struct RelayStats {
  uint64_t received = 0;
  uint64_t registrations = 0;  // command 0, answered
  uint64_t relayed = 0;        // commands 1 and 2 handed on (once each)
  uint64_t copies = 0;         // datagrams sent for them (not lost)
  uint64_t lost = 0;           // sends dropped by the loss setting
  uint64_t short_datagrams = 0;
  uint64_t bad_commands = 0;  // commands 3 to 7, RTP from a receive stream
  uint64_t unregistered = 0;  // media from an address no stream registered
  uint64_t foreign_room = 0;  // a head naming a room other than the stream's
  uint64_t unrouted = 0;      // feedback for a stream nobody registered
  uint64_t refused = 0;       // registrations past the bound
  uint64_t unadmitted = 0;    // registrations of no admitted session, or not STUN
  uint64_t subscriptions_refused = 0;
  uint64_t pcap_packets = 0;
  uint64_t capacity_drops = 0;   // datagrams a full bottleneck queue dropped
  uint64_t probe_datagrams = 0;  // taken by a speed-test session's end
};

class MediaRelay {
 public:
  using Send = std::function<void(const sockaddr_in& to, const uint8_t* data, size_t length)>;

  explicit MediaRelay(const RelayOptions& options);
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // Binds 127.0.0.1 at the options' port and serves on a thread of its own.
  bool Start();
  uint16_t port() const { return port_; }

  // One datagram from `from` at `now_ms`: each copy to hand on goes to `send`.
  void Handle(const sockaddr_in& from, const uint8_t* data, size_t length, uint64_t now_ms,
              const Send& send);

  // The signalling side: `receiver` of `room` (un)subscribed the stream
  // `kind` of `clients`; the room's screen sharer (0: none).
  void Subscribe(uint32_t room, uint32_t receiver, const std::vector<uint32_t>& clients, int kind,
                 bool unsubscribe);
  void SetSharer(uint32_t room, uint32_t client);
  // With `admitted_only`: `client` joined `room` and may register its
  // streams. Dismiss takes that back and forgets the streams; DismissRoom
  // does so for every client of a room that ended.
  void Admit(uint32_t room, uint32_t client);
  void Dismiss(uint32_t room, uint32_t client);
  void DismissRoom(uint32_t room);

  // The streams of `client` in `room` are a speed-test session: they end in
  // a probe end (see probe_end.h) probing towards the client at `down_kbps`
  // (0: not). False when the end cannot start.
  bool OpenProbe(uint32_t room, uint32_t client, uint32_t down_kbps, const std::string& secret,
                 bool srtp);
  void CloseProbe(uint32_t room, uint32_t client);
  // The session's counters; false when there is none.
  bool ProbeStatsOf(uint32_t room, uint32_t client, ProbeStats* stats) const;

  RelayStats stats() const;
  // Writes what the capture holds to its file.
  void Flush();

 private:
  struct Stream {
    uint32_t room = 0;
    uint32_t client = 0;
    uint8_t role = 0;  // 1 send, 0 receive
    sockaddr_in address{};
    uint64_t heard_ms = 0;
  };
  struct Room {
    // client id -> address key of its send and receive stream
    std::map<uint32_t, uint64_t> send;
    std::map<uint32_t, uint64_t> receive;
    uint32_t sharer = 0;
  };

  static uint64_t KeyOf(const sockaddr_in& a);
  // False when the table is full (nothing is answered then).
  bool Register(const sockaddr_in& from, uint32_t room, uint32_t client, uint8_t role,
                uint64_t now_ms);
  void Forget(uint64_t key);
  bool MakeRoom(uint64_t now_ms);
  // False when the loss setting dropped it.
  bool Out(const sockaddr_in& to, const uint8_t* data, size_t length, const Send& send);
  void Capture(const sockaddr_in& from, bool rtcp, const uint8_t* payload, size_t length);
  void Serve();
  // Onto the wire towards `to`, through its bottleneck when there is one.
  void Transmit(const sockaddr_in& to, const uint8_t* data, size_t length);
  // Into Handle, through the bottleneck of `from` when there is one.
  void Receive(const sockaddr_in& from, const uint8_t* data, size_t length);
  // Hands on what crossed the bottlenecks by now; the time until the next
  // arrival (ms, at most `idle`).
  int DeliverPaths(int idle);
  std::shared_ptr<ProbeEnd> FindProbe(uint32_t room, uint32_t client) const;

  RelayOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Stream> streams_;
  std::map<uint32_t, Room> rooms_;
  // (room, receiver, sender) whose small video the receiver takes
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> small_;
  std::set<std::pair<uint32_t, uint32_t>> admitted_;
  std::mt19937 random_;
  std::bernoulli_distribution drop_;
  std::unique_ptr<qv::tools::PcapWriter> pcap_;
  RelayStats stats_;
  std::vector<uint8_t> scratch_;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<ProbeEnd>> probes_;

  // A stream address's two bottlenecks (with a capacity only).
  struct Path {
    sockaddr_in address{};
    std::unique_ptr<qvtools::LinkEmulator> up;
    std::unique_ptr<qvtools::LinkEmulator> down;
    uint64_t used_ms = 0;
  };
  // Taken after mutex_ where both are held.
  std::mutex paths_mutex_;
  std::atomic<uint64_t> capacity_drops_{0};
  const Send transmit_ = [this](const sockaddr_in& to, const uint8_t* data, size_t length) {
    Transmit(to, data, length);
  };
  std::unordered_map<uint64_t, Path> paths_;
  Path* PathOf(const sockaddr_in& address, uint64_t now_ms);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_MEDIA_RELAY_H_
