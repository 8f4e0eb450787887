// SRTP of the media streams over libsrtp2: AES-128 counter mode with an
// 80-bit HMAC-SHA1 tag, keyed by the room's stream secret (40 base64
// characters: a 16-byte master key and a 14-byte master salt). One object per
// session manager protects and unprotects for all its streams.
#ifndef LIBMOX_SRC_MOX_SRTP_H_
#define LIBMOX_SRC_MOX_SRTP_H_

#include <srtp2/srtp.h>
#include <stddef.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

// Starts the SRTP library for the process (with the session-client globals).
class CMoxGoldSrtp {
 public:
  CMoxGoldSrtp();
  ~CMoxGoldSrtp();
  CMoxGoldSrtp(const CMoxGoldSrtp&) = delete;
  CMoxGoldSrtp& operator=(const CMoxGoldSrtp&) = delete;
};

class CMoxSrtp {
 public:
  // Bytes a protected RTP packet grows by (the tag).
  static constexpr int kTagLength = 10;

  CMoxSrtp() = default;
  ~CMoxSrtp();
  CMoxSrtp(const CMoxSrtp&) = delete;
  CMoxSrtp& operator=(const CMoxSrtp&) = delete;

  // Builds the protect and then the unprotect context from the secret; the
  // first non-zero result, or 0 and started.
  int Init(std::string& secret);
  // Fills the policy, decodes the key and creates the context: 1 for a secret
  // of the wrong length or alphabet, else srtp_create's result.
  int InitParam(srtp_policy_t& policy, srtp_ctx_t_** context, std::string& secret);
  void UnInit();
  bool started() const { return m_bIsStart.load(std::memory_order_acquire); }

  // In place: the buffer must hold *len + kTagLength bytes; *len grows by the
  // tag. -1 before Init, else libsrtp2's result.
  int kx_srtpProtect(void* rtp, int* len);
  // The same, refusing (-1) a buffer of `capacity` bytes without room.
  int kx_srtpProtect(void* rtp, int* len, size_t capacity);
  // In place; *len shrinks by the tag. -1 before Init, else libsrtp2's result.
  // The first packet of an SSRC is decrypted at the stream's own index too
  // (libsrtp2 takes its sequence number as the index until the SSRC has a
  // stream of its own).
  int kx_srtpUnProtect(void* rtp, int* len);

  // Also guards the sending stream's buffer around protect and send.
  std::mutex& protect_mutex() { return m_protectMutex; }

  // Decodes 4 characters of the standard alphabet into 3 bytes; returns how
  // many were not in the alphabet (then only 2, or 1, bytes are written).
  static int Base64BlockToOctetTriple(char* out, const char* in);
  // Lowercase hexadecimal of n bytes (at most 512), for diagnostics of
  // packets: never of keys.
  static std::string OctetStringHexString(const void* data, int n);

 private:
  std::mutex m_protectMutex;
  std::atomic<bool> m_bIsStart{false};
  srtp_policy_t m_protectPolicy{};
  srtp_ctx_t_* m_protectCtx = nullptr;
  srtp_policy_t m_unprotectPolicy{};
  srtp_ctx_t_* m_unprotectCtx = nullptr;
  std::mutex m_unprotectMutex;
  // SSRCs whose first packet authenticated: libsrtp2 keeps a stream for each.
  std::unordered_set<uint32_t> m_knownSsrcs;
};

#endif  // LIBMOX_SRC_MOX_SRTP_H_
