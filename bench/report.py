#!/usr/bin/env python3
"""The ratio table of one run: reads Google Benchmark JSON files and prints
each figure next to its target.

    report.py OUT.json...            the table
    report.py --marks TRACE          system calls between bench marks in an
                                     strace -f output (see support/marks.hpp)
"""
import collections
import json
import re
import sys

PASS_ADDED_NS = 2.0
RATIO = 1.2


def load(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    rows.append((b["name"], None))
                else:
                    rows.append((b["name"], b))
    return rows


def verdict(ok):
    return "ok" if ok else "MISS"


def table(paths):
    rows = load(paths)
    print(f"{'benchmark':58} {'reference':>12} {'module':>12} {'ratio':>7}  {'target':16} {''}")
    for name, b in rows:
        if b is None:
            print(f"{name:58} {'error':>12}")
            continue
        if name.startswith("passthrough/"):
            ref, mod = b["direct_ns"], b["module_ns"]
            added, allocs = b["added_ns"], b["allocs_added"]
            extra = f"+{added:.1f} ns, {allocs:g} allocs"
            # Only over noop is the difference the module's own cost; over
            # posix it drowns in the system call, and bare is a reference.
            if name.startswith("passthrough/noop/"):
                target, v = "<=2 ns, 0 allocs", verdict(added <= PASS_ADDED_NS and allocs == 0)
            else:
                target, v = "0 allocs", verdict(allocs == 0)
            print(f"{name:58} {ref:10.1f}ns {mod:10.1f}ns {b['ratio']:7.3f}  "
                  f"{target:16} {v} ({extra})")
            continue
        if name.startswith("smb/"):
            smb_row(name, b)
            continue
        if name.startswith("versions/"):
            versions_row(name, b)
            continue
        if "/floors/" in name:
            # The earlier dirent floor against the minimal one: no target.
            print(f"{name:58} {b['floor_ns']/1000:10.1f}us {b['floor_dirent_ns']/1000:10.1f}us "
                  f"{b['ratio']:7.3f}  {'(dirent floor)':16} -")
            continue
        if "/containment/" in name:
            print(f"{name:58} {b['unchecked_ns']/1000:10.1f}us {b['module_ns']/1000:10.1f}us "
                  f"{b['ratio']:7.3f}  {'(containment)':16} - "
                  f"({b['added_ns']/1000:+.1f} us per request)")
            continue
        ref, mod, ratio = b["floor_ns"], b["module_ns"], b["ratio"]
        extra = ""
        if "peak_bytes_per_entry" in b:
            extra = f" ({b['peak_bytes_per_entry']:.0f} B/entry peak)"
        print(f"{name:58} {ref/1000:10.1f}us {mod/1000:10.1f}us {ratio:7.3f}  "
              f"{'<=1.2x floor':16} {verdict(ratio <= RATIO)}{extra}")
    slopes(rows)


def smb_row(name, b):
    """bench_smb: throughput against the local file, a stat against a local
    stat plus one round trip, memory per idle connection."""
    if name.startswith("smb/idle_connections"):
        per = b["KiB_per_connection"]
        print(f"{name:58} {'':>12} {per:9.1f}KiB {'':>7}  {'<=1024 KiB/conn':16} "
              f"{verdict(per <= b['target_KiB'])}")
    elif name.startswith("smb/stat"):
        print(f"{name:58} {b['local_plus_rtt_ns']/1000:10.1f}us {b['smb_ns']/1000:10.1f}us "
              f"{b['ratio']:7.3f}  {'<=3x stat+RTT':16} {verdict(b['ratio'] <= b['target'])}")
    else:
        speed, target = b["speed_vs_local"], b["target"]
        goal = f">={target:g}x local speed" if target else "(none)"
        print(f"{name:58} {b['local_ns']/1e6:10.1f}ms {b['smb_ns']/1e6:10.1f}ms {speed:7.3f}  "
              f"{goal:16} {verdict(speed >= target) if target else '-'} "
              f"({b['smb_MiB_per_s']:.0f} MiB/s)")


def versions_row(name, b):
    """bench_smb_versions: a previous version over SMB against the same on
    the live file, and the same ratio through the chain in process."""
    print(f"{name:58} {b['live_ns']/1000:10.1f}us {b['version_ns']/1000:10.1f}us "
          f"{b['ratio']:7.3f}  chain {b['chain_ratio']:.2f}x, SMB {b['smb_over_chain']:.1f}x the chain")


def slopes(rows):
    """Cost per examined entry, from the first and last match of each size."""
    groups = collections.defaultdict(dict)
    for name, b in rows:
        m = re.match(r"(redirect/.+)/match:(first|last)$", name)
        if m and b is not None and "examined" in b:
            groups[m.group(1)][m.group(2)] = b
    if not groups:
        return
    print()
    print(f"{'per examined entry (last - first match)':58} {'floor':>12} {'module':>12} {'ratio':>7}")
    for key in sorted(groups):
        g = groups[key]
        if "first" not in g or "last" not in g:
            continue
        n = g["last"]["examined"] - g["first"]["examined"]
        if n <= 0:
            continue
        f = (g["last"]["floor_ns"] - g["first"]["floor_ns"]) / n
        s = (g["last"]["module_ns"] - g["first"]["module_ns"]) / n
        print(f"{key:58} {f:10.0f}ns {s:10.0f}ns {s / f if f > 0 else 0:7.2f}")
    enum_slopes(rows)


def enum_slopes(rows):
    """Cost per listed entry between consecutive sizes of each listing."""
    sizes = collections.defaultdict(dict)
    for name, b in rows:
        m = re.match(r"(enum/(?:posix|syscalls)/\w+)/snaps:(\d+)$", name)
        if m and b is not None:
            sizes[m.group(1)][int(m.group(2))] = b
    if not sizes:
        return
    print()
    print(f"{'per listed entry (between sizes)':58} {'floor':>12} {'module':>12} {'ratio':>7}")
    for key in sorted(sizes):
        ns = sorted(sizes[key])
        for lo, hi in zip(ns, ns[1:]):
            a, z = sizes[key][lo], sizes[key][hi]
            f = (z["floor_ns"] - a["floor_ns"]) / (hi - lo)
            s = (z["module_ns"] - a["module_ns"]) / (hi - lo)
            print(f"{key + f' {lo}..{hi}':58} {f:10.0f}ns {s:10.0f}ns {s / f if f > 0 else 0:7.2f}")


def marks(path):
    counts = {}
    section = None
    for line in open(path):
        m = re.search(r'write\(-1, "bench-mark:(\w+)"', line)
        if m:
            w = m.group(1)
            section = w if w != "end" and w not in counts else None
            if section:
                counts[section] = collections.Counter()
            continue
        if section:
            m = re.match(r"(?:\d+\s+)?(\w+)\(", line)
            if m:
                counts[section][m.group(1)] += 1
    for k, c in counts.items():
        calls = ", ".join(f"{n} {s}" for s, n in c.most_common())
        print(f"  {k:7} {sum(c.values()):5} system calls: {calls}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--marks":
        marks(sys.argv[2])
    else:
        table(sys.argv[1:])
