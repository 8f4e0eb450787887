// bwe_sim: runs the deterministic bandwidth-estimation simulation and prints
// the estimate over time as CSV on standard output.
//
//   bwe_sim --capacity 0:2000,30:1000,60:2000 --duration 90 > run.csv
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qvrtc.h"
#include "tools/bwe_sim/bwe_simulation.h"

namespace {

// Goes to standard error so that standard output carries nothing but CSV. The defaults in brackets
// are plain text, not taken from SimConfig, and have to be kept in step by hand.
void usage() {
  fprintf(stderr,
          "usage: bwe_sim [options]\n"
          "  --capacity T:KBPS[,T:KBPS...]  bottleneck capacity from T seconds on (2000)\n"
          "  --duration S        simulated seconds (60)\n"
          "  --queue-ms MS       bottleneck buffer in ms at the current capacity (300)\n"
          "  --loss P | T:P[,T:P...]  random loss probability, 0 to 1, from T seconds on (0)\n"
          "  --delay-ms MS       one-way propagation delay (20)\n"
          "  --start-kbps K      start bitrate (300)\n"
          "  --min-kbps K        minimum bitrate (50)\n"
          "  --max-kbps K        maximum bitrate (10000)\n"
          "  --packet-bytes B    packet size (1200)\n"
          "  --seed N            random seed (1)\n"
          "  --sample-ms MS      CSV row interval (100)\n"
          "  --incoming acked|sent  bitrate given to the delay-based estimator as acknowledged\n"
          "                      (acked: the acknowledged-bitrate estimate; sent: bits sent\n"
          "                      in the last second)\n"
          "  --log               transport log lines on standard error\n");
}

void log_to_stderr(const char* line) { fprintf(stderr, "%s\n", line); }
// Installed when --log is absent, so that transport log lines are discarded.
void drop_log(const char*) {}

// Accepts a text only if all of it is a number in [lo, hi]: "12abc" fails on the rest. The negated
// range test also refuses NaN. `out` is untouched on failure.
bool number(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bwe_sim::SimConfig config;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The flags without a value are handled first; every other argument takes the next one as its
    // value.
    if (arg == "--log") {
      log = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* value = argv[++i];
    double v = 0;
    bool ok = true;
    if (arg == "--capacity") {
      ok = bwe_sim::parse_schedule(value, 1, 10000000, &config.capacity);
    } else if (arg == "--loss") {
      ok = bwe_sim::parse_schedule(value, 0, 1, &config.loss);
    } else if (arg == "--incoming") {
      ok = strcmp(value, "acked") == 0 || strcmp(value, "sent") == 0;
      config.feed_acked_bitrate = strcmp(value, "acked") == 0;
    } else if (arg == "--duration") {
      ok = number(value, 0, 86400, &config.duration_s);
    } else if (arg == "--seed") {
      // 1e15 is below 2^53, so each whole seed up to the limit survives the trip through double
      // exactly. A fraction is cut off.
      ok = number(value, 0, 1e15, &v);
      config.seed = static_cast<uint64_t>(v);
    } else {
      ok = number(value, 0, 10000000, &v);
      // When `number` fails, `v` is still 0 and this cast stays defined; `ok` carries the failure
      // to the check below.
      const uint32_t u = static_cast<uint32_t>(v);
      if (arg == "--queue-ms") {
        config.queue_ms = u;
      } else if (arg == "--delay-ms") {
        config.one_way_delay_ms = u;
      } else if (arg == "--start-kbps") {
        config.start_kbps = u;
      } else if (arg == "--min-kbps") {
        config.min_kbps = u;
      } else if (arg == "--max-kbps") {
        config.max_kbps = u;
      } else if (arg == "--packet-bytes") {
        // Keeps an earlier failure. The field is set even for a refused value, which does no harm
        // as the program then exits.
        ok = ok && u >= 100 && u <= 1500;
        config.packet_bytes = u;
      } else if (arg == "--sample-ms") {
        ok = ok && u >= 1;
        config.sample_ms = u;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      fprintf(stderr, "bwe_sim: bad %s %s\n", arg.c_str(), value);
      usage();
      return 2;
    }
  }
  // Checked once all options are in, since they may come in any order. The upper limit keeps the
  // simulation's conversion to bits per second within 32 bits: 4000000 * 1000 is below 4294967295.
  if (config.min_kbps == 0 || config.min_kbps > config.start_kbps ||
      config.start_kbps > config.max_kbps || config.max_kbps > 4000000) {
    fprintf(stderr, "bwe_sim: need 0 < min-kbps <= start-kbps <= max-kbps <= 4000000\n");
    return 2;
  }
  qvrtc_set_log_callback(log ? &log_to_stderr : &drop_log);

  printf("%s\n", bwe_sim::csv_header().c_str());
  // The simulation finishes before the first row is printed.
  for (const bwe_sim::Sample& s : bwe_sim::run_simulation(config)) {
    printf("%s\n", bwe_sim::csv_line(s).c_str());
  }
  return 0;
}
