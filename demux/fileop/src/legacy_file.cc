/*
 * Reads files made of groups of blocks, once as a scan that yields file information and a
 * key-frame index, and once as a buffered stream cut into packets, one for each block. Both paths
 * rest on ReadGroup, which accepts a group only when all its bytes are at hand and carries the
 * current picture size from one video group to later ones. GetFileInfo has to run before
 * IndexPass, because the index starts at the first key group and counts frames and times from it.
 * In the demuxer, SetDemuxPara sets the rules and repeated GetPacket calls then step through the
 * buffered groups.
 */
#include "legacy_file.h"

#include <string.h>

#include <algorithm>

#include "zq_osal.h"

namespace qv::fileop {
namespace {

constexpr uint32_t kEndWindow = 8 * 1024 * 1024;
// The largest group the demuxer holds: custom picture sizes allow blocks of
// gigabytes on paper, which would only ever be damage.
constexpr uint64_t kMaxGroup = 32 * 1024 * 1024;
constexpr uint32_t kMaxInputBuffer = static_cast<uint32_t>(kMaxGroup) + 2 * kReadBlock;

uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool InRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

// The payload bound of a block type; false for a type that is no block.
bool BlockLimit(uint32_t type, uint32_t width, uint32_t height, uint64_t* limit) {
  switch (type) {
    case 0x1001:
    case 0x1002:
      *limit = 1024;
      return true;
    // A video block may be as large as an uncompressed 4:2:0 picture: 352 x 288 allows 152064
    // bytes. While no picture is known the bound is 0, so a video block with a payload is refused.
    case 0x1003:
    case 0x1004:
    case 0x1005:
      // 64 bits: custom sizes reach 65535 x 65535.
      *limit = std::min<uint64_t>(uint64_t{width} * height * 3 / 2, kMaxGroup);
      return true;
    case 0x2001:
    case 0x2002:
    case 0x3001:
    case 0x3002:
    case 0x3003:
      *limit = 5120;
      return true;
    default:
      return false;
  }
}

}  // namespace

LegacyRules LegacyRules::FromHeader(const uint8_t* h, bool demuxer) {
  LegacyRules r;
  r.standard = Le16(h + 18);
  r.header_picture = Le32(h + 8) == 0x20020302;
  r.picture = Le32(h + 28);
  r.demuxer = demuxer;
  return r;
}

MEDIA_SYSTEM_TIME LegacyGroup::Date() const {
  // From the top bit down the word holds 6 bits of year since 2000, 4 of month, 5 of day, 5 of
  // hour, 6 of minute and 6 of second. 0x60CAE78F gives 2024-03-05 14:30:15.
  const uint32_t t = word[11];
  return SystemTime((t >> 26) + 2000, t >> 22 & 15, t >> 17 & 31, t >> 12 & 31, t >> 6 & 63, t & 63,
                    0);
}

bool LegacyPictureSize(uint32_t code, const LegacyRules& rules, uint32_t* width, uint32_t* height) {
  struct Format {
    uint32_t width, pal, ntsc;
  };
  // A 0 in the table means that the format does not exist in that standard.
  static const Format kFormats[8] = {{352, 288, 240}, {176, 144, 128}, {704, 576, 480},
                                     {704, 288, 240}, {96, 80, 64},    {320, 0, 240},
                                     {160, 0, 128},   {528, 384, 320}};
  if (code >= 0x1001 && code <= 0x1008) {
    const Format& f = kFormats[code - 0x1001];
    // Code 0x1006 gives 320 x 240 under NTSC but is refused under PAL, and an unknown standard
    // refuses all eight codes.
    const uint32_t h = rules.standard == 0x1001 ? f.pal : rules.standard == 0x1002 ? f.ntsc : 0;
    if (h == 0) return false;
    *width = f.width;
    *height = h;
    return true;
  }
  // Any other code is a custom size with the width in the low half and the height in the high
  // half: 0x01200160 is 352 x 288.
  const uint32_t w = code & 0xFFFF;
  const uint32_t h = code >> 16;
  if (rules.demuxer && (w < 96 || h < 64)) return false;
  *width = w;
  *height = h;
  return true;
}

bool IsGroupHeader(const uint8_t* p, const LegacyRules& rules, LegacyGroup* g) {
  LegacyGroup x;
  for (int i = 0; i < 12; ++i) x.word[i] = Le32(p + 4 * i);
  // This has to come before the picture check below, which then judges the file header's format
  // instead of the group's own word. Only the copy in x changes, not the bytes at p.
  if (rules.header_picture) x.word[5] = rules.picture;
  const uint32_t* w = x.word;
  if (w[0] != 1 || (w[3] != kVideoGroup && w[3] != 0x1001)) return false;
  x.video = w[3] == kVideoGroup;
  // Word 4 is the block count plus 0x1000: a video group has at most 3 blocks, another group at
  // most 6, and 0x1000 itself means none.
  if (!InRange(w[4], 0x1000, x.video ? 0x1003 : 0x1006)) return false;
  if (!InRange(w[6], 0x1001, 0x1007) && !InRange(w[6], 0x2001, 0x3001)) return false;
  if (x.video && !LegacyPictureSize(w[5], rules, &x.width, &x.height)) return false;
  x.blocks = w[4] - 0x1000;
  x.key = x.video && w[6] == kKeyGroup;
  *g = x;
  return true;
}

int64_t ReadGroup(const uint8_t* p, uint64_t n, const LegacyRules& rules, uint32_t* width,
                  uint32_t* height, LegacyGroup* g) {
  if (n < kGroupHeader) return kGroupNeedMore;
  if (!IsGroupHeader(p, rules, g)) return kGroupInvalid;
  // A video group sets the current picture before its blocks are measured, so its own size bounds
  // them. Other groups borrow the picture of the last video group.
  if (g->video) {
    *width = g->width;
    *height = g->height;
  } else {
    g->width = *width;
    g->height = *height;
  }
  uint64_t at = kGroupHeader;
  for (uint32_t k = 0; k < g->blocks; ++k) {
    // The subtraction cannot wrap, since at never exceeds n here: the header was checked above and
    // the end of each block is checked below.
    if (n - at < kBlockHeader) return kGroupNeedMore;
    uint64_t limit = 0;
    const uint32_t payload = Le32(p + at + 16);
    // The payload is judged before the group's end is, so a damaged length is refused at once
    // instead of making the caller wait for bytes that may never come.
    if (!BlockLimit(Le16(p + at), *width, *height, &limit) || payload > limit) {
      return kGroupInvalid;
    }
    if (k == 0) g->first_payload = payload;
    // Payloads of 1000, 200 and 200 bytes move the offset from 48 to 1068, 1288 and 1508, which is
    // then the group's length.
    at += kBlockHeader + uint64_t{payload};
    if (at > n) return kGroupNeedMore;
  }
  return static_cast<int64_t>(at);
}

// ---------------------------------------------------------------------------
// CVekSource

bool CVekSource::NextGroup(FileScanner* scan, LegacyGroup* g, int64_t* offset) {
  // A requested stop gives false just as the end of the data does, so callers leave their loops
  // the same way in both cases.
  while (!StopRequested()) {
    const uint32_t n = scan->Ensure(kGroupHeader);
    const int64_t r = ReadGroup(scan->Data(), n, rules_, &width_, &height_, g);
    if (r > 0) {
      *offset = scan->Offset();
      scan->Advance(static_cast<uint32_t>(r));
      return true;
    }
    if (r == kGroupInvalid) {
      // Moves on to the next "01 00 00 00" (word 0 of a group header),
      // keeping the last three bytes when there is none.
      static const uint8_t kWord0[4] = {1, 0, 0, 0};
      const uint8_t* d = scan->Data();
      // The search starts one byte on, so the refused position is not found again and every round
      // moves forward.
      const uint8_t* found = n > 4 ? std::search(d + 1, d + n, kWord0, kWord0 + 4) : d + n;
      // With 100 bytes and no match, 97 are skipped, because the last three could be the start of
      // a word that continues in the next read.
      const uint32_t skip = found != d + n ? static_cast<uint32_t>(found - d) : (n > 3 ? n - 3 : 1);
      scan->Advance(skip);
      if (found != d + n) continue;
    }
    // The bytes end inside a group (or hold no header): more of the file,
    // or the end.
    const int64_t end = scan->Offset() + scan->Available();
    // Asking for one byte more than is held forces a read. If the end of the held bytes has not
    // moved in the file, nothing more can be had, and an unfinished last group is dropped.
    scan->Ensure(scan->Available() + 1);
    if (scan->Offset() + scan->Available() <= end) return false;
  }
  return false;
}

int CVekSource::GetFileInfo() {
  rules_ = LegacyRules::FromHeader(header(), false);
  width_ = height_ = 0;
  FileScanner scan(kScanBuffer);
  if (!scan.Begin(file(), 0, file_size())) return kFail;
  LegacyGroup g;
  LegacyGroup key;
  int64_t offset = 0;
  bool audio = false;
  // The first key group is the zero point for the whole file, and a file without one fails here.
  // Audio groups met on the way are noted for the record below.
  for (;;) {
    if (!NextGroup(&scan, &g, &offset)) return kFail;
    if (!g.video) {
      audio = true;
    } else if (g.key) {
      key = g;
      break;
    }
  }
  first_frame_ = key.FrameNumber();
  start_ms_ = key.Time();
  first_key_offset_ = static_cast<uint32_t>(offset);
  const uint32_t width = key.width;
  const uint32_t height = key.height;

  // The last frame, from the end window.
  const uint64_t size = file_size();
  const uint64_t window = size <= kEndWindow ? size : kEndWindow;
  // These defaults stand when the end window holds no video group: the file then ends where it
  // starts.
  uint32_t last_frame = first_frame_;
  uint64_t end_ms = start_ms_;
  MEDIA_SYSTEM_TIME end_date = key.Date();
  // The window usually opens in the middle of a group, and NextGroup searches forward to the next
  // header. The picture kept from the first scan bounds the blocks until a video group sets it
  // anew.
  if (!scan.Begin(file(), static_cast<int64_t>(size - window), window)) return kFail;
  while (NextGroup(&scan, &g, &offset)) {
    if (!g.video) {
      audio = true;
      continue;
    }
    // Each block counts as one frame. A group numbered 100 at 4000 ms with 3 blocks at 25 frames
    // per second ends at frame 102 and 4080 ms. A group without blocks counts as ending at its own
    // number and time.
    const uint32_t before_last = g.blocks > 0 ? g.blocks - 1 : 0;
    last_frame = g.FrameNumber() + before_last;
    end_ms = uint64_t{before_last} * (1000 / g.FrameRate()) + g.Time();
    end_date = g.Date();
  }
  // The end scan may have changed the current picture, so the first key group's size is put back
  // for the index pass that starts there.
  width_ = width;
  height_ = height;

  FILEANA_INFO& r = record();
  const uint8_t* h = header();
  r.analysed = 1;
  r.videoCount = 1;
  r.audioCount = 1;
  r.privateCount = 0;
  r.width = width;
  r.height = height;
  r.firstKeyFrameOffset = first_key_offset_;
  FILEANA_VIDEO_INFO& v = *r.video[0];
  FILEANA_AUDIO_INFO& a = *r.audio[0];
  // The zeros stay when neither scan met an audio group, and for a "4MXV" header in any case.
  a.codec = a.channels = a.bitsPerSample = a.sampleRate = a.bitRate = 0;
  if (memcmp(h, "4MXV", 4) == 0) {
    r.systemFormat = 1;
    v.codec = 3;
  } else if (memcmp(h, "4HQZ", 4) == 0) {
    r.systemFormat = 1;
    v.codec = 1;
    if (audio) {
      a.codec = Le32(h + 32);
      // The header stores the channel count plus 0x1000, so 0x1001 means one channel.
      a.channels = Le16(h + 20) - 0x1000;
      a.bitsPerSample = Le16(h + 22);
      a.sampleRate = Le32(h + 24);
      a.bitRate = 16000;
    }
  } else {
    r.systemFormat = Le16(h + 8);
    v.codec = Le16(h + 10);
    if (audio) {
      a.codec = Le16(h + 12);
      a.channels = h[14];
      a.bitsPerSample = h[15];
      a.sampleRate = Le32(h + 16);
      a.bitRate = Le32(h + 20);
    }
  }
  v.firstFrame = first_frame_;
  v.lastFrame = last_frame;
  v.startTime = static_cast<uint32_t>(start_ms_);
  v.startTimeHigh = static_cast<uint32_t>(start_ms_ >> 32);
  v.endTime = static_cast<uint32_t>(end_ms);
  v.endTimeHigh = static_cast<uint32_t>(end_ms >> 32);
  *v.startSystemTime = key.Date();
  *v.endSystemTime = end_date;
  return kOk;
}

void CVekSource::IndexPass(void* file) {
  FileScanner scan(kScanBuffer);
  // Starting at the first key group makes the first entry frame 0 at time 0. The scan reads
  // through the handle passed in, not through file().
  if (!scan.Begin(file, first_key_offset_, file_size() - first_key_offset_)) return;
  LegacyGroup g;
  int64_t offset = 0;
  bool have_previous = false;
  uint32_t previous = 0;
  while (NextGroup(&scan, &g, &offset)) {
    if (!g.video) continue;
    // Every video group takes part in this comparison, not just the key groups, so a fall in the
    // numbers between two key groups is noticed too.
    if (have_previous && g.FrameNumber() < previous) Revise();
    previous = g.FrameNumber();
    have_previous = true;
    if (!g.key) continue;
    FILEANA_KEYFRAME_NODE entry{};
    entry.filePos = static_cast<uint32_t>(offset);
    // The length covers the group header and the first block only: a payload of 5000 bytes gives
    // 5068, whatever blocks follow.
    entry.frameLength = kGroupHeader + kBlockHeader + g.first_payload;
    entry.frameNumber = g.FrameNumber() - first_frame_;
    entry.timeStamp = static_cast<uint32_t>(g.Time() - start_ms_);
    AddEntry(entry, g.Date());
  }
}

int CVekSource::GetFrameNum(uint32_t*, uint32_t*, uint32_t*, uint32_t*) { return kSupport; }

// ---------------------------------------------------------------------------
// CVekDefDemux

CVekDefDemux::CVekDefDemux() : CBlockDemux(kMaxInputBuffer) {}

int CVekDefDemux::SetDemuxPara(const uint8_t* header) {
  const int result = CBlockDemux::SetDemuxPara(header);
  // The rules change only once the base class has accepted the header, so a refused one leaves the
  // earlier rules in force.
  if (result == kOk) rules_ = LegacyRules::FromHeader(header, true);
  return result;
}

int CVekDefDemux::ClearDemux() {
  // The rules and the current picture are kept, while output waits for a new key group.
  start_ = parse_ = fill_ = 0;
  in_group_ = false;
  started_ = false;
  return kOk;
}

void CVekDefDemux::Fill(uint32_t k, uint32_t offset, PACKET_INFO_EX* packet) {
  const uint8_t* group = buffer_.data() + start_;
  const uint8_t* block = group + offset;
  const uint32_t payload = Le32(block + 16);
  memset(packet, 0, sizeof(*packet));
  // The group header travels with the first block, so that packet starts at the group itself.
  // Later packets start at their block header. In both cases data points into buffer_ and is not a
  // copy.
  if (k == 0) {
    packet->data = buffer_.data() + start_;
    packet->length = kGroupHeader + kBlockHeader + payload;
  } else {
    packet->data = buffer_.data() + start_ + offset;
    packet->length = kBlockHeader + payload;
  }
  const LegacyGroup& g = group_;
  packet->frameNumber = uint64_t{g.FrameNumber()} + k;
  packet->frameRate = static_cast<float>(g.FrameRate());
  packet->width = static_cast<uint16_t>(g.width);
  packet->height = static_cast<uint16_t>(g.height);
  const MEDIA_SYSTEM_TIME date = g.Date();
  packet->year = date.year;
  packet->month = date.month;
  packet->day = date.day;
  packet->hour = date.hour;
  packet->minute = date.minute;
  packet->second = date.second;
  const uint64_t m = g.Time();
  const double interval = 1000.0 / packet->frameRate;
  uint64_t time = m;
  switch (Le16(block)) {
    case 0x1003:
      packet->type = FILEOP_PACKET_I;
      break;
    case 0x1004:
      packet->type = FILEOP_PACKET_P;
      // A P block takes the time of the group's last frame. With 3 blocks at 25 frames per second
      // and a group time of 4000 ms, a leading P gets 4080 and the B blocks behind it get 4000 and
      // 4040. Frame numbers still follow the block order.
      time = static_cast<uint64_t>(interval * (g.blocks - 1) + static_cast<double>(m));
      break;
    case 0x1005:
      packet->type = FILEOP_PACKET_B;
      {
        // A B block heading a group sits one interval before the group's time; a group
        // stamped near zero would go negative (file input), so such a time stops at 0.
        const double t = interval * (static_cast<double>(k) - 1) + static_cast<double>(m);
        time = t > 0 ? static_cast<uint64_t>(t) : 0;
      }
      break;
    case 0x1001:
    case 0x1002:
      packet->type = FILEOP_PACKET_AUDIO;
      packet->frameRate = 25.0f;
      // Audio blocks are spaced 40 ms apart, which matches the fixed rate of 25 set above and does
      // not depend on the group's own rate.
      time = uint64_t{k} * 40 + m;
      break;
    default:
      packet->type = FILEOP_PACKET_PRIVATE;
      packet->frameRate = -1.0f;
      time = uint64_t{k} * 40 + m;
  }
  packet->timeStamp = time & 0xFFFFFFFF;
  packet->timeStampHigh = time >> 32;
}

int CVekDefDemux::GetPacket(PACKET_INFO_EX* packet) {
  if (packet == nullptr) return kParam;
  if (HeaderPacket(packet)) return kOk;
  for (;;) {
    // ReadGroup has already found the whole group in the buffer, so its blocks are handed out here
    // without further length checks, one for each call.
    if (in_group_ && next_block_ < group_.blocks) {
      Fill(next_block_, block_offset_, packet);
      block_offset_ += kBlockHeader + Le32(buffer_.data() + start_ + block_offset_ + 16);
      ++next_block_;
      return kOk;
    }
    // The group is passed over only on the call after its last packet, so the bytes that packet
    // points to are not given up before the caller has had them.
    if (in_group_) {
      start_ += static_cast<uint32_t>(group_length_);
      in_group_ = false;
    }
    parse_ = start_;
    uint8_t* p = buffer_.data() + start_;
    const uint32_t n = fill_ - start_;
    // The file header's picture format stands in each group header.
    if (rules_.header_picture && n >= kGroupHeader && Le32(p) == 1) {
      for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(rules_.picture >> (8 * i));
    }
    LegacyGroup g;
    const int64_t r = ReadGroup(p, n, rules_, &width_, &height_, &g);
    // start_ still points at the unfinished group, so the next call tries it again from its header
    // once more input has arrived.
    if (r == kGroupNeedMore) {
      Compact();
      return kFail;
    }
    if (r == kGroupInvalid) {
      // The next offset at which a group header stands; without one the
      // last 47 bytes stay (a header may begin in them).
      uint32_t at = 1;
      LegacyGroup probe;
      while (at + kGroupHeader <= n && !IsGroupHeader(p + at, rules_, &probe)) ++at;
      if (at + kGroupHeader <= n) {
        start_ += at;
        continue;
      }
      if (n > kGroupHeader - 1) start_ += n - (kGroupHeader - 1);
      parse_ = start_;
      Compact();
      return kFail;
    }
    if (!started_ && !g.key) {
      // Nothing before the first key group can be decoded.
      start_ += static_cast<uint32_t>(r);
      continue;
    }
    started_ = true;
    // Nothing is returned yet: the next round of the loop hands out block 0. A group without
    // blocks is passed over there and yields no packet.
    group_ = g;
    group_length_ = static_cast<uint64_t>(r);
    in_group_ = true;
    next_block_ = 0;
    block_offset_ = kGroupHeader;
  }
}

}  // namespace qv::fileop
