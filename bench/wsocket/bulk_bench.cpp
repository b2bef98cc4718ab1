// The socket component on one thread and loopback, side by side with plain
// epoll over non-blocking sockets, libuv and asio doing the same work:
//  (i)   bulk transfer (1 GiB by default) from one connected socket to
//        another: every sending application hands over the same pieces
//        (1514 bytes, then 64 KiB) under the same bound on the bytes in
//        flight, every receiver reads 64 KiB at a time;
//  (ii)  ping-pong of a 64-byte message, round trips per second;
//  (iii) 10,000 concurrent connections accepted and served by one thread
//        (echo 100 bytes on each, then close), driven by conn_client in a
//        separate process; time, CPU and memory per connection of the
//        server, each server measured in a fresh process, each connection
//        owning the same receive buffer;
//  (iv)  1,000 clients connecting at once to the same echo servers, the same
//        listen backlog on each: time until all are served, clients reset.
// (i) and (ii) run with TCP_NODELAY on and off, the same on every peer, and
// print the CPU time of the thread beside the wall-clock rate. Rounds
// interleave the peers; ratios are medians of the same-round ratios. Every
// byte is checked against a deterministic pattern (order and content); the
// exit status is non-zero when a check fails. All loops are bounded.
//
// Usage: bulk_bench [--mib N (1024)] [--rounds N (5)] [--trips N (100000)]
//                   [--conns N (10000)] [--window N (4)] [--inflight KiB (256)]
//                   [--conn-buffer N (1514)] [--nodelay on|off|both]
//                   [--burst N (1000)] [--backlog N (SOMAXCONN)]
//                   [--part bulk|pingpong|conns|burst|all] [--peer component|plain|libuv|asio|all]
//                   [--piece 1514|65536|all] [--ipv6 on|off]
//
// --ipv6 on (the default) also runs the component's (i) and (ii) on ::1 in
// every round and prints its ratio to the same work on 127.0.0.1.
//
// One file per part: bulk_transfer.cpp, ping_pong.cpp, many_connections.cpp;
// bench_common, uv_pair and asio_pair hold what they share.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_common.h"

using namespace brelvik::bulk_bench;

namespace {

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (a == "--mib" && n > 0 && n <= (1ull << 20)) o.mib = n;
    else if (a == "--rounds" && n > 0 && n <= 20) o.rounds = int(n);
    else if (a == "--trips" && n > 0) o.trips = n;
    else if (a == "--conns" && n > 0 && n <= 18000) o.conns = uint32_t(n);
    else if (a == "--window" && n > 0 && n <= 1000) o.window = uint32_t(n);
    else if (a == "--inflight" && n >= 64 && n <= (1u << 20)) o.inflight = n << 10;
    else if (a == "--conn-buffer" && n <= 65536 && (n > 0 || v == "0")) o.connBuffer = uint32_t(n);
    else if (a == "--burst" && n > 0 && n <= 18000) o.burst = uint32_t(n);
    else if (a == "--backlog" && n > 0 && n <= 65535) o.backlog = int32_t(n);
    else if (a == "--nodelay" && (v == "on" || v == "off" || v == "both")) o.nodelay = v;
    else if (a == "--part" && (v == "bulk" || v == "pingpong" || v == "conns" || v == "burst" || v == "all"))
      o.part = v;
    else if (a == "--peer" && (v == "component" || v == "plain" || v == "libuv" || v == "asio" || v == "all"))
      o.peer = v;
    else if (a == "--piece" && (v == "1514" || v == "65536" || v == "all")) o.piece = v;
    else if (a == "--ipv6" && (v == "on" || v == "off")) o.ipv6 = v == "on";
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve-conns") return ServeConns(argc, argv);
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bulk_bench [--mib N] [--rounds N] [--trips N] [--conns N] [--window N]\n"
                 "                  [--inflight KiB] [--conn-buffer N] [--nodelay on|off|both]\n"
                 "                  [--burst N] [--backlog N]\n"
                 "                  [--part bulk|pingpong|conns|burst|all] [--peer component|plain|libuv|asio|all]\n"
                 "                  [--piece 1514|65536|all] [--ipv6 on|off]\n");
    return 2;
  }
  RaiseFileLimit();
  MakePattern();
  std::printf("bulk_bench: the socket component (%s) against plain epoll, libuv and asio, one thread, loopback\n",
              kSockName);
#ifndef BRELVIK_HAVE_LIBUV
  std::printf("  libuv is missing: built without the libuv comparison\n");
#endif
#ifndef BRELVIK_HAVE_ASIO
  std::printf("  asio is missing: built without the asio comparison\n");
#endif
  std::printf("  figures are medians of %d interleaved rounds; ratios are medians of same-round ratios\n\n", o.rounds);

  try {
    if ((o.part == "all" || o.part == "bulk") && !RunBulk(o)) return 1;
    if ((o.part == "all" || o.part == "pingpong") && !RunPingPong(o)) return 1;
  } catch (const std::exception& e) {
    Fail(std::string("exception: ") + e.what());
    return 1;
  }
  if (o.part == "all" || o.part == "conns") RunConnections(o);
  if (!Failed() && (o.part == "all" || o.part == "burst")) RunBurst(o);
  if (Failed()) return 1;
  std::printf("\nall transfers complete and in order\n");
  return 0;
}
