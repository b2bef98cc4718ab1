// The libuv side of bulk_bench: a loop with a connected pair of TCP handles
// and a watchdog, and the read buffer every libuv read shares.
#pragma once

#ifdef BRELVIK_HAVE_LIBUV
#include <uv.h>

#include "Loopback.h"
#include "bench_common.h"

namespace brelvik::bulk_bench {

struct UvBase {
  uv_loop_t loop;
  uv_tcp_t server, rx, tx;
  uv_connect_t connectReq;
  uv_timer_t watchdog;
  bool connected = false, accepted = false, timedOut = false, ok = true;

  UvBase() { uv_loop_init(&loop); }
  ~UvBase() {
    auto closeIf = [](uv_handle_t* h) {
      if (!uv_is_closing(h)) uv_close(h, nullptr);
    };
    closeIf(reinterpret_cast<uv_handle_t*>(&server));
    closeIf(reinterpret_cast<uv_handle_t*>(&rx));
    closeIf(reinterpret_cast<uv_handle_t*>(&tx));
    closeIf(reinterpret_cast<uv_handle_t*>(&watchdog));
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }

  // Connects tx to rx through a listener on 127.0.0.1, port chosen by the kernel.
  bool Open(bool noDelay) {
    uv_tcp_init(&loop, &server);
    uv_tcp_init(&loop, &rx);
    uv_tcp_init(&loop, &tx);
    uv_timer_init(&loop, &watchdog);
    server.data = rx.data = tx.data = watchdog.data = connectReq.data = this;
    sockaddr_in a = test::LoopbackAddress(0);
    if (uv_tcp_bind(&server, reinterpret_cast<sockaddr*>(&a), 0) != 0) return false;
    if (uv_listen(reinterpret_cast<uv_stream_t*>(&server), 16, [](uv_stream_t* srv, int status) {
          auto* self = static_cast<UvBase*>(srv->data);
          if (status == 0 && uv_accept(srv, reinterpret_cast<uv_stream_t*>(&self->rx)) == 0) self->accepted = true;
        }) != 0)
      return false;
    int len = sizeof a;
    uv_tcp_getsockname(&server, reinterpret_cast<sockaddr*>(&a), &len);
    if (uv_tcp_connect(&connectReq, &tx, reinterpret_cast<sockaddr*>(&a), [](uv_connect_t* req, int status) {
          if (status == 0) static_cast<UvBase*>(req->data)->connected = true;
        }) != 0)
      return false;
    for (int i = 0; i < 1000 && !(connected && accepted); ++i) uv_run(&loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&server), nullptr);
    if (!(connected && accepted)) return false;
    uv_tcp_nodelay(&rx, noDelay ? 1 : 0);
    uv_tcp_nodelay(&tx, noDelay ? 1 : 0);
    return true;
  }

  // Ends the run after timeoutMs even if the transfer stalls.
  void ArmWatchdog(int timeoutMs) {
    uv_timer_start(
        &watchdog,
        [](uv_timer_t* t) {
          auto* self = static_cast<UvBase*>(t->data);
          self->timedOut = true;
          uv_stop(&self->loop);
        },
        uint64_t(timeoutMs), 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(&watchdog));
  }
};

// One receive buffer for every libuv read, as a one-thread server would have.
alignas(64) inline char gUvReadBuf[kPiece];
inline void UvAlloc(uv_handle_t*, size_t, uv_buf_t* b) { *b = uv_buf_init(gUvReadBuf, sizeof gUvReadBuf); }

}  // namespace brelvik::bulk_bench
#endif
