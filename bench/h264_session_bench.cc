// The H.264 encoder over the platform's compression session, fed a y4m file as fast as it
// takes it, every unit written as the media session delivers it (Annex-B, parameter sets before
// each key-frame unit). bench/h264_session_compare.sh runs it beside the x264 program.
//   bench_h264_session -i IN.y4m -o OUT.h264 --fps N --bps N --interval S
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_video_h264_encoder.h"
#include "platform/y4m_reader.h"

namespace {

class Writer : public QVVideoH264EncoderDelegate {
 public:
  explicit Writer(FILE* out) : out_(out) {}
  void encoderDidReceiveSPS(QVVideoH264Encoder*, QVDataView sps, QVDataView pps, QVDataView data,
                            int64_t, bool) override {
    static const uint8_t sc[4] = {0, 0, 0, 1};
    buf_.clear();
    if (sps && pps) {
      buf_.insert(buf_.end(), sc, sc + 4);
      buf_.insert(buf_.end(), sps.bytes, sps.bytes + sps.length);
      buf_.insert(buf_.end(), sc, sc + 4);
      buf_.insert(buf_.end(), pps.bytes, pps.bytes + pps.length);
    }
    buf_.insert(buf_.end(), sc, sc + 4);
    buf_.insert(buf_.end(), data.bytes, data.bytes + data.length);
    fwrite(buf_.data(), 1, buf_.size(), out_);
    std::lock_guard<std::mutex> g(mutex_);
    ++units_;
    cv_.notify_all();
  }
  // A camera does not run ahead of its encoder: wait until at most `behind` pictures are queued.
  void WaitFor(int64_t sent, int64_t behind) {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [&] { return units_ + behind >= sent; });
  }

 private:
  FILE* out_;
  std::vector<uint8_t> buf_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t units_ = 0;  // one slice a picture
};

}  // namespace

int main(int argc, char** argv) {
  std::string in, out;
  int fps = 15, bps = 655360, interval = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "-i"))
      in = argv[i + 1];
    else if (!strcmp(argv[i], "-o"))
      out = argv[i + 1];
    else if (!strcmp(argv[i], "--fps"))
      fps = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--bps"))
      bps = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--interval"))
      interval = atoi(argv[i + 1]);
  }
  std::string error;
  auto reader = platform::Y4mReader::Open(in, &error);
  FILE* f = fopen(out.c_str(), "wb");
  if (!reader || f == nullptr) {
    fprintf(stderr,
            "usage: bench_h264_session -i IN.y4m -o OUT.h264 [--fps N] [--bps N] "
            "[--interval S] (%s)\n",
            error.c_str());
    return 2;
  }
  auto param = std::make_shared<QVRTCVideoEncodeParam>();
  // No encode size: the session takes the pictures' own (1080 is not a multiple of 16).
  param->setPixelWidth(0);
  param->setPixelHeight(0);
  param->setFps(fps);
  param->setAverageBPS(bps);
  param->setEncodeKeyFrameInterval(interval);
  auto writer = std::make_shared<Writer>(f);
  auto enc = QVVideoH264Encoder::initWithEncodeParam(param, writer);
  std::vector<uint8_t> i420;
  std::shared_ptr<platform::FormatDescription> fd;
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, reader->width(),
                                           reader->height(), &fd);
  int frames = 0;
  // A camera's buffer pool: a picture is filled again once the encoder has let go of it.
  std::vector<std::shared_ptr<platform::PixelBuffer>> pool;
  while (reader->ReadFrame(&i420) == platform::Y4mReader::Result::kFrame) {
    writer->WaitFor(frames, 2);
    std::shared_ptr<platform::PixelBuffer> pb;
    for (const auto& b : pool) {
      if (b.use_count() == 1) pb = b;
    }
    if (!pb) {
      platform::PixelBuffer::CreateForOverwrite(reader->width(), reader->height(),
                                                platform::kPixelFormat420v, &pb);
      pool.push_back(pb);
    }
    pb->Lock(0);
    platform::I420ToNv12(i420.data(), reader->width(), reader->height(), pb->BaseAddress(0),
                         pb->BytesPerRow(0), pb->BaseAddress(1), pb->BytesPerRow(1));
    pb->Unlock(0);
    std::shared_ptr<platform::SampleBuffer> s;
    platform::SampleBuffer::CreateForImage(
        pb, fd, {platform::MediaTime::Make(1, fps), platform::MediaTime::Make(frames, fps), {}},
        &s);
    if (enc->encode(s) != 0) return 1;
    ++frames;
  }
  enc->stop();
  fclose(f);
  fprintf(stderr, "%d frames\n", frames);
  return 0;
}
