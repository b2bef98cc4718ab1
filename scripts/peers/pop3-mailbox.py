#!/usr/bin/env python3
"""Writes the test mailboxes of the POP3 peer as Maildir folders.

  pop3-mailbox.py seed DIR           the fixed set the integration tests check
  pop3-mailbox.py bulk DIR N SIZE    N ordinary messages of about SIZE bytes
  pop3-mailbox.py mbox DIR FILE      the messages of Maildir DIR as one mbox
                                     FILE, in message order (mboxrd quoting)

Messages are stored with LF line ends, as a mail server keeps them; the
server sends them with CR LF and dot-stuffing. File names start with an
increasing time stamp so the server numbers the messages in name order, and
end in a tag saying what each message is for (".dots", ".nul", ...).
Everything is deterministic: the same command writes the same bytes.
"""
import os
import sys


def maildir(path):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)


def put(path, index, tag, data):
    name = "%d.seed%04d.%s" % (1700000000 + index, index, tag)
    with open(os.path.join(path, "new", name), "wb") as f:
        f.write(data)


def headers(subject, extra=b""):
    return (b"From: Brelvik Test <sender@brelvik.test>\n"
            b"To: pop3test@brelvik.test\n"
            b"Subject: " + subject + b"\n"
            b"Date: Tue, 14 Nov 2023 22:13:20 +0000\n"
            b"Message-ID: <" + subject.replace(b" ", b"-") + b"@brelvik.test>\n" + extra + b"\n")


def ordinary(n, size):
    """Plain text of about `size` bytes, lines of up to 72 characters."""
    words = [b"mail", b"socket", b"line", b"reply", b"octets", b"server", b"client",
             b"message", b"window", b"buffer", b"event", b"brelvik"]
    out = bytearray(headers(b"ordinary %d" % n))
    line = bytearray()
    i = n
    while len(out) + len(line) < size:
        w = words[(i * 7 + len(out)) % len(words)]
        i += 1
        if len(line) + len(w) + 1 > 72:
            out += line + b"\n"
            line = bytearray()
        line += (b" " if line else b"") + w
    out += line + b"\n"
    return bytes(out)


def seed(path):
    maildir(path)
    put(path, 1, "plain", headers(b"first plain") + b"Hello,\n\nthis is the first message.\n")
    put(path, 2, "dots", headers(b"dot lines") +
        b".\n"          # a lone dot inside the body, stuffed to ".." on the wire
        b"..\n"
        b"...\n"
        b".x\n"
        b"..x\n"
        b". space after a dot\n"
        b"middle\n"
        b".\n"
        b"..\n")
    put(path, 3, "nul", headers(b"zero byte") +
        b"a zero\0byte inside\n"
        b"\0 at the start\n"
        b"at the end\0\n"
        b"eight bit: " + bytes(range(0x80, 0x100)) + b"\n"
        b"last\n")
    long_lines = b"".join(bytes([ord("a") + i]) * n + b"\n"
                          for i, n in enumerate((4093, 4094, 4095, 4096, 10 * 1024, 100 * 1024)))
    put(path, 4, "long", headers(b"long lines") + long_lines + b"short after\n")
    put(path, 5, "twomb", headers(b"two megabyte line") + b"L" * (2 * 1024 * 1024) + b"\nafter\n")
    put(path, 6, "empty", headers(b"empty body"))
    for k in range(7, 11):
        put(path, k, "plain", ordinary(k, 600 * k))


def bulk(path, count, size):
    maildir(path)
    for k in range(1, count + 1):
        put(path, k, "bulk", ordinary(k, size))


def to_mbox(path, out):
    """mboxrd: a From_ line before each message, every line matching
    ^>*From_ quoted with one more '>', an empty line after each message."""
    with open(out, "wb") as f:
        for name in sorted(os.listdir(os.path.join(path, "new"))):
            with open(os.path.join(path, "new", name), "rb") as m:
                data = m.read()
            f.write(b"From sender@brelvik.test Tue Nov 14 22:13:20 2023\n")
            for line in data.splitlines(keepends=True):
                if line.lstrip(b">").startswith(b"From "):
                    line = b">" + line
                f.write(line)
            if not data.endswith(b"\n"):
                f.write(b"\n")
            f.write(b"\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "seed":
        seed(argv[2])
    elif len(argv) == 5 and argv[1] == "bulk":
        bulk(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 4 and argv[1] == "mbox":
        to_mbox(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
