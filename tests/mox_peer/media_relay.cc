/*
 * Forwards media datagrams between the clients of a room over one UDP socket on 127.0.0.1. The
 * serving thread reads each datagram and passes it to the routing code, which registers the
 * sender's address as a stream or copies the datagram to other streams of the room. With a
 * capacity set, a datagram first waits in an emulated link on its way in and again on its way out,
 * and the same thread releases it when due. Streams, rooms, admissions, probes and counters share
 * mutex_; the emulated links have paths_mutex_, which is released before mutex_ is taken.
 */
#include "tests/mox_peer/media_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "tools/common/pcap_writer.h"

namespace mox_peer {

namespace {

// The head before each payload: room in bytes 0 to 3, client id in bytes 4 to 7, command and role
// in byte 8.
constexpr size_t kHead = 9;
constexpr uint16_t kRtpPort = 5004;
constexpr uint16_t kRtcpPort = 5005;
constexpr uint32_t kQueueMs = 300;
// Paths of addresses silent this long go when the table is full.
constexpr uint64_t kPathIdleMs = 5000;
// The fixed value that STUN puts in bytes 4 to 7 of its messages.
constexpr uint32_t kStunMagicCookie = 0x2112A442;

// Reads a big-endian number, so bytes 00 00 10 92 give 4242. The caller makes sure that four bytes
// are there.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A NAT message's payload: a STUN binding request (type 1, the magic cookie).
bool IsStunBindingRequest(const uint8_t* payload, size_t length) {
  // The length test comes first because the cookie is read from bytes 4 to 7; the STUN length
  // field in bytes 2 and 3 is not looked at.
  return length >= 8 && payload[0] == 0 && payload[1] == 1 && Be32(payload + 4) == kStunMagicCookie;
}

// A monotonic clock, so that setting the system time cannot disturb the idle limits or the
// emulated links.
uint64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Captures carry calendar time, as capture tools write it.
uint64_t WallUs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

}  // namespace

// A capture file that cannot be opened shows only in Start, which then fails. The seed makes the
// loss draws repeatable.
MediaRelay::MediaRelay(const RelayOptions& options)
    : options_(options), random_(options.seed), drop_(options.loss) {
  if (!options_.pcap.empty()) pcap_ = std::make_unique<qv::tools::PcapWriter>(options_.pcap);
}

// The order matters: the serving thread ends first, within about one poll wait, then the probes,
// and only then is the socket they send on closed.
MediaRelay::~MediaRelay() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  // Their callbacks send on the socket: they end first.
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<ProbeEnd>> probes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the swap is done under the lock. The probes' send callbacks take mutex_, so ending the
    // probes while holding it could deadlock.
    probes.swap(probes_);
  }
  probes.clear();
  if (fd_ >= 0) close(fd_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (pcap_) pcap_->Close();
}

bool MediaRelay::Start() {
  if (pcap_ && !pcap_->good()) return false;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks a free one, which getsockname reads back for port_.
  addr.sin_port = htons(options_.port);
  socklen_t length = sizeof(addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // A socket that was already created stays in fd_ for the destructor to close.
    return false;
  }
  // Bursts of video from several senders queue here while the thread sends.
  const int size = 4 << 20;
  // The result is not checked: the system may grant less than these 4 MiB, and the relay still
  // runs.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, since Serve leaves its loop as soon as it reads false.
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Takes in whatever has arrived, then releases what is due on the emulated links. The wait is at
// most 50 ms, which also bounds how long the destructor waits for the loop to end.
void MediaRelay::Serve() {
  uint8_t buffer[2048];
  uint64_t flushed_ms = SteadyMs();
  int wait_ms = 50;
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        // The socket is drained without blocking, so an empty queue ends the loop. A datagram of
        // zero bytes gives 0, not an error, and is counted as short later.
        if (n < 0) break;
        Receive(from, buffer, static_cast<size_t>(n));
      }
    }
    wait_ms = DeliverPaths(50);
    if (pcap_ && SteadyMs() - flushed_ms >= 1000) {
      Flush();
      flushed_ms = SteadyMs();
    }
  }
}

// Sends at once, or with a capacity set queues on the address's down link for DeliverPaths to
// send. It takes paths_mutex_ but not mutex_, so a caller may hold mutex_.
void MediaRelay::Transmit(const sockaddr_in& to, const uint8_t* data, size_t length) {
  if (options_.capacity_kbps != 0) {
    std::lock_guard<std::mutex> lock(paths_mutex_);
    const uint64_t now_ms = SteadyMs();
    if (Path* path = PathOf(to, now_ms)) {
      if (!path->down->send(data, length, static_cast<int64_t>(now_ms * 1000))) {
        ++capacity_drops_;
      }
      // Also reached when the link refused the datagram: a drop must not fall through to the
      // direct send below.
      return;
    }
  }
  sendto(fd_, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// The inbound counterpart of Transmit: a shaped datagram reaches Handle only when DeliverPaths
// releases it from the up link.
void MediaRelay::Receive(const sockaddr_in& from, const uint8_t* data, size_t length) {
  if (options_.capacity_kbps != 0) {
    std::lock_guard<std::mutex> lock(paths_mutex_);
    const uint64_t now_ms = SteadyMs();
    if (Path* path = PathOf(from, now_ms)) {
      if (!path->up->send(data, length, static_cast<int64_t>(now_ms * 1000))) ++capacity_drops_;
      return;
    }
  }
  // Reached without a capacity or when the path table is full. paths_mutex_ is already released
  // here, so Handle can lock and send.
  Handle(from, data, length, SteadyMs(), transmit_);
}

// Finds or creates the pair of links of one address; null when the table is full and nothing in it
// is idle. The caller holds paths_mutex_ and uses the pointer only while holding it, as a later
// call may erase the path.
MediaRelay::Path* MediaRelay::PathOf(const sockaddr_in& address, uint64_t now_ms) {
  const uint64_t key = KeyOf(address);
  auto it = paths_.find(key);
  if (it == paths_.end()) {
    if (paths_.size() >= 2 * options_.max_streams) {
      for (auto p = paths_.begin(); p != paths_.end();) {
        // A negative next arrival means an empty link, so a path with datagrams still in flight is
        // kept however long its address was silent.
        const bool idle = now_ms - p->second.used_ms >= kPathIdleMs &&
                          p->second.up->next_arrival_us() < 0 &&
                          p->second.down->next_arrival_us() < 0;
        p = idle ? paths_.erase(p) : std::next(p);
      }
      // Unshaped rather than unbounded.
      if (paths_.size() >= 2 * options_.max_streams) return nullptr;
    }
    qvtools::LinkConfig link;
    link.capacity_kbps = options_.capacity_kbps;
    link.queue_ms = kQueueMs;
    Path path;
    path.address = address;
    // Each direction has its own link, so traffic one way does not use up the capacity of the
    // other.
    path.up = std::make_unique<qvtools::LinkEmulator>(link);
    path.down = std::make_unique<qvtools::LinkEmulator>(link);
    it = paths_.emplace(key, std::move(path)).first;
  }
  it->second.used_ms = now_ms;
  return &it->second;
}

// Releases the datagrams that are due and returns how many milliseconds Serve may sleep, from 0 to
// `idle`.
int MediaRelay::DeliverPaths(int idle) {
  if (options_.capacity_kbps == 0) return idle;
  struct Due {
    sockaddr_in address;
    bool up;
    std::vector<uint8_t> bytes;
  };
  // Due datagrams are collected under the lock and handled after it: Handle sends, and sending may
  // take paths_mutex_ again.
  std::vector<Due> due;
  int64_t next_us = -1;
  const int64_t now_us = static_cast<int64_t>(SteadyMs() * 1000);
  {
    std::lock_guard<std::mutex> lock(paths_mutex_);
    // Not a structured binding: the lambda below takes `path`, which clang
    // (the fuzz build) refuses for a binding.
    for (auto& entry : paths_) {
      Path& path = entry.second;
      for (bool up : {true, false}) {
        qvtools::LinkEmulator& link = up ? *path.up : *path.down;
        link.deliver(now_us, [&](qvtools::Datagram& d) {
          due.push_back({path.address, up, std::move(d.bytes)});
        });
        const int64_t next = link.next_arrival_us();
        // Keeps the earliest arrival over both directions of every path; -1 stands for none.
        if (next >= 0 && (next_us < 0 || next < next_us)) next_us = next;
      }
    }
  }
  for (const Due& d : due) {
    if (d.up) {
      Handle(d.address, d.bytes.data(), d.bytes.size(), SteadyMs(), transmit_);
    } else {
      sendto(fd_, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&d.address), sizeof(d.address));
    }
  }
  if (next_us < 0) return idle;
  // Rounded up so that the poll does not wake just before the arrival: 1200 us left gives 2 ms. An
  // overdue arrival comes out at zero or below and is clamped to 0.
  const int64_t wait = (next_us - static_cast<int64_t>(SteadyMs() * 1000) + 999) / 1000;
  return static_cast<int>(std::clamp<int64_t>(wait, 0, idle));
}

// The address sits above the 16 port bits, both in network byte order. The key only has to be
// unique per address and port.
uint64_t MediaRelay::KeyOf(const sockaddr_in& a) {
  return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}

// Routes one datagram: command 0 registers a stream, 1 carries RTP and 2 RTCP. It holds mutex_
// throughout, so `send` must not take that lock.
void MediaRelay::Handle(const sockaddr_in& from, const uint8_t* data, size_t length,
                        uint64_t now_ms, const Send& send) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.received;
  // As the streams read it: nothing of 9 bytes or less is a datagram.
  if (length <= kHead) {
    ++stats_.short_datagrams;
    return;
  }
  // The top three bits are the command, the next two the role: 0x28 is command 1, role 1.
  const uint8_t command = data[8] >> 5;
  const uint8_t role = (data[8] >> 3) & 3;
  const uint64_t key = KeyOf(from);
  if (command == 0) {
    if (role > 1) {
      ++stats_.bad_commands;
      return;
    }
    // Admission needs both a known pair of room and client and a STUN binding request as payload;
    // anything else gets no answer.
    if (options_.admitted_only && (admitted_.count({Be32(data), Be32(data + 4)}) == 0 ||
                                   !IsStunBindingRequest(data + kHead, length - kHead))) {
      ++stats_.unadmitted;
      return;
    }
    if (Register(from, Be32(data), Be32(data + 4), role, now_ms)) {
      ++stats_.registrations;
      // The answer to a registration is the same datagram sent back. It can be lost to the
      // configured loss like any other.
      Out(from, data, length, send);
      if (auto probe = FindProbe(Be32(data), Be32(data + 4))) probe->Registered(role, from);
    }
    return;
  }
  if (command > 2) {
    ++stats_.bad_commands;
    return;
  }
  // Media is accepted only from an address that registered; the stream's role comes from that
  // registration, not from this datagram.
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    ++stats_.unregistered;
    return;
  }
  Stream& stream = it->second;
  stream.heard_ms = now_ms;
  if (Be32(data) != stream.room) {
    ++stats_.foreign_room;
    return;
  }
  // A client with an open probe is served by the probe alone; its media does not reach the room.
  if (auto probe = FindProbe(stream.room, stream.client)) {
    ++stats_.probe_datagrams;
    probe->FromClient(stream.role, data, length);
    return;
  }
  Room& room = rooms_[stream.room];
  const uint32_t named = Be32(data + 4);
  const bool rtcp = command == 2;
  if (stream.role == 1) {
    // The share binding sends under client id 0: its client shares.
    if (named == 0) room.sharer = stream.client;
    bool captured = false;
    // Goes to every receiving stream of the room but the sender's own. The datagram is captured
    // and counted as relayed once: with three other receivers, relayed grows by 1 and copies by up
    // to 3.
    for (const auto& [client, receiver] : room.receive) {
      if (client == stream.client) continue;
      if (!captured) {
        Capture(from, rtcp, data + kHead, length - kHead);
        captured = true;
        ++stats_.relayed;
      }
      auto to = streams_.find(receiver);
      if (to != streams_.end()) stats_.copies += Out(to->second.address, data, length, send);
    }
    if (!captured) ++stats_.unrouted;
    return;
  }
  // A receiving stream sends nothing but RTCP feedback to the sender of the media.
  if (!rtcp) {
    ++stats_.bad_commands;
    return;
  }
  // Feedback naming client 0 goes to whoever shares the screen; a sharer of 0 means nobody does,
  // and the datagram is unrouted.
  const uint32_t target = named == 0 ? room.sharer : named;
  auto sender = room.send.find(target);
  if (target == 0 || sender == room.send.end()) {
    ++stats_.unrouted;
    return;
  }
  ++stats_.relayed;
  Capture(from, true, data + kHead, length - kHead);
  auto found = streams_.find(sender->second);
  if (found == streams_.end()) return;
  const sockaddr_in& to = found->second.address;
  if (named != 0 && small_.count({stream.room, stream.client, target}) != 0) {
    scratch_.assign(data, data + length);
    // Clears the two role bits and sets role 2, marking feedback for the small video: 0x40 becomes
    // 0x50, still command 2. The change is made in a copy because `data` is read-only.
    scratch_[8] = static_cast<uint8_t>((scratch_[8] & ~0x18) | 2 << 3);
    stats_.copies += Out(to, scratch_.data(), length, send);
  } else {
    stats_.copies += Out(to, data, length, send);
  }
}

// Binds an address to a room, client and role; false when the table is full. Repeating the same
// registration only renews its time. The caller holds mutex_.
bool MediaRelay::Register(const sockaddr_in& from, uint32_t room, uint32_t client, uint8_t role,
                          uint64_t now_ms) {
  const uint64_t key = KeyOf(from);
  auto it = streams_.find(key);
  if (it != streams_.end()) {
    Stream& s = it->second;
    if (s.room == room && s.client == client && s.role == role) {
      s.heard_ms = now_ms;
      return true;
    }
    // The address now speaks for another stream, so its old one goes first.
    Forget(key);
  }
  // A stream that comes back from another address replaces its old one.
  auto r = rooms_.find(room);
  if (r != rooms_.end()) {
    auto& slot = role == 1 ? r->second.send : r->second.receive;
    auto old = slot.find(client);
    if (old != slot.end()) Forget(old->second);
  }
  if (streams_.size() >= options_.max_streams && !MakeRoom(now_ms)) {
    ++stats_.refused;
    return false;
  }
  Stream s;
  s.room = room;
  s.client = client;
  s.role = role;
  s.address = from;
  s.heard_ms = now_ms;
  streams_[key] = s;
  // Looked up afresh, because the Forget above may have erased the room and left `r` dangling.
  Room& entry = rooms_[room];
  (role == 1 ? entry.send : entry.receive)[client] = key;
  return true;
}

// Removes a stream from both tables; an unknown key is ignored. The caller holds mutex_ and must
// treat iterators into the room as invalid afterwards.
void MediaRelay::Forget(uint64_t key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  // A copy, as the erase below destroys the entry.
  const Stream s = it->second;
  streams_.erase(it);
  auto r = rooms_.find(s.room);
  if (r == rooms_.end()) return;
  auto& slot = s.role == 1 ? r->second.send : r->second.receive;
  auto entry = slot.find(s.client);
  // The slot is cleared only if it still points to this stream, not to one that took its place.
  if (entry != slot.end() && entry->second == key) slot.erase(entry);
  // A room lives only as long as it has a stream; its sharer is forgotten with it.
  if (r->second.send.empty() && r->second.receive.empty()) rooms_.erase(r);
}

// Evicts the stream that was silent longest, but only after idle_ms of silence. One is enough, as
// the caller adds one.
bool MediaRelay::MakeRoom(uint64_t now_ms) {
  auto oldest = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (oldest == streams_.end() || it->second.heard_ms < oldest->second.heard_ms) oldest = it;
  }
  if (oldest == streams_.end() || now_ms - oldest->second.heard_ms < options_.idle_ms) return false;
  Forget(oldest->first);
  return true;
}

// False means a simulated loss; true means only that the datagram was handed to `send`. Without a
// configured loss no random number is drawn.
bool MediaRelay::Out(const sockaddr_in& to, const uint8_t* data, size_t length, const Send& send) {
  if (options_.loss > 0 && drop_(random_)) {
    ++stats_.lost;
    return false;
  }
  send(to, data, length);
  return true;
}

// Stores the payload without the relay's 9-byte head, on separate ports for RTP and RTCP. The
// caller holds mutex_.
void MediaRelay::Capture(const sockaddr_in& from, bool rtcp, const uint8_t* payload,
                         size_t length) {
  if (!pcap_) return;
  pcap_->Add(payload, length, WallUs(), ntohs(from.sin_port), rtcp ? kRtcpPort : kRtpPort);
  ++stats_.pcap_packets;
}

// Records who takes the small video of whom. This does not filter what is relayed; it decides only
// which role Handle writes into the feedback.
void MediaRelay::Subscribe(uint32_t room, uint32_t receiver, const std::vector<uint32_t>& clients,
                           int kind, bool unsubscribe) {
  constexpr int kMainVideo = 1;
  constexpr int kSmallVideo = 4;
  if (kind != kMainVideo && kind != kSmallVideo) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t client : clients) {
    const auto entry = std::make_tuple(room, receiver, client);
    const bool small = kind == kSmallVideo && !unsubscribe;
    // A receiver takes one video of a client: the main one replaces the small.
    const bool main = kind == kMainVideo && !unsubscribe;
    if (!small) {
      // Subscribing to the main video or dropping the small one clears the entry; dropping the
      // main one leaves it alone.
      if (main || kind == kSmallVideo) small_.erase(entry);
      continue;
    }
    // An entry already present passes even when the set is full, so a repeated subscription is not
    // counted as refused.
    if (small_.count(entry) == 0 && small_.size() >= options_.max_subscriptions) {
      ++stats_.subscriptions_refused;
      continue;
    }
    small_.insert(entry);
  }
}

// Has no effect while the room has no stream. Client 0 clears the sharer.
void MediaRelay::SetSharer(uint32_t room, uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto r = rooms_.find(room);
  if (r != rooms_.end()) r->second.sharer = client;
}

void MediaRelay::Admit(uint32_t room, uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  admitted_.insert({room, client});
}

// Withdraws the admission and drops the client's streams under one lock, so no registration can
// slip in between. A probe is left to CloseProbe.
void MediaRelay::Dismiss(uint32_t room, uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  admitted_.erase({room, client});
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return;
  // Keys are gathered first because Forget changes the very maps searched here.
  std::vector<uint64_t> keys;
  for (const auto* side : {&r->second.send, &r->second.receive}) {
    auto s = side->find(client);
    if (s != side->end()) keys.push_back(s->second);
  }
  for (uint64_t key : keys) Forget(key);  // may erase the room
}

void MediaRelay::DismissRoom(uint32_t room) {
  std::vector<uint32_t> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is ordered by room, then client, so the room's entries lie together from {room, 0}
    // on. They are copied out because Dismiss takes mutex_ itself and erases from the set.
    for (auto it = admitted_.lower_bound({room, 0}); it != admitted_.end() && it->first == room;
         ++it) {
      clients.push_back(it->second);
    }
  }
  for (uint32_t client : clients) Dismiss(room, client);
}

// Starts a probe for a client, replacing an earlier one. If the new one cannot be set up, it
// returns false and the earlier one stays.
bool MediaRelay::OpenProbe(uint32_t room, uint32_t client, uint32_t down_kbps,
                           const std::string& secret, bool srtp) {
  // Made outside the lock: its callbacks take it.
  auto probe =
      std::make_shared<ProbeEnd>(room, client, down_kbps, secret, srtp,
                                 [this](const sockaddr_in& to, const uint8_t* data, size_t length) {
                                   // The lock is not recursive, so a probe must not send from
                                   // within Registered or FromClient, which run with mutex_ held.
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   Out(to, data, length, transmit_);
                                 });
  if (!probe->ok()) return false;
  std::shared_ptr<ProbeEnd> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = probes_[{room, client}];
    old.swap(slot);
    slot = probe;
    // Streams that registered before the session was known.
    auto r = rooms_.find(room);
    if (r != rooms_.end()) {
      for (const auto* side : {&r->second.send, &r->second.receive}) {
        auto s = side->find(client);
        if (s == side->end()) continue;
        auto found = streams_.find(s->second);
        if (found != streams_.end()) probe->Registered(found->second.role, found->second.address);
      }
    }
  }
  return true;  // `old` ends here, outside the lock
}

void MediaRelay::CloseProbe(uint32_t room, uint32_t client) {
  std::shared_ptr<ProbeEnd> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = probes_.find({room, client});
    if (it == probes_.end()) return;
    probe.swap(it->second);
    probes_.erase(it);
  }
  probe.reset();  // waits for its callbacks: outside the lock
}

// The shared pointer keeps the probe alive while its stats are read outside the lock, even if
// CloseProbe runs meanwhile. On false, `stats` is untouched.
bool MediaRelay::ProbeStatsOf(uint32_t room, uint32_t client, ProbeStats* stats) const {
  std::shared_ptr<ProbeEnd> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probe = FindProbe(room, client);
  }
  if (!probe) return false;
  *stats = probe->stats();
  return true;
}

// The caller holds mutex_. Null means that the client has no probe.
std::shared_ptr<ProbeEnd> MediaRelay::FindProbe(uint32_t room, uint32_t client) const {
  if (probes_.empty()) return nullptr;
  auto it = probes_.find({room, client});
  return it == probes_.end() ? nullptr : it->second;
}

RelayStats MediaRelay::stats() const {
  RelayStats s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = stats_;
  }
  // Counted under paths_mutex_ rather than mutex_, so this number is kept apart and added to the
  // copy.
  s.capacity_drops = capacity_drops_.load();
  return s;
}

void MediaRelay::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pcap_) pcap_->Flush();
}

}  // namespace mox_peer
