#!/usr/bin/env python3
"""Records the seed inputs of the fuzz targets from the real test peers.

  scripts/peers/in-netns.sh python3 fuzz/record-seeds.py

Run inside the private namespace, with the peers of scripts/peers up. It talks
to each SOCKS peer byte for byte as the socket component does (one request per
write, each after the reply before it), through it to Dovecot, which speaks
first; and it holds a POP3 session with Dovecot. What each peer sent becomes
the body of a seed, behind the setting bytes of the target it is for (see the
top of each target's source). Seeds are named after the peer and the case;
existing files of the same name are overwritten, others are left alone.
"""
import hashlib
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
HOST = "127.0.0.1"


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit("record-seeds: %s is not set; run inside scripts/peers/in-netns.sh" % name)
    return value


def read_for(sock, seconds):
    """Everything the peer sends within the time, or until it closes."""
    sock.settimeout(0.05)
    data = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionError:
            break
        if not chunk:
            break
        data += chunk
    return data


def read_exactly(sock, count, seconds=2.0):
    sock.settimeout(seconds)
    data = b""
    try:
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionError):
        pass
    return data


def save(target, name, header, body):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(header) + body)
    print("record-seeds: %s/%s: %d bytes" % (target, name, len(header) + len(body)))


# ---------------------------------------------------------------- SOCKS


def socks5(port, dest_port, user=None, password=None, dest=HOST.encode()):
    """A SOCKS 5 negotiation; returns every byte the proxy sent, then what
    the destination said first."""
    s = socket.create_connection((HOST, port), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    s.sendall(bytes([5, 1, 2 if user else 0]))
    reply = read_exactly(s, 2)
    got += reply
    if len(reply) < 2 or reply[0] != 5 or reply[1] not in (0, 2):
        return got + read_for(s, 0.3)
    if reply[1] == 2:
        u, p = (user or "").encode(), (password or "").encode()
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        verdict = read_exactly(s, 2)
        got += verdict
        if len(verdict) < 2 or verdict[1] != 0:
            return got + read_for(s, 0.3)
    s.sendall(bytes([5, 1, 0, 3, len(dest)]) + dest + dest_port.to_bytes(2, "big"))
    # The reply and the destination's greeting, as they come.
    got += read_for(s, 0.5)
    s.close()
    return got


def socks4(port, dest_port, a=False, user=b"", dest=HOST.encode()):
    s = socket.create_connection((HOST, port), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    addr = bytes([0, 0, 0, 1]) if a else socket.inet_aton(dest.decode())
    req = bytes([4, 1]) + dest_port.to_bytes(2, "big") + addr + user + b"\0"
    if a:
        req += dest + b"\0"
    s.sendall(req)
    got = read_for(s, 0.5)
    s.close()
    return got


def socks_header(level, auth, user, password, host=0, line_mode=False, end=0):
    """Setting bytes of socks_reply: paced, the destination's bytes with the
    final reply, as real servers send them."""
    mode = {"4": 0, "4A": 1, "5": 2}[level] | (4 if auth else 0) | 8 | 32
    mode |= (16 if line_mode else 0) | (end << 6)
    return [mode, len(user), len(password), host, 0, 0, 0]


def record_socks():
    pop3 = int(env("BRELVIK_POP3_PORT"))
    closed = 1  # a port where nothing listens
    dante, dante_auth = int(env("BRELVIK_DANTE_PORT")), int(env("BRELVIK_DANTE_AUTH_PORT"))
    ms, ms_auth = int(env("BRELVIK_MICROSOCKS_PORT")), int(env("BRELVIK_MICROSOCKS_AUTH_PORT"))
    ssh = int(env("BRELVIK_SSH_SOCKS_PORT"))
    du, dp = env("BRELVIK_DANTE_USER"), env("BRELVIK_DANTE_PASSWORD")
    mu, mp = env("BRELVIK_MICROSOCKS_USER"), env("BRELVIK_MICROSOCKS_PASSWORD")
    name = env("BRELVIK_TEST_HOSTNAME").encode()
    cases = [
        ("dante-5-greeting", socks_header("5", False, "", ""), socks5(dante, pop3)),
        ("dante-5-lines", socks_header("5", False, "", "", line_mode=True), socks5(dante, pop3)),
        ("dante-5-auth", socks_header("5", True, du, dp), socks5(dante_auth, pop3, du, dp)),
        ("dante-5-bad-password", socks_header("5", True, du, "x"), socks5(dante_auth, pop3, du, "x")),
        ("dante-5-no-method", socks_header("5", False, "", ""), socks5(dante_auth, pop3)),
        ("dante-5-refused", socks_header("5", False, "", ""), socks5(dante, closed)),
        ("dante-5-unresolvable", socks_header("5", False, "", "", host=12),
         socks5(dante, pop3, dest=b"missing.test")),
        ("dante-4-greeting", socks_header("4", False, "", ""), socks4(dante, pop3)),
        ("dante-4-refused", socks_header("4", False, "", ""), socks4(dante, closed)),
        ("dante-4a-rejected", socks_header("4A", False, "", ""), socks4(dante, pop3, a=True, dest=name)),
        ("microsocks-5-greeting", socks_header("5", False, "", ""), socks5(ms, pop3)),
        ("microsocks-5-auth", socks_header("5", True, mu, mp), socks5(ms_auth, pop3, mu, mp)),
        ("microsocks-5-bad-password", socks_header("5", True, mu, "x"), socks5(ms_auth, pop3, mu, "x")),
        ("microsocks-4", socks_header("4", False, "", ""), socks4(ms, pop3)),
        ("ssh-5-greeting", socks_header("5", False, "", ""), socks5(ssh, pop3)),
        ("ssh-4-greeting", socks_header("4", False, "", ""), socks4(ssh, pop3)),
        ("ssh-4a-greeting", socks_header("4A", False, "", ""), socks4(ssh, pop3, a=True, dest=name)),
        ("ssh-5-refused", socks_header("5", False, "", ""), socks5(ssh, closed)),
    ]
    for case, header, body in cases:
        save("socks_reply", case, header, body)


# ---------------------------------------------------------------- POP3


def pop3_response(sock, multi):
    """One reply: its status line, and for a multi-line one the lines up to
    the lone dot."""
    sock.settimeout(2)
    data = b""
    while True:
        if data.endswith(b"\r\n") and (not multi or data.startswith(b"-ERR") or data.endswith(b"\r\n.\r\n")):
            return data
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionError):
            return data
        if not chunk:
            return data
        data += chunk


def pop3_session(commands):
    """A session: the greeting, then each command and its reply. commands
    is a list of (line, multi-line) or a function of the greeting giving it."""
    s = socket.create_connection((HOST, int(env("BRELVIK_POP3_PORT"))), timeout=2)
    server = pop3_response(s, False)  # the greeting
    if callable(commands):
        commands = commands(server)
    for command, multi in commands:
        s.sendall(command + b"\r\n")
        server += pop3_response(s, multi)
    server += read_for(s, 0.3)  # what comes after QUIT: the close
    s.close()
    return server


def apop(greeting, user, password):
    stamp = greeting[greeting.index(b"<"):greeting.index(b">") + 1]
    return b"APOP " + user + b" " + hashlib.md5(stamp + password).hexdigest().encode()


def record_pop3():
    user, password = env("BRELVIK_POP3_USER").encode(), env("BRELVIK_POP3_PASSWORD").encode()
    login = [(b"USER " + user, False), (b"PASS " + password, False)]
    quit_ = [(b"QUIT", False)]
    # The client's plan (pop3_reply_fuzz.cpp: eight 4-bit steps) beside the
    # commands it sends; its message number is 2, TOP asks for 3 lines.
    retrieval = pop3_session(login + [(b"STAT", False), (b"LIST", True), (b"UIDL", True),
                                      (b"RETR 2", True), (b"TOP 2 3", True)] + quit_)
    save("pop3_reply", "dovecot-retrieval", [0x10, 0x43, 0x86, 0xE9, 0, 0], retrieval)
    checks = pop3_session(lambda g: [(apop(g, user, password), False), (b"LIST 2", False), (b"UIDL 2", False),
                                     (b"LAST", False), (b"NOOP", False), (b"DELE 2", False), (b"RSET", False)]
                          + quit_)
    save("pop3_reply", "dovecot-apop-checks", [0x52, 0xC7, 0xAB, 0xED, 0, 0], checks)
    refused = pop3_session([(b"USER " + user, False), (b"PASS wrong", False)] + quit_)
    save("pop3_reply", "dovecot-refused", [0x10, 0xEE, 0xEE, 0xEE, 0, 0], refused)
    opened = pop3_session(login + [(b"STAT", False), (b"LIST", True)] + quit_)
    save("pop3_reply", "dovecot-open-list", [0x4F, 0xEE, 0xEE, 0xEE, 0, 0], opened)
    # The same retrieval arriving in pieces of up to 5 bytes; all at once, unpaced.
    save("pop3_reply", "dovecot-retrieval-pieces", [0x10, 0x43, 0x86, 0xE9, 0, 5], retrieval)
    save("pop3_reply", "dovecot-retrieval-unpaced", [0x10, 0x43, 0x86, 0xE9, 4, 0], retrieval)

    # Line mode and ReadLine get a longer session, CAPA and a zero byte included.
    session = pop3_session([(b"CAPA", True)] + login + [
        (b"STAT", False), (b"LIST", True), (b"UIDL", True), (b"RETR 1", True), (b"RETR 2", True),
        (b"RETR 3", True), (b"TOP 6 0", True), (b"LAST", False), (b"NOOP", False), (b"RETR 99", False)] + quit_)
    # line_stream: CR LF lines, whole-line reads, the peer closes, OnSessionClosed assigned.
    save("line_stream", "dovecot-session", [0, 0, 0, 4, 0, 0, 0], session)
    # The same in pieces of up to 7 bytes, a handler that pumps messages, a 64-byte limit.
    save("line_stream", "dovecot-session-pieces", [0, 64, 2, 4, 0x12, 0x34, 7], session)
    save("line_stream", "dovecot-refused-lf", [1, 0, 1 | (3 << 3), 0, 0, 0, 0], refused)
    # read_line: the same, ReadLine after ReadLine until the close.
    save("read_line", "dovecot-session", [0, 4, 0, 0, 0], session)
    save("read_line", "dovecot-session-pumped", [0, 4 | 8, 0x43, 0x21, 16], session)
    save("read_line", "dovecot-refused-open", [0, 2 | 16, 0, 0, 0], refused)


def main():
    record_socks()
    record_pop3()


if __name__ == "__main__":
    main()
