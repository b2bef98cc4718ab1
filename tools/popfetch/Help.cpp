#include "Help.h"

namespace popfetch {

const char* const kVersionText = "popfetch 0.1.0 (brelvik)\n";

const char* const kHelpText = R"(Usage: popfetch [OPTION]... [ACCOUNT]...
Fetch mail from POP3 accounts into a Maildir, an mbox file or a command.

popfetch logs in to each ACCOUNT of its configuration file (every account when
none is named), fetches the messages it has not delivered before (by their
UIDL), stores each one safely, and records it only then. Messages stay on the
server unless --delete is given; a message is deleted only after it has been
stored and recorded, and the deletions take effect when the session ends
cleanly (QUIT). An interrupted run (Ctrl-C, a reset, a time-out) loses nothing
and fetches nothing twice: the message in progress is dropped and comes again
next time. When the server announces PIPELINING, the retrievals and deletions
are sent without waiting for each reply. The login goes over TLS (STLS, or TLS
from the first byte); a server that offers no TLS gets no password, unless it
is on this machine (a loopback address) or TLS is turned off (--no-tls).

What to do (the default is to fetch):
      --status              count and size of the messages, new and seen; no download
      --list                number, size, UIDL and new/seen of every message
      --headers N           show the header and N body lines of each new message (TOP)
  -n, --dry-run             log in and tell what a fetch would do, changing nothing
  -a, --all                 take every message, not only the new ones
  -k, --keep                leave the messages on the server (the default)
  -d, --delete              delete the messages from the server once delivered

The configuration:
  -c, --config FILE         the configuration file (default: $XDG_CONFIG_HOME/popfetch/config,
                            that is ~/.config/popfetch/config)
      --host HOST           fetch from HOST with settings from the command line alone
                            (no configuration file is read unless -c names one, and then
                            only its [defaults]); cannot be combined with ACCOUNT names
                            HOST: a name, an IPv4 or an IPv6 address (::1 or [::1]),
                            optionally with the port (host:1100, [2001:db8::1]:995)
These override the file for every account of the run:
      --port PORT           the server's port (default 110)
      --user NAME           the user name
      --auth METHOD         auto (APOP when the greeting carries a timestamp, else
                            USER/PASS; the default), user, or apop
      --password-file FILE  the password is the first line of FILE
      --password-env VAR    the password is in the environment variable VAR (it is
                            removed from the environment once read)
      --password-command CMD  the password is the first line CMD prints (run by /bin/sh)
                            With none of these, popfetch asks on the terminal, with
                            echo off. A password is never taken from the command line.
      --proxy URL           connect through a SOCKS proxy: socks5://HOST[:PORT],
                            socks4://HOST[:PORT] or socks4a://HOST[:PORT] (port 1080 by
                            default). The server's name is still looked up here.
      --proxy-user NAME     the user name for the proxy
      --proxy-password-file FILE, --proxy-password-env VAR, --proxy-password-command CMD
                            the SOCKS 5 proxy's password, as for the server's
      --timeout SECONDS     give up when the server is silent this long (default 60)
      --min-rate BYTES      or sends fewer than BYTES a second for that long (100; off)
      --maildir DIR         deliver into the Maildir DIR (made if missing; the folder
                            it is in must exist)
      --mbox FILE           append to the mbox FILE (mboxrd, locked while appending)
      --pipe CMD            give each message to CMD (run by /bin/sh) on its standard
                            input; exit status 0 means delivered
      --pipe-timeout SECONDS  end CMD (and all it started) when one message takes
                            longer (default 300); the message stays on the server
      --state FILE          where the UIDLs of delivered messages are kept (default:
                            $XDG_STATE_HOME/popfetch/USER@HOST_PORT.uidl)
      --max-size SIZE       skip messages larger than SIZE (500000, 800k, 10M; off)
      --pipelining MODE     auto (when the server announces it; the default), on, off
      --tls                 TLS from the first byte (port 995 by default)
      --starttls            STLS on the plain port, or fail if the server has none
      --no-tls              no TLS: the login and the mail cross the network in the
                            clear (warned about once)
                            With none of these (tls = auto), STLS is used when the
                            server offers it; a server that offers no TLS gets no
                            password unless it is on a loopback address (127.x.x.x,
                            ::1 or localhost; a proxy too, if any), and one that offers
                            TLS and fails it gets none at all.
      --tls-fingerprint FP  accept only the certificate with this SHA-256 fingerprint
                            (AB:01:..., as "openssl x509 -noout -fingerprint -sha256"
                            prints it), in place of the CAs and the name
      --ca-file FILE        trust the CAs in FILE (PEM) instead of the system's
      --insecure-skip-verify  DANGER: accept any certificate for any name

Output:
  -q, --quiet               print nothing but errors
  -v, --verbose             print the protocol conversation (passwords masked)
      --progress, --no-progress   draw the progress line or not (default: when
                            standard error is a terminal, without -q and -v)
  -h, --help                show this text
  -V, --version             show the version

The configuration file has a section per account and an optional [defaults]
section whose settings every account starts from. The keys are the long
options above without the dashes, with '_' for '-' (password_file, max_size,
tls_fingerprint, ...), plus "delete = yes|no", "all = yes|no" and
"tls = auto|starttls|implicit|off" (no means off; --tls is implicit, --no-tls
off; other values are refused). A value in double quotes keeps its blanks;
lines starting with # or ; are comments. Passwords are not kept in this file:
use password_file, password_env or password_command.

  [defaults]
  timeout = 60

  [account work]
  host = pop.example.org
  user = alice
  password_command = pass show mail/work
  maildir = ~/Mail/work
  delete = yes

  [account home]
  host = 192.0.2.10
  port = 1100
  user = alice
  password_file = ~/.config/popfetch/home.pw
  mbox = ~/Mail/home.mbox
  proxy = socks5://127.0.0.1:1080
  max_size = 10M

Exit status:
  0   messages were fetched or deleted (or the query asked for succeeded)
  1   nothing new to fetch and nothing deleted (with --status: no new messages)
  2   partial: some messages could not be fetched (named in the warnings); they
      stay on the server, the rest was fetched
  64  bad command line
  69  the server offers no TLS (or not on this port, or fails the STLS it offers),
      so no password was sent
  71  the server's certificate failed its check (not trusted, wrong name, expired,
      not the pinned one); every run would fail the same way
  74  a message could not be delivered (the delivery command failed or ran past
      --pipe-timeout), or the state file not written
  75  the network failed: name look-up, connection, proxy, reset, time-out, or
      the account is in use by another run or the server asks to come back later,
      or the server did not confirm QUIT (the deletions were not committed)
  76  the server answered something unusable (no UIDL without --all, a refused command)
  77  the server refused the login
  78  bad configuration, or no password to be had
  130 stopped by Ctrl-C (128 + the signal for SIGTERM and SIGHUP)
With several accounts the first failure decides; cron jobs that take
"nothing new" for success can use: popfetch || [ $? -eq 1 ]

Examples:
  popfetch                              fetch the new mail of every account
  popfetch work --delete                fetch and delete on the server
  popfetch --status                     how much is waiting, new and seen
  popfetch --headers 0 work             the headers of the new messages
  popfetch -c ./test.conf --list home   the server's list, with a file of its own
  popfetch --host pop.example.org --user alice --password-command 'pass mail' \
           --maildir ~/Mail/inbox       one account from the command line
  POP_PW=... popfetch --host 127.0.0.1 --port 1100 --user demo \
           --password-env POP_PW --mbox /tmp/demo.mbox --all -q
)";

}  // namespace popfetch
