#!/usr/bin/env bash
# smoke.sh: proves every peer started by start-peers.sh really proxies.
# Run it inside the namespace:  scripts/peers/in-netns.sh scripts/peers/smoke.sh
#
# Starts a throwaway echo server on 127.0.0.1, then for each peer does a real
# SOCKS handshake by hand (python3's socket module, nothing else) and an echo
# round trip, or checks the refusal a peer is known to give. One line per
# check, with the peer's reply bytes in hex; exits non-zero if any check fails.
set -euo pipefail

if [[ ${BRELVIK_PEERS:-} != 1 ]]; then
  echo "smoke: no peers here; run it as: scripts/peers/in-netns.sh $0" >&2
  exit 2
fi

exec python3 - "$@" <<'PY'
import os, socket, struct, sys, threading

HOST = os.environ["BRELVIK_PEER_HOST"]
NAME = os.environ.get("BRELVIK_TEST_HOSTNAME", "localhost")
TIMEOUT = 5.0  # every socket operation is bounded


def echo_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)

    def serve(c):
        with c:
            c.settimeout(TIMEOUT)
            try:
                while True:
                    b = c.recv(65536)
                    if not b:
                        return
                    c.sendall(b)
            except OSError:
                return

    def accept_loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return srv.getsockname()[1]


class Refused(Exception):
    pass


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        b = s.recv(n - len(buf))
        if not b:
            raise Refused("closed after %d of %d bytes%s" % (len(buf), n, (" (" + buf.hex(" ") + ")") if buf else ""))
        buf += b
    return buf


def socks4(s, port, log, user=b"brelvik", host=None):
    if host is None:
        req = struct.pack(">BBH4s", 4, 1, port, socket.inet_aton("127.0.0.1")) + user + b"\0"
    else:  # 4A: 0.0.0.x asks the proxy to resolve the name that follows
        req = struct.pack(">BBH4s", 4, 1, port, bytes([0, 0, 0, 1])) + user + b"\0" + host.encode() + b"\0"
    s.sendall(req)
    rep = recv_exact(s, 8)
    log.append(rep)
    if rep[1] != 0x5A:
        raise Refused("SOCKS4 reply code %d" % rep[1])


def socks5(s, port, log, auth=None, host=None, methods=None):
    if methods is None:
        methods = [2] if auth else [0]
    # One message per send, and wait for each answer: microsocks takes each
    # segment it receives as one whole message.
    s.sendall(bytes([5, len(methods)] + methods))
    rep = recv_exact(s, 2)
    log.append(rep)
    if rep[1] == 0xFF:
        raise Refused("no acceptable method")
    if rep[1] == 2:
        u, p = auth
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        rep = recv_exact(s, 2)
        log.append(rep)
        if rep[1] != 0:
            raise Refused("username/password status %d" % rep[1])
    elif rep[1] != 0:
        raise Refused("unexpected method %d" % rep[1])
    if host is None:
        req = bytes([5, 1, 0, 1]) + socket.inet_aton("127.0.0.1")
    else:
        req = bytes([5, 1, 0, 3, len(host)]) + host.encode()
    s.sendall(req + struct.pack(">H", port))
    head = recv_exact(s, 4)
    atyp = head[3]
    alen = {1: 4, 4: 16}.get(atyp)
    if alen is None:
        alen = recv_exact(s, 1)[0]
        head += bytes([alen])
    rest = recv_exact(s, alen + 2)
    log.append(head + rest)
    if head[1] != 0:
        raise Refused("SOCKS5 reply code %d" % head[1])


def round_trip(s, tag):
    payload = (b"brelvik smoke %s " % tag.encode()) + os.urandom(8192)
    s.sendall(payload)
    got = recv_exact(s, len(payload))
    if got != payload:
        raise AssertionError("echo mismatch")
    return len(payload)


results = []


def check(name, port_env, handshake, expect_refusal=None):
    port = int(os.environ[port_env])
    log = []
    try:
        with socket.create_connection((HOST, port), timeout=TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                handshake(s, log)
            except Refused as e:
                if expect_refusal and expect_refusal in str(e):
                    ok, detail = True, "refused as expected: %s" % e
                else:
                    ok, detail = False, "refused: %s" % e
            else:
                if expect_refusal:
                    ok, detail = False, "accepted, but a refusal (%s) was expected" % expect_refusal
                else:
                    n = round_trip(s, name)
                    ok, detail = True, "echo round trip %d bytes" % n
    except (OSError, AssertionError) as e:
        ok, detail = False, "%s: %s" % (type(e).__name__, e)
    replies = " | ".join(r.hex(" ") for r in log) or "-"
    print("%-4s %-34s :%-5d %s [replies: %s]" % ("ok" if ok else "FAIL", name, port, detail, replies), flush=True)
    results.append(ok)


echo = echo_server()
good_d = (os.environ["BRELVIK_DANTE_USER"].encode(), os.environ["BRELVIK_DANTE_PASSWORD"].encode())
good_m = (os.environ["BRELVIK_MICROSOCKS_USER"].encode(), os.environ["BRELVIK_MICROSOCKS_PASSWORD"].encode())
bad_d = (good_d[0], good_d[1] + b"-wrong")
bad_m = (good_m[0], good_m[1] + b"-wrong")

check("dante socks4", "BRELVIK_DANTE_PORT", lambda s, l: socks4(s, echo, l))
check("dante socks4a (unsupported)", "BRELVIK_DANTE_PORT",
      lambda s, l: socks4(s, echo, l, host=NAME), expect_refusal="reply code 91")
check("dante socks5 ipv4", "BRELVIK_DANTE_PORT", lambda s, l: socks5(s, echo, l))
check("dante socks5 domain", "BRELVIK_DANTE_PORT", lambda s, l: socks5(s, echo, l, host=NAME))
check("dante socks5 user/pass", "BRELVIK_DANTE_AUTH_PORT", lambda s, l: socks5(s, echo, l, auth=good_d))
check("dante socks5 wrong password", "BRELVIK_DANTE_AUTH_PORT",
      lambda s, l: socks5(s, echo, l, auth=bad_d), expect_refusal="username/password status")
check("dante-auth socks5 no-auth offer", "BRELVIK_DANTE_AUTH_PORT",
      lambda s, l: socks5(s, echo, l), expect_refusal="no acceptable method")
check("microsocks socks5", "BRELVIK_MICROSOCKS_PORT", lambda s, l: socks5(s, echo, l))
check("microsocks socks5 domain", "BRELVIK_MICROSOCKS_PORT", lambda s, l: socks5(s, echo, l, host=NAME))
check("microsocks socks4 (unsupported)", "BRELVIK_MICROSOCKS_PORT",
      lambda s, l: socks4(s, echo, l), expect_refusal="(05 ff)")
check("microsocks socks5 user/pass", "BRELVIK_MICROSOCKS_AUTH_PORT", lambda s, l: socks5(s, echo, l, auth=good_m))
check("microsocks socks5 wrong password", "BRELVIK_MICROSOCKS_AUTH_PORT",
      lambda s, l: socks5(s, echo, l, auth=bad_m), expect_refusal="username/password status")
check("ssh -D socks4a", "BRELVIK_SSH_SOCKS_PORT", lambda s, l: socks4(s, echo, l, host=NAME))
check("ssh -D socks4", "BRELVIK_SSH_SOCKS_PORT", lambda s, l: socks4(s, echo, l))
check("ssh -D socks5", "BRELVIK_SSH_SOCKS_PORT", lambda s, l: socks5(s, echo, l))

failed = results.count(False)
print("smoke: %d passed, %d failed" % (len(results) - failed, failed))
sys.exit(1 if failed else 0)
PY
