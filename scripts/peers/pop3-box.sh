#!/usr/bin/env bash
# pop3-box.sh NAME [seed | bulk N SIZE]
#
# (Re)creates the mailbox of the POP3 peer's account NAME (box-...) from
# scratch: the seed messages (default) or N ordinary messages of about SIZE
# bytes. Run inside the namespace, with no session open on that account.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ -z ${BRELVIK_POP3_HOMES:-} ]]; then
  echo "pop3-box: no POP3 peer here (run inside scripts/peers/in-netns.sh)" >&2
  exit 2
fi
name=${1:-}
if [[ $name != "$BRELVIK_POP3_BOX_PREFIX"* || $name == */* || $name == *..* ]]; then
  echo "usage: $0 ${BRELVIK_POP3_BOX_PREFIX}NAME [seed | bulk N SIZE]" >&2
  exit 2
fi
shift
home=$BRELVIK_POP3_HOMES/$name
rm -rf "$home"
mkdir -p "$home"
case ${1:-seed} in
  seed) cp -r "$BRELVIK_POP3_SEED" "$home/Maildir" ;;
  bulk) python3 "$here/pop3-mailbox.py" bulk "$home/Maildir" "$2" "$3" ;;
  *) echo "usage: $0 NAME [seed | bulk N SIZE]" >&2; exit 2 ;;
esac
chown -R "$BRELVIK_POP3_UID:$BRELVIK_POP3_GID" "$home"
