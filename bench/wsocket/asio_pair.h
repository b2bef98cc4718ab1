// The asio side of bulk_bench: one io_context run on the calling thread, a
// connected pair of TCP sockets on loopback and a watchdog.
#pragma once

#ifdef BRELVIK_HAVE_ASIO
#include <asio.hpp>

#include "bench_common.h"

namespace brelvik::bulk_bench {

struct AsioBase {
  asio::io_context io{1};
  asio::ip::tcp::socket rx{io}, tx{io};
  asio::steady_timer watchdog{io};
  bool timedOut = false, ok = true;

  // Connects tx to rx through a listener on 127.0.0.1, port chosen by the kernel.
  bool Open(bool noDelay) {
    asio::error_code ec;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tx.connect(acc.local_endpoint(), ec);
    if (ec) return false;
    acc.accept(rx, ec);
    if (ec) return false;
    rx.set_option(asio::ip::tcp::no_delay(noDelay));
    tx.set_option(asio::ip::tcp::no_delay(noDelay));
    rx.non_blocking(true);
    tx.non_blocking(true);
    return true;
  }

  // Ends the run after timeoutMs even if the transfer stalls.
  void ArmWatchdog(int timeoutMs) {
    watchdog.expires_after(std::chrono::milliseconds(timeoutMs));
    watchdog.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      timedOut = true;
      io.stop();
    });
  }
  void Done() {
    watchdog.cancel();
    io.stop();
  }
};

}  // namespace brelvik::bulk_bench
#endif
