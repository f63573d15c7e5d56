#!/usr/bin/env bash
# Runs the README's command blocks that are marked for it, in order, as a reader would, and
# fails when one of them fails or does not print what the README says it prints.
#
# A marked block is a ```sh block right after one of these lines:
#   <!-- readme-check -->                   run it; it must exit 0
#   <!-- readme-check expect: TEXT -->      ... and its output must contain TEXT
#   <!-- readme-check retry expect: TEXT --> run it again, up to 60 s, until it prints TEXT
#   <!-- readme-check last -->              run it after every other block (the stops)
# Afterwards every node a block started (a dev-node.pid under the scratch directory) must have
# shut down cleanly.
#
# The blocks run from the top of the tree with the scratch directory in place of /tmp and free
# loopback ports in place of the README's 8545, 8546, 7777 and 7778 (also as dev-node.sh's
# defaults), so that the check never meets a node of the reader's own. TESMIR_BUILD_DIR names the build tree (default build/).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
readme="$here/README.md"
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-check.XXXXXX")

# The reader's own settings must not leak into the commands; the build tree is kept.
for v in $(compgen -e | grep '^TESMIR_' || true); do
  [[ "$v" == TESMIR_BUILD_DIR ]] || unset "$v"
done

cleanup() {
  local f pid
  for f in "$work"/*/dev-node.pid; do
    [[ -f "$f" ]] || continue
    pid=$(cat "$f")
    kill -0 "$pid" 2>/dev/null && grep -q tesmir-node "/proc/$pid/cmdline" 2>/dev/null && kill -KILL "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT

read -r rpc1 rpc2 p2p1 p2p2 dht < <(python3 - <<'EOF'
import socket
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)
export TESMIR_DHT_ROUTERS="127.0.0.1:$dht"
# What dev-node.sh listens on when a command does not say, as the README's 8545 and 7777.
export TESMIR_DEV_RPC_ADDR="127.0.0.1:$rpc1" TESMIR_DEV_P2P_LISTEN="/ip4/127.0.0.1/tcp/$p2p1"

# The marked blocks as records: mode, expected text, and the block's text, NUL-separated.
extract() {
  python3 - "$readme" <<'EOF'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
marker = re.compile(r"^<!-- readme-check( last| retry expect: (.*?)| expect: (.*?))? -->$")
i = 0
while i < len(lines):
    m = marker.match(lines[i])
    if m:
        if i + 1 >= len(lines) or lines[i + 1] != "```sh":
            sys.exit(f"README line {i + 1}: a readme-check marker must stand right above a ```sh block")
        end = lines.index("```", i + 2)
        mode = "last" if m.group(1) == " last" else "retry" if m.group(2) is not None else "run"
        expect = m.group(2) if m.group(2) is not None else (m.group(3) or "")
        sys.stdout.write(f"{i + 2}\0{mode}\0{expect}\0" + "\n".join(lines[i + 2:end]) + "\0")
        i = end
    i += 1
EOF
}

localise() {
  sed -e "s#/tmp/tesmir-dev#$work/tesmir-dev#g" \
      -e "s#127\.0\.0\.1:8545#127.0.0.1:$rpc1#g" -e "s#127\.0\.0\.1:8546#127.0.0.1:$rpc2#g" \
      -e "s#/tcp/7777#/tcp/$p2p1#g" -e "s#/tcp/7778#/tcp/$p2p2#g" <<<"$1"
}

run_block() {  # line mode expect text
  local line=$1 mode=$2 expect=$3 text out status tries=1
  text=$(localise "$4")
  [[ "$mode" == retry ]] && tries=60
  echo "== README line $line"
  echo "$text" | sed 's/^/   $ /'
  for ((t = 1; t <= tries; ++t)); do
    status=0
    out=$(cd "$here" && bash -euo pipefail -c "$text" 2>&1) || status=$?
    if ((status == 0)) && [[ -z "$expect" || "$out" == *"$expect"* ]]; then
      echo "$out" | sed 's/^/   /'
      return 0
    fi
    ((t < tries)) && sleep 1
  done
  echo "$out" | sed 's/^/   /'
  if ((status != 0)); then echo "readme-check: the block at README line $line exited with status $status" >&2
  else echo "readme-check: the block at README line $line did not print: $expect" >&2; fi
  return 1
}

deferred=()
ran=0
while IFS= read -r -d '' line && IFS= read -r -d '' mode && IFS= read -r -d '' expect && IFS= read -r -d '' text; do
  if [[ "$mode" == last ]]; then
    deferred+=("$line" "$text")
  else
    run_block "$line" "$mode" "$expect" "$text"
  fi
  ran=$((ran + 1))
done < <(extract)
if ((ran == 0)); then
  echo "readme-check: no marked block found in $readme" >&2
  exit 1
fi
for ((i = 0; i < ${#deferred[@]}; i += 2)); do
  run_block "${deferred[i]}" run "" "${deferred[i + 1]}"
done

# Every node the blocks started has gone, and went cleanly.
for f in "$work"/*/dev-node.pid; do
  [[ -f "$f" ]] || continue
  pid=$(cat "$f")
  for ((i = 0; i < 600; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  log="$(dirname "$f")/node.log"
  if kill -0 "$pid" 2>/dev/null || ! grep -q 'shutdown: complete — exiting cleanly' "$log"; then
    echo "readme-check: the node of $(dirname "$f") did not shut down cleanly; its log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
done
echo "readme-check: every marked block ran as the README says"
