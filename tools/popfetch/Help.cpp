#include "Help.h"

#include "Settings.h"

namespace popfetch {

// The line end is part of the text, so a caller that writes it out as it stands leaves the cursor
// on a fresh line and need not add one. The first const protects the characters and the second the
// pointer, so no other code can make the name point to another text. The version number is spelled
// out in this literal and is not put together from a build setting or a macro, which means that a
// new version has to be typed in here.
const char* const kVersionText = "popfetch 0.1.0 (brelvik)\n";

namespace {

const char* const kIntro = R"(Usage: popfetch [OPTION]... [ACCOUNT]...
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

)";

const char* const kFileAndStatus = R"(The configuration file has a section per account and an optional [defaults]
section whose settings every account starts from. The keys are the long
options above without the dashes, with '_' for '-' (password_file, max_size,
tls_fingerprint, keep_days, ...), plus "delete = yes|no", "all = yes|no" and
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
  77  the server refused the login (or the OAuth 2.0 token), or lacks the mechanism asked for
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

}  // namespace

std::string HelpText() {
  return std::string(kIntro) + "What to do (the default is to fetch):\n" + HelpOptions(HelpGroup::Action) +
         "\nThe configuration:\n" + HelpOptions(HelpGroup::Config) +
         "These override the file for every account of the run:\n" + HelpOptions(HelpGroup::Account) + "\nOutput:\n" +
         HelpOptions(HelpGroup::Output) + "\n" + kFileAndStatus;
}

}  // namespace popfetch
