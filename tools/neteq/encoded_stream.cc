/*
 * Turns an audio file into a list of RTP payloads with a parallel list of their durations in RTP
 * clock units. The reader opens the container, picks one audio stream, and lets its codec fix the
 * payload type and clock rates before any packet is read. Opus and AAC packets then become
 * payloads one by one, while G.711 bytes are first gathered and cut into equal chunks after the
 * last packet. The total duration is computed from the same list, so both lists must grow
 * together. A file that yields no payload is an error.
 */
#include "tools/neteq/encoded_stream.h"

extern "C" {
#include <libavformat/avformat.h>
}
#include <opus.h>

#include <memory>

namespace qvtools {

namespace {

constexpr size_t kG711ChunkBytes = 160;  // 20 ms at 8 kHz

// The close function wants the address of the pointer and sets it to null; here that is only the
// local copy, which is enough because unique_ptr drops its own.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// An ADTS frame's raw data block behind an AU-header section: 16 bits of
// AU-headers-length (one 16-bit header), then AU-size (13 bits) and index 0.
bool AdtsToRtpPayload(const uint8_t* data, size_t size, std::vector<uint8_t>* payload) {
  // Stays 0 when the data does not start with the 12 set bits of an ADTS sync word; the whole
  // packet is then taken as the raw block, as containers other than ADTS deliver it.
  size_t header = 0;
  if (size >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
    header = (data[1] & 0x01) ? 7 : 9;  // protection_absent
    // A frame with a checksum has a 9-byte header but passes the test above with 7 bytes; without
    // this check the subtraction below would wrap around.
    if (size < header) return false;
  }
  const size_t au_size = size - header;
  if (au_size >= (1u << 13)) return false;
  // 0x0010 says that 16 bits of AU headers follow. For 200 bytes the size is split into 200 >> 5 =
  // 6 and (200 & 31) << 3 = 64, so the section is 00 10 06 40. The low three bits stay free for
  // the index. 8191 is the largest size that 13 bits hold.
  payload->assign({0x00, 0x10, static_cast<uint8_t>(au_size >> 5),
                   static_cast<uint8_t>((au_size & 0x1F) << 3)});
  payload->insert(payload->end(), data + header, data + size);
  return true;
}

}  // namespace

double EncodedStream::duration_s() const {
  // Summed in 64 bits so that long files do not overflow. 50 payloads of 960 units at 48000 Hz
  // give 1 s; a stream that was never filled has clock 0 and gives 0 instead of a division by
  // zero.
  uint64_t total = 0;
  for (uint32_t d : durations) total += d;
  return clock_hz > 0 ? static_cast<double>(total) / clock_hz : 0;
}

const char* CodecName(StreamCodec codec) {
  switch (codec) {
    case StreamCodec::kOpus:
      return "opus";
    case StreamCodec::kAac:
      return "aac";
    case StreamCodec::kPcmu:
      return "pcmu";
    case StreamCodec::kPcma:
      return "pcma";
  }
  return "?";
}

bool ReadEncodedStream(const std::string& path, EncodedStream* stream, std::string* error) {
  AVFormatContext* raw_context = nullptr;
  // libavformat leaves nothing to close when this fails, so the unique_ptr takes over only after
  // success.
  if (avformat_open_input(&raw_context, path.c_str(), nullptr, nullptr) < 0) {
    *error = "cannot open " + path;
    return false;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> context(raw_context);
  if (avformat_find_stream_info(context.get(), nullptr) < 0) {
    *error = "cannot read the streams of " + path;
    return false;
  }
  const int index = av_find_best_stream(context.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    *error = "no audio stream in " + path;
    return false;
  }
  // Both pointers belong to the context and are valid only while it is open.
  const AVStream* av_stream = context->streams[index];
  const AVCodecParameters* par = av_stream->codecpar;
  const int channels = par->ch_layout.nb_channels;
  *stream = EncodedStream();
  // The result has just been reset, so a failure from here on leaves it changed, whereas the
  // earlier ones left the caller's content alone.
  switch (par->codec_id) {
    case AV_CODEC_ID_OPUS:
      stream->codec = StreamCodec::kOpus;
      stream->payload_type = 105;
      // RTP counts Opus at 48 kHz whatever the rate of the recording, so no sample rate is checked
      // here, unlike for the other codecs.
      stream->clock_hz = 48000;
      stream->decoded_rate_hz = 48000;
      break;
    case AV_CODEC_ID_AAC:
      stream->codec = StreamCodec::kAac;
      stream->payload_type = 104;
      stream->clock_hz = 16000;
      stream->decoded_rate_hz = 16000;
      if (par->sample_rate != 16000 || channels != 1) {
        *error = "AAC must be 16 kHz mono";
        return false;
      }
      break;
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_PCM_ALAW:
      stream->codec =
          par->codec_id == AV_CODEC_ID_PCM_MULAW ? StreamCodec::kPcmu : StreamCodec::kPcma;
      // 0 and 8 are the static RTP payload types of mu-law and A-law.
      stream->payload_type = par->codec_id == AV_CODEC_ID_PCM_MULAW ? 0 : 8;
      stream->clock_hz = 8000;
      stream->decoded_rate_hz = 8000;
      if (par->sample_rate != 8000 || channels != 1) {
        *error = "G.711 must be 8 kHz mono";
        return false;
      }
      break;
    default:
      *error = "unsupported codec in " + path + " (Opus, AAC, mu-law or A-law)";
      return false;
  }

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::vector<uint8_t> g711;
  while (av_read_frame(context.get(), packet.get()) >= 0) {
    // Packets of other streams, such as a cover picture, and empty ones are skipped but still
    // released at the end of the loop.
    if (packet->stream_index == index && packet->size > 0) {
      const uint8_t* data = packet->data;
      const size_t size = static_cast<size_t>(packet->size);
      switch (stream->codec) {
        case StreamCodec::kOpus: {
          // RTP counts what a packet decodes to, whatever the container
          // trims at the start or the end.
          const int duration =
              opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), 48000);
          // A malformed packet gives a negative count and is left out of both lists.
          if (duration > 0) {
            stream->payloads.emplace_back(data, data + size);
            stream->durations.push_back(static_cast<uint32_t>(duration));
          }
          break;
        }
        case StreamCodec::kAac: {
          std::vector<uint8_t> payload;
          if (AdtsToRtpPayload(data, size, &payload)) {
            stream->payloads.push_back(std::move(payload));
            // An access unit is taken as 1024 samples, 64 ms at 16 kHz.
            stream->durations.push_back(1024);
          }
          break;
        }
        case StreamCodec::kPcmu:
        case StreamCodec::kPcma:
          // Only gathered here, because the container's packet sizes have nothing to do with 20
          // ms.
          g711.insert(g711.end(), data, data + size);
          break;
      }
    }
    // The one packet object is used for all reads, so its data has to be released before the next
    // read. The breaks above leave only the switch, so each packet gets here.
    av_packet_unref(packet.get());
  }
  if (stream->codec == StreamCodec::kPcmu || stream->codec == StreamCodec::kPcma) {
    // Whole 20 ms payloads; the tail filled with the code of silence.
    const uint8_t silence = stream->codec == StreamCodec::kPcmu ? 0xFF : 0xD5;
    // Rounds up to whole chunks: 400 bytes become (400 + 159) / 160 = 3 chunks or 480 bytes, the
    // last 80 of them silence. No bytes stay no bytes, which ends in the error below.
    g711.resize((g711.size() + kG711ChunkBytes - 1) / kG711ChunkBytes * kG711ChunkBytes, silence);
    for (size_t at = 0; at < g711.size(); at += kG711ChunkBytes) {
      stream->payloads.emplace_back(g711.begin() + static_cast<ptrdiff_t>(at),
                                    g711.begin() + static_cast<ptrdiff_t>(at + kG711ChunkBytes));
      stream->durations.push_back(kG711ChunkBytes);
    }
  }
  if (stream->payloads.empty()) {
    *error = "no audio packets in " + path;
    return false;
  }
  return true;
}

}  // namespace qvtools
