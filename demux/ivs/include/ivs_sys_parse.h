// Intelligent-video metadata parsers: the bit reader, the single-record
// layouts (targets, rules, events, event lists, face rules and face
// identification) and the multi-target records with typed private
// information and blobs. Cameras send these blocks as private data beside
// the video; the parsers turn one block into the fixed records below.
//
// Results: IVS_OK (1) success; 0 when the data are too short or of a layout
// the parser does not take; IVS_ERR_NULL for null arguments; IVS_ERR_OVERRUN
// when the reader ran past its byte limit (the common and multi-target
// variants also when a field was cut off); IVS_ERR_COUNT for a refused count
// or private information. No parser reads a byte past its reader's limit or
// writes a record past the room stated for its output.
#ifndef QV_DEMUX_IVS_SYS_PARSE_H_
#define QV_DEMUX_IVS_SYS_PARSE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IVS_OK 1
#define IVS_ERR_NULL ((int32_t)0x80000000u)
#define IVS_ERR_OVERRUN ((int32_t)0x80000001u)
#define IVS_ERR_COUNT ((int32_t)0x80000003u)

#define IVS_MAX_META_TARGETS 30
#define IVS_MAX_META_TARGETS_V2 160
#define IVS_MAX_RULES 8
#define IVS_MAX_RULES_COM 64
#define IVS_MAX_EVENT_ENTRIES 8
#define IVS_MAX_EVENT_ENTRIES_EX 64
#define IVS_MAX_POLYGON_POINTS 10
#define IVS_MAX_PRIVATE_INFO 32
#define IVS_MAX_MULT_TARGETS 160
#define IVS_MAX_MULT_RULES 64
#define IVS_MAX_MULT_EVENTS 64

// The input record. A parser that consumes a header advances `data` and
// reduces `length`. `buffer_size` is the size of the buffer that holds the
// data: when it has 4 bytes to spare after the data, the reader may take
// them (cameras pad their blocks), never more.
typedef struct _ZQI_IVS_SYS_PROC_PARAM_ {
  uint16_t word0;  // passed on unchanged
  uint16_t word1;  // passed on unchanged
  const uint8_t* data;
  uint32_t buffer_size;
  uint32_t length;
} ZQI_IVS_SYS_PROC_PARAM;

// Bit reader: big-endian fields and exp-Golomb codes, most significant bit
// first, through a 32-bit cache refilled a byte at a time while 24 or fewer
// bits are cached. `taken` counts the bytes passed, loaded or skipped; it
// passes `limit` only when a skip runs beyond the data.
typedef struct _ZQI_IVS_BITSTREAM_ {
  uint16_t width;   // coordinate divisor W
  uint16_t height;  // coordinate divisor H
  uint32_t bits_cached;
  uint32_t cache;
  const uint8_t* next;   // next byte to load
  const uint8_t* first;  // first byte
  uint32_t limit;        // bytes that may be loaded, counted from `first`
  uint32_t taken;
  uint32_t error;  // a field was cut off
} ZQI_IVS_BITSTREAM;

// Starts a reader on `length` bytes held in a buffer of `buffer_size` bytes.
void IVS_SYS_InitBitstream(ZQI_IVS_BITSTREAM* reader, const uint8_t* data, uint32_t length,
                           uint32_t buffer_size);
// The next n bits (1 to 32); 0 and the error flag when fewer are cached.
uint32_t IVS_SYS_GetVLCN(ZQI_IVS_BITSTREAM* reader, uint32_t n);
// One exp-Golomb code: returns its length in bits, the info bits in *info.
int32_t IVS_SYS_GetVLCSymbol(ZQI_IVS_BITSTREAM* reader, uint32_t* info);
// ue(v) and se(v).
uint32_t IVS_SYS_read_linfo(ZQI_IVS_BITSTREAM* reader);
int32_t IVS_SYS_read_linfo_signed(ZQI_IVS_BITSTREAM* reader);

// ---- Single records ------------------------------------------------------

typedef struct _ZQI_IVS_POINT_ {
  float x;
  float y;
} ZQI_IVS_POINT;

typedef struct _ZQI_IVS_RECT_ {
  float x;
  float y;
  float width;
  float height;
} ZQI_IVS_RECT;

typedef struct _ZQI_IVS_POLYGON_ {
  uint32_t point_count;  // at most 10
  ZQI_IVS_POINT points[IVS_MAX_POLYGON_POINTS];
} ZQI_IVS_POLYGON;

// A detected target (28 bytes).
typedef struct _ZQI_IVS_OBJECT_ {
  uint32_t id;   // identifier top byte << 24 for version words of 0x400 or more
  uint8_t kind;  // 4 bits
  uint8_t flag;
  uint8_t ext[6];
  ZQI_IVS_RECT rect;
} ZQI_IVS_OBJECT;

// Rule parameters: four words, integer or float by the rule's type bit.
typedef union _ZQI_IVS_RULE_WORD_ {
  uint32_t u;
  float f;
} ZQI_IVS_RULE_WORD;

typedef struct _ZQI_IVS_RULE_PARAM_ {
  ZQI_IVS_RULE_WORD word[4];
} ZQI_IVS_RULE_PARAM;

// The rule an event was raised by (120 bytes).
typedef struct _ZQI_IVS_RULE_INFO_ {
  uint8_t rule_byte;
  uint8_t top_bits;  // 2 bits
  uint8_t ext[6];
  uint32_t type_bit;
  ZQI_IVS_RULE_PARAM param;
  uint8_t reserved[8];
  ZQI_IVS_POLYGON polygon;
} ZQI_IVS_RULE_INFO;

// The target of an event (28 bytes).
typedef struct _ZQI_IVS_EVENT_OBJECT_ {
  uint32_t id;
  uint8_t value;
  uint8_t reserved[7];
  ZQI_IVS_RECT rect;
} ZQI_IVS_EVENT_OBJECT;

// An event (156 bytes).
typedef struct _ZQI_IVS_EVENT_ {
  uint8_t reserved0;
  uint8_t top_bits;  // 3 bits
  uint8_t reserved1[6];
  ZQI_IVS_RULE_INFO rule;
  ZQI_IVS_EVENT_OBJECT object;
} ZQI_IVS_EVENT;

// A rule drawn on the picture (184 bytes). Colour bytes come with version
// words 0x2324 (four) and 0x2325 (five).
typedef struct _ZQI_IVS_RULE_ {
  uint8_t rule_byte;
  uint8_t valid;     // set by the multi-rule parser
  uint8_t top_bits;  // 2 bits
  uint8_t reserved0;
  uint32_t type_bit;
  uint8_t reserved1[3];
  uint8_t color[5];  // record bytes 11 to 15
  uint8_t reserved2[20];
  ZQI_IVS_RULE_PARAM param;
  uint8_t reserved3[48];
  ZQI_IVS_POLYGON polygon;
} ZQI_IVS_RULE;

// One entry of an event list (44 bytes). Type 0x200 carries two integers:
// further.u[0] first, then value.u.
typedef struct _ZQI_IVS_EVENT_ENTRY_ {
  uint8_t present;
  uint8_t first_byte;
  uint8_t reserved0[6];
  uint32_t event_type;  // a bit value
  ZQI_IVS_RULE_WORD value;
  ZQI_IVS_RULE_WORD further[3];
  uint8_t reserved1[16];
} ZQI_IVS_EVENT_ENTRY;

// Face-detection rule (172 bytes).
typedef struct _ZQI_IVS_FACE_DETECT_RULE_ {
  uint32_t present;
  uint32_t value1;  // 8 bits
  uint8_t reserved0[16];
  uint32_t value2;
  uint8_t reserved1[20];
  uint32_t value3;  // 8 bits; non-zero when the rectangles follow
  uint32_t value4;  // 8 bits
  ZQI_IVS_RECT rect[2];
  ZQI_IVS_POLYGON polygon;
} ZQI_IVS_FACE_DETECT_RULE;

// Face identification: the variable bytes go to the caller's buffer, which
// must hold as many bytes as the input data (a block never has more).
typedef struct _ZQI_IVS_FACE_IDENTIFICATION_ {
  uint8_t* data;
  uint8_t fixed[12];
} ZQI_IVS_FACE_IDENTIFICATION;

typedef struct _ZQI_IVS_META_DATA_ {
  uint8_t count;
  uint8_t reserved[7];
  ZQI_IVS_OBJECT targets[IVS_MAX_META_TARGETS];
} ZQI_IVS_META_DATA;

typedef struct _ZQI_IVS_META_DATA_V2_ {
  uint8_t count;
  uint8_t reserved[7];
  ZQI_IVS_OBJECT targets[IVS_MAX_META_TARGETS_V2];
} ZQI_IVS_META_DATA_V2;

// Rule list, old layout.
typedef struct _ZQI_IVS_RULE_LIST_ {
  uint32_t count;
  ZQI_IVS_RULE rules[IVS_MAX_RULES];
} ZQI_IVS_RULE_LIST;

// Rule list, new layout: room for 8, 16 or 64 rules as the header's second
// word says (the caller may allocate only that many).
typedef struct _ZQI_IVS_RULE_LIST_EX_ {
  uint32_t count_word;  // top byte << 24 | count, or the count alone
  ZQI_IVS_RULE rules[IVS_MAX_RULES_COM];
} ZQI_IVS_RULE_LIST_EX;

// Event list: room for 8 (old layout), 16 or 64 entries (new layout, as the
// header's second word says).
typedef struct _ZQI_IVS_EVENT_LIST_ {
  uint8_t count;
  uint8_t reserved[7];
  ZQI_IVS_EVENT_ENTRY entries[IVS_MAX_EVENT_ENTRIES_EX];
} ZQI_IVS_EVENT_LIST;

// Header record of IVS_DATA_sys_parse.
typedef struct _ZQI_IVS_DATA_HEADER_ {
  uint16_t version;
  uint16_t type;
  uint16_t second_word;  // capacity of the new-layout lists: 8, 16 or 64
  uint16_t fourth_word;
  void* body;
  uint8_t id_top_byte;
} ZQI_IVS_DATA_HEADER;

// Output of the common variants: the caller's array (160 targets, 64 rules).
typedef struct _ZQI_IVS_COM_META_DATA_ {
  uint32_t version;
  uint32_t count;
  ZQI_IVS_OBJECT* targets;
} ZQI_IVS_COM_META_DATA;

typedef struct _ZQI_IVS_COM_RULE_LIST_ {
  uint32_t version;
  uint32_t count;
  ZQI_IVS_RULE* rules;
} ZQI_IVS_COM_RULE_LIST;

#define IVS_TYPE_META 1
#define IVS_TYPE_EVENT 2
#define IVS_TYPE_RULE_LIST 3
#define IVS_TYPE_EVENT_LIST 4
#define IVS_TYPE_FACE_IDENTIFICATION 5
#define IVS_TYPE_FACE_DETECT_RULE 6

// Reads the 8-byte header of the new layout (versions 0x0101 and 0x0102) and
// dispatches on its type; other data go to the old parser of `type`, whose
// record is header->body.
int32_t IVS_DATA_sys_parse(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input,
                           uint32_t type);
// Old layout by type (1 meta data, 2 event, 3 rule list, 4 event list, 5 face
// identification, 6 face-detect rule); *id_top_byte for types 1 and 2.
int32_t IVS_DATA_sys_parse_old(void* body, ZQI_IVS_SYS_PROC_PARAM* input, uint32_t type,
                               uint8_t* id_top_byte);

int32_t IVS_META_DATA_sys_parse(ZQI_IVS_META_DATA* meta, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_META_DATA_sys_parse_v2(ZQI_IVS_META_DATA_V2* meta, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_META_DATA_sys_parse_com(ZQI_IVS_COM_META_DATA* meta, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_EVENT_DATA_sys_parse(ZQI_IVS_EVENT* event, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_RULE_DATA_sys_parse(ZQI_IVS_RULE_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_RULE_DATA_sys_parseEx(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_RULE_DATA_sys_parse_com(ZQI_IVS_COM_RULE_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_EVENT_LIST_sys_parse(ZQI_IVS_EVENT_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_EVENT_LIST_sys_parseEx(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_FACE_IDENTIFICATION_sys_parse(ZQI_IVS_FACE_IDENTIFICATION* face,
                                          ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_FACE_DETECT_RULE_sys_parse(ZQI_IVS_FACE_DETECT_RULE* rule,
                                       ZQI_IVS_SYS_PROC_PARAM* input);

// ---- Multi-target records ------------------------------------------------

// Typed private information (40 bytes). The information bytes hold 8-bit
// fields as bytes, wider fields in the host's byte order at the offsets of
// their type (type 4: two uint16 at 0 and 2; type 9: uint16 at 8 and 10, a
// float at 12; type 10: n at 5, n bytes from 6, uint32 at 28).
typedef struct _ZQI_IVS_PRIVATE_INFO_ {
  uint8_t type;
  uint8_t reserved[6];
  uint8_t length;  // at most 32
  uint8_t info[IVS_MAX_PRIVATE_INFO];
} ZQI_IVS_PRIVATE_INFO;

typedef struct _ZQI_IVS_MULT_OBJECT_ {
  ZQI_IVS_OBJECT target;
  ZQI_IVS_PRIVATE_INFO privt;
} ZQI_IVS_MULT_OBJECT;

typedef struct _ZQI_IVS_MULT_RULE_ {
  ZQI_IVS_RULE rule;
  ZQI_IVS_PRIVATE_INFO privt;
} ZQI_IVS_MULT_RULE;

typedef struct _ZQI_IVS_MULT_EVENT_ {
  uint8_t present;
  uint8_t field3;  // 3 bits
  uint8_t reserved[6];
  ZQI_IVS_RULE_INFO rule;
  ZQI_IVS_EVENT_OBJECT object;
  ZQI_IVS_PRIVATE_INFO privt;
} ZQI_IVS_MULT_EVENT;

#define IVS_BLOB_POINTS 1
#define IVS_BLOB_POLYLINE 2
#define IVS_BLOB_BOX 3
#define IVS_BLOB_BOX5 4

typedef struct _ZQI_IVS_BLOB_SHAPE_ {
  uint32_t kind;  // 1 or 2 point list, 3 box, 4 box with a fifth value
  uint8_t reserved[12];
  union {
    ZQI_IVS_POLYGON points;
    float box[5];
  } u;
} ZQI_IVS_BLOB_SHAPE;

// A target with a shape (164 bytes; private information at byte 124).
typedef struct _ZQI_IVS_BLOB_ {
  uint32_t id;
  uint32_t value;
  uint32_t value16;  // 16 bits
  uint8_t reserved[12];
  ZQI_IVS_BLOB_SHAPE shape;
  ZQI_IVS_PRIVATE_INFO privt;
} ZQI_IVS_BLOB;

// Output header of the multi-target lists: the records go to the caller's
// array of 160 targets or blobs, or 64 rules or events.
typedef struct _ZQI_IVS_MULT_HEADER_ {
  uint32_t version;
  uint32_t count;
  uint32_t third_word;
  void* records;
} ZQI_IVS_MULT_HEADER;

uint32_t get_privt_info_bits_helper(ZQI_IVS_BITSTREAM* reader, uint8_t* info);
uint32_t get_privt_info_bits(ZQI_IVS_BITSTREAM* reader, uint32_t type, uint8_t* info);
int32_t get_multi_privt_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_PRIVATE_INFO* privt);
int32_t get_multi_target_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_OBJECT* target,
                              uint32_t ext_count, uint32_t version);
int32_t get_multi_rule_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_RULE* rule, uint32_t ext_count,
                            uint32_t version);
int32_t get_multi_alert_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_EVENT* event,
                             uint32_t version);
void multi_target_blob_bits_helper(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_BLOB_SHAPE* shape);
int32_t get_multi_target_blob_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_BLOB* blob, uint32_t version);
// Converts an old 5- or 6-byte extension (kind 1 for targets, 3 for rules).
int32_t chance_privt_data(ZQI_IVS_PRIVATE_INFO* privt, const uint8_t* bytes, uint32_t length,
                          uint32_t kind);
void target_change_blob(const ZQI_IVS_MULT_OBJECT* target, ZQI_IVS_BLOB* blob);

int32_t IVS_MULT_META_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_MULT_RULE_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_MULT_ALERT_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);
int32_t IVS_META_BLOB_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input);

#ifdef __cplusplus
}
#endif

#endif  // QV_DEMUX_IVS_SYS_PARSE_H_
