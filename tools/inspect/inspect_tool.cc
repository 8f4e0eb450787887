// inspect: what media inspection tells about a file, as a file
// (File_Inspect, File_Inspect_v10) or as a memory block of its bytes
// (Stream_Inspect, Stream_Inspect_v10), and the tracks of a session
// description.
//
//   inspect movie.mp4
//   inspect --mem --json capture.rtp
//   inspect --sdp stream.sdp
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/tool_io.h"
#include "media_inspect.h"
#include "rtp_inspect.h"

namespace {

// Settings from the command line. The default buffer, 0x200000, is the 2097152 bytes the usage
// text names; keep the two in step.
struct Options {
  std::string input;
  bool memory = false;
  bool json = false;
  bool sdp = false;
  uint32_t buffer = 0x200000;
};

// The stream is a parameter because requested help goes to stdout and a usage error to stderr.
void Usage(FILE* f) {
  fprintf(f,
          "usage: inspect [--mem] [--json] [--buffer N] FILE\n"
          "       inspect --sdp [--json] FILE\n"
          "  FILE, -i FILE  the file (- reads standard input with --mem or --sdp)\n"
          "  --mem          inspect the file's bytes as a memory block\n"
          "  --buffer N     work buffer of the file probes in bytes (2097152)\n"
          "  --sdp          read FILE as a session description\n"
          "  --json         one JSON object instead of text\n"
          "exit: 0 recognised, 1 not recognised, 2 usage or file error\n");
}

std::string Hex(uint32_t v) {
  // The longest result, 0xFFFFFFFF, takes 10 characters and the terminator.
  char s[16];
  snprintf(s, sizeof(s), "0x%X", v);
  return s;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char e[8];
      snprintf(e, sizeof(e), "\\u%04x", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fields in record order; values are numbers, or hex strings for codecs.
class Fields {
 public:
  // Each field is added to a JSON object and to aligned text at the same time, so callers list
  // their fields once and pick the form at the end.
  Fields(bool json, int indent) : json_(json), indent_(indent) {}
  void Number(const char* name, uint64_t v) { Add(name, std::to_string(v), std::to_string(v)); }
  void Codec(const char* name, uint32_t v) { Add(name, Quote(Hex(v)), Hex(v)); }
  // The json argument goes in unquoted and unescaped, so it must already be valid JSON: a number,
  // an array or a result of Quote().
  void Raw(const char* name, const std::string& json, const std::string& text) {
    Add(name, json, text);
  }
  std::string Json() const { return "{" + json_out_ + "}"; }
  std::string Text() const { return text_out_; }

 private:
  void Add(const char* name, const std::string& json, const std::string& text) {
    if (!json_out_.empty()) json_out_ += ", ";
    json_out_ += Quote(name) + ": " + json;
    text_out_ +=
        std::string(indent_, ' ') + name + std::string(name_width(name), ' ') + text + "\n";
  }
  static size_t name_width(const char* name) {
    // Values line up 22 columns after the indent: "codec" has 5 letters and gets 17 spaces. A name
    // of 22 or more still gets one space.
    const size_t n = strlen(name);
    return n < 22 ? 22 - n : 1;
  }
  bool json_;
  int indent_;
  std::string json_out_;
  std::string text_out_;
};

std::string Summary(const MULTIMEDIA_INFO& info, int result, bool json, const char* call) {
  Fields f(json, 2);
  f.Raw("call", Quote(call), call);
  // JSON shows the result as a signed number, text as its 32-bit pattern: -1 appears as -1 and as
  // 0xFFFFFFFF.
  f.Raw("result", std::to_string(result), Hex(static_cast<uint32_t>(result)));
  f.Number("system_format", info.system_format);
  f.Codec("video_codec", info.video_codec);
  f.Number("video_extra", info.video_extra);
  f.Codec("audio_codec", info.audio_codec);
  f.Number("audio_channels", info.audio_channels);
  f.Number("bits_per_sample", info.bits_per_sample);
  f.Number("sample_rate", info.sample_rate);
  f.Number("bit_rate", info.bit_rate);
  return json ? f.Json() : "MULTIMEDIA_INFO\n" + f.Text();
}

std::string Extended(const MULTIMEDIA_INFO_V10& info, int result, bool json, const char* call) {
  Fields f(json, 2);
  f.Raw("call", Quote(call), call);
  f.Raw("result", std::to_string(result), Hex(static_cast<uint32_t>(result)));
  f.Number("system_format", info.system_format);
  f.Number("origin_mark", info.origin_mark);
  f.Number("video_stream_count", info.video_stream_count);
  f.Number("audio_stream_count", info.audio_stream_count);
  f.Number("private_stream_count", info.private_stream_count);
  std::string video_json;
  std::string video_text;
  // The reported count is limited to the array size before it is used as an index. The unlimited
  // count is still printed above.
  const uint32_t videos =
      info.video_stream_count < INSPECT_MAX_STREAMS ? info.video_stream_count : INSPECT_MAX_STREAMS;
  for (uint32_t i = 0; i < videos; ++i) {
    const VIDEO_INFO_V10& v = info.video[i];
    // Each stream gets its own Fields object, indented deeper than the record, so its keys do not
    // mix with the outer ones.
    Fields e(json, 4);
    e.Codec("codec", v.codec);
    e.Number("duration", v.duration);
    e.Number("frame_count", v.frame_count);
    e.Number("width", v.width);
    e.Number("height", v.height);
    e.Number("frame_rate", v.frame_rate);
    video_json += (i ? ", " : "") + e.Json();
    video_text += "  video[" + std::to_string(i) + "]\n" + e.Text();
  }
  std::string audio_json;
  std::string audio_text;
  const uint32_t audios =
      info.audio_stream_count < INSPECT_MAX_STREAMS ? info.audio_stream_count : INSPECT_MAX_STREAMS;
  for (uint32_t i = 0; i < audios; ++i) {
    const AUDIO_INFO_V10& a = info.audio[i];
    Fields e(json, 4);
    e.Codec("codec", a.codec);
    e.Number("channels", a.channels);
    e.Number("bits_per_sample", a.bits_per_sample);
    e.Number("sample_rate", a.sample_rate);
    e.Number("bit_rate", a.bit_rate);
    e.Number("duration", a.duration);
    audio_json += (i ? ", " : "") + e.Json();
    audio_text += "  audio[" + std::to_string(i) + "]\n" + e.Text();
  }
  // JSON nests the streams as arrays inside the record; text puts their blocks after the record's
  // own fields.
  if (json) {
    f.Raw("video", "[" + video_json + "]", "");
    f.Raw("audio", "[" + audio_json + "]", "");
    return f.Json();
  }
  return "MULTIMEDIA_INFO_V10\n" + f.Text() + video_text + audio_text;
}

std::string HexBytes(const uint8_t* p, uint32_t n) {
  std::string s;
  // Two hex digits and the terminator, reused for each byte.
  char b[3];
  for (uint32_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

int Sdp(const Options& o) {
  std::vector<uint8_t> text;
  if (!qv::tools::ReadInput("inspect", o.input, &text)) return 2;
  RTP_SESSION_INFO session;
  // Starts from zero so that a parse that fills in nothing reads as no tracks. The call's own
  // return value is not used; track_count alone decides the outcome.
  memset(&session, 0, sizeof(session));
  sdp_parse(reinterpret_cast<const char*>(text.data()), static_cast<uint32_t>(text.size()),
            &session);
  std::string tracks_json;
  std::string tracks_text;
  // Prints two tracks at most, whatever count was reported.
  for (uint32_t i = 0; i < session.track_count && i < 2; ++i) {
    const RTP_TRACK_INFO& t = session.tracks[i];
    Fields f(o.json, 2);
    f.Number("media_kind", t.media_kind);
    f.Codec("codec", t.codec);
    f.Number("payload_type", t.payload_type);
    f.Number("clock_rate", t.clock_rate);
    // Limits the bytes shown to the size of the parameter array, while parameter_length below is
    // printed as reported. A longer value there means the dump is cut.
    const uint32_t n =
        t.parameter_length < SDP_PARAMETER_BYTES ? t.parameter_length : SDP_PARAMETER_BYTES;
    f.Raw("parameter_data", Quote(HexBytes(t.parameter_data, n)), HexBytes(t.parameter_data, n));
    f.Number("parameter_length", t.parameter_length);
    f.Number("sps_length", t.sps_length);
    f.Number("pps_length", t.pps_length);
    f.Number("width", t.width);
    f.Number("height", t.height);
    tracks_json += (i ? ", " : "") + f.Json();
    tracks_text += "track " + std::to_string(i) + "\n" + f.Text();
  }
  if (o.json) {
    printf("{\"file\": %s, \"track_count\": %u, \"tracks\": [%s]}\n", Quote(o.input).c_str(),
           session.track_count, tracks_json.c_str());
  } else {
    printf("%s: %u track(s)\n%s", o.input.c_str(), session.track_count, tracks_text.c_str());
  }
  // Follows the exit codes in the usage text: one track or more counts as recognised.
  return session.track_count > 0 ? 0 : 1;
}

int Inspect(const Options& o) {
  MULTIMEDIA_INFO info;
  MULTIMEDIA_INFO_V10 ext;
  int summary;
  int extended;
  const char* names[2];
  if (o.memory) {
    std::vector<uint8_t> bytes;
    if (!qv::tools::ReadInput("inspect", o.input, &bytes)) return 2;
    // The inspection calls take a 32-bit length, so of a larger input only the first 4294967295
    // bytes are inspected.
    const uint32_t n = bytes.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes.size());
    // Empty input counts as not recognised (1) rather than as a file error (2), and nothing goes
    // to stdout, not even with --json.
    if (n == 0) {
      fprintf(stderr, "inspect: %s is empty\n", o.input.c_str());
      return 1;
    }
    summary = Stream_Inspect(bytes.data(), n, &info);
    extended = Stream_Inspect_v10(bytes.data(), n, &ext);
    names[0] = "Stream_Inspect";
    names[1] = "Stream_Inspect_v10";
  } else {
    // One buffer serves both file calls in turn; it has to outlive the second.
    std::vector<uint8_t> work(o.buffer);
    summary = File_Inspect(o.input.c_str(), &info, work.data(), o.buffer);
    extended = File_Inspect_v10(o.input.c_str(), &ext, work.data(), o.buffer);
    names[0] = "File_Inspect";
    names[1] = "File_Inspect_v10";
    // An open failure is a file error, so it leaves with 2 before any report is printed. Other
    // failures are printed as results.
    if (summary == static_cast<int>(INSPECT_E_OPEN)) {
      fprintf(stderr, "inspect: cannot open %s\n", o.input.c_str());
      return 2;
    }
  }
  if (o.json) {
    printf("{\"file\": %s, \"mode\": \"%s\", \"info\": %s, \"info_v10\": %s}\n",
           Quote(o.input).c_str(), o.memory ? "memory" : "file",
           Summary(info, summary, true, names[0]).c_str(),
           Extended(ext, extended, true, names[1]).c_str());
  } else {
    printf("%s (%s)\n%s%s", o.input.c_str(), o.memory ? "memory" : "file",
           Summary(info, summary, false, names[0]).c_str(),
           Extended(ext, extended, false, names[1]).c_str());
  }
  // One successful call of the two is enough to count as recognised; the report shows both
  // results.
  return summary == 0 || extended == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--mem") {
      o.memory = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--sdp") {
      o.sdp = true;
    } else if (a == "--buffer" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long v = strtoull(argv[++i], &end, 10);
      // Refuses trailing characters, zero and anything beyond 32 bits. "64k" stops at the k, and
      // "-1" converts to a huge unsigned value that fails the upper limit.
      if (*end != '\0' || v == 0 || v > UINT32_MAX) {
        fprintf(stderr, "inspect: bad buffer size %s\n", argv[i]);
        return 2;
      }
      o.buffer = static_cast<uint32_t>(v);
    } else if (a == "-i" && i + 1 < argc && o.input.empty()) {
      // With -i the next argument is taken as it stands, so a file name may begin with a dash.
      o.input = argv[++i];
    } else if ((a == "-" || a[0] != '-') && o.input.empty()) {
      o.input = a;
    } else {
      // Unknown options end here, and so do a second input and an option whose value is missing,
      // since their branches test for that.
      Usage(stderr);
      return 2;
    }
  }
  // Checked after the loop because the options may come in any order. Standard input works only
  // with --mem or --sdp, where the bytes are read in first; the file calls need a path.
  if (o.input.empty() || (o.sdp && o.memory) || (o.input == "-" && !o.memory && !o.sdp)) {
    Usage(stderr);
    return 2;
  }
  return o.sdp ? Sdp(o) : Inspect(o);
}
