// Streams synthetic video through the FlexFEC sender, a lossy channel and the
// FlexFEC receiver at several FEC rates, and prints per rate what was lost,
// rebuilt and left missing. It checks what FEC promises: a packet whose group
// (one frame, its media and FEC packets) lost only that packet comes back,
// and every rebuilt packet equals the one that was sent. Exit status 1 when
// either fails.
//
//   fec_sim [--frames N] [--seed S] [--loss random:P | burst:P:RUN] [--rates 10,20,50]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "libqvrtc/src/flex_fec_receiver.h"
#include "libqvrtc/src/flex_fec_sender.h"
#include "qvrtc.h"

namespace {

using qvrtc::RtpPacket;
using PacketPtr = qvutils::shared_ptr<RtpPacket>;

struct Options {
  int frames = 600;
  uint32_t seed = 1;
  bool bursty = false;
  double loss = 0.05;
  double mean_run = 2.0;
  std::vector<int> rates = {10, 20, 30, 50, 100};
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--frames") {
      options->frames = atoi(value);
      if (options->frames <= 0) return false;
    } else if (arg == "--seed") {
      options->seed = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    } else if (arg == "--loss") {
      if (sscanf(value, "random:%lf", &options->loss) == 1) {
        options->bursty = false;
      } else if (sscanf(value, "burst:%lf:%lf", &options->loss, &options->mean_run) == 2) {
        options->bursty = true;
        if (options->mean_run < 1.0) return false;
      } else {
        return false;
      }
      if (options->loss < 0 || options->loss >= 1) return false;
    } else if (arg == "--rates") {
      options->rates.clear();
      for (char* p = const_cast<char*>(value); *p;) {
        char* end;
        const long rate = strtol(p, &end, 10);
        if (end == p || rate < 0 || rate > 100) return false;
        options->rates.push_back(static_cast<int>(rate));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Loses packets independently, or in runs (two-state model with the given
// long-run loss rate and mean run length).
class Channel {
 public:
  Channel(const Options& options, uint32_t seed)
      : rng_(seed), loss_(options.loss), bursty_(options.bursty) {
    stay_lost_ = 1.0 - 1.0 / options.mean_run;
    become_lost_ = loss_ * (1.0 - stay_lost_) / (1.0 - loss_);
  }
  bool Lose() {
    const double p = !bursty_ ? loss_ : (lost_ ? stay_lost_ : become_lost_);
    lost_ = uniform_(rng_) < p;
    return lost_;
  }

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  double loss_;
  bool bursty_;
  double stay_lost_ = 0;
  double become_lost_ = 0;
  bool lost_ = false;
};

struct Collector {
  void on_packet(PacketPtr packet) { packets.push_back(packet); }
  std::vector<PacketPtr> packets;
};

struct Totals {
  int media = 0, fec = 0, lost = 0, recovered = 0, mismatched = 0;
  int single_loss_groups = 0, single_loss_recovered = 0;
};

std::vector<uint8_t> Wire(const PacketPtr& packet) {
  return std::vector<uint8_t>(packet->data(), packet->data() + packet->len());
}

Totals Run(const Options& options, int rate_percent) {
  std::mt19937 media_rng(options.seed);
  Channel channel(options, options.seed * 7919u + 1);
  qvrtc::FlexFecSender sender;
  // Burst masks for bursty channels; FEC on from the first frame end.
  sender.SetConfig(
      QvrtcFecConfig{0, options.bursty ? 0u : 1u, 1, static_cast<uint32_t>(rate_percent), 0, 0});
  Collector fec_out, rebuilt;
  sender.SetOutputCallback(qvutils::Function(&fec_out, &Collector::on_packet));
  qvrtc::FlexFecReceiver receiver(qvutils::Function(&rebuilt, &Collector::on_packet));

  Totals totals;
  const uint32_t ssrc = 0x51A0 + options.seed;
  uint16_t seq = static_cast<uint16_t>(media_rng());
  uint32_t timestamp = media_rng();
  std::map<uint16_t, std::vector<uint8_t>> sent;  // media of the current frame
  for (int frame = 0; frame < options.frames; ++frame) {
    // Mostly small frames, now and then a large one (a key frame).
    const int count = frame % 30 == 0 ? 20 + static_cast<int>(media_rng() % 25)
                                      : 1 + static_cast<int>(media_rng() % 8);
    std::vector<PacketPtr> media;
    sent.clear();
    for (int i = 0; i < count; ++i) {
      auto packet = qvutils::make_shared<RtpPacket>();
      packet->set_payloadtype(96);
      packet->set_seq(seq++);
      packet->set_timestamp(timestamp);
      packet->set_ssrc(ssrc);
      packet->set_marker(i + 1 == count);
      const size_t length = 100 + media_rng() % 1100;
      uint8_t* payload = packet->allocate_payload(length);
      for (size_t b = 0; b < length; ++b) payload[b] = static_cast<uint8_t>(media_rng());
      sent[packet->seq()] = Wire(packet);
      media.push_back(packet);
    }
    timestamp += 3000;

    // Send: each media packet, then the frame's FEC packets behind its last.
    std::vector<std::pair<PacketPtr, bool>> wire;
    for (const auto& packet : media) {
      if (sender.CheckEnable(0, 0, packet)) sender.input_packet(packet);
      wire.push_back({packet, false});
      for (const auto& fec : fec_out.packets) wire.push_back({fec, true});
      totals.fec += static_cast<int>(fec_out.packets.size());
      fec_out.packets.clear();
    }
    totals.media += count;

    int lost_media = 0, lost_fec = 0;
    std::vector<uint16_t> lost_seqs;
    rebuilt.packets.clear();
    for (const auto& [packet, is_fec] : wire) {
      if (channel.Lose()) {
        is_fec ? ++lost_fec : ++lost_media;
        if (!is_fec) lost_seqs.push_back(packet->seq());
        continue;
      }
      receiver.OnInputPacket(packet, is_fec);
    }
    totals.lost += lost_media;
    for (const auto& packet : rebuilt.packets) {
      auto it = sent.find(packet->seq());
      if (it == sent.end() || it->second != Wire(packet)) {
        ++totals.mismatched;
        continue;
      }
      ++totals.recovered;
    }
    // FEC starts with the second frame (it turns on at the first frame end).
    if (frame > 0 && lost_media == 1 && lost_fec == 0) {
      ++totals.single_loss_groups;
      for (const auto& packet : rebuilt.packets)
        if (packet->seq() == lost_seqs[0] && sent[lost_seqs[0]] == Wire(packet))
          ++totals.single_loss_recovered;
    }
  }
  return totals;
}

void Discard(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: fec_sim [--frames N] [--seed S] [--loss random:P | burst:P:RUN] "
            "[--rates 10,20,50]\n");
    return 2;
  }
  qvrtc_set_log_callback(&Discard);
  printf("%d frames, seed %u, %s loss %.1f %%", options.frames, options.seed,
         options.bursty ? "burst" : "random", 100 * options.loss);
  if (options.bursty) printf(" in runs of %.1f", options.mean_run);
  printf("\n%-6s %7s %6s %6s %10s %14s %12s\n", "rate", "media", "fec", "lost", "recovered",
         "unrecoverable", "single-loss");
  bool ok = true;
  for (int rate : options.rates) {
    const Totals t = Run(options, rate);
    printf("%4d %% %7d %6d %6d %10d %14d %6d/%-6d\n", rate, t.media, t.fec, t.lost, t.recovered,
           t.lost - t.recovered, t.single_loss_recovered, t.single_loss_groups);
    if (t.mismatched > 0) {
      printf("  %d rebuilt packets differ from the originals\n", t.mismatched);
      ok = false;
    }
    if (rate > 0 && t.single_loss_recovered != t.single_loss_groups) {
      printf("  %d single losses not recovered\n", t.single_loss_groups - t.single_loss_recovered);
      ok = false;
    }
  }
  qvrtc_set_log_callback(nullptr);
  return ok ? 0 : 1;
}
