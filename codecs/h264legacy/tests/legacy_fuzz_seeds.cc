// Writes the seed corpus of fuzz/h264legacy_decode.cc: the writer's blocks
// (I, P, P with one B, P with two B) in both syntaxes, frame and field
// mode, each luma filter, with the decoder options spread over them.
//   h264legacy_fuzz_seeds fuzz/corpus/h264legacy_decode
#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy_test_util.h"

using namespace h264legacy_test;

namespace {

void Append(Bytes* out, int type, const Bytes& block) {
  out->push_back(static_cast<uint8_t>(type));
  out->push_back(static_cast<uint8_t>(block.size()));
  out->push_back(static_cast<uint8_t>(block.size() >> 8));
  out->insert(out->end(), block.begin(), block.end());
}

Mb Coded(int vx, int vy, int dir) {
  Mb mb = Inter(vx, vy, dir);
  mb.cbp = 47;
  mb.coef[0] = 3;
  mb.coef[17] = -2;
  mb.coef[256] = 4;
  mb.coef[256 + 16 + 5] = 1;
  return mb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: h264legacy_fuzz_seeds DIR\n");
    return 2;
  }
  int n = 0;
  for (int field = 0; field < 2; ++field) {
    for (int standard = 0; standard < 2; ++standard) {
      for (uint32_t filter = 0; filter < 3; ++filter) {
        const int width = field ? 32 : 48, height = field ? 352 : 32;
        Writer w(width, height, field != 0);
        const uint32_t tools = filter | (n % 2 ? 0x08 | 0x04 : 0) | (standard ? 0x10 : 0);
        Bytes seed;
        // Options: field mode, save/restore, de-flash, watermark, B
        // deblocking and the display option in turn.
        seed.push_back(static_cast<uint8_t>(field | (n % 3 == 0 ? 2 : 0) | (n % 2 ? 8 : 0) |
                                            (n % 4 < 2 ? 16 : 0) | (n % 5 < 3 ? 32 : 0) |
                                            (n % 6 == 5 ? 64 : 0)));
        seed.push_back(static_cast<uint8_t>(3 - n % 4));
        Picture i = Textured(w, kI, 1 + n, tools);
        for (int k = 0; k < 3; ++k) {
          const uint8_t wm[4] = {'Z', 'W', 'M', 'I'};
          SetParityBytes(&i.mbs[0][k], wm);
        }
        Picture p = Uniform(w, kP, Coded(5, -3, 0), filter);
        p.mbs[0][1] = p.mbs[1][1] = Mb{};
        p.poc_lsb = 6;
        p.deblock = n % 3;
        Picture b1 = Uniform(w, kB, Coded(-2, 7, 2), filter);
        b1.mbs[0][0] = b1.mbs[1][0] = Mb{};
        b1.poc_lsb = 2;
        Picture b2 = Uniform(w, kB, Mb{}, filter);
        b2.poc_lsb = 4;
        // Every block must decode: the seeds reach the deep paths.
        LegacyDecoder check(width, height, field != 0);
        auto add = [&](int type, const Bytes& block) {
          static constexpr int kTypes[4] = {0x1001, 0x1003, 0x1004, 0x1005};
          if (check.Decode(block, kTypes[type]) != H264_OK) {
            std::fprintf(stderr, "seed %d block %d does not decode\n", n, type);
            std::exit(1);
          }
          Append(&seed, type, block);
        };
        add(0, w.Frame(i));
        add(1, w.Frame(p));
        p.poc_lsb = 12;
        b1.poc_lsb = 8;
        add(2, w.Block({p, b1}));
        p.poc_lsb = 18;
        b1.poc_lsb = 14;
        b2.poc_lsb = 16;
        add(3, w.Block({p, b1, b2}));
        const std::string path = std::string(argv[1]) + "/writer_" + (field ? "field" : "frame") +
                                 (standard ? "_std" : "_compact") + "_filter" +
                                 std::to_string(filter);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) return 1;
        std::fclose(f);
        ++n;
      }
    }
  }
  return 0;
}
