// qvplay on dumps of x264 clips (with an AAC tone) that ffmpeg's RTP muxer
// sent at test time, judged by ffmpeg, ffprobe and djpeg: the pictures, the
// recording, the snapshot, the view and the sound.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/rtps_dump.h>
#include <qv_testing/shell.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;

std::vector<std::string> Md5Column(const std::string& path) {
  std::vector<std::string> md5s = qv_testing::Md5s(path);
  for (std::string& m : md5s) m.erase(0, m.find_first_not_of(' '));
  return md5s;
}

// A real-time port lets a picture go when it falls behind (a loaded machine):
// what it shows must be ffmpeg's pictures, once each, in order, the last
// among them, and at least half of them (how many is for a benchmark).
bool ShownInOrder(const std::vector<std::string>& shown, const std::vector<std::string>& ref) {
  size_t w = 0;
  for (const std::string& m : shown) {
    while (w < ref.size() && ref[w] != m) ++w;
    if (w == ref.size()) return false;
    ++w;
  }
  return shown.size() >= ref.size() / 2 && !shown.empty() && shown.back() == ref.back();
}

// Mono 16-bit samples of any file ffmpeg reads, at 48 kHz.
std::vector<int16_t> Pcm(const std::string& input) {
  const auto r =
      RunShell("ffmpeg -nostdin -v error -i '" + input + "' -map 0:a -ac 1 -ar 48000 -f s16le -");
  std::vector<int16_t> s(r.out.size() / 2);
  if (!s.empty()) memcpy(s.data(), r.out.data(), s.size() * 2);
  return s;
}

// The best normalised correlation of two signals over shifts of up to 256
// samples either way: decoders prime and trim differently, and for the
// 440 Hz tone a shift within one period (109 samples) finds the peak.
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double best = 0;
  for (int shift = -256; shift <= 256; ++shift) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 8192; i + 8192 < a.size(); i += 4) {
      const long j = static_cast<long>(i) + shift;
      if (j < 0 || j >= static_cast<long>(b.size())) continue;
      ab += static_cast<double>(a[i]) * b[j];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[j]) * b[j];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// The sound from its first sample to its last without the runs of silence of 16 samples or more
// inside it, which `gaps` counts: a real-time output plays silence while the sound comes late (it
// ran short, a loaded machine), and goes on with the next sample that comes. The tone never holds
// such a run.
std::vector<int16_t> WithoutGaps(const std::vector<int16_t>& s, int* gaps) {
  *gaps = 0;
  const auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
  const auto last = std::find_if(s.rbegin(), s.rend(), [](int16_t v) { return v != 0; }).base();
  std::vector<int16_t> out;
  for (auto i = first; i < last;) {
    auto j = std::find_if(i, last, [](int16_t v) { return v != 0; });
    if (j - i >= 16) {
      ++*gaps;
    } else {
      out.insert(out.end(), i, j);
    }
    i = std::find(j, last, 0);
    out.insert(out.end(), j, i);
  }
  return out;
}

// Normalised correlation of a[0, n) with b[0, n).
double WindowCorrelation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// A real-time output that falls behind drops sound (which the summary reports) and plays on with
// later sound: what it played is then pieces of the clip at increasing offsets. The played sound
// goes in windows; each window continues its piece at the next offset of the clip or starts a
// new piece later in the clip. Between two pieces (and before the first, after the last) at most
// the one window that holds the drop point matches nowhere: a corrupted, doubled or swapped
// block leaves more.
struct Pieces {
  size_t count = 0;
  size_t worst_gap = 0;  // the most played samples between two pieces that matched nowhere
  int64_t skipped = 0;   // samples of the clip missing between the pieces: the sound dropped
  size_t start = 0;      // the clip's offset of the first piece
  size_t tail = 0;       // samples of the clip after the last piece
};

Pieces SplitAtDrops(const std::vector<int16_t>& played, const std::vector<int16_t>& want,
                    size_t window) {
  Pieces r;
  struct Piece {
    size_t at, offset, length;
  };
  std::vector<Piece> pieces;
  size_t next = 0;  // the clip's offset where the current piece goes on
  bool in_piece = false;
  size_t unmatched = 0;
  for (size_t p = 0; p + window <= played.size(); p += window) {
    const int16_t* w = played.data() + p;
    if (in_piece && next + window <= want.size() &&
        WindowCorrelation(w, want.data() + next, window) >= 0.999) {
      pieces.back().length += window;
      next += window;
      continue;
    }
    // A new piece: the first offset at or after where the last one ended that matches.
    in_piece = false;
    for (size_t o = next; o + window <= want.size(); ++o) {
      if (WindowCorrelation(w, want.data() + o, window) >= 0.999) {
        pieces.push_back({p, o, window});
        next = o + window;
        in_piece = true;
        break;
      }
    }
    // Sound that is not the clip's: no need to search on (each search is long).
    if (!in_piece && (unmatched += window) > 64 * window) break;
  }
  size_t end = 0, end_at = 0;
  for (const Piece& c : pieces) {
    const size_t gap = c.at - end_at;
    r.worst_gap = std::max(r.worst_gap, gap);
    if (r.count == 0) {
      r.start = c.offset;
    } else {
      r.skipped += static_cast<int64_t>(c.offset - end) - static_cast<int64_t>(gap);
    }
    end = c.offset + c.length;
    end_at = c.at + c.length;
    ++r.count;
  }
  r.worst_gap = std::max(r.worst_gap, played.size() / window * window - end_at);
  r.tail = want.size() - std::min(end, want.size());
  return r;
}

uint64_t Field(const std::string& out, const std::string& key) {
  const size_t at = out.rfind(key);
  return at == std::string::npos ? ~0ull : strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

class Qvplay : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }

  void Make(bool aac) {
    clip_ = dir_.File("clip.mkv");
    ASSERT_TRUE(qv_testing::MakeClip(clip_, 320, 240, 2, aac));
    if (aac) {
      // The tone with a little noise in it: a tone alone looks the same one period on, which
      // would hide a dropped or swapped block; with the noise each block of it is its own.
      const std::string tone = clip_;
      clip_ = dir_.File("clip-noise.mkv");
      ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + tone +
                         "' -f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t)+0.08*(random(0)-0.5):"
                         "s=48000' -map 0:v -map 1:a -c:v copy -c:a aac -aac_pns 0 -ac 1 -b:a 64k "
                         "-shortest '" +
                         clip_ + "'")
                    .status,
                0);
    }
    ASSERT_TRUE(qv_testing::SendClip(clip_, aac, &dump_));
    rtps_ = dir_.File("remote.rtps");
    ASSERT_TRUE(qv_testing::WriteRtps(rtps_, dump_));
    const std::string md5 = dir_.File("ref.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip_ +
                       "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + md5 + "'")
                  .status,
              0);
    ref_ = Md5Column(md5);
    ASSERT_EQ(ref_.size(), 50u);
  }

  qv_testing::CommandResult Play(const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + rtps_ + "' " + args + " 2>&1");
  }

  ScratchDir dir_;
  std::string clip_, rtps_;
  qv_testing::RtpsDump dump_;
  std::vector<std::string> ref_;
};

TEST_F(Qvplay, PicturesRecordingSnapshotAndSoundOfAnAacStream) {
  ASSERT_NO_FATAL_FAILURE(Make(true));
  const std::string md5 = dir_.File("out.framemd5"), yuv = dir_.File("out.yuv"),
                    mp4 = dir_.File("rec.mp4"), wav = dir_.File("out.wav"),
                    jpegs = dir_.File("snaps");
  ASSERT_EQ(RunShell("mkdir -p '" + jpegs + "'").status, 0);
  const auto r = Play("--framemd5 '" + md5 + "' --yuv '" + yuv + "' --record '" + mp4 +
                      "' --jpeg '" + jpegs + "' --wav '" + wav + "' --anr 0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(0, 1003) 320x240"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qvplay: video=50 shown="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused=0 errors=0"), std::string::npos) << r.out;
  const std::vector<std::string> shown = Md5Column(md5);
  EXPECT_TRUE(ShownInOrder(shown, ref_));

  // The recording: an H.264 track of the picture size with every picture,
  // as ffmpeg decodes the clip, and an AAC track of the clip's sound.
  const auto probe = RunShell(
      "ffprobe -v error -show_entries stream=codec_name,width,height "
      "-of csv=p=0 '" +
      mp4 + "'");
  EXPECT_NE(probe.out.find("h264,320,240"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
  const std::string rec_md5 = dir_.File("rec.framemd5");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + mp4 +
                     "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + rec_md5 + "'")
                .status,
            0);
  EXPECT_EQ(Md5Column(rec_md5), ref_);
  const std::vector<int16_t> want = Pcm(clip_);
  ASSERT_GT(want.size(), 48000u);
  // The sound is the clip's own (measured 1.000000): a shifted, dropped or doubled block of it
  // shows well above the third decimal. Now and then the recording lacks the first few AAC
  // frames (seen: 6, 128 ms); from where it starts it holds the clip's sound whole.
  const std::vector<int16_t> recorded = Pcm(mp4);
  double rec_best = 0;
  size_t rec_from = 0;
  for (size_t k = 0; k <= 16 && rec_best < 0.999; ++k) {
    const double c =
        Correlation(recorded, std::vector<int16_t>(want.begin() + k * 1024, want.end()));
    if (c > rec_best) rec_best = c, rec_from = k;
  }
  EXPECT_GE(rec_best, 0.999) << "from frame " << rec_from;
  EXPECT_NE(access(dir_.File("rec.fctmp").c_str(), F_OK), 0) << "the side file is gone";

  // The sound the output unit played (noise reduction off), from its first to its last sound:
  // the clip's own, every block once and in order, to its end. The stream just stops: the blocks
  // its renderer held back for the pictures' clock (a list of 15, 320 ms here) play once it has
  // stalled past that hold. Where the output ran short (an underrun, which the summary counts) it
  // played silence and went on where the sound resumed: that silence is left out.
  int gaps = 0;
  const std::vector<int16_t> played = WithoutGaps(Pcm(wav), &gaps);
  EXPECT_NE(r.out.find("underruns="), std::string::npos) << r.out;
  EXPECT_LE(static_cast<uint64_t>(gaps), Field(r.out, "underruns=")) << r.out;
  // A loaded machine can make the renderer drop sound to keep up, which the summary reports.
  // Without a drop the sound is whole; with drops it is the clip's own in pieces, in order, and
  // what was played and dropped is the clip's sound up to the last piece, within a block (1,024
  // samples) and a window at each drop point.
  const uint64_t dropped_ms = Field(r.out, "dropped_ms=");
  ASSERT_NE(dropped_ms, ~0ull) << r.out;
  if (dropped_ms == 0) {
    // The whole clip within one AAC frame: the sent stream ends a frame short of ffmpeg's decode
    // of the clip (measured 98,303 of 99,328 samples; the recording holds as many frames), and
    // the ends lose the odd zero sample.
    EXPECT_GE(played.size() + 1024 + 16, want.size()) << r.out;
    EXPECT_GE(Correlation(played, want), 0.999);
  } else {
    constexpr size_t kWindow = 256, kBlock = 1024;
    const Pieces pieces = SplitAtDrops(played, want, kWindow);
    const int64_t dropped = static_cast<int64_t>(dropped_ms) * 48;
    SCOPED_TRACE(r.out);
    SCOPED_TRACE("pieces=" + std::to_string(pieces.count) + " worst_gap=" +
                 std::to_string(pieces.worst_gap) + " skipped=" + std::to_string(pieces.skipped) +
                 " dropped=" + std::to_string(dropped) + " start=" + std::to_string(pieces.start) +
                 " tail=" + std::to_string(pieces.tail));
    ASSERT_GE(pieces.count, 1u);
    EXPECT_LE(pieces.worst_gap, kWindow);
    EXPECT_LE(pieces.start, kBlock);
    // Every jump in the clip was reported as a drop; a drop before the first piece or after
    // the last (with the blocks held back at the end) leaves no jump between pieces.
    EXPECT_LE(pieces.skipped, dropped + static_cast<int64_t>(kBlock));
    EXPECT_LE(dropped, static_cast<int64_t>(pieces.start + pieces.tail + kBlock) + pieces.skipped);
  }

  // The snapshot: the last picture at quality 100.
  QV_REQUIRE_PROGRAM("djpeg");
  std::string jpg;
  DIR* d = opendir(jpegs.c_str());
  ASSERT_NE(d, nullptr);
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (std::string(e->d_name).find(".jpg") != std::string::npos) jpg = jpegs + "/" + e->d_name;
  }
  closedir(d);
  ASSERT_FALSE(jpg.empty());
  const auto dj = RunShell("djpeg -pnm '" + jpg + "' | head -c 20");
  EXPECT_NE(dj.out.find("320 240"), std::string::npos) << dj.out;
  const std::string last = dir_.File("last.yuv"), planes = dir_.File("snap.yuv");
  const size_t frame = 320 * 240 * 3 / 2;
  const std::string all = qv_testing::ReadFile(yuv);
  ASSERT_EQ(all.size(), shown.size() * frame);
  ASSERT_TRUE(qv_testing::WriteFile(last, all.substr(all.size() - frame)));
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + jpg +
                     "' -f rawvideo -pix_fmt yuvj420p '" + planes + "'")
                .status,
            0);
  const auto psnr = RunShell("ffmpeg -nostdin -v info -f rawvideo -pix_fmt gray -s 320x360 -i '" +
                             planes + "' -f rawvideo -pix_fmt gray -s 320x360 -i '" + last +
                             "' -lavfi psnr -f null - 2>&1 | "
                             "sed -n 's/.*average:\\([0-9.inf]*\\).*/\\1/p'");
  ASSERT_FALSE(psnr.out.empty());
  const double db = psnr.out.find("inf") != std::string::npos ? 1e9 : std::stod(psnr.out);
  EXPECT_GE(db, 38.0) << psnr.out;
}

TEST_F(Qvplay, ARecordingStartsAtTheFirstKeyPictureAfterItsStart) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  // Start once half the buffers are in: the first picture recorded is the
  // second key picture (picture 25).
  const std::string mp4 = dir_.File("late.mp4");
  const auto r = Play("--record '" + mp4 + "' --record-at " +
                      std::to_string(dump_.packets.size() / 2) + " --quiet");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string rec_md5 = dir_.File("late.framemd5");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + mp4 +
                     "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + rec_md5 + "'")
                .status,
            0);
  EXPECT_EQ(Md5Column(rec_md5), std::vector<std::string>(ref_.begin() + 25, ref_.end()));
  const auto probe =
      RunShell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + mp4 + "'");
  EXPECT_EQ(probe.out, "video\n") << "no audio track without AAC";
}

TEST_F(Qvplay, AViewKeepsTheAspectInsideBarsAndTurns) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  auto means = [&](const std::string& png, const std::string& filter) {
    const auto r =
        RunShell("ffmpeg -nostdin -v error -i '" + png + "' -vf 'scale=out_range=pc,format=gray," +
                 filter + "' -f rawvideo - | od -An -v -tu1");
    std::vector<int> v;
    std::istringstream in(r.out);
    for (int x; in >> x;) v.push_back(x);
    return v;
  };
  // A 4:3 picture in a 16:9 view: bars at the sides.
  const std::string wide = dir_.File("wide.png"), turned = dir_.File("turned.png");
  auto r = Play("--view 640x360 --scale-type 1 --view-png '" + wide + "' --quiet");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(
      RunShell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + wide + "'").out,
      "640,360\n");
  const std::vector<int> cols = means(wide, "scale=640:1:flags=area");
  ASSERT_EQ(cols.size(), 640u);
  EXPECT_LT(cols[40], 8);   // bar: the picture is 480 wide, from 80
  EXPECT_GT(cols[100], 8);  // picture
  EXPECT_GT(cols[540], 8);
  EXPECT_LT(cols[600], 8);
  // Turned a quarter in a 320 x 240 view the picture is 180 x 240 (height by
  // width): bars of 70 columns on each side, none above or below.
  r = Play("--view 320x240 --scale-type 1 --rotate 90 --view-png '" + turned + "' --quiet");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<int> tc = means(turned, "scale=320:1:flags=area");
  const std::vector<int> tr = means(turned, "crop=100:240:110:0,scale=1:240:flags=area");
  ASSERT_EQ(tc.size(), 320u);
  ASSERT_EQ(tr.size(), 240u);
  EXPECT_LT(tc[30], 8);
  EXPECT_LT(tc[290], 8);
  EXPECT_GT(tc[160], 8);
  EXPECT_GT(tr[2], 8);
  EXPECT_GT(tr[237], 8);
}

TEST_F(Qvplay, BadInputIsRefusedAndTheRestPlayed) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  std::string bytes = qv_testing::ReadFile(rtps_);
  // Junk between the packets, and a last length that runs past the end.
  const std::string junk = std::string("\x05\x00\x00\x00", 4) + "junk!";
  const std::string cut = dir_.File("cut.rtps");
  ASSERT_TRUE(qv_testing::WriteFile(
      cut, bytes.substr(0, 40) + junk + bytes.substr(40) + std::string{'\xff', 0, 0, 0, 'a', 'b'}));
  const std::string md5 = dir_.File("cut.framemd5");
  auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + cut + "' --framemd5 '" + md5 + "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("refused=2 errors=0"), std::string::npos) << r.out;
  EXPECT_TRUE(ShownInOrder(Md5Column(md5), ref_));
  // A header that lies: H.265 and G.711 in an RTP stream. The port takes
  // any header the player handle takes, so the lie shows as a stream of
  // which no picture comes out: a failure, never exit 0.
  bytes[10] = 0x05, bytes[11] = 0x00;
  const std::string lying = dir_.File("lying.rtps");
  ASSERT_TRUE(qv_testing::WriteFile(lying, bytes));
  r = RunShell(std::string(QVPLAY_PATH) + " -i '" + lying + "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("no picture was shown"), std::string::npos) << r.out;
  r = RunShell(std::string(QVPLAY_PATH) + " -i /nonexistent.rtps 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  r = RunShell(std::string(QVPLAY_PATH) + " --rotate 45 -i '" + rtps_ + "' 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
