#!/usr/bin/env bash
# pop3-smoke.sh: proves the Dovecot peer serves what the POP3 tests expect.
# Run it inside the namespace:  scripts/peers/in-netns.sh scripts/peers/pop3-smoke.sh
#
# Speaks POP3 by hand (python3's socket module): the greeting's APOP stamp,
# USER/PASS and APOP logins, a refused password, and every seed message
# retrieved and compared byte for byte with its file (after undoing the dot
# stuffing and CR LF), so a fault found by the client's tests can be told
# apart from a fault of the peer. Exits 77 when there is no POP3 peer.
set -euo pipefail

if [[ -z ${BRELVIK_POP3_PORT:-} ]]; then
  echo "pop3-smoke: no POP3 peer here; run it as: scripts/peers/in-netns.sh $0" >&2
  exit 77
fi

exec python3 - "$@" <<'PY'
import hashlib, os, socket, sys

PORT = int(os.environ["BRELVIK_POP3_PORT"])
USER = os.environ["BRELVIK_POP3_USER"].encode()
PASS = os.environ["BRELVIK_POP3_PASSWORD"].encode()
SEED = os.path.join(os.environ["BRELVIK_POP3_SEED"], "new")
failed = 0


def check(name, ok, detail=""):
    global failed
    print("%-4s %s %s" % ("ok" if ok else "FAIL", name, detail))
    if not ok:
        failed += 1


class Session:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.f = self.s.makefile("rb")
        self.greeting = self.line()

    def line(self):
        l = self.f.readline(8 * 1024 * 1024)
        if not l.endswith(b"\r\n"):
            raise OSError("line without CR LF: %r" % l[:80])
        return l[:-2]

    def cmd(self, c):
        self.s.sendall(c + b"\r\n")
        return self.line()

    def body(self):
        out = bytearray()
        while True:
            l = self.line()
            if l == b".":
                return bytes(out)
            out += (l[1:] if l.startswith(b".") else l) + b"\n"

    def close(self):
        self.s.close()


p = Session()
stamp = p.greeting[p.greeting.find(b"<"):p.greeting.find(b">") + 1]
check("greeting carries an APOP stamp", p.greeting.startswith(b"+OK") and len(stamp) > 2, repr(p.greeting))
check("USER", p.cmd(b"USER " + USER).startswith(b"+OK"))
check("PASS", p.cmd(b"PASS " + PASS).startswith(b"+OK"))
files = sorted(os.listdir(SEED))
stat = p.cmd(b"STAT")
check("STAT counts the seed", stat.split()[1:2] == [str(len(files)).encode()], repr(stat))
for i, name in enumerate(files, 1):
    want = open(os.path.join(SEED, name), "rb").read()
    reply = p.cmd(b"RETR %d" % i)
    got = p.body() if reply.startswith(b"+OK") else b""
    check("RETR %d (%s, %d bytes) byte-exact" % (i, name.rsplit(".", 1)[-1], len(want)), got == want, repr(reply))
check("LAST refused", p.cmd(b"LAST").startswith(b"-ERR"))
check("QUIT", p.cmd(b"QUIT").startswith(b"+OK"))
p.close()

a = Session()
stamp = a.greeting[a.greeting.find(b"<"):a.greeting.find(b">") + 1]
digest = hashlib.md5(stamp + PASS).hexdigest().encode()
check("APOP", a.cmd(b"APOP " + USER + b" " + digest).startswith(b"+OK"))
a.close()

w = Session()
w.cmd(b"USER " + USER)
r = w.cmd(b"PASS wrong-" + PASS)
check("wrong password refused, connection open", r.startswith(b"-ERR") and w.cmd(b"NOOP").startswith(b"-ERR"), repr(r))
w.close()

print("pop3-smoke: %d failed" % failed)
sys.exit(1 if failed else 0)
PY
