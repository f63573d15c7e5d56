#!/bin/sh
# Instructions the RPC server's thread spends on a request, the node's beside the floor's, counted
# by callgrind rather than timed: on a shared machine the rates and processor times of
# rpc_scale_bench move by several points from one run to the next, while a count of instructions
# does not, so a change of a few per cent in the server's own work can be seen. Each server runs
# alone with one server thread and eight connections; only what runs inside the server's
# scheduler is counted (the client and the bench's set-up are not), and the count is divided by
# the answers the server sent. Under the node's line, its parts a request: the method's body, the
# store's read within it, the JSON-RPC envelope and Beast's parse of the request.
#
#   bench/rpc_instructions.sh [BUILD_DIR] [method, default getBalance] [seconds, default 3]
#
# BUILD_DIR holds a benchmark build (rpc_scale_bench); needs valgrind and python3. Instructions
# are not time (a cache miss costs hundreds of them), so a change is still judged by the paired
# medians of rpc_scale_bench; this says where the work is and whether a change removed some.
set -eu
build=${1:-build}
method=${2:-getBalance}
seconds=${3:-3}
bench="$build/bench/rpc_scale_bench"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "rpc_instructions: valgrind is not installed" >&2
  exit 2
fi
if [ ! -x "$bench" ]; then
  echo "rpc_instructions: no $bench (configure with -DTESMIR_BENCH=ON)" >&2
  exit 2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for who in node floor; do
  valgrind --tool=callgrind --toggle-collect='boost::asio::detail::scheduler::do_run_one*' \
    --callgrind-out-file="$out/$who.out" "$bench" "$seconds" 1 "$method" 8 "$who" >"$out/$who.log" 2>&1 || {
    echo "rpc_instructions: the $who run failed; its output:" >&2
    cat "$out/$who.log" >&2
    exit 1
  }
  callgrind_annotate --inclusive=yes --threshold=100 "$out/$who.out" >"$out/$who.txt" 2>/dev/null
done
python3 - "$out" "$method" <<'EOF'
import re, sys
out, method = sys.argv[1], sys.argv[2]

def answers(path):
    # Each answer is one sendmsg (rpc_scale_bench shows 1.00 a request for both servers).
    names, calls, callee = {}, {}, None
    with open(path) as f:
        for line in f:
            m = re.match(r'(c?fn)=\((\d+)\)(?: (.*))?', line)
            if m:
                kind, ident, name = m.groups()
                if name:
                    names[ident] = name.strip()
                if kind == 'cfn':
                    callee = ident
                continue
            m = re.match(r'calls=(\d+)', line)
            if m and callee is not None:
                calls[callee] = calls.get(callee, 0) + int(m.group(1))
    return sum(c for i, c in calls.items() if names.get(i) in ('sendmsg', '__libc_sendmsg'))

def inclusive(path):
    rows = []
    with open(path) as f:
        for line in f:
            # "count (share)  file:function [object]": a file's path holds no colon.
            m = re.match(r'\s*([\d,]+) \(\s*[\d.]+%\)\s+(?:[^:\s]*:(?!:))?(.*)', line)
            if m:
                rows.append((int(m.group(1).replace(',', '')), m.group(2)))
    return rows

def first(rows, pattern):
    # The largest inclusive count of a function matching the pattern (callgrind lists each
    # function once per source file it has lines in; the largest is the whole function).
    best = 0
    for count, name in rows:
        if re.search(pattern, name):
            best = max(best, count)
    return best

figures = {}
for who in ('node', 'floor'):
    rows = inclusive(f'{out}/{who}.txt')
    total = next((c for c, n in rows if 'PROGRAM TOTALS' in n), 0)
    n = answers(f'{out}/{who}.out')
    figures[who] = (total, n, rows)
print(f'tesmir_{method}, one server thread, 8 connections, instructions a request in the server thread')
for who in ('node', 'floor'):
    total, n, _ = figures[who]
    print(f'  {who:5}  {total / max(n, 1):9.0f}   ({n} answers)')
node_total, node_n, rows = figures['node']
floor_total, floor_n, _ = figures['floor']
if node_n and floor_n:
    print(f'  node over floor  {(node_total / node_n) / (floor_total / floor_n):.2f}x')
parts = [
    ('the body', r'^std::optional<tesmir::rpc::RpcError> tesmir::rpc::detail::run_body<'),
    ('  the store read', r'^rocksdb::DBImpl::Get\(rocksdb::ReadOptions const&, rocksdb::ColumnFamilyHandle\*, rocksdb::Slice const&, rocksdb::PinnableSlice\*\) '),
    ('the envelope', r'^tesmir::rpc::BodyCursor::(BodyCursor|next)\('),
    ("Beast's parse", r'^boost::beast::http::basic_parser<true>::put\(boost::asio::const_buffer'),
]
for label, pattern in parts:
    if label == 'the envelope':
        count = sum(first(rows, p) for p in (r'^tesmir::rpc::BodyCursor::BodyCursor\(', r'^tesmir::rpc::BodyCursor::next\('))
    else:
        count = first(rows, pattern)
    print(f'    {label:18} {count / max(node_n, 1):9.0f}')
EOF
