// ivs_dump: parses one intelligent-video or traffic private-data payload
// and prints its records as JSON.
//
//   ivs_dump --kind blob payload.bin | jq '.blobs[].shape'
//
// Kinds and the parsers they call: meta (IVS_MULT_META_DATA_sys_parse), blob
// (IVS_META_BLOB_DATA_sys_parse), rule (IVS_MULT_RULE_DATA_sys_parse), event
// (IVS_MULT_ALERT_DATA_sys_parse), eventlist (IVS_DATA_sys_parse, type 4),
// facerule, faceid, its-target (ITS_MULT_TARGET_LIST_sys_parse_com), its-aid,
// its-tps and its-rule (the common ITS parsers).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "its_sys_parse.h"
#include "ivs_sys_parse.h"
#include "tools/common/tool_io.h"

namespace {

// A compact JSON writer: objects and arrays with commas put in for us.
class Json {
 public:
  void Open(const char* key, char bracket) {
    Key(key);
    out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  void Int(const char* key, uint64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Float(const char* key, float v) {
    Key(key);
    char text[32];
    snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
    out_ += text;
  }
  void Hex(const char* key, const uint8_t* bytes, size_t n) {
    Key(key);
    out_ += '"';
    for (size_t i = 0; i < n; ++i) {
      char pair[3];
      snprintf(pair, sizeof(pair), "%02x", bytes[i]);
      out_ += pair;
    }
    out_ += '"';
  }
  const std::string& Text() const { return out_; }

 private:
  void Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    if (key != nullptr) {
      out_ += '"';
      out_ += key;
      out_ += "\":";
    }
  }
  std::string out_;
  bool first_ = true;
};

void Rect(Json* j, const char* key, const ZQI_IVS_RECT& r) {
  j->Open(key, '[');
  j->Float(nullptr, r.x);
  j->Float(nullptr, r.y);
  j->Float(nullptr, r.width);
  j->Float(nullptr, r.height);
  j->Close(']');
}

void Points(Json* j, const char* key, const ZQI_IVS_POINT* points, uint32_t count) {
  j->Open(key, '[');
  for (uint32_t i = 0; i < count && i < 10; ++i) {
    j->Open(nullptr, '[');
    j->Float(nullptr, points[i].x);
    j->Float(nullptr, points[i].y);
    j->Close(']');
  }
  j->Close(']');
}

void Polygon(Json* j, const ZQI_IVS_POLYGON& p) { Points(j, "polygon", p.points, p.point_count); }

void Private(Json* j, const ZQI_IVS_PRIVATE_INFO& p) {
  j->Open("private", '{');
  j->Int("type", p.type);
  j->Int("length", p.length);
  j->Hex("info", p.info, p.length < IVS_MAX_PRIVATE_INFO ? p.length : IVS_MAX_PRIVATE_INFO);
  j->Close('}');
}

void Target(Json* j, const ZQI_IVS_OBJECT& t) {
  j->Int("id", t.id);
  j->Int("kind", t.kind);
  j->Int("flag", t.flag);
  j->Hex("ext", t.ext, sizeof(t.ext));
  Rect(j, "rect", t.rect);
}

// Rule parameters: floats where the rule's type stores a normalised value.
void Params(Json* j, uint32_t type_bit, const ZQI_IVS_RULE_PARAM& p) {
  bool is_float[4] = {};
  if (type_bit == 0x80 || type_bit == 0x100) is_float[0] = true;
  if (type_bit == 0x200) is_float[0] = is_float[1] = is_float[2] = is_float[3] = true;
  j->Open("param", '[');
  for (int i = 0; i < 4; ++i) {
    if (is_float[i]) {
      j->Float(nullptr, p.word[i].f);
    } else {
      j->Int(nullptr, p.word[i].u);
    }
  }
  j->Close(']');
}

void RuleInfo(Json* j, const ZQI_IVS_RULE_INFO& r) {
  j->Open("rule", '{');
  j->Int("rule_byte", r.rule_byte);
  j->Int("top_bits", r.top_bits);
  j->Hex("ext", r.ext, sizeof(r.ext));
  j->Int("type_bit", r.type_bit);
  Params(j, r.type_bit, r.param);
  Polygon(j, r.polygon);
  j->Close('}');
}

void EventObject(Json* j, const ZQI_IVS_EVENT_OBJECT& o) {
  j->Open("object", '{');
  j->Int("id", o.id);
  j->Int("value", o.value);
  Rect(j, "rect", o.rect);
  j->Close('}');
}

void MultHead(Json* j, const ZQI_IVS_MULT_HEADER& h) {
  j->Int("version", h.version);
  j->Int("count", h.count);
  j->Int("third_word", h.third_word);
}

void Rect4(Json* j, const char* key, const float* v, int n) {
  j->Open(key, '[');
  for (int i = 0; i < n; ++i) j->Float(nullptr, v[i]);
  j->Close(']');
}

// Targets with their private information, as the multi-target parsers
// give them.
void MultTargets(Json* j, const ZQI_IVS_MULT_HEADER& h,
                 const std::vector<ZQI_IVS_MULT_OBJECT>& records) {
  MultHead(j, h);
  j->Open("targets", '[');
  for (uint32_t i = 0; i < h.count && i < records.size(); ++i) {
    j->Open(nullptr, '{');
    Target(j, records[i].target);
    Private(j, records[i].privt);
    j->Close('}');
  }
  j->Close(']');
}

int32_t DumpMeta(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_IVS_MULT_OBJECT> records(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER h{0, 0, 0, records.data()};
  const int32_t result = IVS_MULT_META_DATA_sys_parse(&h, in);
  MultTargets(j, h, records);
  return result;
}

int32_t DumpBlob(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_IVS_BLOB> records(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER h{0, 0, 0, records.data()};
  const int32_t result = IVS_META_BLOB_DATA_sys_parse(&h, in);
  MultHead(j, h);
  j->Open("blobs", '[');
  for (uint32_t i = 0; i < h.count && i < records.size(); ++i) {
    const ZQI_IVS_BLOB& b = records[i];
    j->Open(nullptr, '{');
    j->Int("id", b.id);
    j->Int("value", b.value);
    j->Int("value16", b.value16);
    j->Open("shape", '{');
    j->Int("kind", b.shape.kind);
    if (b.shape.kind == IVS_BLOB_POINTS || b.shape.kind == IVS_BLOB_POLYLINE) {
      Points(j, "points", b.shape.u.points.points, b.shape.u.points.point_count);
    } else if (b.shape.kind == IVS_BLOB_BOX || b.shape.kind == IVS_BLOB_BOX5) {
      Rect4(j, "box", b.shape.u.box, b.shape.kind == IVS_BLOB_BOX ? 4 : 5);
    }
    j->Close('}');
    Private(j, b.privt);
    j->Close('}');
  }
  j->Close(']');
  return result;
}

int32_t DumpRule(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_IVS_MULT_RULE> records(IVS_MAX_MULT_RULES);
  ZQI_IVS_MULT_HEADER h{0, 0, 0, records.data()};
  const int32_t result = IVS_MULT_RULE_DATA_sys_parse(&h, in);
  MultHead(j, h);
  j->Open("rules", '[');
  for (uint32_t i = 0; i < h.count && i < records.size(); ++i) {
    const ZQI_IVS_RULE& r = records[i].rule;
    j->Open(nullptr, '{');
    j->Int("rule_byte", r.rule_byte);
    j->Int("valid", r.valid);
    j->Int("top_bits", r.top_bits);
    j->Int("type_bit", r.type_bit);
    j->Hex("color", r.color, sizeof(r.color));
    Params(j, r.type_bit, r.param);
    Polygon(j, r.polygon);
    Private(j, records[i].privt);
    j->Close('}');
  }
  j->Close(']');
  return result;
}

int32_t DumpEvent(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_IVS_MULT_EVENT> records(IVS_MAX_MULT_EVENTS);
  ZQI_IVS_MULT_HEADER h{0, 0, 0, records.data()};
  const int32_t result = IVS_MULT_ALERT_DATA_sys_parse(&h, in);
  MultHead(j, h);
  j->Open("events", '[');
  for (uint32_t i = 0; i < h.count && i < records.size(); ++i) {
    const ZQI_IVS_MULT_EVENT& e = records[i];
    j->Open(nullptr, '{');
    j->Int("present", e.present);
    j->Int("field3", e.field3);
    RuleInfo(j, e.rule);
    EventObject(j, e.object);
    Private(j, e.privt);
    j->Close('}');
  }
  j->Close(']');
  return result;
}

int32_t DumpEventList(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  ZQI_IVS_EVENT_LIST list{};
  ZQI_IVS_DATA_HEADER h{};
  h.body = &list;
  const int32_t result = IVS_DATA_sys_parse(&h, in, IVS_TYPE_EVENT_LIST);
  j->Open("header", '{');
  j->Int("version", h.version);
  j->Int("type", h.type);
  j->Int("second_word", h.second_word);
  j->Int("fourth_word", h.fourth_word);
  j->Close('}');
  j->Int("count", list.count);
  j->Open("entries", '[');
  for (uint32_t i = 0; i < IVS_MAX_EVENT_ENTRIES_EX; ++i) {
    const ZQI_IVS_EVENT_ENTRY& e = list.entries[i];
    if (!e.present) continue;
    j->Open(nullptr, '{');
    j->Int("index", i);
    j->Int("first_byte", e.first_byte);
    j->Int("event_type", e.event_type);
    if (e.event_type == 0x200) {
      j->Int("value", e.value.u);
      j->Int("further", e.further[0].u);
    } else if (e.event_type == 0x10000000) {
      j->Int("value", e.value.u);
    } else {
      j->Float("value", e.value.f);
      Rect4(j, "further", &e.further[0].f, 3);
    }
    j->Close('}');
  }
  j->Close(']');
  return result;
}

int32_t DumpFaceRule(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  ZQI_IVS_FACE_DETECT_RULE r{};
  const int32_t result = IVS_FACE_DETECT_RULE_sys_parse(&r, in);
  j->Int("present", r.present);
  j->Int("value1", r.value1);
  j->Int("value2", r.value2);
  j->Int("value3", r.value3);
  j->Int("value4", r.value4);
  j->Open("rects", '[');
  Rect(j, nullptr, r.rect[0]);
  Rect(j, nullptr, r.rect[1]);
  j->Close(']');
  Polygon(j, r.polygon);
  return result;
}

int32_t DumpFaceId(Json* j, ZQI_IVS_SYS_PROC_PARAM* in) {
  // The variable part is never longer than the data.
  std::vector<uint8_t> data(in->length + 1, 0);
  ZQI_IVS_FACE_IDENTIFICATION f{};
  f.data = data.data();
  const int32_t result = IVS_FACE_IDENTIFICATION_sys_parse(&f, in);
  j->Hex("fixed", f.fixed, sizeof(f.fixed));
  size_t variable = 0;
  if (result == IVS_OK) {
    // What the parser took: L (less its padding) - 5 - the skipped bytes.
    const uint8_t* d = in->data;
    uint32_t block = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
    if (d[4] & 0x80) block -= d[block - 1];
    variable = block - 5 - (d[4] & 0x7F);
  }
  j->Hex("data", data.data(), variable);
  return result;
}

int32_t DumpItsTarget(Json* j, ZQI_ITS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_IVS_MULT_OBJECT> records(ITS_MAX_TARGETS_COM);
  ZQI_IVS_MULT_HEADER h{0, 0, 0, records.data()};
  const int32_t result = ITS_MULT_TARGET_LIST_sys_parse_com(&h, in);
  MultTargets(j, h, records);
  return result;
}

int32_t DumpItsAid(Json* j, ZQI_ITS_SYS_PROC_PARAM* in) {
  ZQI_ITS_AID_INFO a{};
  const int32_t result = ITS_AID_INFO_sys_parse(&a, in);
  j->Int("flag1", a.flag1);
  j->Int("field2", a.field2);
  j->Int("field3", a.field3);
  j->Int("flag4", a.flag4);
  j->Int("field5", a.field5);
  Rect4(j, "norm1", a.norm1, 4);
  j->Int("value", a.value);
  Rect4(j, "norm2", a.norm2, 4);
  return result;
}

int32_t DumpItsTps(Json* j, ZQI_ITS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_ITS_TPS_LANE> lanes(ITS_MAX_LANES_COM);
  ZQI_ITS_TPS_INFO_COM list{0, lanes.data()};
  const int32_t result = ITS_TPS_INFO_sys_parse_com(&list, in);
  j->Int("count", list.count);
  j->Open("lanes", '[');
  for (uint32_t i = 0; i < list.count && i < lanes.size(); ++i) {
    const ZQI_ITS_TPS_LANE& l = lanes[i];
    j->Open(nullptr, '{');
    j->Int("field1", l.field1);
    j->Int("field2", l.field2);
    j->Int("field3", l.field3);
    j->Int("field4", l.field4);
    j->Int("field5", l.field5);
    j->Int("field6", l.field6);
    j->Int("field7", l.field7);
    j->Float("field8", l.field8);
    j->Float("field9", l.field9);
    j->Float("field10", l.field10);
    j->Float("field11", l.field11);
    j->Float("field12", l.field12);
    j->Int("field13", l.field13);
    j->Float("field14", l.field14);
    j->Float("field15", l.field15);
    j->Float("field16", l.field16);
    j->Int("field17", l.field17);
    j->Int("field18", l.field18);
    j->Int("field19", l.field19);
    j->Int("field20", l.field20);
    j->Int("field21", l.field21);
    j->Int("field22", l.field22);
    j->Int("field23", l.field23);
    j->Close('}');
  }
  j->Close(']');
  return result;
}

int32_t DumpItsRule(Json* j, ZQI_ITS_SYS_PROC_PARAM* in) {
  std::vector<ZQI_ITS_TPS_RULE> rules(ITS_MAX_LANE_RULES_COM);
  ZQI_ITS_TPS_RULE_LIST_COM list{0, rules.data()};
  const int32_t result = ITS_TPS_RULE_LIST_sys_parse_com(&list, in);
  j->Int("count", list.count);
  j->Open("rules", '[');
  for (uint32_t i = 0; i < list.count && i < rules.size(); ++i) {
    const ZQI_ITS_TPS_RULE& r = rules[i];
    j->Open(nullptr, '{');
    j->Int("field1", r.field1);
    j->Int("flag1", r.flag1);
    j->Int("flag2", r.flag2);
    j->Int("flag3", r.flag3);
    j->Int("value", r.value);
    j->Int("bit1", r.bit1);
    j->Int("bits2", r.bits2);
    Rect4(j, "norm", r.norm, 8);
    Points(j, "points", r.points, r.point_count);
    j->Close('}');
  }
  j->Close(']');
  return result;
}

struct Kind {
  const char* name;
  int32_t (*ivs)(Json*, ZQI_IVS_SYS_PROC_PARAM*);
  int32_t (*its)(Json*, ZQI_ITS_SYS_PROC_PARAM*);
};

constexpr Kind kKinds[] = {
    {"meta", DumpMeta, nullptr},           {"blob", DumpBlob, nullptr},
    {"rule", DumpRule, nullptr},           {"event", DumpEvent, nullptr},
    {"eventlist", DumpEventList, nullptr}, {"facerule", DumpFaceRule, nullptr},
    {"faceid", DumpFaceId, nullptr},       {"its-target", nullptr, DumpItsTarget},
    {"its-aid", nullptr, DumpItsAid},      {"its-tps", nullptr, DumpItsTps},
    {"its-rule", nullptr, DumpItsRule},
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: ivs_dump --kind KIND [-o OUT] [--quiet] (FILE | -i FILE | -)\n"
          "  --kind KIND  meta blob rule event eventlist facerule faceid\n"
          "               its-target its-aid its-tps its-rule\n"
          "  FILE         one private-data payload (- for standard input)\n"
          "  -o OUT       write the JSON there instead of standard output\n"
          "  --quiet      no summary line on standard error\n"
          "exit: 0 parsed, 1 refused by the parser (its code is printed), 2 usage or file error\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Kind* kind = nullptr;
  std::string input;
  std::string output;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--kind" && i + 1 < argc) {
      const std::string name = argv[++i];
      for (const Kind& k : kKinds) {
        if (name == k.name) kind = &k;
      }
      if (kind == nullptr) {
        fprintf(stderr, "ivs_dump: unknown kind %s\n", name.c_str());
        return 2;
      }
    } else if (a == "-i" && i + 1 < argc) {
      input = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if ((a == "-" || a[0] != '-') && input.empty()) {
      input = a;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (kind == nullptr || input.empty()) {
    Usage(stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput("ivs_dump", input, &bytes)) return 2;
  if (bytes.size() > UINT32_MAX) {
    fprintf(stderr, "ivs_dump: %s is too large\n", input.c_str());
    return 2;
  }
  // A parser never gets a null pointer for empty data.
  bytes.reserve(1);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  Json j;
  j.Open(nullptr, '{');
  int32_t result;
  if (kind->ivs != nullptr) {
    ZQI_IVS_SYS_PROC_PARAM in{0, 0, bytes.data(), length, length};
    result = kind->ivs(&j, &in);
  } else {
    ZQI_ITS_SYS_PROC_PARAM in{bytes.data(), length, 1};
    result = kind->its(&j, &in);
  }
  j.Close('}');
  // The parser's result leads the record.
  const std::string text = "{\"result\":" + std::to_string(static_cast<uint32_t>(result)) + "," +
                           j.Text().substr(1) + "\n";
  FILE* out = output.empty() ? stdout : fopen(output.c_str(), "w");
  if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size()) {
    fprintf(stderr, "ivs_dump: cannot write %s\n", output.c_str());
    return 2;
  }
  if (out != stdout) fclose(out);
  if (result != 1) {
    fprintf(stderr, "ivs_dump: %s refused: 0x%08X\n", kind->name, static_cast<uint32_t>(result));
    return 1;
  }
  if (!quiet) fprintf(stderr, "ivs_dump: %s: %u bytes parsed\n", kind->name, length);
  return 0;
}
