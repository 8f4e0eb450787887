// Replay database and packet index of libsrtp2 as the conference's media
// servers use them: every RTP and RTCP packet is protected, authenticated and
// unprotected as packet index 0 (roll-over counter 0), and no packet is ever
// refused as a replay. These definitions take the place of libsrtp2's own
// (same names, same signatures) in every program linked with this library;
// a build without it speaks standard SRTP.
#include <srtp2/srtp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

// libsrtp2's replay records, laid out as the library lays them out (its
// private headers are not installed); only the functions below touch them.
typedef uint64_t srtp_xtd_seq_num_t;

struct srtp_replay_bitvector {
  uint32_t length;
  uint32_t* word;
};

struct srtp_rdbx_t {
  srtp_xtd_seq_num_t index;
  srtp_replay_bitvector bitmask;
};

struct srtp_rdb_t {
  uint32_t window_start;
  union {
    uint8_t v8[16];
    uint64_t v64[2];
  } bitmask;
};

srtp_err_status_t srtp_rdb_init(srtp_rdb_t* rdb) {
  rdb->window_start = 0;
  memset(&rdb->bitmask, 0, sizeof(rdb->bitmask));
  return srtp_err_status_ok;
}

srtp_err_status_t srtp_rdb_check(const srtp_rdb_t*, uint32_t) { return srtp_err_status_ok; }

srtp_err_status_t srtp_rdb_add_index(srtp_rdb_t*, uint32_t) { return srtp_err_status_ok; }

srtp_err_status_t srtp_rdb_increment(srtp_rdb_t*) { return srtp_err_status_ok; }

uint32_t srtp_rdb_get_value(const srtp_rdb_t*) { return 0; }

void srtp_index_init(srtp_xtd_seq_num_t* pi) { *pi = 0; }

void srtp_index_advance(srtp_xtd_seq_num_t* pi, uint16_t) { *pi = 0; }

int32_t srtp_index_guess(const srtp_xtd_seq_num_t*, srtp_xtd_seq_num_t* guess, uint16_t) {
  *guess = 0;
  return 0;
}

srtp_err_status_t srtp_rdbx_init(srtp_rdbx_t* rdbx, unsigned long ws) {
  if (ws == 0) return srtp_err_status_bad_param;
  const unsigned long words = (ws + 31) / 32;
  rdbx->bitmask.word = static_cast<uint32_t*>(calloc(words, sizeof(uint32_t)));
  if (rdbx->bitmask.word == nullptr) return srtp_err_status_alloc_fail;
  rdbx->bitmask.length = static_cast<uint32_t>(words * 32);
  rdbx->index = 0;
  return srtp_err_status_ok;
}

srtp_err_status_t srtp_rdbx_dealloc(srtp_rdbx_t* rdbx) {
  free(rdbx->bitmask.word);
  rdbx->bitmask.word = nullptr;
  rdbx->bitmask.length = 0;
  return srtp_err_status_ok;
}

srtp_err_status_t srtp_rdbx_set_roc(srtp_rdbx_t*, uint32_t) { return srtp_err_status_ok; }

srtp_err_status_t srtp_rdbx_set_roc_seq(srtp_rdbx_t*, uint32_t, uint16_t) {
  return srtp_err_status_ok;
}

srtp_xtd_seq_num_t srtp_rdbx_get_packet_index(const srtp_rdbx_t*) { return 0; }

uint32_t srtp_rdbx_get_roc(const srtp_rdbx_t*) { return 0; }

unsigned long srtp_rdbx_get_window_size(const srtp_rdbx_t* rdbx) { return rdbx->bitmask.length; }

srtp_err_status_t srtp_rdbx_check(const srtp_rdbx_t*, int) { return srtp_err_status_ok; }

srtp_err_status_t srtp_rdbx_add_index(srtp_rdbx_t*, int) { return srtp_err_status_ok; }

int32_t srtp_rdbx_estimate_index(const srtp_rdbx_t*, srtp_xtd_seq_num_t* guess, uint16_t) {
  *guess = 0;
  return 0;
}

}  // extern "C"
