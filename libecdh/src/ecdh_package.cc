/*
 * Reads, builds and tags the two package formats in raw byte buffers. ParsePackage checks the
 * lengths once, so that PackageView's accessors can index without checks of their own. Both
 * builders write the header, encrypt the payload behind it and compute the tag last, because the
 * tag covers header and ciphertext. No state is kept here: keys, counters and large enough output
 * buffers come from the caller.
 */
#include "libecdh/src/ecdh_package.h"

#include <mbedtls/aes.h>
#include <mbedtls/chacha20.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <stdio.h>
#include <string.h>

#include "libecdh/src/ecdh_crc32.h"

namespace ecdh {

namespace {

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void WriteBe32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int AesBlocks(const uint8_t* key, int mode, const uint8_t* in, uint8_t* out) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, 256)
                                       : mbedtls_aes_setkey_dec(&aes, key, 256);
  for (int block = 0; rc == 0 && block < 2; ++block) {
    rc = mbedtls_aes_crypt_ecb(&aes, mode, in + 16 * block, out + 16 * block);
  }
  mbedtls_aes_free(&aes);
  return rc == 0 ? ECDH_OK : ECDH_ERR_AES;
}

}  // namespace

uint32_t PackageView::counter() const {
  // The first byte is widened before its shift by 24; as a plain int, a value of 0x80 or more
  // would not fit.
  const uint8_t* p = data + kCounterAt + ext;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int ParsePackage(const uint8_t* data, uint32_t length, PackageView* view) {
  *view = PackageView{};
  if (length < 1) return ECDH_ERR_PACKAGE_LENGTH;
  // Judged before a second byte is required: a lone 'X' gives ECDH_ERR_MAGIC, a lone '$'
  // ECDH_ERR_PACKAGE_LENGTH.
  if (data[0] != kMagic) return ECDH_ERR_MAGIC;
  if (length < 2) return ECDH_ERR_PACKAGE_LENGTH;
  view->type = data[1];
  // data stays null for other types, so the view's accessors must not be used then.
  if (view->type != ECDH_PACKAGE_REQUEST && view->type != ECDH_PACKAGE_DATA) return ECDH_OK;
  if (length < 3) return ECDH_ERR_PACKAGE_LENGTH;
  view->ext = data[2];
  view->head = (view->type == ECDH_PACKAGE_REQUEST ? kRequestHead : kDataHead) + view->ext;
  // Guards the read of L below: it ends at byte 4 + n, and head is at least 11 + n.
  if (length < view->head) return ECDH_ERR_PACKAGE_LENGTH;
  view->payload = ReadBe16(data + kLengthAt + view->ext);
  // A data package with n = 3 and L = 8 must be 14 + 8 + 32 = 54 bytes.
  if (length != view->head + view->payload + ECDHCRYPTION_TAG_LEN) return ECDH_ERR_PACKAGE_LENGTH;
  view->data = data;
  return ECDH_OK;
}

int ComputeTag(const uint8_t* key, const uint8_t* head, size_t head_len, const uint8_t* payload,
               size_t payload_len, uint8_t tag[ECDHCRYPTION_TAG_LEN]) {
  const uint32_t crc1 = tolmi_ecdh_crc32(head, head_len);
  const uint32_t crc2 = payload_len == 0 ? 0 : tolmi_ecdh_crc32(payload, payload_len);
  // Only the first 8 characters of the printed pair are authenticated; the
  // peers agree on exactly this.
  char text[32] = {};
  // CRCs 123456 and 7890123 print as "1234567890123", of which "12345678" is tagged. The zeroed
  // buffer fills up a text of fewer than 8 characters.
  snprintf(text, sizeof(text), "%u%u", crc1, crc2);
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr ||
      mbedtls_md_hmac(sha256, key, 32, reinterpret_cast<const unsigned char*>(text), 8, tag) != 0) {
    return ECDH_ERR_HMAC;
  }
  return ECDH_OK;
}

bool TagsEqual(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  // There is no early exit: the loop runs to the end wherever the first difference lies.
  for (int i = 0; i < ECDHCRYPTION_TAG_LEN; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

void ChaCha20(const uint8_t* key, uint32_t counter, const uint8_t* in, size_t length,
              uint8_t* out) {
  if (length == 0) return;
  uint8_t nonce[12] = {};
  // Counter 0x01020304 becomes 04 03 02 01. The same counter under the same key repeats the
  // keystream.
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  mbedtls_chacha20_crypt(key, nonce, 0, length, in, out);
}

int WrapSessionKey(const uint8_t* master_key, const uint8_t* session_key, uint8_t* out) {
  return AesBlocks(master_key, MBEDTLS_AES_ENCRYPT, session_key, out);
}

int UnwrapSessionKey(const uint8_t* master_key, const uint8_t* wrapped, uint8_t* session_key) {
  return AesBlocks(master_key, MBEDTLS_AES_DECRYPT, wrapped, session_key);
}

int BuildRequest(uint8_t key_version, const uint8_t* master_key, const uint8_t* session_key,
                 const uint8_t* local_public_key, const uint8_t* payload, uint16_t payload_len,
                 uint8_t* out) {
  constexpr uint32_t kRequestCounter = 1;
  out[0] = kMagic;
  out[1] = ECDH_PACKAGE_REQUEST;
  out[2] = 0;
  WriteBe16(out + kLengthAt, payload_len);
  out[kMarkerAt] = 1;
  out[kVersionAt] = key_version;
  WriteBe32(out + kCounterAt, kRequestCounter);
  // The wrapped key fills bytes 11 to 42, the public key 43 to 133, and the payload starts at 134.
  int rc = WrapSessionKey(master_key, session_key, out + kWrappedKeyAt);
  if (rc != ECDH_OK) return rc;
  memcpy(out + kPublicKeyAt, local_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  ChaCha20(session_key, kRequestCounter, payload, payload_len, out + kRequestHead);
  return ComputeTag(master_key, out, kRequestHead, out + kRequestHead, payload_len,
                    out + kRequestHead + payload_len);
}

int BuildData(uint32_t counter, const uint8_t* tag_key, const uint8_t* session_key,
              const uint8_t* payload, uint16_t payload_len, uint8_t* out) {
  out[0] = kMagic;
  out[1] = ECDH_PACKAGE_DATA;
  out[2] = 0;
  WriteBe16(out + kLengthAt, payload_len);
  // A request has its marker and version in these two bytes; keeping them puts the counter at
  // offset 7 in both formats.
  out[5] = 0;
  out[6] = 0;
  WriteBe32(out + kCounterAt, counter);
  ChaCha20(session_key, counter, payload, payload_len, out + kDataHead);
  return ComputeTag(tag_key, out, kDataHead, out + kDataHead, payload_len,
                    out + kDataHead + payload_len);
}

}  // namespace ecdh
