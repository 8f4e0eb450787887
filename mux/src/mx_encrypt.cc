// The clear-prefix rules of each codec and the AES encryption behind them:
// a table kernel on big-endian words (the reference) and AES-NI beside it.
// The S-box and the key schedules are the demux library's, whose cipher
// runs the other way over the same keys.
#include "mx_encrypt.h"

#include <string.h>

#include <atomic>

#include "diza_aes.h"
#include "diza_aes_kernels.h"

namespace {

uint8_t Mul2(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

uint32_t Ror8(uint32_t v) { return v >> 8 | v << 24; }

// The forward tables of the word kernel, over the demux library's S-box.
struct Tables {
  const uint8_t* sbox;
  uint32_t te[4][256];
  Tables() : sbox(qv::demux::AesSbox()) {
    for (int x = 0; x < 256; ++x) {
      const uint8_t s = sbox[x];
      const uint8_t s2 = Mul2(s);
      const uint8_t s3 = static_cast<uint8_t>(s2 ^ s);
      // SubBytes and MixColumns of one byte in row 0, as a column word.
      te[0][x] = static_cast<uint32_t>(s2) << 24 | static_cast<uint32_t>(s) << 16 |
                 static_cast<uint32_t>(s) << 8 | s3;
      for (int r = 1; r < 4; ++r) te[r][x] = Ror8(te[r - 1][x]);
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

uint32_t LoadBe(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void StoreBe(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Round keys in the cipher's byte order (the demux library's schedule) as
// the big-endian words the word kernel takes.
void TakeRoundKeys(const uint8_t* bytes, uint32_t rounds, MX_AES_KEY* expanded) {
  for (uint32_t i = 0; i < 4 * (rounds + 1); ++i) expanded->rd_key[i] = LoadBe(bytes + 4 * i);
  expanded->rounds = rounds;
}

std::atomic<bool> g_force_plain{false};

using Kernel = void (*)(uint8_t*, uint32_t, const MX_AES_KEY*);

Kernel Chosen() {
  static const bool ni = qv::mux::MxCpuHasAesNi();
  return ni && !g_force_plain.load(std::memory_order_relaxed) ? qv::mux::MxAesEncryptBlocksNi
                                                              : qv::mux::MxAesEncryptBlocksPlain;
}

void Wipe(MX_AES_KEY* k) { explicit_bzero(k, sizeof(*k)); }

}  // namespace

namespace qv::mux {

void MxAesEncryptBlocksPlain(uint8_t* buf, uint32_t blocks, const MX_AES_KEY* expanded) {
  const Tables& t = T();
  const uint32_t* rk = expanded->rd_key;
  const uint32_t rounds = expanded->rounds;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* p = buf + 16 * b;
    uint32_t s0 = LoadBe(p) ^ rk[0], s1 = LoadBe(p + 4) ^ rk[1];
    uint32_t s2 = LoadBe(p + 8) ^ rk[2], s3 = LoadBe(p + 12) ^ rk[3];
    for (uint32_t r = 1; r < rounds; ++r) {
      const uint32_t* k = rk + 4 * r;
      const uint32_t t0 = t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^
                          t.te[2][(s2 >> 8) & 0xFF] ^ t.te[3][s3 & 0xFF] ^ k[0];
      const uint32_t t1 = t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^
                          t.te[2][(s3 >> 8) & 0xFF] ^ t.te[3][s0 & 0xFF] ^ k[1];
      const uint32_t t2 = t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^
                          t.te[2][(s0 >> 8) & 0xFF] ^ t.te[3][s1 & 0xFF] ^ k[2];
      const uint32_t t3 = t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^
                          t.te[2][(s1 >> 8) & 0xFF] ^ t.te[3][s2 & 0xFF] ^ k[3];
      s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    // The last round has no MixColumns.
    const uint8_t* sb = t.sbox;
    const uint32_t* k = rk + 4 * rounds;
    auto last = [&](uint32_t a, uint32_t b1, uint32_t c, uint32_t d, uint32_t key) {
      return (static_cast<uint32_t>(sb[a >> 24]) << 24 |
              static_cast<uint32_t>(sb[(b1 >> 16) & 0xFF]) << 16 |
              static_cast<uint32_t>(sb[(c >> 8) & 0xFF]) << 8 | sb[d & 0xFF]) ^
             key;
    };
    StoreBe(p, last(s0, s1, s2, s3, k[0]));
    StoreBe(p + 4, last(s1, s2, s3, s0, k[1]));
    StoreBe(p + 8, last(s2, s3, s0, s1, k[2]));
    StoreBe(p + 12, last(s3, s0, s1, s2, k[3]));
  }
}

void MxAesEncryptBlocks(uint8_t* buf, uint32_t blocks, const MX_AES_KEY* expanded) {
  if (blocks != 0 && expanded->rounds != 0) Chosen()(buf, blocks, expanded);
}

void MxAesForcePlain(bool plain) { g_force_plain.store(plain, std::memory_order_relaxed); }

bool MxAesUsesNi() { return Chosen() == MxAesEncryptBlocksNi; }

}  // namespace qv::mux

void MxAesEnc128R3KeyChange(const uint8_t* key16, MX_AES_KEY* expanded) {
  memset(expanded, 0, sizeof(*expanded));
  uint8_t bytes[16 * 4];
  DIZA_AESLIB_expand_key(key16, 3, bytes);
  TakeRoundKeys(bytes, 3, expanded);
  explicit_bzero(bytes, sizeof(bytes));
}

void MxAesEnc128R3EncData(uint8_t* block, const MX_AES_KEY* expanded) {
  qv::mux::MxAesEncryptBlocks(block, 1, expanded);
}

void MxAesEncCommonKeyChange(const uint8_t* key, uint32_t bits, MX_AES_KEY* expanded) {
  memset(expanded, 0, sizeof(*expanded));
  if (bits != 128 && bits != 192 && bits != 256) return;
  AES256_KEY_ST schedule;
  if (DIZA_AES_set_encrypt_key(key, static_cast<int32_t>(bits), &schedule) == 0) {
    TakeRoundKeys(reinterpret_cast<const uint8_t*>(schedule.rd_key),
                  static_cast<uint32_t>(schedule.rounds), expanded);
  }
  explicit_bzero(&schedule, sizeof(schedule));
}

void MxAesEncCommonEncData(uint8_t* block, const MX_AES_KEY* expanded) {
  qv::mux::MxAesEncryptBlocks(block, 1, expanded);
}

uint32_t MxIsSupportEnc(const MX_INPUT_PARAM* param, uint32_t kind) {
  if (param == nullptr) return 0;
  if (kind == MX_KIND_AUDIO) return 1;
  if (kind != MX_KIND_VIDEO && kind != MX_KIND_VIDEO_BARE) return 0;
  const uint32_t c = param->video_codec;
  return c == 1 || c == 3 || c == 4 || c == 5 || c == 0x100 ? 1 : 0;
}

uint32_t MXGetMjpegDataPos(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length <= 3) return 0;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xDA) {
      return i + 2 + (static_cast<uint32_t>(data[i + 2]) << 8 | data[i + 3]);
    }
  }
  return 0;
}

uint32_t MxGetEncSkipLen(const MX_INPUT_PARAM* param, uint32_t kind, const uint8_t* piece,
                         uint32_t length) {
  if (param == nullptr || piece == nullptr) return 0;
  if (kind == MX_KIND_VIDEO || kind == MX_KIND_VIDEO_BARE) {
    const bool short_code = length >= 3 && piece[2] == 1;
    switch (param->video_codec) {
      case 0x100:
        return short_code ? 3 : 4;
      case 5:
        // Program streams keep the start code, and their receivers decrypt
        // H.265 from byte 6 whatever it is: a unit behind a 3-byte code
        // keeps one more byte clear there.
        return kind == MX_KIND_VIDEO_BARE && short_code ? 5 : 6;
      case 1:
        return 20;
      case 3:
        return 3;
      case 4:
        return MXGetMjpegDataPos(piece, length);
      default:
        return 0;
    }
  }
  if (kind == MX_KIND_AUDIO && param->audio_codec == 0x2001) return 7;
  return 0;
}

uint32_t MxEncKeyBytes(uint32_t encrypt_type) {
  switch (encrypt_type) {
    case 1:
    case 2:
      return 16;
    case 3:
      return 24;
    case 4:
      return 32;
    default:
      return 0;
  }
}

namespace {

// Saves each piece's first byte after its clear prefix, then encrypts up to
// `max_blocks` whole blocks from there.
void EncryptPieces(const MX_INPUT_PARAM* param, MX_FRAME_INFO* info, uint32_t kind,
                   const MX_AES_KEY* key, uint32_t max_blocks) {
  for (uint32_t i = 0; i < info->count && i < MX_MAX_PIECES; ++i) {
    auto& piece = info->pieces[i];
    const uint32_t skip = MxGetEncSkipLen(param, kind, piece.data, piece.length);
    // A prefix that reaches the piece's end (a scan header claiming more
    // than the picture holds) leaves the piece clear.
    if (skip >= piece.length) continue;
    piece.first_encrypted = piece.data[skip];
    uint32_t blocks = (piece.length - skip) / 16;
    if (blocks > max_blocks) blocks = max_blocks;
    qv::mux::MxAesEncryptBlocks(piece.data + skip, blocks, key);
  }
}

}  // namespace

uint32_t MxAesEnc128R3(const MX_INPUT_PARAM* param, MX_FRAME_INFO* info, const uint8_t* key,
                       uint32_t key_length, uint32_t kind) {
  if (param == nullptr || info == nullptr || key == nullptr) return IMUX_E_ARGUMENT;
  if (key_length < 16) return IMUX_E_ARGUMENT;
  MX_AES_KEY expanded;
  MxAesEnc128R3KeyChange(key, &expanded);
  EncryptPieces(param, info, kind, &expanded, 1);
  Wipe(&expanded);
  return IMUX_OK;
}

uint32_t MxAesEncCommon(const MX_INPUT_PARAM* param, MX_FRAME_INFO* info, const uint8_t* key,
                        uint32_t key_length, uint32_t kind) {
  if (param == nullptr || info == nullptr || key == nullptr) return IMUX_E_ARGUMENT;
  const uint32_t type = param->encrypt_type;
  if (type != 2 && type != 3 && type != 4) return IMUX_E_UNSUPPORTED;
  const uint32_t need = MxEncKeyBytes(type);
  if (key_length < need) return IMUX_E_ARGUMENT;
  MX_AES_KEY expanded;
  MxAesEncCommonKeyChange(key, need * 8, &expanded);
  EncryptPieces(param, info, kind, &expanded, MX_AES_MAX_BYTES / 16);
  Wipe(&expanded);
  return IMUX_OK;
}
