/* Reliable UDP transport: reliable messages over the caller's own UDP socket.
 *
 * The caller owns the socket. Every datagram it receives goes into the session
 * with uvr_input; every datagram the session wants sent arrives in the output
 * callback, to be sent on the same socket. Whole reliable messages arrive in
 * order in the reliable-message callback. Session errors arrive in the error
 * callback; the caller destroys the session on any of them.
 *
 * Every function may be called from any thread. Callbacks run on the thread
 * that caused them (the caller's receiving or sending thread, or the
 * transport thread for timed work); their data pointers are valid only during
 * the call. uvr_destroy may be called from inside any callback of the session.
 */
#ifndef LIBUVR_INCLUDE_UVR_H_
#define LIBUVR_INCLUDE_UVR_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef enum UvrError {
  UVR_ERROR_SEND_WINDOW_FULL = 0, /* a reliable segment did not fit the send window */
  UVR_ERROR_RECV_WINDOW_FULL = 1, /* the receive window refused a reliable segment */
  UVR_ERROR_PEER_BYE = 2,         /* the peer ended the conversation */
  UVR_ERROR_INACTIVE = 3          /* nothing received or sent for the active time-out */
} UvrError;

typedef void* uvr_handle;
typedef int (*uvr_data_callback)(const char* data, int length, void* user);
typedef int (*uvr_error_callback)(UvrError error, void* user);
typedef void (*uvr_log_callback)(const char* line);

/* "1.2.0.20231110_46366". */
void uvr_version(const char** version);
/* Level 0 (the default) logs nothing; 1 refusals, 2 anomalies, 3 byes and
 * acks, 5 every packet. Lines reach the sink as they are, at most 1023
 * characters, without a newline. */
void uvr_set_log_callback(int level, uvr_log_callback sink);

/* Starts the transport thread (a second call changes nothing); uvr_fini stops
 * it and waits until it has ended. */
void uvr_init(void);
void uvr_fini(void);
/* Inactivity limit of every session (5000 ms by default). */
void uvr_config_active_timeout(int ms);
/* Most unacknowledged reliable segments per session (32 by default). */
void uvr_config_send_window_size(int n);
/* Most out-of-order segments a session buffers (32 by default). */
void uvr_config_recv_window_size(int n);

uvr_handle uvr_create(void);
/* Stops the session (sending a bye unless the peer sent one) and frees it
 * shortly after; no callback of it runs once this has returned, except one
 * already running on another thread. Unknown handles are ignored. */
void uvr_destroy(uvr_handle uvr);
/* As uvr_destroy, after waiting up to ms for the peer to acknowledge what was
 * sent. Returns 0. */
int uvr_wait_destroy(uvr_handle uvr, int ms);

void uvr_set_output_callback(uvr_handle uvr, uvr_data_callback fn, void* user);
void uvr_set_recv_reliable_callback(uvr_handle uvr, uvr_data_callback fn, void* user);
void uvr_set_error_callback(uvr_handle uvr, uvr_error_callback fn, void* user);

/* One received datagram; the bytes are copied where kept. */
void uvr_input(uvr_handle uvr, const char* data, int length);
/* One reliable message; a message longer than the MTU (1400) travels in
 * fragments and is delivered whole. An empty message sends nothing. */
void uvr_send_reliable(uvr_handle uvr, const char* data, int length);

#ifdef __cplusplus
}
#endif

#endif /* LIBUVR_INCLUDE_UVR_H_ */
