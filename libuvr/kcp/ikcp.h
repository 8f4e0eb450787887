// A KCP ARQ engine speaking the published KCP protocol (24-byte little-endian
// segment heads: conversation, command, fragment count, window, timestamp,
// sequence number, una, length). Written for this transport with larger
// windows (2048 segments both ways) and a 5 ms normal-mode minimum
// retransmission time-out; everything else keeps the protocol's published
// behaviour, so any KCP peer interoperates.
#ifndef LIBUVR_KCP_IKCP_H_
#define LIBUVR_KCP_IKCP_H_

#include <stdint.h>

#include <deque>
#include <vector>

namespace uvr {

constexpr uint32_t IKCP_OVERHEAD = 24;
constexpr uint8_t IKCP_CMD_PUSH = 81;
constexpr uint8_t IKCP_CMD_ACK = 82;
constexpr uint8_t IKCP_CMD_WASK = 83;
constexpr uint8_t IKCP_CMD_WINS = 84;
constexpr uint32_t IKCP_WND_SND = 2048;
constexpr uint32_t IKCP_WND_RCV = 2048;
constexpr uint32_t IKCP_RTO_MIN = 5;
constexpr uint32_t IKCP_RTO_NDL = 30;
constexpr uint32_t IKCP_RTO_DEF = 200;
constexpr uint32_t IKCP_RTO_MAX = 60000;
constexpr uint32_t IKCP_MTU_DEF = 1400;
constexpr uint32_t IKCP_DEADLINK = 20;
constexpr uint32_t IKCP_FASTACK_LIMIT = 5;
constexpr uint32_t IKCP_THRESH_INIT = 2;
constexpr uint32_t IKCP_THRESH_MIN = 2;
constexpr uint32_t IKCP_PROBE_INIT = 7000;
constexpr uint32_t IKCP_PROBE_LIMIT = 120000;
constexpr uint32_t IKCP_INTERVAL_DEF = 100;

struct IKCPCB;
using IkcpOutput = int (*)(const char* buf, int len, IKCPCB* kcp, void* user);

struct IKCPSEG {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t resendts = 0;
  uint32_t rto = 0;
  uint32_t fastack = 0;
  uint32_t xmit = 0;
  std::vector<uint8_t> data;
};

struct IKCPCB {
  uint32_t conv = 0;
  uint32_t mtu = IKCP_MTU_DEF;
  uint32_t mss = IKCP_MTU_DEF - IKCP_OVERHEAD;
  uint32_t state = 0;  // 0xFFFFFFFF once a segment was sent dead-link times
  uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
  uint32_t ssthresh = IKCP_THRESH_INIT;
  int32_t rx_rttval = 0, rx_srtt = 0;
  int32_t rx_rto = IKCP_RTO_DEF, rx_minrto = IKCP_RTO_MIN;
  uint32_t snd_wnd = IKCP_WND_SND, rcv_wnd = IKCP_WND_RCV, rmt_wnd = IKCP_WND_RCV;
  uint32_t cwnd = 0, probe = 0;
  uint32_t current = 0, interval = IKCP_INTERVAL_DEF, ts_flush = IKCP_INTERVAL_DEF;
  uint32_t xmit = 0;
  uint32_t nodelay = 0, updated = 0;
  uint32_t ts_probe = 0, probe_wait = 0;
  uint32_t dead_link = IKCP_DEADLINK;
  uint32_t incr = 0;
  int fastresend = 0;
  int fastlimit = IKCP_FASTACK_LIMIT;
  int nocwnd = 0;
  std::deque<IKCPSEG> snd_queue, rcv_queue, snd_buf, rcv_buf;
  std::vector<uint32_t> acklist;  // pairs: sequence number, timestamp
  std::vector<uint8_t> buffer;    // output staging, 3 × (mtu + overhead)
  void* user = nullptr;
  IkcpOutput output = nullptr;
};

IKCPCB* ikcp_create(uint32_t conv, void* user);
void ikcp_release(IKCPCB* kcp);
void ikcp_setoutput(IKCPCB* kcp, IkcpOutput output);
// A whole message into buffer: its size, -1 nothing ready, -2 incomplete,
// -3 the buffer is too small (the message stays queued).
int ikcp_recv(IKCPCB* kcp, char* buffer, int len);
// 0, or -1 for a negative length, -2 for a message of too many fragments.
int ikcp_send(IKCPCB* kcp, const char* buffer, int len);
void ikcp_update(IKCPCB* kcp, uint32_t current);
void ikcp_flush(IKCPCB* kcp);
// 0; -1 short or another conversation, -2 a length past the data, -3 an
// unknown command. Segments before the bad one have been taken.
int ikcp_input(IKCPCB* kcp, const char* data, long size);
int ikcp_peeksize(const IKCPCB* kcp);
int ikcp_setmtu(IKCPCB* kcp, int mtu);
int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const IKCPCB* kcp);
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc);

}  // namespace uvr

#endif  // LIBUVR_KCP_IKCP_H_
