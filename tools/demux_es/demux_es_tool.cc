// demux_es: takes a container apart with the demux engines and writes one
// file per stream.
//
//   demux_es --format ps in.ps --out-dir streams/
//   demux_es --format rtmp capture.bin --chunk-size 128 --skip 3073 --out-dir streams/
//   demux_es --format jt1078 run.bin --jt2019 --out-dir streams/
//
// ps and ts: one file per stream id or PID; asf: video, audio and other
// payloads; rtmp: the chunk stream after the handshake (--skip steps over
// leading bytes), video as Annex-B and AAC behind ADTS headers; jt1078:
// packets behind 4-byte little-endian lengths, one file per payload type.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asf_demux.h"
#include "common/tool_io.h"
#include "mpeg2_demux.h"
#include "rtmp_demux.h"
#include "rtp_jt_demux.h"

namespace {

// Splits one container file into a file per stream. ParseArgs fills the options, main loads the
// whole input into memory, and one Run function per format drives its engine over that buffer. The
// engines hand payloads back through a callback (ps, ts, jt1078) or an output pointer after each
// call (asf, rtmp), and both routes end in Writer::Put, which opens files on first use and keeps
// the counts. Each run returns a Result, which main turns into the exit code together with the
// writer's payload total.
struct Options {
  std::string format;
  std::string input;
  std::string out_dir;
  uint32_t chunk_size = 128;
  uint32_t skip = 0;
  bool jt2019 = false;
  bool verbose = false;
  bool quiet = false;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: demux_es --format ps|ts|asf|rtmp|jt1078 IN [--chunk-size N] [--skip N]\n"
          "                [--jt2019] --out-dir DIR [--verbose] [--quiet]\n"
          "  --chunk-size N  RTMP chunk size before any Set Chunk Size (128)\n"
          "  --skip N        bytes to step over first (an RTMP handshake: 3073)\n"
          "  --jt2019        JT/T 1078 packets of the 2019 edition\n"
          "  --verbose       a line per payload\n"
          "exit: 0 all well, 1 damaged input (the rest still written), 2 usage or file error\n");
}

// One output stream: its file and what went through it.
struct Stream {
  std::string name;
  FILE* file = nullptr;
  uint64_t payloads = 0;
  uint64_t bytes = 0;
  // -1 until a payload with a time arrives.
  int64_t first_time = -1;
  int64_t last_time = -1;
  uint64_t losses = 0;
};

class Writer {
 public:
  // Keeps a reference to the options, which must outlive the writer.
  Writer(const Options& o) : o_(o) {}
  ~Writer() {
    for (auto& [key, s] : streams_) {
      if (s.file != nullptr) fclose(s.file);
    }
  }

  // Appends a payload to the stream `key` (created as `name` on first use).
  bool Put(uint32_t key, const std::string& name, const uint8_t* data, size_t length, int64_t time,
           bool lost = false) {
    // The key alone picks the file. The name counts only when the file is opened, so a later
    // payload with the same key and another name is still appended to the first file.
    Stream& s = streams_[key];
    if (s.file == nullptr) {
      s.name = name;
      const std::string path = o_.out_dir + "/" + name;
      s.file = fopen(path.c_str(), "wb");
      if (s.file == nullptr) {
        fprintf(stderr, "demux_es: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
      }
    }
    // An empty payload still creates the file and is counted.
    if (length > 0 && fwrite(data, 1, length, s.file) != length) return false;
    ++s.payloads;
    s.bytes += length;
    s.losses += lost;
    // A negative time means none is known and leaves the range alone. last_time is the latest to
    // arrive, not the largest, so it can lie below first_time when times run backwards.
    if (time >= 0) {
      if (s.first_time < 0) s.first_time = time;
      s.last_time = time;
    }
    // Payload lines go to standard output and the summary to standard error, so the two can be
    // redirected apart.
    if (o_.verbose) {
      printf("%s time=%lld bytes=%zu%s\n", name.c_str(), static_cast<long long>(time), length,
             lost ? " lost" : "");
    }
    return true;
  }

  void Summary(uint64_t resyncs, uint64_t errors) const {
    if (o_.quiet) return;
    for (const auto& [key, s] : streams_) {
      fprintf(stderr, "demux_es: %s: %llu payloads, %llu bytes, time %lld..%lld, %llu losses\n",
              s.name.c_str(), static_cast<unsigned long long>(s.payloads),
              static_cast<unsigned long long>(s.bytes), static_cast<long long>(s.first_time),
              static_cast<long long>(s.last_time), static_cast<unsigned long long>(s.losses));
    }
    fprintf(stderr, "demux_es: %zu streams, %llu resynchronisations, %llu errors\n",
            streams_.size(), static_cast<unsigned long long>(resyncs),
            static_cast<unsigned long long>(errors));
  }

  // main takes a total of 0 as a sign that the input was not of the given format.
  uint64_t payloads() const {
    uint64_t n = 0;
    for (const auto& [key, s] : streams_) n += s.payloads;
    return n;
  }

 private:
  const Options& o_;
  std::map<uint32_t, Stream> streams_;
};

// Builds the name from the id in hex and an extension for the type: id 0xE0 with type 0x1B gives
// "stream_0xE0.h264", and a type not listed gets "bin".
std::string Mpeg2Name(uint32_t id, uint32_t type) {
  const char* ext = "bin";
  switch (type) {
    case 0x1B:
      ext = "h264";
      break;
    case 0x24:
      ext = "hevc";
      break;
    case 0x01:
    case 0x02:
      ext = "m2v";
      break;
    case 0x10:
      ext = "m4v";
      break;
    case 0x0F:
      ext = "aac";
      break;
    case 0x03:
    case 0x04:
      ext = "mp2";
      break;
    case 0x90:
      ext = "alaw";
      break;
    case 0x91:
      ext = "ulaw";
      break;
  }
  char name[48];
  snprintf(name, sizeof(name), "stream_0x%X.%s", id, ext);
  return name;
}

// Each engine: the input, and the counts of the summary.
struct Result {
  // ok turns false when the engine cannot be created or a payload cannot be written, which makes
  // the exit code 2. The two counts stand for damage that was survived and lead to 1.
  uint64_t resyncs = 0;
  uint64_t errors = 0;
  bool ok = true;
};

Result RunMpeg2(const Options& o, std::vector<uint8_t>* data, Writer* w) {
  Result result;
  // The callback is a lambda without captures, so the writer and the success flag reach it through
  // the user pointer.
  struct Sink {
    Writer* w;
    bool ok = true;
  } sink{w};
  MPEG2_DEMUX_PARAM p{};
  p.system_type = o.format == "ps" ? MPEG2_SYSTEM_PS : MPEG2_SYSTEM_TS;
  p.max_streams = 32;
  p.callback = [](MPEG2_DEMUX_OUTPUT* out, void* user) {
    Sink* s = static_cast<Sink*>(user);
    // Widened to 64 bits before doubling, so a pts of 3000 is stored as 6000. A missing time
    // becomes -1, which Put leaves out of the range.
    const int64_t time = out->pts == MPEG2_DEMUX_NO_TIME ? -1 : static_cast<int64_t>(out->pts) * 2;
    // &= makes a failure stick: later payloads are still tried, but a success among them cannot
    // hide it.
    s->ok &= s->w->Put(out->stream_id, Mpeg2Name(out->stream_id, out->stream_type), out->payload,
                       out->payload_length, time);
  };
  p.user = &sink;
  // The parameters are set before the size is asked for, and the memory is attached before Create.
  MPEG2Demux_GetMemSize(&p);
  // An array of 64-bit words gives 8-byte alignment. The size is rounded up, so 100 bytes take 13
  // words. It has to stay alive until the last call on the handle.
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (MPEG2Demux_Create(&p, &h) != 0) {
    result.ok = false;
    return result;
  }
  MPEG2_DEMUX_PROCESS proc{};
  proc.data = data->data();
  // The whole input goes in as one call, so there is no loop here as there is for asf and rtmp.
  proc.length = static_cast<uint32_t>(data->size());
  const int32_t r = MPEG2Demux_Process(&proc, h);
  if (r == MPEG2_DEMUX_RESYNCED) ++result.resyncs;
  if (proc.error_flags != 0) ++result.errors;
  // The engine walks every complete unit in one call; a cut tail stays.
  if (proc.remaining > 4) ++result.errors;
  result.ok = sink.ok;
  return result;
}

Result RunAsf(const Options& o, std::vector<uint8_t>* data, Writer* w) {
  Result result;
  ASF_DEMUX_PARAM p{};
  p.mode = 1;
  ASFDemux_GetMemSize(&p);
  // A fixed-size buffer on the stack serves here, so the handle must not be used after this
  // function returns.
  alignas(8) uint8_t memory[ASF_DEMUX_INSTANCE_SIZE];
  p.memory = memory;
  void* h = nullptr;
  if (ASFDemux_Create(&p, &h) != 0) {
    result.ok = false;
    return result;
  }
  size_t pos = 0;
  for (;;) {
    ASF_DEMUX_PROCESS proc{};
    proc.data = data->data() + pos;
    proc.length = static_cast<uint32_t>(data->size() - pos);
    const int32_t r = ASFDemux_Process(&proc, h);
    if (r == static_cast<int32_t>(ASF_DEMUX_END)) break;
    // With 1000 bytes of input, pos at 200 and 500 remaining, the call used 300 and the next one
    // starts at 500.
    const size_t used = (data->size() - pos) - proc.remaining;
    if (proc.output != nullptr) {
      const ASF_DEMUX_OUTPUT& out = *proc.output;
      const bool video = out.kind == ASF_KIND_VIDEO || out.kind == ASF_KIND_VIDEO_KEY;
      const char* name = video ? (out.video.codec == 0x100 ? "video.h264" : "video.bin")
                         : out.kind == ASF_KIND_AUDIO ? (out.audio.codec == 0x7111   ? "audio.alaw"
                                                         : out.audio.codec == 0x7110 ? "audio.ulaw"
                                                                                     : "audio.bin")
                                                      : "other.bin";
      // The keys stand for kinds, not stream numbers: two audio streams in one file would both be
      // appended to the file opened for key 2.
      result.ok &= w->Put(out.kind == ASF_KIND_AUDIO ? 2
                          : video                    ? 1
                                                     : 3,
                          name, out.payload, out.payload_length, out.presentation_time);
    }
    // An error is counted but does not end the run as long as the engine moved forward.
    if (r != ASF_DEMUX_OK && r != ASF_DEMUX_NEED_DATA) ++result.errors;
    // Repeating a failed call on the same bytes could loop forever.
    if (used == 0 && r != ASF_DEMUX_OK) break;
    // An OK call that used nothing but gave an output goes on, since more output may follow from
    // the same position.
    if (used == 0 && proc.output == nullptr) break;
    pos += used;
  }
  return result;
}

Result RunRtmp(const Options& o, std::vector<uint8_t>* data, Writer* w) {
  Result result;
  RTMP_DEMUX_PARAM p{};
  p.chunk_size = o.chunk_size;
  RTMPDemux_GetMemSize(&p);
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (RTMPDemux_Create(&p, &h) != 0) {
    result.ok = false;
    return result;
  }
  // A skip past the end is clamped to the input's size, which leaves an empty input instead of a
  // wrapped length.
  size_t pos = o.skip < data->size() ? o.skip : data->size();
  // One call that neither consumes nor outputs is let pass; a second in a row ends the loop.
  for (int idle = 0; idle < 2;) {
    RTMP_DEMUX_PROCESS proc{};
    proc.data = data->data() + pos;
    proc.length = static_cast<uint32_t>(data->size() - pos);
    const int32_t r = RTMPDemux_Process(&proc, h);
    const size_t used = (data->size() - pos) - proc.remaining;
    if (proc.output != nullptr) {
      const RTMPDEMUX_OUTPUT& out = *proc.output;
      if (out.data_type == RTMP_DATA_VIDEO) {
        // The codec of the first video payload decides the file name, because later ones share key
        // 1.
        result.ok &= w->Put(1, out.video_codec_id == 8 ? "video.hevc" : "video.h264", out.data,
                            out.length, out.timestamp);
      } else if (out.data_type == RTMP_DATA_AUDIO) {
        result.ok &= w->Put(2, "audio.aac", out.data, out.length, out.timestamp);
      } else {
        result.ok &= w->Put(3, "private.bin", out.data, out.length, out.timestamp);
      }
    }
    // Commands and metadata are refused by design: they are no damage.
    if (r == static_cast<int32_t>(RTMP_DEMUX_E_NEED_DATA)) {
      if (proc.remaining != 0) ++result.errors;  // the input ends inside a message
      break;
    }
    if (r != RTMP_DEMUX_OK && r != static_cast<int32_t>(RTMP_DEMUX_E_STRUCTURE)) ++result.errors;
    pos += used;
    idle = (used == 0 && proc.output == nullptr) ? idle + 1 : 0;
  }
  return result;
}

// The number stays in the name, so types with the same extension get separate files: 98 gives
// "pt98.h264" and 26 gives "pt26.bin".
std::string JtName(uint32_t pt) {
  const char* ext = "bin";
  switch (pt) {
    case 98:
      ext = "h264";
      break;
    case 99:
      ext = "hevc";
      break;
    case 6:
      ext = "alaw";
      break;
    case 7:
      ext = "ulaw";
      break;
    case 19:
      ext = "aac";
      break;
  }
  char name[32];
  snprintf(name, sizeof(name), "pt%u.%s", pt, ext);
  return name;
}

Result RunJt1078(const Options& o, std::vector<uint8_t>* data, Writer* w) {
  Result result;
  struct Sink {
    Writer* w;
    bool ok = true;
  } sink{w};
  RTPJT_DEMUX_PARAM p{};
  // Every payload type the engine hands out.
  const uint32_t types[] = {98, 99, 100, 101, 2, 6, 7, 8, 17, 19, 23, 26};
  // p starts zeroed, so the count doubles as the write index and ends at 12.
  for (uint32_t t : types) p.payload_types[p.payload_type_count++] = t;
  p.variant_2019 = o.jt2019 ? 1 : 0;
  p.callback = [](RTPJT_DEMUX_OUTPUT* out, void* user) {
    Sink* s = static_cast<Sink*>(user);
    // The payload type is the key, and a loss the engine reports is counted against the payload
    // that carries it.
    s->ok &= s->w->Put(out->payload_type, JtName(out->payload_type), out->payload,
                       out->payload_length, out->timestamp_low, out->loss != 0);
  };
  p.user = &sink;
  RTPJTDemux_GetMemSize(&p);
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (RTPJTDemux_Create(&p, &h) != 0) {
    result.ok = false;
    return result;
  }
  RTPJT_DEMUX_PROCESS proc{};
  proc.data = data->data();
  proc.length = static_cast<uint32_t>(data->size());
  if (RTPJTDemux_Process(&proc, h) != RTPJT_DEMUX_OK) ++result.errors;
  result.ok = sink.ok;
  return result;
}

// Returns 0 to go on, 2 for a usage error and -1 once --help has been printed, which main turns
// into exit code 0.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i onto it, so the loop does not read it again as an
    // option.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    auto number = [&](uint32_t* n) {
      std::string v;
      if (!value(&v)) return false;
      char* end = nullptr;
      const unsigned long x = strtoul(v.c_str(), &end, 10);
      // strtoul turns "-1" into a huge number and an overflow into its maximum; the upper bound
      // refuses both and makes the cast to 32 bits exact.
      if (v.empty() || *end != '\0' || x > 0x7FFFFFFF) return false;
      *n = static_cast<uint32_t>(x);
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return -1;
    } else if (a == "--format") {
      if (!value(&o->format)) return 2;
    } else if (a == "--out-dir" || a == "-o") {
      if (!value(&o->out_dir)) return 2;
    } else if (a == "--chunk-size") {
      // A chunk size of 0 is refused although the number itself parses.
      if (!number(&o->chunk_size) || o->chunk_size == 0) return 2;
    } else if (a == "--skip") {
      if (!number(&o->skip)) return 2;
    } else if (a == "--jt2019") {
      o->jt2019 = true;
    } else if (a == "--verbose") {
      o->verbose = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "demux_es: unknown option %s\n", a.c_str());
      return 2;
    } else if (o->input.empty()) {
      // A lone "-" gets here too, and ReadInput takes it as standard input.
      o->input = a;
    } else {
      fprintf(stderr, "demux_es: more than one input\n");
      return 2;
    }
  }
  const bool known = o->format == "ps" || o->format == "ts" || o->format == "asf" ||
                     o->format == "rtmp" || o->format == "jt1078";
  // Checked after the loop because options may come in any order.
  if (!known || o->input.empty() || o->out_dir.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed < 0) return 0;
  if (parsed != 0) return parsed;
  std::vector<uint8_t> data;
  if (!qv::tools::ReadInput("demux_es", o.input, &data)) return 2;
  // The Run functions pass lengths as 32-bit values, so a larger input would be cut short by the
  // casts.
  if (data.size() > 0xFFFFFFF0u) {
    fprintf(stderr, "demux_es: %s is larger than 4 GiB\n", o.input.c_str());
    return 2;
  }
  // data() of an empty vector may be null; reserving a byte gives the engines a real pointer with
  // length 0.
  if (data.empty()) data.reserve(1);
  Writer w(o);
  Result r;
  if (o.format == "ps" || o.format == "ts") {
    r = RunMpeg2(o, &data, &w);
  } else if (o.format == "asf") {
    r = RunAsf(o, &data, &w);
  } else if (o.format == "rtmp") {
    r = RunRtmp(o, &data, &w);
  } else {
    r = RunJt1078(o, &data, &w);
  }
  // Comes before the checks below, so the counts are shown even when the run ends with an error
  // code.
  w.Summary(r.resyncs, r.errors);
  // A failed run is reported ahead of damage: with both, the exit code is 2, not 1.
  if (!r.ok) return 2;
  if (w.payloads() == 0) {
    // Garbage or nothing at all is no stream of the format.
    fprintf(stderr, "demux_es: nothing demuxed from %s as %s\n", o.input.c_str(), o.format.c_str());
    return 2;
  }
  return (r.resyncs || r.errors) ? 1 : 0;
}
