#!/usr/bin/env python3
"""Memory and speed of the node under each malloc setting, side by side in one run.

Each candidate is the same binaries with a different allocator or setting, given through the
environment (MALLOC_ARENA_MAX for glibc's arena cap, LD_PRELOAD for a library that replaces
malloc, and that library's own option variables), so every figure comes from the same build:

  1. the hostile RPC load (rpc_fuzz_load_bench) on one node per candidate, all at once, so
     that the machine's load is the same for each: VmHWM and VmRSS at the end of the load and
     after a quiet spell;
  2. the apply loop (apply_loop_bench: transactions a second through local ingress and the
     loop), the driver with its commit (engine_apply_bench, 10k and 100k accounts) and the RPC
     server (rpc_load_bench: requests a second), in rounds, the candidates in turn within
     each round, each figure as a ratio to glibc's default of the same round; the median of
     the rounds is reported.

  bench/allocator_compare.py BUILD_DIR [--fuzz-seconds 300] [--rounds 3] [--only NAME,...]
                                       [--skip-fuzz] [--skip-bench] [--measures TEXT]

BUILD_DIR is a tree configured with -DTESMIR_BENCH=ON -DTESMIR_MALLOC=glibc whose tesmir-node,
tools and benches (rpc_fuzz_load_bench, apply_loop_bench, engine_apply_bench, rpc_load_bench)
are built: the candidates replace glibc's malloc, so the node there must link no other.
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading

JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"

# name -> environment that selects it
CANDIDATES = {
    "glibc": {},
    "arena2": {"MALLOC_ARENA_MAX": "2"},
    "arena4": {"MALLOC_ARENA_MAX": "4"},
    "jemalloc": {"LD_PRELOAD": JEMALLOC},
    "jemalloc-bg": {"LD_PRELOAD": JEMALLOC,
                    "MALLOC_CONF": "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0"},
    # The settings the node's executable links (src/node/malloc_settings.cpp).
    "jemalloc-bg250": {"LD_PRELOAD": JEMALLOC,
                       "MALLOC_CONF": "background_thread:true,dirty_decay_ms:250,muzzy_decay_ms:0"},
    "mimalloc": {"LD_PRELOAD": MIMALLOC},
    "mimalloc-reset": {"LD_PRELOAD": MIMALLOC, "MIMALLOC_PAGE_RESET": "1"},
    "mimalloc-eager": {"LD_PRELOAD": MIMALLOC, "MIMALLOC_PAGE_RESET": "1", "MIMALLOC_DECOMMIT_DELAY": "0",
                       "MIMALLOC_SEGMENT_DECOMMIT_DELAY": "0"},
}


def env_for(extra):
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("MALLOC_") or k.startswith("MIMALLOC_") or k == "LD_PRELOAD")}
    env.update(extra)
    return env


def fuzz_all(build, names, seconds, log_dir):
    tool = os.path.join(build, "bench", "rpc_fuzz_load_bench")
    results, procs = {}, {}
    for i, name in enumerate(names):
        args = [tool, "--seconds", str(seconds), "--label", name, "--seed", str(i + 1)]
        for k, v in CANDIDATES[name].items():
            args += ["--env", f"{k}={v}"]
        out = open(os.path.join(log_dir, f"fuzz-{name}.txt"), "w")
        procs[name] = (subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env_for({})), out)
    for name, (p, out) in procs.items():
        p.wait()
        out.close()
        text = open(out.name).read()
        m = re.search(r"^summary (.*)$", text, re.M)
        results[name] = dict(kv.split("=", 1) for kv in m.group(1).split()) if m else None
        if p.returncode != 0:
            print(f"  {name}: the load run failed (exit {p.returncode}), see {out.name}")
    return results


def run(args, env, timeout=3600):
    """Runs a program; returns its output and the processor seconds it used (user and system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return out, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def benchmark_json(args, env):
    """The benchmarks of one Google Benchmark program, by name, from its JSON report, and the
    program's processor seconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        _, cpu = run(args + [f"--benchmark_out={out.name}", "--benchmark_out_format=json"], env)
        try:
            return {b["name"]: b for b in json.load(open(out.name))["benchmarks"]}, cpu
        except (ValueError, KeyError):
            return {}, cpu


# Each measure gives figures where more is better: a rate (wall clock), and the work done for a
# processor second (less disturbed by a loaded machine than the wall clock).
def apply_loop(build, env, data):
    got, cpu = benchmark_json([os.path.join(build, "bench", "apply_loop_bench"),
                               "--benchmark_filter=BM_LocalIngressAndApplyLoop"], dict(env, TESMIR_BENCH_DIR=data))
    f = {f"apply loop w{name.split('/')[1]} tx/s": b["tx_per_s"] for name, b in got.items() if "tx_per_s" in b}
    if f:
        f["apply loop runs/cpu-s"] = 1.0 / cpu
    return f


def engine_apply(build, env, data):
    got, cpu = benchmark_json([os.path.join(build, "bench", "engine_apply_bench"),
                               "--benchmark_filter=BM_ApplySignedTransfer/(10000|100000)/"],
                              dict(env, TESMIR_BENCH_DIR=data))
    # real_time is the mean time of one transaction through admission, apply and the commit.
    f = {f"driver {int(name.split('/')[1]) // 1000}k tx/s": 1000.0 / b["real_time"]
         for name, b in got.items() if b.get("time_unit") == "ms" and b.get("real_time")}
    if f:
        f["driver runs/cpu-s"] = 1.0 / cpu
    return f


RPC_ROWS = [("http", 1), ("http", 64), ("http", 256), ("websocket", 1), ("websocket", 64), ("websocket", 256)]


def rpc_row(build, env, transport, conns, seconds=2.0):
    # One row against the RPC server alone, so that the program's processor time (server and
    # clients) goes to that row's requests.
    out, cpu = run([os.path.join(build, "bench", "rpc_load_bench"), str(seconds), transport, str(conns), "rpc"], env)
    m = re.search(rf"^{transport}\s+{conns}\s+(\d+)", out, re.M)
    if not m:
        return {}
    rps = float(m.group(1))
    return {f"rpc {transport} {conns} req/s": rps, f"rpc {transport} {conns} req/cpu-ms": rps * seconds / cpu / 1000.0}


def measures(build, data):
    """Each measure runs one program under a candidate's environment. Within a round every
    measure runs for all the candidates back to back, so that a change in the machine's load
    falls on all of them alike."""
    m = [("apply loop", lambda env: apply_loop(build, env, data)),
         ("driver", lambda env: engine_apply(build, env, data))]
    for transport, conns in RPC_ROWS:
        m.append((f"rpc {transport} {conns}", lambda env, t=transport, c=conns: rpc_row(build, env, t, c)))
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--fuzz-seconds", type=float, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--skip-fuzz", action="store_true")
    ap.add_argument("--skip-bench", action="store_true")
    ap.add_argument("--measures", default="", help="only the measures whose name holds this text (apply, driver, rpc ...)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    linked = subprocess.run(["ldd", os.path.join(build, "src", "node", "tesmir-node")], capture_output=True, text=True).stdout
    if "jemalloc" in linked or "mimalloc" in linked:
        sys.exit("the node in this tree links an allocator of its own: configure it with -DTESMIR_MALLOC=glibc")
    names = [n for n in CANDIDATES if not a.only or n in a.only.split(",")]
    if "glibc" not in names:
        names.insert(0, "glibc")
    log_dir = tempfile.mkdtemp(prefix="allocator-compare-")
    print(f"candidates: {', '.join(names)}; logs in {log_dir}")

    if not a.skip_fuzz:
        print(f"\nhostile RPC load, {a.fuzz_seconds:.0f} s, one node per candidate at once:")
        fz = fuzz_all(build, names, a.fuzz_seconds, log_dir)
        base = fz.get("glibc")
        print(f"  {'candidate':<16}{'VmHWM MiB':>10}{'x':>7}{'VmRSS MiB':>11}{'x':>7}{'quiet RSS':>11}{'x':>7}"
              f"{'requests':>10}{'exit':>6}")
        for n in names:
            r = fz.get(n)
            if not r:
                print(f"  {n:<16} (no figures)")
                continue
            ratio = lambda k: float(r[k]) / float(base[k]) if base else float("nan")
            print(f"  {n:<16}{float(r['hwm_mib']):>10.1f}{ratio('hwm_mib'):>7.2f}{float(r['rss_mib']):>11.1f}"
                  f"{ratio('rss_mib'):>7.2f}{float(r['rss_quiet_mib']):>11.1f}{ratio('rss_quiet_mib'):>7.2f}"
                  f"{r['requests']:>10}{r['exit']:>6}")
        sys.stdout.flush()

    if not a.skip_bench:
        print(f"\nbenchmarks, {a.rounds} rounds, each figure over glibc's of the same round (median):")
        data = os.path.join(log_dir, "bench-data")
        ratios = {n: {} for n in names}
        raw = {n: {} for n in names}
        for rnd in range(a.rounds):
            figures = {n: {} for n in names}
            chosen = [m for m in measures(build, data) if a.measures in m[0]]
            for i, (what, measure) in enumerate(chosen):
                # The order turns with each measure and round: no candidate always runs first
                # or after the same one.
                k = (rnd * 3 + i) % len(names)
                for n in names[k:] + names[:k]:
                    figures[n].update(measure(env_for(CANDIDATES[n])))
            for n in names:
                print(f"  round {rnd + 1} {n}: " + ", ".join(f"{k} {v:.4g}" for k, v in figures[n].items()))
                for k, v in figures[n].items():
                    raw[n].setdefault(k, []).append(v)
                    g = figures["glibc"].get(k)
                    if g:
                        ratios[n].setdefault(k, []).append(v / g)
            sys.stdout.flush()
        keys = list(raw["glibc"].keys())
        print(f"\n  {'figure':<28}{'glibc':>10}" + "".join(f"{n:>15}" for n in names if n != "glibc"))
        for k in keys:
            row = f"  {k:<28}{statistics.median(raw['glibc'][k]):>10.4g}"
            for n in names:
                if n == "glibc":
                    continue
                vs = ratios[n].get(k)
                row += f"{statistics.median(vs):>15.3f}" if vs else f"{'-':>15}"
            print(row)
        print("  (glibc: the median figure; the others: the median of their ratios to glibc's in the same round)")

if __name__ == "__main__":
    main()
