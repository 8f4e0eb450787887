/* Stock libsrtp2 on the receiving side: standard RFC 3711 SRTP with its own
 * replay database. stdin: the 30-byte master key and salt in hex, then one
 * protected packet in hex per line; stdout: "OK <hex RTP>" or "ERR <code>". */
#include <srtp2/srtp.h>
#include <stdio.h>
#include <string.h>

static int unhex(const char* s, unsigned char* out, int room) {
  int n = 0;
  while (s[0] && s[1] && s[0] != '\n' && n < room) {
    unsigned v;
    if (sscanf(s, "%2x", &v) != 1) return -1;
    out[n++] = (unsigned char)v;
    s += 2;
  }
  return n;
}

int main(void) {
  static char line[8192];
  unsigned char key[30];
  if (!fgets(line, sizeof(line), stdin) || unhex(line, key, sizeof(key)) != 30) return 2;
  if (srtp_init() != srtp_err_status_ok) return 1;
  srtp_policy_t policy;
  memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = key;
  policy.window_size = 128;
  srtp_t session;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return 1;
  unsigned char packet[4096];
  while (fgets(line, sizeof(line), stdin)) {
    int len = unhex(line, packet, sizeof(packet));
    if (len < 0) return 2;
    srtp_err_status_t rc = srtp_unprotect(session, packet, &len);
    if (rc != srtp_err_status_ok) {
      printf("ERR %d\n", (int)rc);
      continue;
    }
    printf("OK ");
    for (int i = 0; i < len; ++i) printf("%02x", packet[i]);
    printf("\n");
  }
  srtp_dealloc(session);
  srtp_shutdown();
  return 0;
}
