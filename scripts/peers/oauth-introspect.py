#!/usr/bin/env python3
"""oauth-introspect.py PORT TOKENS_FILE

The test Dovecot's OAuth 2.0 token-introspection service (RFC 7662), on
127.0.0.1:PORT inside the test namespace. Dovecot's oauth2 passdb POSTs
`token=...`; the answer names the token's user while the token is active:

    {"active": true, "username": "pop3test"}     a token in TOKENS_FILE
    {"active": false}                             any other (expired, unknown)

TOKENS_FILE has one `TOKEN USER` pair per line; it is read for every request,
so a test could change it. Tiny and bounded: one request at a time, bodies up
to 4 KiB, 5 s per connection, nothing but POST.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

MAX_BODY = 4096


def active_user(tokens_file, token):
    with open(tokens_file, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] == token:
                return parts[1]
    return None


class Introspect(BaseHTTPRequestHandler):
    timeout = 5  # per connection: a client that stalls is dropped

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        token = form.get("token", [""])[0]
        user = active_user(self.server.tokens_file, token) if token else None
        body = json.dumps({"active": True, "username": user} if user else {"active": False}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):  # one line per request, never the token
        sys.stderr.write("introspect: %s\n" % (fmt % args))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    server = HTTPServer(("127.0.0.1", int(sys.argv[1])), Introspect)
    server.tokens_file = sys.argv[2]
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
