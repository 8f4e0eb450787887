// The loopback conference service: dispatcher, signalling server over
// reliable UDP with ECDH and over TLS on the same port number, conference
// JSON service and relay port, on 127.0.0.1, for tests, mox_join and the demo.
//
//   mox_testpeer [--key FILE] [--key-version N] [--secret B64]
//                [--dispatcher-port P] [--signalling-port Q] [--relay-port R]
//                [--srtp 0|1] [--rtc-config JSON] [--loss P] [--delay MS]
//                [--pcap FILE] [--mutate P] [--capacity KBPS] [--refuse-share]
//                [--tls-ca FILE] [--duration S] [--quiet]
//
// Once listening it prints one line, "mox_testpeer ready dispatcher=... key=...
// version=N", and serves until SIGTERM or SIGINT (or --duration), then prints
// a summary line and exits 0.
#include <errno.h>
#include <getopt.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_log.h"
#include "tests/mox_peer/conference_peer.h"
#include "tools/common/tool_args.h"

namespace {

constexpr int kExitOk = 0;
// Also returned for key, port and output file errors, not only for bad options.
constexpr int kExitUsage = 2;

// The type a signal handler may portably write; the serving loop in main polls it.
volatile sig_atomic_t g_stop = 0;

// Does nothing but set the flag, since very few calls are allowed inside a signal handler. The
// loop sees it after at most one sleep of about 20 ms.
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  fputs(
      "usage: mox_testpeer [options]\n"
      "  --key FILE            P-256 private key, PEM or DER (as openssl ecparam -genkey\n"
      "                        writes); default: a fresh key pair\n"
      "  --key-version N       the key's version (default 1)\n"
      "  --secret B64          the rooms' 40-character stream secret (default: random per room)\n"
      "  --dispatcher-port P   dispatcher, TCP and reliable UDP (default 0: ephemeral)\n"
      "  --signalling-port Q   signalling over reliable UDP (default 0)\n"
      "  --relay-port R        media relay (default 0)\n"
      "  --pcap FILE           write each datagram the relay hands on, once, without its\n"
      "                        9-byte head, as UDP to port 5004 (RTP) or 5005 (RTCP)\n"
      "  --srtp 0|1            the rooms' SRTP switch (default 1)\n"
      "  --rtc-config JSON     RTC configuration the room answers carry\n"
      "  --loss P              drop each signalling datagram and each datagram the relay\n"
      "                        sends with probability P (0 to 1)\n"
      "  --delay MS            delay each datagram by MS milliseconds\n"
      "  --capacity KBPS       each media stream's path to the relay and from it is a\n"
      "                        bottleneck of KBPS kbit/s (300 ms queue; default: none)\n"
      "  --mutate P            corrupt a share P (0 to 1) of the signalling messages and\n"
      "                        conference texts before encryption (a hostile server;\n"
      "                        fixed seed)\n"
      "  --refuse-share        refuse every screen-share request (answer 403)\n"
      "  --open-relay          the relay registers any client's streams, joined or not\n"
      "                        (default: only clients in a room, by STUN binding request)\n"
      "  --tls-ca FILE         write the certificate of the TLS signalling listener\n"
      "                        (self-signed for 127.0.0.1, its own CA) to FILE, for\n"
      "                        clients to trust (QV_TLS_CA_FILE)\n"
      "  --duration S          serve S seconds, then end (default: until SIGTERM)\n"
      "  --quiet               no summary line\n"
      "  --help                this text\n"
      "Prints \"mox_testpeer ready dispatcher=127.0.0.1:P signalling=127.0.0.1:Q\n"
      "relay=127.0.0.1:R key=BASE64 version=N\" once listening; exits 0 at the end,\n"
      "2 for usage, key or port errors.\n",
      out);
}

// The DER public and private keys of a P-256 key file, or false.
bool LoadKey(const std::string& path, std::string* pub, std::string* priv) {
  // All three contexts are initialised before anything can fail, so the frees at the end are valid
  // on every path.
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_entropy_context entropy;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ctr_drbg_init(&drbg);
  bool ok = false;
  unsigned char buffer[256];
  // The order matters: the curve can be read through mbedtls_pk_ec only once the key is known to
  // be an elliptic curve key. No password is passed, so an encrypted key file fails to parse.
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
      mbedtls_pk_parse_keyfile(&pk, path.c_str(), nullptr) == 0 &&
      mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECKEY) &&
      mbedtls_pk_ec(pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1) {
    // Both writers fill the buffer from its end.
    int n = mbedtls_pk_write_pubkey_der(&pk, buffer, sizeof(buffer));
    if (n > 0) {
      // The n bytes sit at the end of the buffer: for a 91-byte public key they start at offset
      // 256 - 91 = 165.
      pub->assign(reinterpret_cast<char*>(buffer + sizeof(buffer) - n), static_cast<size_t>(n));
      // Reuses the buffer, which is fine because the public key has already been copied out.
      n = mbedtls_pk_write_key_der(&pk, buffer, sizeof(buffer));
      if (n > 0) {
        priv->assign(reinterpret_cast<char*>(buffer + sizeof(buffer) - n), static_cast<size_t>(n));
        // An uncompressed P-256 public key in DER is always 91 bytes, a 26-byte header and a
        // 65-byte point. Both output strings may already be filled when this gives false, so
        // callers must go by the return value.
        ok = pub->size() == 91;
      }
    }
  }
  // Clears the private key from the stack on success and failure alike; a plain memset before
  // return could be optimised away.
  mbedtls_platform_zeroize(buffer, sizeof(buffer));
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  mox_peer::ConferenceConfig config;
  std::string key_file;
  std::string tls_ca_file;
  unsigned long duration = 0;
  bool quiet = false;
  static const option kOptions[] = {{"key", required_argument, nullptr, 'k'},
                                    {"key-version", required_argument, nullptr, 'v'},
                                    {"secret", required_argument, nullptr, 's'},
                                    {"dispatcher-port", required_argument, nullptr, 'd'},
                                    {"signalling-port", required_argument, nullptr, 'g'},
                                    {"relay-port", required_argument, nullptr, 'r'},
                                    {"srtp", required_argument, nullptr, 'p'},
                                    {"rtc-config", required_argument, nullptr, 'c'},
                                    {"loss", required_argument, nullptr, 'l'},
                                    {"delay", required_argument, nullptr, 'y'},
                                    {"mutate", required_argument, nullptr, 'm'},
                                    {"capacity", required_argument, nullptr, 'b'},
                                    {"duration", required_argument, nullptr, 't'},
                                    {"refuse-share", no_argument, nullptr, 'x'},
                                    {"open-relay", no_argument, nullptr, 'e'},
                                    {"pcap", required_argument, nullptr, 'o'},
                                    {"tls-ca", required_argument, nullptr, 'a'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  // Scratch for the numeric options; each case that reads it has ParseUint fill it first.
  unsigned long value = 0;
  // optarg still points at the argument of the current option here. Returning the exit code lets a
  // case report and leave main in one statement.
  auto bad = [&](const char* flag) {
    fprintf(stderr, "mox_testpeer: bad %s %s\n", flag, optarg);
    return kExitUsage;
  };
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'k':
        key_file = optarg;
        break;
      case 'v':
        if (!qv::tools::ParseUint(optarg, 255, &value)) return bad("--key-version");
        config.key_version = static_cast<uint32_t>(value);
        break;
      case 's':
        config.secret = optarg;
        // Decoding and encoding again must reproduce the text exactly, which refuses text that is
        // not in the encoder's own form. Without padding, 40 characters stand for 30 bytes.
        if (config.secret.size() != 40 ||
            mox::Base64Encode(mox::Base64Decode(config.secret)) != config.secret) {
          return bad("--secret");
        }
        break;
      case 'd':
      case 'g':
      case 'r':
        // The three port options share one check, and the conditional below yields the field
        // itself, so the assignment goes to the one chosen by c. Zero is accepted and asks for an
        // ephemeral port. The bound makes the cast to uint16_t lossless.
        if (!qv::tools::ParseUint(optarg, 65535, &value)) return bad("port");
        (c == 'd'   ? config.dispatcher_port
         : c == 'g' ? config.signalling_port
                    : config.relay_port) = static_cast<uint16_t>(value);
        break;
      case 'p':
        // The maximum of 1 leaves 0 and 1 as the only accepted values.
        if (!qv::tools::ParseUint(optarg, 1, &value)) return bad("--srtp");
        config.srtp = static_cast<uint8_t>(value);
        break;
      case 'c':
        config.rtc_config = optarg;
        break;
      case 'l':
        // Parsed straight into config, with the limits of a probability; --mutate works the same
        // way.
        if (!qv::tools::ParseDouble(optarg, 0, 1.0, &config.loss)) return bad("--loss");
        break;
      case 'y':
        if (!qv::tools::ParseUint(optarg, 60000, &value)) return bad("--delay");
        config.delay_ms = static_cast<uint32_t>(value);
        break;
      case 'm':
        if (!qv::tools::ParseDouble(optarg, 0, 1.0, &config.mutate)) return bad("--mutate");
        break;
      case 'b':
        // Zero is refused because a path without capacity would pass nothing; leaving the option
        // out is the way to have no bottleneck. The upper bound is 10 Gbit/s.
        if (!qv::tools::ParseUint(optarg, 10000000, &value) || value == 0) {
          return bad("--capacity");
        }
        config.capacity_kbps = static_cast<uint32_t>(value);
        break;
      case 't':
        // The limit is one year, 31,536,000 seconds. A value of 0 behaves as if the option were
        // absent, because the loop below tests for it.
        if (!qv::tools::ParseUint(optarg, 86400 * 365, &duration)) return bad("--duration");
        break;
      case 'o':
        // Only stored here; whether the path can be written is tested after all options are read.
        config.relay_pcap = optarg;
        break;
      case 'a':
        tls_ca_file = optarg;
        break;
      case 'e':
        config.open_relay = true;
        break;
      case 'x':
        config.refuse_share = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'h':
        Usage(stdout);
        return kExitOk;
      default:
        Usage(stderr);
        return kExitUsage;
    }
  }
  // Arguments that are not options are refused, so a value typed without its flag does not go
  // unnoticed.
  if (optind != argc) {
    Usage(stderr);
    return kExitUsage;
  }
  // Without --key both key strings stay empty when they reach the peer, which is the case of a
  // fresh key pair.
  if (!key_file.empty() && !LoadKey(key_file, &config.public_key, &config.private_key)) {
    fprintf(stderr, "mox_testpeer: %s holds no P-256 private key\n", key_file.c_str());
    return kExitUsage;
  }
  // The session client's own log lines only when they report errors.
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  // The braces zero the structure, so no flags are set. The handlers are in place before the ready
  // line is printed, so a caller that signals as soon as it reads that line still gets the summary
  // and exit code 0.
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a TCP connection the client has closed would otherwise end the whole process; with
  // the signal ignored the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  if (!config.relay_pcap.empty()) {
    // Reports an unwritable path before the peer starts. Opening with "wb" also creates the file
    // or empties an existing one.
    FILE* probe = fopen(config.relay_pcap.c_str(), "wb");
    if (probe == nullptr) {
      fprintf(stderr, "mox_testpeer: cannot write %s\n", config.relay_pcap.c_str());
      return kExitUsage;
    }
    fclose(probe);
  }
  mox_peer::ConferencePeer peer(config);
  // Nothing later in main reads the private key, so this copy is overwritten once the peer has
  // been built. The string keeps its length, and without --key there is nothing to overwrite.
  std::fill(config.private_key.begin(), config.private_key.end(), '\0');
  // Leaves before the ready line, so a script waiting for that line sees the output end instead.
  if (!peer.ok()) {
    fprintf(stderr, "mox_testpeer: cannot listen on the ports asked for\n");
    return kExitUsage;
  }
  if (!tls_ca_file.empty()) {
    // Written before the ready line: a client may read it at once.
    FILE* ca = fopen(tls_ca_file.c_str(), "wb");
    const std::string pem = peer.tls_certificate();
    const bool written = ca != nullptr && fwrite(pem.data(), 1, pem.size(), ca) == pem.size();
    // fclose is part of the test because buffered data may fail to reach the disk only at that
    // point. The null check comes first, so fclose never gets a null pointer, and a short write is
    // still followed by a close.
    if (ca == nullptr || fclose(ca) != 0 || !written) {
      fprintf(stderr, "mox_testpeer: cannot write %s\n", tls_ca_file.c_str());
      return kExitUsage;
    }
  }
  // The ports are asked of the peer, not taken from config, because a configured 0 becomes a real
  // port number only once the peer listens. The key printed is the public one.
  printf(
      "mox_testpeer ready dispatcher=127.0.0.1:%u signalling=127.0.0.1:%u relay=127.0.0.1:%u "
      "key=%s version=%u\n",
      peer.dispatcher_port(), peer.signalling_port(), peer.relay_port(),
      peer.public_key_base64().c_str(), peer.key_version());
  // A piped stdout is fully buffered; without the flush a parent process would wait for the ready
  // line until this one exits.
  fflush(stdout);
  // Taken after the ready line, so --duration does not include the setup time. The steady clock
  // keeps it unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  // This loop only waits for an end; it does none of the serving itself. With --duration 5 it
  // leaves at the first check after five seconds, so up to about 20 ms late, and a signal ends it
  // earlier.
  while (!g_stop) {
    if (duration != 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(duration)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both sets of counters are copied once, while the peer still exists, so each summary line is
  // printed from a single copy.
  const mox_peer::ConferenceStats s = peer.stats();
  const mox_peer::RelayStats r = peer.relay_stats();
  if (!quiet) {
    // The casts make every argument match %llu whatever the width of the counter. "dropped" shows
    // the garbage counter and "speed tests" the probes counter.
    fprintf(stderr,
            "mox_testpeer: %llu dispatcher queries, %llu hellos, %llu joins, %llu stops, "
            "%llu keep-alives, %llu JSON in, %llu JSON out, %llu dropped, %llu speed tests\n",
            static_cast<unsigned long long>(s.dispatcher_queries),
            static_cast<unsigned long long>(s.hellos), static_cast<unsigned long long>(s.joins),
            static_cast<unsigned long long>(s.stops), static_cast<unsigned long long>(s.keepalives),
            static_cast<unsigned long long>(s.json_in), static_cast<unsigned long long>(s.json_out),
            static_cast<unsigned long long>(s.garbage), static_cast<unsigned long long>(s.probes));
    // The dropped total is the sum of the six counters listed in the brackets: 2 short and 1
    // unregistered datagram print as 3 dropped. Lost datagrams and those over capacity are
    // reported separately and are not part of that sum.
    fprintf(stderr,
            "mox_testpeer relay: %llu registrations, %llu relayed in %llu datagrams, %llu lost, "
            "%llu dropped (%llu short, %llu bad command, %llu unregistered, %llu other room, "
            "%llu unrouted, %llu refused), %llu captured, %llu over capacity\n",
            static_cast<unsigned long long>(r.registrations),
            static_cast<unsigned long long>(r.relayed), static_cast<unsigned long long>(r.copies),
            static_cast<unsigned long long>(r.lost),
            static_cast<unsigned long long>(r.short_datagrams + r.bad_commands + r.unregistered +
                                            r.foreign_room + r.unrouted + r.refused),
            static_cast<unsigned long long>(r.short_datagrams),
            static_cast<unsigned long long>(r.bad_commands),
            static_cast<unsigned long long>(r.unregistered),
            static_cast<unsigned long long>(r.foreign_room),
            static_cast<unsigned long long>(r.unrouted), static_cast<unsigned long long>(r.refused),
            static_cast<unsigned long long>(r.pcap_packets),
            static_cast<unsigned long long>(r.capacity_drops));
  }
  // Reached after a signal and after --duration alike, so both count as a normal end.
  return kExitOk;
}
