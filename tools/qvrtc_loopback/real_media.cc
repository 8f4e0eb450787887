/*
 * Generates the demo's media and keeps what went in and what came out for comparison. produce() is
 * the pump: given the current time it makes the picture or sound due by then, encodes it, records
 * the sent side and hands RTP packets to the send callback. Channel events only store a wanted
 * rate or a key frame wish, which the encoding of the next frame picks up. Played packets come
 * back through on_played() and gather under played_mutex_ until write() puts sent and played media
 * into one directory. The H.264 and Opus feeds need open() before the first produce(), since it
 * makes their encoder.
 */
#include "tools/qvrtc_loopback/real_media.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <opus.h>

#include "g711_law.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "tools/rtp_frames/play_output.h"

namespace qvtools {
namespace {

constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kG711PayloadType = 0;
constexpr uint8_t kPcmPayloadType = 11;
// Counts NAL bytes only: with the 12-byte RTP header and the two FU-A bytes the largest video
// packet is 1114 bytes.
constexpr size_t kMaxVideoPayload = 1100;
constexpr uint32_t kMinVideoKbps = 10;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kAudioLevelId = 2;
constexpr uint8_t kOpusPayloadType = 105;
constexpr int kG711Rate = 8000;
constexpr int kOpusRate = 48000;
// Must stay equal to the rate_ / 50 samples that AudioFeed::produce() makes per packet, or the
// sound would run faster or slower than its timestamps.
constexpr int64_t kAudioIntervalUs = 20000;
// RTP header and the audio-level extension; Opus packets are at most 1275
// bytes.
constexpr size_t kAudioHeader = 12 + 8;
constexpr size_t kMaxAudioPayload = 1275;
// Two played blocks further apart than this (one 10 ms block late, with
// room for a loaded machine's timer) leave a gap.
constexpr int64_t kBlockGapUs = 25000;

// The NAL units of an Annex-B access unit, without their start codes.
std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* p, size_t n) {
  // The pointers go into the caller's buffer, so they are valid only as long as it is. Bytes
  // before the first start code are ignored, and input without one gives an empty list. Example:
  // 00 00 00 01 67 42 00 00 00 01 68 gives the units 67 42 and 68.
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= n;) {
    // Only the three-byte code is looked for. A four-byte one matches at its second byte, which
    // leaves its first zero at the end of the unit before; in the example above the second code is
    // found at offset 7, and the unit's end moves back from 7 to 6.
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && p[end - 1] == 0) --end;  // the zero of a 4-byte start code
        units.emplace_back(p + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) units.emplace_back(p + start, n - start);
  return units;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write; its
  // result counts too, because buffered bytes may fail to reach the disk only then.
  return fclose(f) == 0 && ok;
}

bool is_key_access_unit(const std::vector<uint8_t>& annexb) {
  for (const auto& [nal, len] : split_annexb(annexb.data(), annexb.size())) {
    // The low five bits of a NAL unit's first byte are its type, and 5 is a slice of an IDR
    // picture. Parameter sets alone do not make an access unit a key one.
    if (len > 0 && (nal[0] & 0x1F) == 5) return true;
  }
  return false;
}

}  // namespace

// Owns the libav objects. The free functions accept null pointers, so this also cleans up after an
// open() that stopped halfway.
struct H264Feed::Codec {
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
};

H264Feed::H264Feed(const VideoFeedConfig& config)
    : config_(config), codec_(new Codec), target_kbps_(config.kbps) {}

H264Feed::~H264Feed() = default;

bool H264Feed::open() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    fprintf(stderr, "qvrtc_loopback: libavcodec has no libx264 encoder\n");
    return false;
  }
  AVCodecContext* c = codec_->context = avcodec_alloc_context3(codec);
  c->width = config_.width;
  c->height = config_.height;
  // One tick is one frame, so produce() can use the frame index as pts.
  c->time_base = {1, config_.fps};
  c->framerate = {config_.fps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = config_.fps * config_.key_interval_s;
  // Without B-frames packets leave the encoder in display order. Together with the zerolatency
  // tune this lets produce() stamp a packet with the time of the frame it has just sent in.
  c->max_b_frames = 0;
  c->thread_count = 1;
  applied_kbps_ = config_.kbps;
  c->bit_rate = int64_t{applied_kbps_} * 1000;
  c->rc_max_rate = c->bit_rate;
  // The rate control buffer holds half a second at the target rate: at 2000 kbit/s that is
  // 1,000,000 bits. produce() keeps this ratio when the rate changes.
  c->rc_buffer_size = static_cast<int>(c->bit_rate / 2);
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // Parameter sets before every key frame (a receiver may join at any);
  // a key frame asked for is an IDR.
  av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
  av_opt_set(c->priv_data, "forced-idr", "1", 0);
  av_log_set_level(AV_LOG_ERROR);  // no encoder summary on the console
  if (avcodec_open2(c, codec, nullptr) < 0) {
    fprintf(stderr, "qvrtc_loopback: libx264 refused %dx%d\n", config_.width, config_.height);
    return false;
  }
  codec_->frame = av_frame_alloc();
  codec_->packet = av_packet_alloc();
  codec_->frame->format = c->pix_fmt;
  codec_->frame->width = c->width;
  codec_->frame->height = c->height;
  return av_frame_get_buffer(codec_->frame, 0) == 0;
}

void H264Feed::draw(int64_t index) {
  AVFrame* f = codec_->frame;
  // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
  // buffer of its own before drawing over it.
  av_frame_make_writable(f);
  const int w = config_.width, h = config_.height;
  // A textured background panning right and a bright square crossing it:
  // every frame differs, so the encoder has real work at any bitrate.
  const int shift = static_cast<int>(index * 3);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < w; ++x) {
      const uint32_t u = static_cast<uint32_t>(x + shift);
      const uint32_t hash = (u * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
      // The sum stays within 64 to 158 (64 + at most 63 + at most 31), so it never wraps and is
      // always darker than the square's 235.
      row[x] = static_cast<uint8_t>(64 + ((u + y) & 63) + (hash >> 27));
    }
  }
  const int size = h / 4;
  // The modulus keeps the square inside the row, which needs a width greater than a quarter of the
  // height.
  const int bx = static_cast<int>((index * 5) % (w - size));
  // The top edge swings by h / 4 around 3h / 8, so the square stays inside the picture: at a
  // height of 720 it moves between rows 90 and 450, and its lower edge reaches 630 at most.
  const int by = static_cast<int>((h - size) / 2 + (h / 4) * std::sin(index * 0.1));
  for (int y = by; y < by + size; ++y) {
    memset(f->data[0] + y * f->linesize[0] + bx, 235, static_cast<size_t>(size));
  }
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* row = f->data[plane] + y * f->linesize[plane];
      for (int x = 0; x < w / 2; ++x) {
        row[x] = static_cast<uint8_t>(plane == 1 ? 96 + (x + index) % 64 : 160 - y % 64);
      }
    }
  }
}

void H264Feed::produce(int64_t now_us, const Send& send) {
  if (codec_->context == nullptr) return;
  const int64_t interval_us = 1000000 / config_.fps;
  // Zero means not started: the first call sets the time base, and its first frame is due at once.
  if (next_us_ == 0) next_us_ = now_us;
  // A late call catches up with one frame per interval missed. At 30 fps the interval is 33333 us,
  // so a call 70000 us after the due time makes three frames, due at 0, 33333 and 66666.
  while (now_us >= next_us_) {
    const int64_t made_us = next_us_;
    next_us_ += interval_us;
    AVCodecContext* c = codec_->context;
    // libx264 takes a new rate at the next frame. The transport's rate is
    // followed down to its own floor (a quarter of the channel's minimum
    // when FEC takes the rest); lower rates are held at kMinVideoKbps (0
    // would switch libx264 to constant quality).
    const uint32_t kbps = std::max(target_kbps_.load(), kMinVideoKbps);
    if (kbps != applied_kbps_) {
      applied_kbps_ = kbps;
      c->bit_rate = int64_t{kbps} * 1000;
      c->rc_max_rate = c->bit_rate;
      c->rc_buffer_size = static_cast<int>(c->bit_rate / 2);
    }
    draw(index_);
    AVFrame* f = codec_->frame;
    f->pts = index_;
    // The exchange clears the wish as it reads it, so several requests between two frames cost one
    // key frame, and a request arriving later is kept for the next.
    f->pict_type = key_asked_.exchange(false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // RTP video time runs at 90 kHz. It is computed from the index and not added up, so rounding
    // never builds up: frame 30 at 30 fps is at 90000.
    const auto timestamp = static_cast<uint32_t>(index_ * 90000 / config_.fps);
    // The index moves on before encoding, so a frame the encoder refuses still uses up its place
    // in time and the later timestamps stay right.
    ++index_;
    if (avcodec_send_frame(c, f) < 0) continue;
    while (avcodec_receive_packet(c, codec_->packet) == 0) {
      AVPacket* p = codec_->packet;
      ++frames_;
      std::vector<uint8_t> au(p->data, p->data + p->size);
      const bool key = is_key_access_unit(au);
      key_frames_ += key;
      // The recording starts at a key frame so that sent.h264 decodes from its first byte. The
      // limit is compared with the time the frame was due, so a late call does not change what is
      // recorded.
      if (made_us < config_.record_until_us && (key || !sent_.empty())) {
        sent_.insert(sent_.end(), au.begin(), au.end());
      }
      packetise(au.data(), au.size(), timestamp, send);
      av_packet_unref(p);
    }
  }
}

void H264Feed::packetise(const uint8_t* au, size_t len, uint32_t timestamp, const Send& send) {
  const auto units = split_annexb(au, len);
  uint8_t packet[12 + 2 + kMaxVideoPayload];
  for (size_t u = 0; u < units.size(); ++u) {
    const auto [nal, size] = units[u];
    if (size == 0) continue;
    // The RTP marker bit goes on the last packet of the access unit only, which tells the receiver
    // that the picture is complete.
    const bool last_unit = u + 1 == units.size();
    if (size <= kMaxVideoPayload) {
      write_rtp_header(packet, false, last_unit, kVideoPayloadType, seq_++, timestamp,
                       config_.ssrc);
      memcpy(packet + 12, nal, size);
      send(QV_DATA_VIDEO_RTP, packet, 12 + size);
      continue;
    }
    // FU-A: the unit's header becomes the indicator (NRI kept) and the
    // fragments' type byte.
    const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
    const uint8_t type = nal[0] & 0x1F;
    // Starts at 1 because the unit's first byte is not sent as payload: the indicator and the type
    // byte carry its bits. A unit of 2500 bytes gives fragments of 1100, 1100 and 299.
    for (size_t done = 1; done < size;) {
      const size_t chunk = std::min(size - done, kMaxVideoPayload);
      const bool first = done == 1;
      const bool end = done + chunk == size;
      write_rtp_header(packet, false, last_unit && end, kVideoPayloadType, seq_++, timestamp,
                       config_.ssrc);
      packet[12] = indicator;
      // 0x80 marks the first fragment and 0x40 the last. For a unit starting with 0x65 the
      // indicator is 0x7C and this byte goes 0x85, 0x05, 0x45 over three fragments.
      packet[13] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      memcpy(packet + 14, nal + done, chunk);
      send(QV_DATA_VIDEO_RTP, packet, 14 + chunk);
      done += chunk;
    }
  }
}

// Only stores the wish; the encoder itself is touched in produce(). An event without a value
// leaves the rate as it was.
void H264Feed::on_event(QvrtcChannelEvent event, const void* value) {
  if (event == QVRTC_EVENT_VIDEO_BITRATE && value != nullptr) {
    target_kbps_.store(*static_cast<const uint32_t*>(value));
  } else if (event == QVRTC_EVENT_KEY_FRAME_REQUEST) {
    key_asked_.store(true);
  }
}

void H264Feed::on_played(QvDataType type, const uint8_t* data, size_t len) {
  if (type != QV_DATA_VIDEO_RTP) return;
  std::lock_guard<std::mutex> lock(played_mutex_);
  played_.push_back({0, std::vector<uint8_t>(data, data + len)});
}

std::vector<std::vector<uint8_t>> H264Feed::played_packets() const {
  std::lock_guard<std::mutex> lock(played_mutex_);
  std::vector<std::vector<uint8_t>> packets;
  packets.reserve(played_.size());
  for (const rtp_frames::PlayRunner::Output& out : played_) packets.push_back(out.bytes);
  return packets;
}

bool H264Feed::write(const std::string& dir) const {
  // sent_ is read without a lock, as produce() appends to it without one, so write() must not run
  // beside produce().
  std::vector<rtp_frames::PlayedFrame> frames;
  {
    std::lock_guard<std::mutex> lock(played_mutex_);
    frames = rtp_frames::GroupFrames(played_, QV_VIDEO_CODEC_H264);
  }
  std::vector<uint8_t> played;
  for (const rtp_frames::PlayedFrame& frame : frames) {
    // Frames before the first key frame are left out, since a decoder could not start on them.
    // Once something is kept, every later frame is.
    if (played.empty() && !is_key_access_unit(frame.annexb)) continue;
    played.insert(played.end(), frame.annexb.begin(), frame.annexb.end());
  }
  return write_file(dir + "/sent.h264", sent_) && write_file(dir + "/played.h264", played);
}

void AudioFeed::produce(int64_t now_us, const Send& send) {
  // 160 samples at 8000 Hz, 960 at 48000 Hz.
  const int samples = rate_ / 50;  // 20 ms
  if (next_us_ == 0) next_us_ = now_us;
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  while (now_us >= next_us_) {
    const int64_t made_us = next_us_;
    next_us_ += kAudioIntervalUs;
    // Taken before the loop below advances sample_, so it names the packet's first sample. The RTP
    // clock is the sample rate for both codecs here.
    const auto timestamp = static_cast<uint32_t>(sample_);
    for (int16_t& out : pcm) {
      if (!clip_.empty()) {
        // The clip repeats from its start when it runs out.
        out = clip_[sample_++ % clip_.size()];
        continue;
      }
      // A tone gliding between 300 and 700 Hz, its loudness swinging twice
      // a second like syllables: a lag between two copies shows clearly.
      const double t = static_cast<double>(sample_++) / rate_;
      // The phase is the integral of the frequency 500 + 200 sin(pi t), so the pitch glides
      // without clicks and repeats every two seconds. Putting the changing frequency straight into
      // sin(2 pi f t) would give the wrong pitch as t grows.
      const double phase =
          2 * M_PI * (500 * t - 200 / (2 * M_PI * 0.5) * std::cos(2 * M_PI * 0.5 * t));
      // Runs from 0.3 to 1, so the peaks lie between 3600 and 12000, within 16 bits and never
      // silent.
      const double envelope = 0.3 + 0.7 * std::fabs(std::sin(2 * M_PI * 2 * t));
      out = static_cast<int16_t>(12000 * envelope * std::sin(phase));
    }
    // Recorded before encoding: sent.wav holds the sound as it was meant, even where a packet is
    // not made.
    if (made_us < config_.record_until_us) sent_.insert(sent_.end(), pcm.begin(), pcm.end());
    uint8_t packet[kAudioHeader + kMaxAudioPayload];
    const size_t payload =
        encode(pcm.data(), samples, packet + kAudioHeader, sizeof packet - kAudioHeader);
    // A block that failed to encode uses no sequence number, but its samples are counted, so the
    // next timestamp shows the hole.
    if (payload == 0) continue;
    write_rtp_header(packet, true, false, payload_type_, seq_++, timestamp, config_.ssrc);
    // The one-byte header form of RTP extensions: the BEDE mark, a length of one 32-bit word, then
    // the id in the high four bits with a zero below it meaning one data byte. The top bit of that
    // byte is the voice flag, so the level must fit in seven bits. Two zeros pad the word.
    const uint8_t extension[8] = {0xBE,
                                  0xDE,
                                  0x00,
                                  0x01,
                                  kAudioLevelId << 4,
                                  static_cast<uint8_t>(0x80 | config_.audio_level),
                                  0,
                                  0};
    memcpy(packet + 12, extension, sizeof extension);
    send(QV_DATA_AUDIO_RTP, packet, kAudioHeader + payload);
  }
}

void AudioFeed::on_played(QvDataType type, const uint8_t* data, size_t len) {
  if (type != QV_DATA_AUDIO_RTP || len < 12 || (data[1] & 0x7F) != kPcmPayloadType) return;
  // The low four bits of the first byte count the CSRC entries, four bytes each: with two of them
  // the sound starts at byte 20.
  const size_t header = 12 + 4 * size_t{static_cast<uint8_t>(data[0] & 0x0F)};
  if (len <= header) return;
  const size_t bytes = len - header;
  // The loop's time (on_played runs there): simulated time in a simulated run.
  const int64_t now_us = qvrtc::main_loop()->now().microseconds_since_epoch();
  std::lock_guard<std::mutex> lock(played_mutex_);
  const int rate = rtp_frames::PcmRateOf(bytes);
  // The first block fixes the rate, since a WAV file has just one. A block at another rate is
  // dropped before the timing below, so it shows as a longer interval between its neighbours.
  if (played_rate_ == 0) played_rate_ = rate;
  if (rate != played_rate_) return;
  // The player's timer gives a block every 10 ms: a longer pause is a gap
  // in the sound.
  if (last_block_us_ != 0) {
    const int64_t interval_us = now_us - last_block_us_;
    if (interval_us > kBlockGapUs) ++gaps_;
    // On simulated time every interval is exactly 10 ms, so one skipped
    // step (20 ms, not a gap on the real clock) shows here.
    longest_interval_us_ = std::max(longest_interval_us_, interval_us);
  }
  last_block_us_ = now_us;
  ++blocks_;
  played_.insert(played_.end(), data + header, data + len);
  packets_.emplace_back(data, data + len);
}

uint64_t AudioFeed::played_blocks() const {
  std::lock_guard<std::mutex> lock(played_mutex_);
  return blocks_;
}

std::vector<std::vector<uint8_t>> AudioFeed::played_packets() const {
  std::lock_guard<std::mutex> lock(played_mutex_);
  return packets_;
}

uint64_t AudioFeed::played_gaps() const {
  std::lock_guard<std::mutex> lock(played_mutex_);
  return gaps_;
}

int64_t AudioFeed::longest_played_interval_us() const {
  std::lock_guard<std::mutex> lock(played_mutex_);
  return longest_interval_us_;
}

bool AudioFeed::write(const std::string& dir) const {
  rtp_frames::WavWriter sent;
  bool ok = sent.open(dir + "/sent.wav", rate_) &&
            sent.write(reinterpret_cast<const uint8_t*>(sent_.data()), sent_.size() * 2);
  // close() stands first so that it runs even when opening or writing failed; the played file
  // below is likewise attempted whatever became of the sent one.
  ok = sent.close() && ok;
  std::lock_guard<std::mutex> lock(played_mutex_);
  rtp_frames::WavWriter played;
  // With nothing played the feed's own rate is used, so the file still gets a valid rate.
  ok = played.open(dir + "/played.wav", played_rate_ == 0 ? rate_ : played_rate_) &&
       played.write(played_.data(), played_.size()) && ok;
  return played.close() && ok;
}

G711Feed::G711Feed(const AudioFeedConfig& config)
    : AudioFeed(config, kG711Rate, kG711PayloadType) {}

size_t G711Feed::encode(const int16_t* pcm, int samples, uint8_t* out, size_t capacity) {
  // G.711 takes one byte per sample, so 20 ms need 160 bytes. Zero tells produce() to send
  // nothing.
  if (static_cast<size_t>(samples) > capacity) return 0;
  for (int i = 0; i < samples; ++i) out[i] = qv::acodec::g711::LinearToUlaw(pcm[i]);
  return static_cast<size_t>(samples);
}

OpusFeed::OpusFeed(const AudioFeedConfig& config)
    : AudioFeed(config, kOpusRate, kOpusPayloadType), target_kbps_(config.max_kbps) {}

OpusFeed::~OpusFeed() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

bool OpusFeed::open() {
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (encoder_ == nullptr || error != OPUS_OK) {
    fprintf(stderr, "qvrtc_loopback: libopus refused the encoder: %s\n", opus_strerror(error));
    return false;
  }
  applied_kbps_ = target_kbps_.load();
  // Constant bitrate: every packet is the size the target asks for.
  return opus_encoder_ctl(encoder_, OPUS_SET_VBR(0)) == OPUS_OK &&
         opus_encoder_ctl(
             encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(applied_kbps_ * 1000))) == OPUS_OK;
}

void OpusFeed::on_event(QvrtcChannelEvent event, const void* value) {
  if (event != QVRTC_EVENT_AUDIO_BITRATE || value == nullptr) return;
  // The target is turned into an encoder rate with the configured minimum and maximum; encode()
  // applies it, so the encoder is not touched from here.
  target_kbps_.store(audio_kbps_for_target(*static_cast<const uint32_t*>(value), config_.min_kbps,
                                           config_.max_kbps));
}

size_t OpusFeed::encode(const int16_t* pcm, int samples, uint8_t* out, size_t capacity) {
  if (encoder_ == nullptr) return 0;
  // libopus takes a new rate at the next frame.
  const uint32_t kbps = target_kbps_.load();
  if (kbps != applied_kbps_) {
    applied_kbps_ = kbps;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(kbps * 1000)));
  }
  const opus_int32 n = opus_encode(encoder_, pcm, samples, out, static_cast<opus_int32>(capacity));
  // libopus reports errors as negative numbers; they become 0, and produce() skips the packet.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool write_text2pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (const std::vector<uint8_t>& packet : packets) {
    for (size_t i = 0; i < packet.size(); ++i) {
      if (i % 16 == 0) ok = fprintf(f, "%s%06zx", i == 0 ? "" : "\n", i) > 0 && ok;
      ok = fprintf(f, " %02x", packet[i]) > 0 && ok;
    }
    ok = fputs("\n\n", f) >= 0 && ok;
  }
  return fclose(f) == 0 && ok;
}

}  // namespace qvtools
