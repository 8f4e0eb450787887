// One link's session context and its replay window.
#ifndef LIBECDH_SRC_ECDH_SESSION_H_
#define LIBECDH_SRC_ECDH_SESSION_H_

#include <stdint.h>

#include <vector>

#include "ecdh_cryption.h"

namespace ecdh {

// Counters seen behind the newest one: bit i stands for newest - i. Counter
// 0, a repeat and a counter older than the window are refused.
class ReplayWindow {
 public:
  explicit ReplayWindow(uint64_t bits);

  bool Acceptable(int64_t counter) const;
  // Records an acceptable counter.
  void Accept(int64_t counter);
  // Forgets every counter and records this one (a new key restarts the count).
  void Restart(int64_t counter);
  int64_t last() const { return last_; }
  uint64_t size() const { return bits_; }

 private:
  bool Test(uint64_t bit) const { return (words_[bit / 64] >> (bit % 64)) & 1; }
  void Set(uint64_t bit) { words_[bit / 64] |= uint64_t{1} << (bit % 64); }
  void ShiftUp(uint64_t places);

  uint64_t bits_;
  std::vector<uint64_t> words_;
  int64_t last_ = 0;
};

}  // namespace ecdh

struct ECDHCryptionSession {
  explicit ECDHCryptionSession(uint64_t window_bits) : window(window_bits) {}

  uint32_t send_counter = 1;
  uint8_t last_type = 0;
  uint16_t payload_len = 0;
  uint8_t session_key[ECDHCRYPTION_SESSION_KEY_LEN] = {};
  uint8_t master_key[ECDHCRYPTION_MASTER_KEY_LEN] = {};
  uint8_t ext_len = 0;
  uint8_t peer_public_key[ECDHCRYPTION_PUBLIC_KEY_LEN] = {};
  ecdh::ReplayWindow window;
  uint8_t key_version = 255;
  uint8_t master_known = 0;
  uint8_t verify_with_session_key = 0;
};

#endif  // LIBECDH_SRC_ECDH_SESSION_H_
