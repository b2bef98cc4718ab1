#!/usr/bin/env python3
"""Times mail fetchers side by side in interleaved rounds (bench/fetch/run.sh).

    fetch_rounds.py SETUP.json

SETUP: {"label", "rounds", "count", "server": the account's Maildir on the
server, "mode": "full" or "nothing-new", "as_user": [argv prefix], "peers":
[{"name", "cmd", "reset", "maildir", "exact", "ok": [exit statuses of a run
that went well]}], "rss_file": where /usr/bin/time leaves the peak RSS}.
Several accounts (bench/fetch/jobs.sh): "boxes": [account names]; "server"
is then the folder of the accounts' homes (NAME/Maildir in it), each peer's
"maildir" the folder of its Maildirs (NAME in it), and "count" is per
account. "ratio_of": a peer whose time is divided by each other's (default:
each other's time divided by the first peer's).

Each round runs every peer once, the round's first peer the next one each
time. Each peer first fetches everything once, untimed (the server indexes
a new mailbox on its first access). In "full" mode the peer's Maildir and
state are then reset ("reset") before each timed run; in "nothing-new" mode
every timed run is a further one, which finds nothing new. Every delivery is
checked: the delivered messages must be the server's, byte for byte ("exact"
peers), or as many as the server's (the others, which add header lines of
their own); a timed second run must deliver nothing. Prints each run (wall
seconds, the fetcher's peak RSS), then per peer the median and spread and,
against the first peer, the median of the same-round ratios (other's time /
first's time) with their spread. Exits non-zero when a check or a run fails.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time


def digests(maildir):
    out = []
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                out.append(hashlib.md5(f.read()).hexdigest())
    return sorted(out)


def run(argv, ok=(0,)):
    """Runs argv; returns (went well, wall seconds)."""
    t0 = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - t0
    if p.returncode not in ok:
        sys.stderr.write(p.stderr.decode(errors="replace")[-2000:])
    return p.returncode in ok, wall


def main():
    setup = json.load(open(sys.argv[1]))
    peers, rounds = setup["peers"], setup["rounds"]
    user = setup["as_user"]
    boxes = setup.get("boxes")
    if boxes:
        server = {b: digests(os.path.join(setup["server"], b, "Maildir")) for b in boxes}
    else:
        server = {None: digests(setup["server"])}
    for b, held in server.items():
        if len(held) != setup["count"]:
            sys.exit("fetch_rounds: the server's Maildir %s holds %d messages, not %d" % (b or "", len(held), setup["count"]))
    messages = setup["count"] * len(server)

    def shell(cmd):
        return user + ["sh", "-c", cmd]

    # The peak RSS of the fetcher itself: /usr/bin/time forks it from a
    # small process (a fork from this one would start with its size).
    rss_file = setup["rss_file"]

    def timed(peer):
        went, wall = run(user + ["/usr/bin/time", "-f", "%M", "-o", rss_file, "sh", "-c", peer["cmd"]], peer["ok"])
        with open(rss_file) as f:
            peak = int(f.read().split()[-1])
        return went, wall, peak

    def check(peer):
        for b, held in server.items():
            got = digests(os.path.join(peer["maildir"], b) if b else peer["maildir"])
            if (got != held) if peer.get("exact") else (len(got) != len(held)):
                return False
        return True

    times = {p["name"]: [] for p in peers}
    width = max([10] + [len(n) for n in times])
    rss = {p["name"]: [] for p in peers}
    print("== %s: %s, %d rounds, peers %s" % (setup["label"], setup["mode"], rounds, " ".join(times)))
    fresh = setup["mode"] == "full"
    # An untimed fetch by every peer first: the server builds its index of
    # a new mailbox on the first access, which would fall to round 1's first
    # peer (in "nothing-new" mode it is the fetch the timed runs follow).
    for peer in peers:
        if not run(shell(peer["reset"]))[0] or not run(shell(peer["cmd"]), peer["ok"])[0] or not check(peer):
            sys.exit("fetch_rounds: %s: the first fetch failed or delivered other messages" % peer["name"])
    for r in range(rounds):
        for k in range(len(peers)):
            peer = peers[(r + k) % len(peers)]
            name = peer["name"]
            if fresh and not run(shell(peer["reset"]))[0]:
                sys.exit("fetch_rounds: resetting for %s failed" % name)
            went, wall, peak = timed(peer)
            if not went:
                sys.exit("fetch_rounds: %s failed in round %d" % (name, r + 1))
            # A run that finds nothing new leaves exactly the first one's messages.
            if not check(peer):
                sys.exit("fetch_rounds: %s delivered other messages than the server holds (round %d)" % (name, r + 1))
            times[name].append(wall)
            rss[name].append(peak)
            print("  round %d  %-*s %8.3f s  peak RSS %7d KiB" % (r + 1, width, name, wall, peak))
            sys.stdout.flush()

    first = peers[0]["name"]
    print("%-*s %9s %9s %9s %12s %16s" % (width, "peer", "median s", "min s", "max s", "RSS KiB", "B per message"))
    for name in times:
        m = statistics.median(rss[name])
        print("%-*s %9.3f %9.3f %9.3f %12d %16.0f" % (
            width, name, statistics.median(times[name]), min(times[name]), max(times[name]), m, m * 1024 / messages))
    # (numerator, denominator) pairs: the first peer is the denominator
    # unless a peer is named whose time every other's divides.
    ratio_of = setup.get("ratio_of")
    pairs = [(ratio_of, n) if ratio_of else (n, first) for n in times if n != (ratio_of or first)]
    for top, bottom in pairs:
        ratios = [o / f for o, f in zip(times[top], times[bottom])]
        print("%s time / %s time: median %.2f (rounds %.2f to %.2f)%s" % (
            top, bottom, statistics.median(ratios), min(ratios), max(ratios),
            "  UNSTABLE: the rounds straddle 1.0" if min(ratios) < 1 < max(ratios) else ""))
        print("RESULT %s %s %s %.3f %.3f %.3f" % (setup["label"].replace(" ", "_"), top, bottom,
                                                 statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
