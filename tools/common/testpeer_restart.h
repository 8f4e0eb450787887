// A loopback conference service (mox_testpeer) that a demo kills and starts again: the same
// key and stream secret each time (the clients hold the first service's key) and the same
// ports, drawn outside the ephemeral range (the kernel's ports could be taken by any program
// while the service is down).
#ifndef QV_TOOLS_COMMON_TESTPEER_RESTART_H_
#define QV_TOOLS_COMMON_TESTPEER_RESTART_H_

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/common/port_draw.h"

namespace qv::tools {

// A P-256 key file and a random 40-character stream secret for the service.
inline bool MakeServiceSecrets(const std::string& pem_path, std::string* secret) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  unsigned char pem[1024] = {};
  unsigned char random[30];
  unsigned char text[64] = {};
  size_t text_length = 0;
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
            mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk),
                                mbedtls_ctr_drbg_random, &drbg) == 0 &&
            mbedtls_pk_write_key_pem(&pk, pem, sizeof(pem)) == 0 &&
            mbedtls_ctr_drbg_random(&drbg, random, sizeof(random)) == 0 &&
            mbedtls_base64_encode(text, sizeof(text), &text_length, random, sizeof(random)) == 0;
  if (ok) {
    const int fd = open(pem_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const size_t n = strlen(reinterpret_cast<char*>(pem));
    ok = fd >= 0 && write(fd, pem, n) == static_cast<ssize_t>(n);
    if (fd >= 0) close(fd);
    secret->assign(reinterpret_cast<char*>(text), text_length);
  }
  mbedtls_platform_zeroize(pem, sizeof(pem));
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

// `args` with the service's dispatcher, signalling and relay ports.
inline std::vector<std::string> WithServicePorts(std::vector<std::string> args,
                                                 const int ports[3]) {
  args.insert(args.end(), {"--dispatcher-port", std::to_string(ports[0]), "--signalling-port",
                           std::to_string(ports[1]), "--relay-port", std::to_string(ports[2])});
  return args;
}

// Starts the service with `args` on three drawn ports: `start(args)` is true once it is ready,
// `failed()` reaps a start that was not (a port taken). False when no draw served.
template <class Start, class Failed>
bool StartOnDrawnPorts(const std::vector<std::string>& args, Start start, Failed failed,
                       int attempts = 20) {
  PortDraw draw;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int ports[3] = {draw.Next(), draw.Next(), draw.Next()};
    if (ports[0] == 0 || ports[0] == ports[1] || ports[0] == ports[2] || ports[1] == ports[2])
      continue;
    if (start(WithServicePorts(args, ports))) return true;
    failed();
  }
  return false;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TESTPEER_RESTART_H_
