/*
 * Builds a STUN message in one heap buffer: a 20-byte header, then the attributes selected by flag
 * bits. AttsLength first validates and measures the attributes, then EncapsulateStunAtts writes
 * them, so a change to an attribute's layout must be made in both. Multi-byte numbers go out in
 * network byte order through Put16 and Put32.
 */
#include "libmox/src/mox_stun.h"

#include <stdlib.h>
#include <string.h>

namespace MoxStunNameSpace {

namespace {

// Only the low 16 bits of v are written, which lets Put32 pass its low half unmasked.
void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void Put32(unsigned char* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

// Length of a text shorter than kStunTextMax, or -1.
int TextLength(const char* text) {
  // The search is bounded, so a text that fills all 128 bytes without a terminator gives -1
  // instead of a read past the array.
  const void* end = memchr(text, 0, kStunTextMax);
  return end == nullptr ? -1 : static_cast<int>(static_cast<const char*>(end) - text);
}

}  // namespace

unsigned char* StsStunProtoProcess::MallocMemory(unsigned size) {
  return static_cast<unsigned char*>(calloc(1, size));
}

void StsStunProtoProcess::FreeMemory(unsigned char* memory) { free(memory); }

int StsStunProtoProcess::AttsLength(const tag_MOX_STUN_ATTRS_S* attrs, unsigned* length) {
  unsigned total = 0;
  if (attrs->flags & kStunAttrSoftware) {
    const int n = TextLength(attrs->software);
    if (n < 0) return kStunBadText;
    // Four bytes of type and length, then the text without its terminator: a 3-character text adds
    // 7.
    total += 4 + static_cast<unsigned>(n);
  }
  if (attrs->flags & kStunAttrXorMappedAddress) total += 12;
  if (attrs->flags & kStunAttrErrorCode) {
    const int n = TextLength(attrs->reason);
    // The code is later split into hundreds and remainder, 404 becoming 4 and 4; this limit keeps
    // the hundreds at 6 or below.
    if (n < 0 || attrs->error_code >= 700) return kStunBadText;
    total += 8 + static_cast<unsigned>(n);
  }
  *length = total;
  return kStunOk;
}

int StsStunProtoProcess::EncapsulateStunAtts(const tag_MOX_STUN_ATTRS_S* attrs,
                                             unsigned char* buffer, unsigned room,
                                             unsigned* written) {
  if (attrs == nullptr || buffer == nullptr || written == nullptr) return kStunMissingArgument;
  unsigned need = 0;
  const int check = AttsLength(attrs, &need);
  if (check != kStunOk) return check;
  // Checked once for all attributes before the first write, so a refusal leaves the buffer
  // untouched.
  if (need > room) return kStunBufferTooSmall;
  unsigned char* p = buffer;
  if (attrs->flags & kStunAttrSoftware) {
    const unsigned n = static_cast<unsigned>(TextLength(attrs->software));
    Put16(p, 0x8022);
    Put16(p + 2, n);
    memcpy(p + 4, attrs->software, n);
    p += 4 + n;
  }
  if (attrs->flags & kStunAttrXorMappedAddress) {
    Put16(p, 0x0020);
    Put16(p + 2, 8);
    p[4] = 0;
    p[5] = 1;
    // The port is XORed with the cookie's upper half, 0x2112: port 0x1234 is written as 0x3326.
    Put16(p + 6, attrs->mapped_port ^ (kStunMagicCookie >> 16));
    Put32(p + 8, attrs->mapped_ipv4 ^ kStunMagicCookie);
    p += 12;
  }
  if (attrs->flags & kStunAttrErrorCode) {
    const unsigned n = static_cast<unsigned>(TextLength(attrs->reason));
    Put16(p, 0x0009);
    Put16(p + 2, n + 4);
    p[4] = 0;
    p[5] = 0;
    p[6] = static_cast<unsigned char>(attrs->error_code / 100);
    p[7] = static_cast<unsigned char>(attrs->error_code % 100);
    memcpy(p + 8, attrs->reason, n);
    p += 8 + n;
  }
  *written = static_cast<unsigned>(p - buffer);
  return kStunOk;
}

int StsStunProtoProcess::EncapsulateMessageStunMessageInfo(const tag_STUN_MESSGE_INFO_S* info,
                                                           unsigned char** out,
                                                           unsigned* out_length) {
  if (info == nullptr || out == nullptr || out_length == nullptr) return kStunMissingArgument;
  if (info->message_class >= 4) return kStunBadClass;
  unsigned atts = 0;
  const int check = AttsLength(&info->attrs, &atts);
  if (check != kStunOk) return check;
  const unsigned total = kStunHeaderLength + atts;
  // With no attribute flag set the total is just the header's 20 bytes, and the message is
  // refused.
  if (total <= kStunHeaderLength) return kStunBadSize;
  unsigned char* buffer = MallocMemory(total);
  if (buffer == nullptr) return kStunNoMemory;
  const uint32_t m = info->method & 0x0FFF;
  const uint32_t c = info->message_class;
  // STUN interleaves the two class bits with the method, at bits 4 and 8. Method 1 gives 0x0001 as
  // a request, 0x0101 as a success and 0x0111 as an error.
  const uint32_t type =
      (m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7);
  Put16(buffer, type);
  Put16(buffer + 2, total - kStunHeaderLength);
  Put32(buffer + 4, info->cookie);
  memcpy(buffer + 8, info->transaction_id, 12);
  unsigned written = 0;
  int result = EncapsulateStunAtts(&info->attrs, buffer + kStunHeaderLength,
                                   total - kStunHeaderLength, &written);
  // Catches the measuring and writing passes drifting apart, since the header already carries the
  // measured length.
  if (result == kStunOk && written != total - kStunHeaderLength) result = kStunLengthMismatch;
  if (result != kStunOk) {
    FreeMemory(buffer);
    return result;
  }
  *out = buffer;
  *out_length = total;
  return kStunOk;
}

}  // namespace MoxStunNameSpace
