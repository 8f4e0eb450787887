// Our library in the server role for the package model of the oracle test,
// in a process of its own (the role is process-wide). It makes a key pair for
// the key version given on the command line, prints "PUB <hex>" (after the
// library's version banner), then answers
// one line at a time:
//   DEC <hex package>  -> "OK <hex payload>" or "ERR <code>"
//   ENC <hex payload>  -> "PKG <hex data package>"
//   VERIFY             -> "OK" (data packages tagged with the session key)
#include <qv_testing/hex.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "ecdh_cryption.h"

using qv_testing::Hex;
using qv_testing::Unhex;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s KEY_VERSION\n", argv[0]);
    return 2;
  }
  const uint32_t version = static_cast<uint32_t>(atoi(argv[1]));
  ECDHCryption_InitLib(1);  // prints its version banner before "PUB"
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  ECDHCryption_SetPacketWindowSize(32);
  uint8_t pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t priv[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t pub_len = 0;
  uint32_t priv_len = 0;
  if (ECDHCryption_GeneratePublicAndPrivateKey(pub, &pub_len, priv, &priv_len) != ECDH_OK ||
      ECDHCryption_SrvSetPBKeyAndPRKey(version, pub, pub_len, priv, priv_len) != ECDH_OK ||
      ECDHCryption_SetPBKeyAndPRKey(pub, pub_len, priv, priv_len) != ECDH_OK) {
    fprintf(stderr, "key setup failed\n");
    return 1;
  }
  ECDHCryptionSession* session = ECDHCryption_CreateSession();
  std::cout << "PUB " << Hex(pub, pub_len) << std::endl;
  std::string word;
  while (std::cin >> word) {
    if (word == "VERIFY") {
      ECDHCryption_EnableVerifyUseSessionKey(session);
      std::cout << "OK" << std::endl;
      continue;
    }
    std::string hex;
    std::vector<uint8_t> in;
    if (!(std::cin >> hex) || !Unhex(hex, &in)) return 2;
    std::vector<uint8_t> out(in.size() + 256);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    if (word == "DEC") {
      const int rc = ECDHCryption_DecECDHPackage(
          session, in.data(), static_cast<uint32_t>(in.size()), out.data(), &out_len);
      if (rc == ECDH_OK) {
        std::cout << "OK " << Hex(out.data(), out_len) << std::endl;
      } else {
        std::cout << "ERR " << rc << std::endl;
      }
    } else if (word == "ENC") {
      const int rc = ECDHCryption_EncECDHDataPackage(
          session, in.data(), static_cast<uint32_t>(in.size()), out.data(), &out_len);
      if (rc != ECDH_OK) return 1;
      std::cout << "PKG " << Hex(out.data(), out_len) << std::endl;
    } else {
      return 2;
    }
  }
  ECDHCryption_DestroySession(session);
  ECDHCryption_FiniLib();
  return 0;
}
