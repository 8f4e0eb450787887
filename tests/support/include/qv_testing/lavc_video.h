// A libavcodec video decoder as a judge: the pictures of an elementary
// stream in display order, with the motion vectors it exports
// (+export_mvs) and the macroblock types it prints (debug mb_type), one
// thread. The test program links libavcodec and libavutil.
#ifndef QV_TESTING_LAVC_VIDEO_H_
#define QV_TESTING_LAVC_VIDEO_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/motion_vector.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qv_testing {

// One decoded picture. An entry is added for each frame the decoder releases, so the order is the
// decoder's output order rather than the stream's coding order.
struct LavcPicture {
  char type = '?';
  std::vector<uint8_t> i420;
  std::vector<AVMotionVector> mvs;
  std::vector<std::string> mb_rows;  // per macroblock row: 3 characters a macroblock
};

namespace lavc_detail {
// Points at the string of the running LavcDecode. Callback and pointer are process-wide and
// unlocked, so only one decode may run at a time.
inline std::string* g_log = nullptr;
// Appends each message up to debug level, cut to 1023 characters; more verbose ones are dropped.
inline void Log(void*, int level, const char* fmt, va_list vl) {
  if (g_log == nullptr || level > AV_LOG_DEBUG) return;
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, vl);
  *g_log += buf;
}
}  // namespace lavc_detail

// Splits the debug text of one frame into its macroblock rows.
inline std::vector<std::string> MbRows(const std::string& text) {
  std::vector<std::string> rows;
  // The last header wins, so text left from before it is ignored. Without a header there are no
  // rows.
  const size_t at = text.rfind("New frame, type: ");
  if (at == std::string::npos) return rows;
  size_t p = text.find('\n', at);
  // p stands on the newline before a row: "New frame, type: P\nabc\n" gives the one row "abc", and
  // the final newline ends the loop.
  while (p != std::string::npos && p + 1 < text.size()) {
    const size_t q = text.find('\n', p + 1);
    std::string row = text.substr(p + 1, (q == std::string::npos ? text.size() : q) - p - 1);
    if (!row.empty()) rows.push_back(row);
    p = q;
  }
  return rows;
}

inline std::vector<LavcPicture> LavcDecode(AVCodecID id, const std::vector<uint8_t>& es, int width,
                                           int height) {
  std::vector<LavcPicture> out;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(id);
  // With one thread the debug text arrives in sequence, and g_log needs no lock.
  ctx->thread_count = 1;
  ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
  ctx->debug |= FF_DEBUG_MB_TYPE;
  std::string log;
  lavc_detail::g_log = &log;
  av_log_set_level(AV_LOG_DEBUG);
  av_log_set_callback(lavc_detail::Log);
  if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    // One packet may release no picture or several, so this reads until the decoder has none
    // ready.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      LavcPicture p;
      p.type = av_get_picture_type_char(frame->pict_type);
      for (int c = 0; c < 3; ++c) {
        // Rows are copied without the padding linesize may add. 176x144 gives 25344 luma bytes and
        // 2 * 6336 chroma bytes, 38016 in all.
        const int w = c ? width / 2 : width, h = c ? height / 2 : height;
        for (int y = 0; y < h; ++y)
          p.i420.insert(p.i420.end(), frame->data[c] + y * frame->linesize[c],
                        frame->data[c] + y * frame->linesize[c] + w);
      }
      if (AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
        p.mvs.assign(mv, mv + sd->size / sizeof(AVMotionVector));
      }
      // Clearing the text afterwards keeps these rows out of the next picture.
      p.mb_rows = MbRows(log);
      log.clear();
      out.push_back(std::move(p));
    }
  };
  const uint8_t* data = es.data();
  int left = int(es.size());
  while (left > 0) {
    uint8_t* pdata = nullptr;
    int psize = 0;
    const int used = av_parser_parse2(parser, ctx, &pdata, &psize, data, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    // A zero size means the parser took the input but has no complete frame yet.
    if (psize > 0) {
      // The copy gives the packet its own buffer, with the zeroed padding decoders need past the
      // end.
      av_new_packet(pkt, psize);
      std::memcpy(pkt->data, pdata, psize);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
  }
  uint8_t* pdata = nullptr;
  int psize = 0;
  // The parser knows a frame has ended only when the next begins, so empty input is needed to
  // flush the last one.
  av_parser_parse2(parser, ctx, &pdata, &psize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (psize > 0) {
    av_new_packet(pkt, psize);
    std::memcpy(pkt->data, pdata, psize);
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    drain();
  }
  // A null packet starts draining, which releases pictures held back for reordering.
  avcodec_send_packet(ctx, nullptr);
  drain();
  // The callback goes back before the pointer to the local string is cleared.
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_INFO);
  lavc_detail::g_log = nullptr;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace qv_testing

#endif  // QV_TESTING_LAVC_VIDEO_H_
