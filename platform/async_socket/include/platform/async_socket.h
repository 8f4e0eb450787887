// Stands in for the asynchronous TCP socket package: accept, connect, and reads and writes
// with tags and time-outs, each socket's I/O on a poll thread of its own and every delegate
// call on the serial queue its owner chose.
#ifndef PLATFORM_ASYNC_SOCKET_INCLUDE_PLATFORM_ASYNC_SOCKET_H_
#define PLATFORM_ASYNC_SOCKET_INCLUDE_PLATFORM_ASYNC_SOCKET_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"

namespace platform {

class AsyncSocket;

class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  virtual void socketDidAcceptNewSocket(AsyncSocket* sock, std::shared_ptr<AsyncSocket> accepted) {}
  virtual void socketDidConnectToHost(AsyncSocket* sock, const std::string& host, uint16_t port) {}
  virtual void socketDidReadData(AsyncSocket* sock, const std::vector<uint8_t>& data, long tag) {}
  virtual void socketDidWriteDataWithTag(AsyncSocket* sock, long tag) {}
  // The peer closed its side (then the socket disconnects).
  virtual void socketDidCloseReadStream(AsyncSocket* sock) {}
  // `error` empty for a disconnect that was asked for.
  virtual void socketDidDisconnect(AsyncSocket* sock, const std::string& error) {}
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
 public:
  static std::shared_ptr<AsyncSocket> Create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegate_queue);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Listens on `interface` (an IPv4 address; empty: every interface) and `port` (0: any);
  // accepted connections become sockets with the same delegate and queue.
  bool AcceptOnInterface(const std::string& interface, uint16_t port, std::string* error);
  // Starts connecting to an IPv4 address; the outcome arrives as didConnect or didDisconnect.
  bool ConnectToHost(const std::string& host, uint16_t port, double timeout_s, std::string* error);
  // One didReadData with whatever arrives next (up to 64 KiB); a time-out <= 0 waits forever.
  void ReadData(double timeout_s, long tag);
  // didWriteDataWithTag once every byte is written; not done within the time-out (> 0): the
  // socket disconnects with an error.
  void WriteData(std::vector<uint8_t> data, double timeout_s, long tag);
  void Disconnect();
  uint16_t LocalPort() const;
  bool IsConnected() const;

 private:
  struct Impl;
  AsyncSocket() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_ASYNC_SOCKET_INCLUDE_PLATFORM_ASYNC_SOCKET_H_
