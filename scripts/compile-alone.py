#!/usr/bin/env python3
"""Checks that the sources a whole build compiles only inside a batch also compile alone.

A batch is one translation unit, so a source in it can lean on an include, a declaration or a
using-directive that only an earlier source of the batch brings; the build that batches it
(scripts/test.sh's, -DTESMIR_UNITY_WHOLE=ON) would never show it, and a tree configured by hand,
which compiles the same source alone, would fail. This reads the build tree's
compile_commands.json, takes each batch of a library under src/ apart, and compiles each of its
sources with the batch's own command and -fsyntax-only (no code is generated: only the parse and
the template instantiations it needs).

By default it compiles the sources of the folders only a whole build batches (the build tree's
unity_scopes.txt marks them): every other batch is the same in a tree configured by hand, so the
build itself has compiled it. --all compiles every batched source alone, as a tree configured
with -DTESMIR_UNITY=OFF would.

It also compiles each benchmark source under bench/ the same way: a tree with the test suites
defines the benchmark programs without building them (a tree configured with -DTESMIR_BENCH=ON
builds them), so this pass is what fails the test command when one of them stops compiling.

    scripts/compile-alone.py <build dir> [-j N] [--all] [--only REGEX]

Exits non-zero when a source does not compile alone, after printing what the compiler said
about it. A warning alone fails nothing: the batch's own compile shows the same warnings.
"""
import argparse
import concurrent.futures
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time

INCLUDE = re.compile(r'^#include\s+"([^"]+)"\s*$')


def alone_command(command, unity, source):
    """The batch's compile command turned into a syntax-only compile of one of its sources."""
    args = shlex.split(command)
    # The compiler cache runs no syntax-only compile: call the compiler itself.
    for i, a in enumerate(args[:4]):
        if os.path.basename(a) == "ccache":
            args = args[i + 1:]
            break
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MT", "-MF"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c"):
            continue
        out.append(source if a == unity else a)
    return out + ["-fsyntax-only"]


def sources_of(unity):
    with open(unity) as f:
        return [m.group(1) for m in map(INCLUDE.match, f) if m]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build")
    p.add_argument("-j", type=int, default=os.cpu_count())
    p.add_argument("--only", default=None, help="check only the sources whose path matches")
    p.add_argument("--all", action="store_true", help="every batched source, not only the whole build's folders")
    opts = p.parse_args()
    build = os.path.abspath(opts.build)
    root = None
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                root = line.split("=", 1)[1].strip()
    if not root:
        sys.exit(f"compile-alone: {build} is not a configured build tree")
    src_dir = os.path.join(root, "src") + os.sep
    whole_only = set()
    with open(os.path.join(build, "unity_scopes.txt")) as f:
        marked = False
        for line in f:
            words = line.split()
            if words and words[0] == "scope":
                marked = words[-1] == "whole"
            elif marked and len(words) == 2:
                whole_only.add(os.path.join(root, words[1]))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    bench_dir = os.path.join(root, "bench") + os.sep
    jobs = []
    benches = 0
    for e in entries:
        unity = e["file"]
        if unity.startswith(bench_dir):
            if not opts.only or re.search(opts.only, unity):
                jobs.append((unity, e["directory"], alone_command(e["command"], None, unity)))
                benches += 1
            continue
        if "/Unity/unity_" not in unity:
            continue
        for source in sources_of(unity):
            if not source.startswith(src_dir):
                continue
            if opts.only and not re.search(opts.only, source):
                continue
            if not opts.all and source not in whole_only:
                continue
            jobs.append((source, e["directory"], alone_command(e["command"], unity, source)))
    if len(jobs) == benches and not (opts.only and benches):
        sys.exit("compile-alone: the build tree batches none of those sources (configure with -DTESMIR_UNITY_WHOLE=ON)")

    def run(job):
        source, directory, cmd = job
        r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        return source, r.returncode, r.stdout + r.stderr

    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for source, code, said in pool.map(run, jobs):
            if code != 0:
                failed.append(source)
                print(f"compile-alone: {os.path.relpath(source, root)}:\n{said}", file=sys.stderr)
    took = time.monotonic() - started
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    failed_benches = sum(1 for source in failed if source.startswith(bench_dir))
    batched = len(jobs) - benches
    print(f"compile-alone: {batched - (len(failed) - failed_benches)} of {batched} batched sources compile alone, "
          f"{benches - failed_benches} of {benches} benchmark sources compile "
          f"({took:.0f} s, {used.ru_utime + used.ru_stime:.0f} s of processor time)")
    for source in failed:
        how = "does not compile" if source.startswith(bench_dir) else "does not compile alone"
        print(f"compile-alone: {how}: {os.path.relpath(source, root)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
