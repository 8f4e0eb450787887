// Two ends of an ECDH-protected link over UDP on 127.0.0.1.
//
//   ecdh_peer --server --key-file server.key [--port 5000] [--count 3]
//   ecdh_peer --client --key-file server.key [--port 5000] [--count 3]
//
// The server makes a key pair for its key version, writes its public key
// (base64) to the key file and answers every package it decodes with a data
// package under the link's session key. The client is the session client's
// adapter: a hello request package, then --count data packages, each
// answered. Both print what they decode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ecdh_cryption.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_ecdh_encrypt.h"
#include "libmox/src/mox_log.h"

namespace {

// Parses the command line into one Options, then runs one end of a request-and-answer exchange
// over loopback UDP, one datagram at a time. The server drives the ECDHCryption calls itself, in
// order: library set-up, key pair, socket, files, receive loop. The client works through
// MoxEcdhEncrypt and reads the key file once without waiting, so the server must have written it
// first. The result is the exit code: 0 when the expected packages got through, 1 when keys or the
// exchange failed, 2 for bad arguments, files or socket set-up.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// After a successful Parse exactly one of server and client is set, and key_file is not empty.
struct Options {
  bool server = false;
  bool client = false;
  std::string key_file;
  std::string port_file;
  int port = 5000;
  int count = 3;
  int version = 1;
  int timeout_ms = 5000;
  bool quiet = false;
};

void Usage(FILE* out) {
  fputs(
      "usage: ecdh_peer (--server | --client) --key-file FILE [options]\n"
      "  --server          answer packages (writes its public key to the key file)\n"
      "  --client          send a hello request package and data packages\n"
      "  --key-file FILE   the server's public key, base64\n"
      "  --port N          UDP port on 127.0.0.1 (default 5000; 0 lets the server pick)\n"
      "  --port-file FILE  the server writes the port it listens on here\n"
      "  --count N         data packages the client sends, the server answers (default 3)\n"
      "  --version N       the server's key version (default 1)\n"
      "  --timeout MS      longest wait for a datagram (default 5000)\n"
      "  --quiet           no summary line\n"
      "  --help            this text\n",
      out);
}

// Accepts only a whole decimal number within low..high: "12x" stops at the x, and an empty string
// leaves end at text. On failure *out keeps its old value, so a default survives.
bool ParseInt(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i onto the option's value. As the last argument there is none, so the condition fails
    // and control falls to the final else.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    // The number options do all their work in the condition, hence their empty branches. For
    // "--port 70000" the value is taken, ParseInt fails on the range, no later name matches, and
    // the error names --port.
    if (a == "--help") {
      Usage(stdout);
      exit(kExitOk);
    } else if (a == "--server") {
      o->server = true;
    } else if (a == "--client") {
      o->client = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--key-file" && value(&v)) {
      o->key_file = v;
    } else if (a == "--port-file" && value(&v)) {
      o->port_file = v;
    } else if (a == "--port" && value(&v) && ParseInt(v, 0, 65535, &o->port)) {
    } else if (a == "--count" && value(&v) && ParseInt(v, 1, 100000, &o->count)) {
    } else if (a == "--version" && value(&v) && ParseInt(v, 0, 255, &o->version)) {
    } else if (a == "--timeout" && value(&v) && ParseInt(v, 1, 600000, &o->timeout_ms)) {
    } else {
      fprintf(stderr, "ecdh_peer: bad argument %s\n", a.c_str());
      return kExitUsage;
    }
  }
  // The two flags are equal when both or neither were given. Port 0 makes sense only for the
  // server, which can read back the port it got; a client needs a real destination.
  if (o->server == o->client || o->key_file.empty() || (o->client && o->port == 0)) {
    Usage(stderr);
    return kExitUsage;
  }
  return kExitOk;
}

// Keeps the length, with one dot for each byte outside 0x20..0x7E. The unsigned loop variable
// makes bytes from 0x80 up compare as 128..255, not as negative numbers.
std::string Printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return s;
}

// Owns its descriptor until destruction. Check ok() before using the other calls, since creation
// can fail.
class UdpSocket {
 public:
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Bind(int port) {
    sockaddr_in a = Loopback(port);
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  // Needed after Bind(0), where the kernel chooses the port.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // True means the kernel took the whole datagram, not that it arrived.
  bool SendTo(const std::string& bytes, const sockaddr_in& to) {
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }
  // False on time-out or error.
  bool Receive(int timeout_ms, std::string* bytes, sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    // Larger than any UDP payload over IPv4, so a datagram is not cut short. An empty datagram
    // counts as received and gives empty bytes.
    std::vector<char> buf(65536);
    socklen_t n = sizeof(*from);
    const ssize_t got =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &n);
    if (got < 0) return false;
    bytes->assign(buf.data(), static_cast<size_t>(got));
    return true;
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

 private:
  int fd_;
};

// Writes beside the target and renames over it, so a process waiting for the file never sees it
// half written.
bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp);
    out << text << "\n";
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

int RunServer(const Options& o) {
  ECDHCryption_InitLib(1);
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  ECDHCryption_SetPacketWindowSize(32);
  uint8_t pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t priv[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t pub_len = 0;
  uint32_t priv_len = 0;
  // The same pair is registered twice, once under the key version and once without it; the first
  // failure skips the rest.
  if (ECDHCryption_GeneratePublicAndPrivateKey(pub, &pub_len, priv, &priv_len) != ECDH_OK ||
      ECDHCryption_SrvSetPBKeyAndPRKey(static_cast<uint32_t>(o.version), pub, pub_len, priv,
                                       priv_len) != ECDH_OK ||
      ECDHCryption_SetPBKeyAndPRKey(pub, pub_len, priv, priv_len) != ECDH_OK) {
    fprintf(stderr, "ecdh_peer: key pair failed\n");
    return kExitRefused;
  }
  memset(priv, 0, sizeof(priv));
  UdpSocket sock;
  if (!sock.ok() || !sock.Bind(o.port)) {
    fprintf(stderr, "ecdh_peer: cannot bind 127.0.0.1:%d\n", o.port);
    return kExitUsage;
  }
  if (!o.port_file.empty() && !WriteAtomically(o.port_file, std::to_string(sock.LocalPort()))) {
    fprintf(stderr, "ecdh_peer: cannot write %s\n", o.port_file.c_str());
    return kExitUsage;
  }
  // Written last, once the socket is bound and any port file is in place: whoever sees the key
  // file can send at once, and the datagrams queue until the loop below reads them.
  if (!WriteAtomically(o.key_file, mox::Base64Encode(pub, pub_len))) {
    fprintf(stderr, "ecdh_peer: cannot write %s\n", o.key_file.c_str());
    return kExitUsage;
  }
  printf("server: key version %d on 127.0.0.1:%d\n", o.version, sock.LocalPort());
  fflush(stdout);

  ECDHCryptionSession* session = ECDHCryption_CreateSession();
  int data_packages = 0;
  int refused = 0;
  bool verify = false;
  // Only decoded data packages count towards the end. With --count 3, a hello and three data
  // packages make four answers; a time-out also ends the loop.
  while (data_packages < o.count) {
    std::string in;
    sockaddr_in from{};
    if (!sock.Receive(o.timeout_ms, &in, &from)) {
      fprintf(stderr, "ecdh_peer: nothing received for %d ms\n", o.timeout_ms);
      break;
    }
    std::vector<uint8_t> out(in.size() + 256);
    // Passed in as the room in the buffer and read back as the decoded length.
    uint32_t out_len = static_cast<uint32_t>(out.size());
    const int rc =
        ECDHCryption_DecECDHPackage(session, reinterpret_cast<const uint8_t*>(in.data()),
                                    static_cast<uint32_t>(in.size()), out.data(), &out_len);
    // The second byte holds the package type; the size test keeps a shorter datagram from being
    // read past its end.
    const bool request = in.size() > 1 && in[1] == ECDH_PACKAGE_REQUEST;
    if (rc != ECDH_OK) {
      printf("server: refused a %zu-byte package, error %d\n", in.size(), rc);
      // The sender gets no answer, and one refusal is enough for exit code 1.
      ++refused;
      continue;
    }
    const std::string payload(reinterpret_cast<const char*>(out.data()), out_len);
    printf("server: decoded %s package, %u bytes: %s\n", request ? "request" : "data", out_len,
           Printable(payload).c_str());
    // Done once per session, and before the answer to that request is encoded.
    if (request && !verify) {
      // From the hello on, data packages are tagged with the session key.
      ECDHCryption_EnableVerifyUseSessionKey(session);
      verify = true;
    }
    if (!request) ++data_packages;
    // The client compares against this exact prefix.
    const std::string answer = "answer to: " + payload;
    std::vector<uint8_t> pkg(answer.size() + 256);
    uint32_t pkg_len = static_cast<uint32_t>(pkg.size());
    if (ECDHCryption_EncECDHDataPackage(session, reinterpret_cast<const uint8_t*>(answer.data()),
                                        static_cast<uint32_t>(answer.size()), pkg.data(),
                                        &pkg_len) == ECDH_OK) {
      sock.SendTo(std::string(reinterpret_cast<const char*>(pkg.data()), pkg_len), from);
    }
  }
  ECDHCryption_DestroySession(session);
  if (!o.quiet) {
    fprintf(stderr, "ecdh_peer server: %d data packages decoded, %d refused\n", data_packages,
            refused);
  }
  return data_packages == o.count && refused == 0 ? kExitOk : kExitRefused;
}

int RunClient(const Options& o) {
  std::ifstream in(o.key_file);
  std::string key_text;
  // Reads one word, which drops the newline that WriteAtomically adds.
  if (!(in >> key_text)) {
    fprintf(stderr, "ecdh_peer: cannot read %s\n", o.key_file.c_str());
    return kExitUsage;
  }
  MoxEcdhEncrypt link(key_text, static_cast<uint32_t>(o.version));
  if (!link.ok()) {
    fprintf(stderr, "ecdh_peer: %s does not hold a server public key\n", o.key_file.c_str());
    return kExitUsage;
  }
  UdpSocket sock;
  // Any free port will do, as the server answers to the address each datagram came from.
  if (!sock.ok() || !sock.Bind(0)) return kExitUsage;
  const sockaddr_in server = UdpSocket::Loopback(o.port);
  int answered = 0;
  // Round 0 is the hello, so --count 3 sends four packages and the run succeeds only with four
  // matching answers.
  for (int i = 0; i <= o.count; ++i) {
    const bool hello = i == 0;
    const std::string body = hello ? "hello from ecdh_peer" : "message " + std::to_string(i);
    std::string package;
    if (link.enc(body, package, hello) != 1 || !sock.SendTo(package, server)) {
      fprintf(stderr, "ecdh_peer: cannot send\n");
      return kExitRefused;
    }
    printf("client: sent %s package, %zu bytes\n", hello ? "request" : "data", package.size());
    std::string reply;
    sockaddr_in from{};
    if (!sock.Receive(o.timeout_ms, &reply, &from)) {
      fprintf(stderr, "ecdh_peer: no answer for %d ms\n", o.timeout_ms);
      // Silence ends the run, while an answer that fails to decode only loses its own round.
      break;
    }
    std::string payload;
    if (link.dec(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), payload) != 1) {
      printf("client: refused the answer\n");
      continue;
    }
    printf("client: decoded: %s\n", Printable(payload).c_str());
    // The body differs in each round, so an answer to an earlier message does not count.
    if (payload == "answer to: " + body) ++answered;
  }
  if (!o.quiet) {
    fprintf(stderr, "ecdh_peer client: %d of %d packages answered\n", answered, o.count + 1);
  }
  return answered == o.count + 1 ? kExitOk : kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int rc = Parse(argc, argv, &o);
  if (rc != kExitOk) return rc;
  // The session client's own log lines only when they report errors.
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  // Line buffering even into a pipe, so a reader gets each line as it is printed; it has to be set
  // before the first output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return o.server ? RunServer(o) : RunClient(o);
}
