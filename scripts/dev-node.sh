#!/usr/bin/env bash
# A development node in one command:
#
#   scripts/dev-node.sh [DATA_DIR] [-- extra tesmir-node arguments]
#
# Builds what it needs, then starts tesmir-node in the background on DATA_DIR (default
# ~/.tesmir/dev) at the development chain's era, waits for "node ready", prints where to
# reach it and returns; the node keeps running until it is sent SIGTERM or SIGINT.
#
# - The node's wall clock is shifted (tools/wallclock_shift.c, preloaded into the node itself,
#   so the PID printed is the node's own) to a few seconds after the newest transaction in
#   DATA_DIR, or after genesis on the first run: submissions are refused once the newest one is
#   more than 300 s behind the clock, and a node without an emitter moves only when it is sent
#   transactions. Its monotonic clock is left alone.
# - Every run passes --genesis-params with the development manifest unless the extra arguments
#   name one: the first run seals genesis from it and later runs check the chain in DATA_DIR
#   against it, so a directory that an earlier start left without a chain (a start refused
#   for its arguments, say) still gets one.
# - RPC on 127.0.0.1:8545, peers on /ip4/127.0.0.1/tcp/7777 (TESMIR_DEV_RPC_ADDR and
#   TESMIR_DEV_P2P_LISTEN replace these two) and the peer identity in
#   DATA_DIR/p2p-identity.key, unless the extra arguments say otherwise. The node is --offline
#   (inbound peers only) unless the extra arguments name peers to dial (--bootstrap,
#   --dns-seeds); then its DHT uses TESMIR_DHT_ROUTERS, 127.0.0.1:6881 when unset, never a
#   public router. It runs with --no-emitter and --no-telemetry.
# - Logs go to DATA_DIR/node.log; what the node is and where to reach it also goes to
#   DATA_DIR/dev-node.json (tools/send-transfer --node DATA_DIR reads it), and one by one to
#   DATA_DIR/dev-node.pid, peer-multiaddr and wallclock-shift.
# - TESMIR_WALLCLOCK_SHIFT, when set, is the shift used, as given: a second node started with
#   the first one's shift keeps its clock, and takes the first one's transactions as they come.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${TESMIR_BUILD_DIR:-$here/build}"

usage() {
  echo "usage: scripts/dev-node.sh [DATA_DIR] [-- extra tesmir-node arguments]" >&2
  exit 2
}

data="$HOME/.tesmir/dev"
if [[ $# -gt 0 && "$1" != "--" ]]; then
  [[ "$1" == -* ]] && usage
  data="$1"
  shift
fi
extra=()
if [[ $# -gt 0 ]]; then
  [[ "$1" == "--" ]] || usage
  shift
  extra=("$@")
fi
[[ "$data" == /* ]] || data="$PWD/$data"

given() {
  local a
  for a in "${extra[@]}"; do [[ "$a" == "$1" || "$a" == "$1="* ]] && return 0; done
  return 1
}
value_of() {
  local i
  for ((i = 0; i < ${#extra[@]}; ++i)); do
    [[ "${extra[i]}" == "$1="* ]] && { echo "${extra[i]#*=}"; return; }
    [[ "${extra[i]}" == "$1" ]] && { echo "${extra[i + 1]:-}"; return; }
  done
}

# A node this script started that is still running keeps the directory.
if [[ -f "$data/dev-node.pid" ]]; then
  old=$(cat "$data/dev-node.pid")
  if [[ "$old" =~ ^[0-9]+$ ]] && kill -0 "$old" 2>/dev/null && grep -q tesmir-node "/proc/$old/cmdline" 2>/dev/null; then
    echo "dev-node: a node (pid $old) already runs on $data; stop it with: kill $old" >&2
    exit 1
  fi
fi

if [[ ! -f "$build/build.ninja" ]]; then
  "$here/scripts/deps.sh" >&2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
# Two of these started at once build one at a time.
flock "$build/.dev-node-build.lock" cmake --build "$build" --target tesmir-node tesmir-tx tesmir_wallclock_shift >&2

frontier=$("$build/tools/tesmir-tx" frontier "$data")
if [[ -n "${TESMIR_WALLCLOCK_SHIFT:-}" ]]; then
  [[ "$TESMIR_WALLCLOCK_SHIFT" =~ ^-?[0-9]+$ ]] || { echo "dev-node: TESMIR_WALLCLOCK_SHIFT must be whole seconds" >&2; exit 2; }
  shift_seconds=$TESMIR_WALLCLOCK_SHIFT
  start=$(($(date +%s) + shift_seconds))
else
  start=$((frontier + 10))
  shift_seconds=$((start - $(date +%s)))
fi

args=(--data-dir "$data" --no-emitter --no-telemetry)
given --genesis-params || args+=(--genesis-params "$here/src/genesis/dev-manifest.json")
given --rpc-addr || args+=(--rpc-addr "${TESMIR_DEV_RPC_ADDR:-127.0.0.1:8545}")
given --p2p-listen || args+=(--p2p-listen "${TESMIR_DEV_P2P_LISTEN:-/ip4/127.0.0.1/tcp/7777}")
given --identity-file || args+=(--identity-file "$data/p2p-identity.key")
if given --bootstrap || given --dns-seeds; then
  export TESMIR_DHT_ROUTERS="${TESMIR_DHT_ROUTERS:-127.0.0.1:6881}"
  outbound="dials the given peers; DHT routers $TESMIR_DHT_ROUTERS"
else
  given --offline || args+=(--offline)
  outbound="offline: accepts peers that dial it, dials none"
fi
args+=("${extra[@]}")

# Chain state and the node's keys live here: owner only, as the node makes them itself.
(umask 077 && mkdir -p "$data")
log="$data/node.log"
# The wait below reads the log for this start's "node ready": an earlier run's lines must be
# gone before the node starts, not whenever the background shell gets to its redirection.
: >"$log"
# A sanitized node refuses to run with a library loaded ahead of the sanitizer's runtime unless
# told not to look; the caller's own sanitizer options are kept in front of that one.
LD_PRELOAD="$build/tools/libtesmir_wallclock_shift.so${LD_PRELOAD:+:$LD_PRELOAD}" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  TESMIR_WALLCLOCK_SHIFT="$shift_seconds" \
  "$build/src/node/tesmir-node" "${args[@]}" </dev/null >"$log" 2>&1 &
pid=$!

# Start-up on a fresh directory seals the genesis state; it may take a while on a busy machine.
for ((i = 0; i < 3000; ++i)); do
  grep -q ' node ready$' "$log" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    echo "dev-node: the node stopped during start-up (status $status); its output, $log:" >&2
    tail -n 40 "$log" >&2
    exit $((status == 0 ? 1 : status))
  fi
  sleep 0.1
done
if ! grep -q ' node ready$' "$log"; then
  echo "dev-node: no \"node ready\" after 300 s; the node (pid $pid) is still running, see $log" >&2
  exit 1
fi

field() { sed -n "s/.*$1.* $2=\([^ ]*\).*/\1/p" "$log" | head -n 1; }
rpc_addr=$(field 'RPC server started' addr)
peer_id=$(field 'P2P identity' peer_id)
listen=$(field 'P2P listening on' addr)
token_file=$(field 'RPC auth token generated for local clients' path)
peer="${listen:-$(value_of --p2p-listen)}/p2p/$peer_id"
clock=$(date -u -d "@$start" '+%Y-%m-%d %H:%M:%S UTC')

echo "$pid" >"$data/dev-node.pid"
echo "$peer" >"$data/peer-multiaddr"
echo "$shift_seconds" >"$data/wallclock-shift"
python3 - "$data/dev-node.json" "$pid" "http://$rpc_addr/" "$token_file" "$peer" "$shift_seconds" "$log" <<'EOF'
import json, sys
path, pid, rpc, token, peer, shift, log = sys.argv[1:]
with open(path, "w") as f:
    json.dump({"pid": int(pid), "rpc_url": rpc, "token_file": token, "peer_multiaddr": peer,
               "wallclock_shift": int(shift), "log": log}, f)
    f.write("\n")
EOF

cat <<EOF
tesmir dev node ready: pid $pid
  data dir    $data
  rpc         http://$rpc_addr/
  token file  ${token_file:-none (TESMIR_RPC_AUTH_TOKEN is set)}
  peer        $peer
  outbound    $outbound
  wall clock  $clock at start (TESMIR_WALLCLOCK_SHIFT=$shift_seconds)
  log         $log
stop it with: kill $pid
EOF
