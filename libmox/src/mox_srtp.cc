#include "libmox/src/mox_srtp.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_log.h"

namespace {

// Master key and salt of AES-128 counter mode.
constexpr int kKeyLength = SRTP_AES_ICM_128_KEY_LEN_WSALT;  // 30
constexpr int kSsrcValue = 123;
constexpr unsigned long kWindowSize = 128;

uint32_t ReadSsrc(const uint8_t* rtp) {
  return uint32_t{rtp[8]} << 24 | uint32_t{rtp[9]} << 16 | uint32_t{rtp[10]} << 8 | rtp[11];
}

}  // namespace

CMoxGoldSrtp::CMoxGoldSrtp() {
  srtp_shutdown();
  const srtp_err_status_t rc = srtp_init();
  if (rc != srtp_err_status_ok) {
    MOX_LOGE("error: kx_srtp initialization failed with error code %d", rc);
  }
}

CMoxGoldSrtp::~CMoxGoldSrtp() { srtp_shutdown(); }

CMoxSrtp::~CMoxSrtp() { UnInit(); }

int CMoxSrtp::Base64BlockToOctetTriple(char* out, const char* in) {
  // Characters outside the alphabet count as bad and decode as zero bits.
  char block[4];
  int bad = 0;
  for (int i = 0; i < 4; ++i) {
    const bool digit = mox::IsBase64Digit(in[i]);
    bad += digit ? 0 : 1;
    block[i] = digit ? in[i] : 'A';
  }
  const std::string bytes = mox::Base64Decode(std::string_view(block, 4));
  out[0] = bytes[0];
  if (bad < 2) out[1] = bytes[1];
  if (bad < 1) out[2] = bytes[2];
  return bad;
}

std::string CMoxSrtp::OctetStringHexString(const void* data, int n) {
  static const char kDigits[] = "0123456789abcdef";
  constexpr int kMaxBytes = 512;  // 1024 digits
  if (data == nullptr || n <= 0) return {};
  if (n > kMaxBytes) n = kMaxBytes;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

int CMoxSrtp::InitParam(srtp_policy_t& policy, srtp_ctx_t_** context, std::string& secret) {
  memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.rtcp.sec_serv = sec_serv_none;
  policy.ssrc.type = ssrc_any_outbound;
  policy.ssrc.value = kSsrcValue;
  policy.window_size = kWindowSize;
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;

  const int expected = kKeyLength * 4 / 3;  // 40 characters
  if (expected % 4 != 0) {
    MOX_LOGE("error: padding in base64 unexpected");
    return 1;
  }
  unsigned char key[kKeyLength] = {};
  // Whole groups of four only; any character outside the alphabet (padding
  // included) in them refuses the secret.
  const int digits = std::min(expected, static_cast<int>(secret.size()) / 4 * 4);
  for (int i = 0; i < digits; ++i) {
    if (!mox::IsBase64Digit(secret[static_cast<size_t>(i)])) {
      MOX_LOGE("error: padding in base64 unexpected");
      return 1;
    }
  }
  if (digits < expected) {
    MOX_LOGE("error: too few digits in key/salt (should be %d digits, found %d)", expected,
             static_cast<int>(secret.size()));
    return 1;
  }
  if (secret.size() > static_cast<size_t>(2 * kKeyLength)) {
    MOX_LOGE("error: too many digits in key/salt (should be %d hexadecimal digits, found %u)",
             expected, static_cast<unsigned>(secret.size()));
    memset(key, 0, sizeof(key));
    return 1;
  }
  std::string decoded = mox::Base64Decode(std::string_view(secret).substr(0, expected));
  memcpy(key, decoded.data(), sizeof(key));
  memset(decoded.data(), 0, decoded.size());
  policy.key = key;
  const int rc = srtp_create(context, &policy);
  // libsrtp2 derived its session keys from the master key while creating.
  memset(key, 0, sizeof(key));
  policy.key = nullptr;
  return rc;
}

int CMoxSrtp::Init(std::string& secret) {
  UnInit();  // contexts of an earlier secret
  int rc;
  {
    std::lock_guard<std::mutex> lock(m_protectMutex);
    rc = InitParam(m_protectPolicy, &m_protectCtx, secret);
  }
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(m_unprotectMutex);
    rc = InitParam(m_unprotectPolicy, &m_unprotectCtx, secret);
  }
  if (rc != 0) return rc;
  m_bIsStart.store(true, std::memory_order_release);
  return 0;
}

void CMoxSrtp::UnInit() {
  m_bIsStart.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(m_protectMutex);
    if (m_protectCtx != nullptr) srtp_dealloc(m_protectCtx);
    m_protectCtx = nullptr;
  }
  std::lock_guard<std::mutex> lock(m_unprotectMutex);
  if (m_unprotectCtx != nullptr) srtp_dealloc(m_unprotectCtx);
  m_unprotectCtx = nullptr;
  m_knownSsrcs.clear();
}

int CMoxSrtp::kx_srtpProtect(void* rtp, int* len) {
  if (!started()) {
    MOX_LOGE("m_bIsStart is false");
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_protectMutex);
  if (m_protectCtx == nullptr) return -1;
  const srtp_err_status_t rc = srtp_protect(m_protectCtx, rtp, len);
  if (rc != srtp_err_status_ok) {
    MOX_LOGE("error: kx_srtp protection failed with code %d", rc);
  }
  return rc;
}

int CMoxSrtp::kx_srtpProtect(void* rtp, int* len, size_t capacity) {
  if (rtp == nullptr || len == nullptr || *len < 0 ||
      static_cast<size_t>(*len) + kTagLength > capacity) {
    MOX_LOGE("no room for the SRTP tag");
    return -1;
  }
  return kx_srtpProtect(rtp, len);
}

int CMoxSrtp::kx_srtpUnProtect(void* rtp, int* len) {
  if (!started()) {
    MOX_LOGE("m_bIsStart is false");
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_unprotectMutex);
  if (m_unprotectCtx == nullptr) return -1;
  // A packet of an SSRC without a stream is unprotected through the
  // context's template, which takes the sequence number as the packet index;
  // the media servers protect every packet at index 0. Once the packet has
  // authenticated, the SSRC has a stream: a second pass over the received
  // bytes decrypts at that stream's index. (Where the library keeps standard
  // indexes the second pass is a replay, refused, and the first one stands.)
  constexpr int kRtpHeader = 12;
  const auto* bytes = static_cast<const uint8_t*>(rtp);
  const bool first = *len >= kRtpHeader && m_knownSsrcs.count(ReadSsrc(bytes)) == 0;
  std::vector<uint8_t> received;
  if (first) received.assign(bytes, bytes + *len);
  const int received_len = *len;
  srtp_err_status_t rc = srtp_unprotect(m_unprotectCtx, rtp, len);
  if (rc != srtp_err_status_ok) {
    MOX_LOGE("error: kx_srtp unprotection failed with code %d", rc);
    return rc;
  }
  if (first) {
    m_knownSsrcs.insert(ReadSsrc(received.data()));
    int again_len = received_len;
    if (srtp_unprotect(m_unprotectCtx, received.data(), &again_len) == srtp_err_status_ok) {
      memcpy(rtp, received.data(), static_cast<size_t>(again_len));
      *len = again_len;
    }
  }
  return rc;
}
