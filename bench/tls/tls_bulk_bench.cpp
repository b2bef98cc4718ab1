// 1 GiB over TLS on loopback, one way: a TWSocket client with TWSocketTls
// sending to a served TWSocket with TWSocketTls, against a plain OpenSSL
// client/server pair on one epoll loop (non-blocking sockets, SSL_set_fd)
// doing the same work in the same run. Both: TLS 1.3 with
// TLS_AES_128_GCM_SHA256, the client verifying the server's certificate,
// sends of 64 KiB pieces (OpenSSL cuts them into 16 KiB records), reads
// into a 64 KiB buffer, every byte checked against the pattern.
//   tls_bulk_bench [--mib N] [--rounds N] [--peer component|plain|all]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Loopback.h"
#include "TestPump.h"
#include "WSocketTls.h"
#include "bench_common.h"

using namespace brelvik;
using namespace brelvik::bulk_bench;

namespace {

const char* const kSuite = "TLS_AES_128_GCM_SHA256";
// Set by main to the temporary directory before the first round; CertFile builds its paths from
// it, so no peer may run earlier.
std::string gCerts;

std::string CertFile(const char* n) { return gCerts + "/" + n; }

double ComponentTls(uint64_t total) {
  // The sockets are declared before the TLS objects attached to them, so they are destroyed after
  // them.
  TWSocket listener(nullptr), served(nullptr), client(nullptr);
  TWSocketTls servedTls(served), clientTls(client);
  servedTls.SetServerCertificate(CertFile("server-chain.pem"), CertFile("server.key"));
  servedTls.SetCipherList("", kSuite);
  clientTls.SetCipherList("", kSuite);
  clientTls.SetCAFile(CertFile("ca.pem"));
  clientTls.SetHostName("localhost");
  clientTls.SetImplicit(true);
  client.SetSendLinkSize(65536);
  listener.SetAddr("127.0.0.1");
  // Port 0 lets the kernel choose a free port, which GetXPort can report only once Listen has run.
  listener.SetPort("0");
  // The accepted handle is moved into served first, and only then does the server side start TLS
  // on it.
  listener.OnSessionAvailable = [&](TObject*, uint16_t) {
    served.Dup(listener.Accept());
    servedTls.StartTls();
  };
  listener.Listen();
  bool connected = false, ok = true;
  // connected is set on an error too, so the wait below ends at once instead of running out its 10
  // seconds; ok carries the outcome.
  client.OnSessionConnected = [&](TObject*, uint16_t e) {
    connected = true;
    if (e) ok = false;
  };
  client.SetAddr("127.0.0.1");
  client.SetPort(listener.GetXPort());
  client.Connect();
  test::PumpUntil([&] { return connected; }, 10000);
  if (!connected || !ok || !clientTls.Established()) {
    Fail("component TLS: handshake failed: " + clientTls.LastTlsErrorText());
    return 0;
  }
  uint64_t sent = 0, got = 0;
  std::vector<uint8_t> buf(kPiece);
  // Hands over one piece and returns. The first call comes from below and each later one from
  // OnDataSent, so sending drives itself. sent moves on before Send, so a nested call would
  // already take the next offset.
  auto sendMore = [&] {
    if (sent >= total) return;
    int32_t n = int32_t(std::min<uint64_t>(kPiece, total - sent));
    const uint8_t* data = PatternAt(sent);
    sent += uint64_t(n);
    if (client.Send(data, n) != n) ok = false;
  };
  client.OnDataSent = [&](TObject*, uint16_t e) {
    if (e) ok = false;
    sendMore();
  };
  served.OnDataAvailable = [&](TObject*, uint16_t e) {
    if (e) ok = false;
    int32_t n = served.Receive(buf.data(), int32_t(buf.size()));
    if (n <= 0) return;
    // The length is tested first, so surplus bytes fail the run even if they happen to fit the
    // pattern.
    if (got + uint64_t(n) > total || !Matches(got, buf.data(), size_t(n))) ok = false;
    got += uint64_t(n);
  };
  auto t0 = Clock::now();
  sendMore();
  // A failed check ends the wait early. A stall ends it after 600 seconds and is then caught by
  // got != total.
  test::PumpEachUntil([&] { return !ok || got >= total; }, 600000);
  auto t1 = Clock::now();
  // Both handlers hold references to locals such as buf and sent, which are destroyed before the
  // sockets. Clearing them keeps a late event during teardown from touching dead variables.
  client.OnDataSent = nullptr;
  served.OnDataAvailable = nullptr;
  if (!ok || got != total) {
    Fail("component TLS: data lost, corrupted or out of order");
    return 0;
  }
  std::printf("  component: %s %s\n", clientTls.Version().c_str(), clientTls.Cipher().c_str());
  return double(total) / Seconds(t0, t1);
}

// The caller owns the returned context and frees it with SSL_CTX_free.
SSL_CTX* MakeCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let SSL_write return after a record instead of the whole piece, so the sender
  // has to advance by the returned count.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_ciphersuites(ctx, kSuite);
  if (server) {
    SSL_CTX_use_certificate_chain_file(ctx, CertFile("server-chain.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, CertFile("server.key").c_str(), SSL_FILETYPE_PEM);
  } else {
    // With SSL_VERIFY_PEER on the client, a server chain that does not lead to ca.pem makes the
    // handshake fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, CertFile("ca.pem").c_str(), nullptr);
  }
  return ctx;
}

// Level-triggered epoll on both ends; each end does what its SSL wants.
double PlainTls(uint64_t total) {
  int c = -1, s = -1;
  if (!test::ConnectedPosixPair(c, s)) {
    Fail("plain TLS: socket pair");
    return 0;
  }
  SSL_CTX* cctx = MakeCtx(false);
  SSL_CTX* sctx = MakeCtx(true);
  SSL* cs = SSL_new(cctx);
  SSL* ss = SSL_new(sctx);
  SSL_set_fd(cs, c);
  SSL_set_fd(ss, s);
  // The first call makes verification compare the certificate's name with localhost; the second
  // only sends that name to the server.
  SSL_set1_host(cs, "localhost");
  SSL_set_tlsext_host_name(cs, "localhost");
  // SSL_do_handshake does not know its role by itself, so each side is told before the loop
  // starts.
  SSL_set_connect_state(cs);
  SSL_set_accept_state(ss);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  // EPOLLOUT is needed at the start: a fresh connection has nothing to read, and it is writability
  // that wakes the client to send its first handshake message.
  e.events = EPOLLIN | EPOLLOUT;
  e.data.fd = c;
  epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
  e.data.fd = s;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
  bool cDone = false, sDone = false, ok = true;
  std::vector<uint8_t> buf(kPiece);
  uint64_t sent = 0, got = 0;
  size_t pieceLeft = 0;
  const uint8_t* piece = nullptr;
  // Replaces the event mask of one end. Reading stays on; writing is dropped when there is nothing
  // to send, because a level-triggered writable socket would otherwise wake the loop without
  // pause.
  auto want = [&](int fd, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  };
  auto t0 = Clock::now();
  epoll_event evs[4];
  while (ok && got < total) {
    int n = epoll_wait(ep, evs, 4, 10000);
    // Ten seconds without an event count as a stall, and a wait error ends the run the same way.
    if (n <= 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < n && ok; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == c) {
        if (!cDone) {
          int r = SSL_do_handshake(cs);
          if (r == 1) cDone = true;
          else if (SSL_get_error(cs, r) != SSL_ERROR_WANT_READ && SSL_get_error(cs, r) != SSL_ERROR_WANT_WRITE)
            ok = false;
          if (!cDone) continue;
        }
        // Sender: write 64 KiB pieces until OpenSSL would block.
        for (;;) {
          // piece and pieceLeft outlive the event, so a blocked write is retried with the same
          // data, as OpenSSL requires. If a 65536-byte piece gets 16384 bytes out, the next call
          // offers the remaining 49152. sent counts bytes taken from the pattern, not bytes
          // written.
          if (pieceLeft == 0) {
            if (sent >= total) {
              want(c, false);
              break;
            }
            pieceLeft = size_t(std::min<uint64_t>(kPiece, total - sent));
            piece = PatternAt(sent);
            sent += pieceLeft;
          }
          int w = SSL_write(cs, piece, int(pieceLeft));
          if (w > 0) {
            piece += w;
            pieceLeft -= size_t(w);
            continue;
          }
          // Either WANT code just means waiting for the next event; EPOLLOUT is still on here
          // because part of a piece is left.
          int err = SSL_get_error(cs, w);
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) ok = false;
          break;
        }
        // Anything the server sends (session tickets) is read and dropped.
        char scratch[1024];
        // Left unread, such data would keep EPOLLIN raised and the loop spinning.
        while (SSL_read(cs, scratch, sizeof scratch) > 0) {
        }
      } else {
        if (!sDone) {
          int r = SSL_do_handshake(ss);
          if (r == 1) {
            sDone = true;
            // From here on the server only receives. It goes straight on to reading, since data
            // may have arrived together with the end of the handshake.
            want(s, false);
          } else if (SSL_get_error(ss, r) != SSL_ERROR_WANT_READ && SSL_get_error(ss, r) != SSL_ERROR_WANT_WRITE) {
            ok = false;
          }
          if (!sDone) continue;
        }
        for (;;) {
          // Reads until OpenSSL wants more input: bytes it has already taken off the socket cause
          // no further epoll event. A call returns at most one record, so a 64 KiB piece takes at
          // least four.
          int r = SSL_read(ss, buf.data(), int(buf.size()));
          if (r <= 0) {
            int err = SSL_get_error(ss, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ok = false;
            break;
          }
          if (got + uint64_t(r) > total || !Matches(got, buf.data(), size_t(r))) ok = false;
          got += uint64_t(r);
        }
      }
    }
  }
  auto t1 = Clock::now();
  if (ok) std::printf("  plain:     %s %s\n", SSL_get_version(cs), SSL_get_cipher_name(cs));
  // SSL_set_fd leaves the descriptors with the caller, so freeing the SSL objects does not close
  // them and both are closed by hand below.
  SSL_free(cs);
  SSL_free(ss);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  close(ep);
  close(c);
  close(s);
  if (!ok || got != total) {
    Fail("plain TLS: handshake failed, or data lost, corrupted or out of order");
    return 0;
  }
  return double(total) / Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int rounds = 3;
  std::string peer = "all";
  // Arguments are taken in pairs: an unknown option is skipped with its value, and a last one
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (k == "--peer") peer = argv[i + 1];
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/brelvik-tlsbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  gCerts = tmpl;
  if (std::system((std::string(BRELVIK_TLS_CERTS_SCRIPT) + " " + gCerts + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "tls_bulk_bench: could not make the certificates\n");
    return 2;
  }
  // Both peers send from and compare with this pattern, so it must exist before the first round.
  MakePattern();
  const uint64_t total = mib << 20;
  std::vector<double> comp, plain;
  std::printf("TLS bulk transfer, %llu MiB one way, %d rounds, %s, 64 KiB pieces\n", (unsigned long long)mib, rounds,
              kSuite);
  // With all peers chosen, both run back to back in a round and land at the same index, which is
  // what PrintRatio pairs up.
  for (int r = 0; r < rounds; ++r) {
    if (peer == "all" || peer == "component") comp.push_back(ComponentTls(total));
    if (peer == "all" || peer == "plain") plain.push_back(PlainTls(total));
  }
  if (!comp.empty()) PrintRate("TWSocket + TWSocketTls", comp, double(1 << 20), "MiB/s");
  if (!plain.empty()) PrintRate("OpenSSL on epoll", plain, double(1 << 20), "MiB/s");
  if (!comp.empty() && !plain.empty()) PrintRatio("component / plain OpenSSL", comp, plain, " (target: 0.8 or more)");
  // Reached after failed rounds too, since Fail only sets a flag; that flag then decides the exit
  // status.
  std::system(("rm -rf " + gCerts).c_str());
  return Failed() ? 1 : 0;
}
