// Socket links: one socket each, toward one server, opened and read on the
// owning handle's thread. The base resolves the server for IPv4-only,
// dual-stack and NAT64 (IPv6-only) networks and watches the socket for
// readiness; the TCP, UDP and reliable-UDP links derive from it.
#ifndef LIBMOX_SRC_MOX_NET_BASE_H_
#define LIBMOX_SRC_MOX_NET_BASE_H_

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/readiness_queue.h"

class CMoxHandleBase;

// Received bytes for the owner. The TCP link takes the result as the length
// of one whole message at the start of the bytes (0: not whole yet); the
// datagram links ignore it.
using MoxNetMsgCallback = int32_t (*)(const char* data, int32_t length, CMoxHandleBase* owner);

// Readiness of the one socket of a link (a kqueue read filter on the
// original platform).
class CMoxNetEvent {
 public:
  using ReadyCallback = int32_t (*)(int socket, void* user);

  CMoxNetEvent();
  CMoxNetEvent(const CMoxNetEvent&) = delete;
  CMoxNetEvent& operator=(const CMoxNetEvent&) = delete;

  void SetCallback(ReadyCallback callback, void* user);
  // 0, or -1 on failure.
  int32_t AddFdToEvent(int socket);
  int32_t DeleteFdFromEvent(int socket);
  // Waits at most `wait_ms` (the loop's 2 ms pace unless the owner knows it
  // has nothing to do sooner); runs the callback for the watched socket when
  // it is ready and returns its result (non-zero only when the link failed),
  // 0 when nothing was ready or the wait was woken.
  int32_t CheckNetEvent(int wait_ms = kPaceMs);
  // Ends the wait in progress (or the next one) at once; any thread.
  void Wake() { m_queue.Wake(); }

  static constexpr int kPaceMs = 2;

 private:
  platform::ReadinessQueue m_queue;
  std::atomic<int> m_iSocket{-1};
  ReadyCallback m_fCallback = nullptr;
  void* m_pUser = nullptr;
};

class CMoxNetBase {
 public:
  CMoxNetBase(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
              CMoxHandleBase* owner);
  virtual ~CMoxNetBase();
  CMoxNetBase(const CMoxNetBase&) = delete;
  CMoxNetBase& operator=(const CMoxNetBase&) = delete;

  // Connects and watches the socket; true when the link is open.
  bool Init();
  virtual int32_t SendMsg(const char* data, uint32_t length) = 0;
  virtual int32_t SendInternelMsg(const char* data, uint32_t length) { return 0; }
  // Reads what the socket holds into the owner's callback: 0, or -1 when the
  // link is broken.
  virtual int32_t RecvMessage(int socket) = 0;
  // 0 on success; `address` becomes the numeric address once resolved.
  virtual int32_t ConnectServer(std::string& address, uint16_t port, int& socket) = 0;
  virtual void SetBusSession(uint32_t session) {}
  // Closes the socket when the link is open.
  virtual void Fini();
  virtual void FiniWait(uint32_t ms) {}

  // The readiness check of the owner's loop; 0 when the link is not watched.
  int32_t CheckNetEvent(int wait_ms = CMoxNetEvent::kPaceMs);
  // Ends the owner's readiness wait now (a stop); any thread.
  void Wake() { m_pNetEvent->Wake(); }
  // Stops watching (the signalling sessions drop a failed link so).
  void DeleteFromEvent();

  bool Started() const { return m_bStart.load(std::memory_order_acquire) != 0; }
  std::string Address() const;
  uint16_t Port() const { return m_sPort; }
  int Socket() const { return m_iSocket.load(std::memory_order_acquire); }
  CMoxHandleBase* Owner() const { return m_pUser; }

  // Formats at most 2023 characters and hands them to the owner's sink as a
  // log event.
  void LogMsgEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Route checks: a UDP socket connected to the probe address of the family
  // (a setting), port 65535; nothing is sent.
  static bool HaveIpVFour();
  static bool HaveIpVSix();
  // Not empty, not starting with '0', and dotted IPv4.
  static bool IsIpVFour(const std::string& address);
  // Drops a leading "64:ff9b::" from a text longer than 9 characters.
  static std::string RemoveIpv6Header(const std::string& address);
  // The stack of the last check: whether the network has only IPv6, and
  // whether `address` is an IPv4 literal to be used as it is. Sets the
  // process-wide IPv6 flag.
  struct Stack {
    bool ipv6 = false;
    bool ipv4_literal = false;
  };
  static Stack DetectStack(const std::string& address);
  // Converts the first entry of a resolution into `v4` or `v6` (`to_v6`
  // picks the target); `address` becomes the numeric text. 0, or -1 for an
  // entry of another family.
  static int GetAddrFromAddrInfo(const addrinfo* entry, bool to_v6, uint16_t port,
                                 std::string& address, sockaddr_in* v4, sockaddr_in6* v6);
  // Makes `address` numeric in the family of the stack: 0, or -1 (logged).
  static int Resolve(std::string& address, uint16_t port, bool ipv6_stack, int socktype,
                     sockaddr_in* v4, sockaddr_in6* v6);
  // Connects a TCP socket within `timeout_ms` and leaves it blocking: 0, or
  // -1 (or errno) with the socket closed and set to -1.
  static int ConnectAsync(int& socket, const sockaddr* address, socklen_t length,
                          uint32_t timeout_ms, const std::string& ip, uint16_t port);
  static int SetFdNoBlock(int socket);
  static int SetFdBlock(int socket);
  static void CloseFd(int& socket);
  static int GetErrno() { return errno; }

 protected:
  void SetAddress(const std::string& address);
  // Sets the datagram options shared by the UDP links: 60 ms time-outs,
  // 10 MiB buffers, non-blocking. 0, or -2 when non-blocking fails.
  static int SetDatagramOptions(int socket);
  // The datagram socket of the UDP links toward the server, with the server's
  // address in `v4` or `v6`: 0, -1, or -2 when non-blocking fails. An IPv4
  // literal on an IPv4 network is resolved only with `resolve_literal`.
  int OpenDatagramSocket(std::string& address, uint16_t port, bool resolve_literal, int& socket,
                         sockaddr_in* v4, sockaddr_in6* v6);
  // Binds an IPv6 socket to any port, then resolves `address` as IPv6.
  int IPv6Create(std::string& address, uint16_t port, int socket, sockaddr_in6* v6);

  std::atomic<uint8_t> m_bStart{0};
  mutable std::mutex m_addressMutex;
  std::string m_strAddress;
  uint16_t m_sPort;
  std::atomic<int> m_iSocket{-1};
  CMoxHandleBase* m_pUser;
  MoxNetMsgCallback m_fMsgCallback;
  // Made with the link, so that another thread may wake its wait at any time.
  const std::shared_ptr<CMoxNetEvent> m_pNetEvent;

 private:
  static int32_t OnReady(int socket, void* user);
};

// The server of a datagram link, in both families; the process-wide IPv6
// flag picks the one in use.
struct MoxServerAddress {
  sockaddr_in v4{};
  sockaddr_in6 v6{};

  // One sendto of the whole datagram; its result.
  ssize_t SendTo(int socket, const char* data, size_t length) const;
  // Same family, address and port.
  bool Matches(const sockaddr_storage& from) const;
};

// The most datagrams one readiness check hands on, and the largest kept.
inline constexpr int kMoxDatagramsPerCheck = 100;
inline constexpr int kMoxDatagramMax = 2048;

// Reads up to 100 datagrams; those from the server with at least one byte go
// to `deliver` (cut to 2048 bytes), the rest are counted in `dropped`.
// Returns 0 when the socket is drained or the round is full, -1 on a socket
// error (an interruption is none).
int MoxDrainDatagrams(int socket, const MoxServerAddress& server, std::atomic<uint64_t>& dropped,
                      const std::function<void(const char*, int)>& deliver);

#endif  // LIBMOX_SRC_MOX_NET_BASE_H_
