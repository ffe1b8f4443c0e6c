#!/usr/bin/env python3
"""Reads the JSON results of the benchmark programs and prints the table:
metric, the SDK's figure, the baseline's figure, their ratio, the goal, and
whether it holds. Usage: report.py [--strict] RESULTS_DIR

Exits 1 when a benchmark reported an error, and with --strict also when a
row of the table has no figure."""
import glob
import json
import os
import re
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


ERRORS = []


def load(directory):
    runs = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            # With repetitions, the median stands for the benchmark.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = "/".join(p for p in b["run_name"].split("/")
                            if not re.fullmatch(r"(iterations:\d+|real_time|manual_time|min_time:.*)", p))
            if b.get("run_type") != "aggregate" and b.get("repetitions", 1) > 1:
                if name in runs:
                    continue  # the median comes later
            runs[name] = b
            if b.get("error_occurred"):
                ERRORS.append(f"{b['name']}: {b.get('error_message', '')}")
    return runs


def figure(runs, name, field):
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        return None
    if field == "time_ns":
        return b["real_time"] * TO_NS[b.get("time_unit", "ns")]
    if field == "time_ms":
        return b["real_time"] * TO_NS[b.get("time_unit", "ns")] / 1e6
    return b.get(field)


# (metric, unit, sdk benchmark, sdk field, baseline benchmark, baseline field, goal)
# Goals: ("ratio<=", x): SDK / baseline at most x; ("ratio>=", x): at least x;
# ("<", x): the SDK's figure under x; None: shown, no goal.
ROWS = []
for t in (1, 2, 4, 8):
    ROWS.append((f"1. log lines through the hub, {t} posting thread{'s' if t > 1 else ''}", "lines/s",
                 f"log/sdk/{t}", "lines_per_s", f"log/floor/{t}", "lines_per_s", ("ratio>=", 1.0)))
for p, g in (("p50", 1.5), ("p99", 2.0)):
    ROWS.append((f"2. OnStatus to status callback, {p}", "us", "status/sdk", f"{p}_us", "status/floor", f"{p}_us",
                 ("ratio<=", g)))
for via, bench in (("status channel", "push/sdk-status"), ("pipe variable", "push/sdk-variable")):
    for p, g in (("p50", 1.5), ("p99", 2.0)):
        ROWS.append((f"3. server push to status callback ({via}), {p}", "us", bench, f"{p}_us", "push/floor",
                     f"{p}_us", ("ratio<=", g)))
ROWS.append(("3. the stand-ins' transport alone (no SDK), p50", "us", "push/transport", "p50_us", "push/floor",
             "p50_us", None))
ROWS.append(("4. command until the server has read it, p50", "us", "commands", "sdk_p50_us", "commands",
             "floor_p50_us", ("ratio<=", 1.5)))
ROWS.append(("4. the stand-ins' transport alone (no SDK), p50", "us", "commands", "transport_p50_us", "commands",
             "floor_p50_us", None))
ROWS.append(("4. suppressed command on the caller's thread", "ns/call", "suppressed/sdk", "time_ns",
             "suppressed/floor", "time_ns", None))
ROWS.append(("5. Olun_GetStatusValueInt, alone", "ns/call", "value/sdk/0", "time_ns", "value/floor/0", "time_ns",
             ("ratio<=", 1.2)))
ROWS.append(("5. Olun_GetStatusValueInt, worker recording", "ns/call", "value/sdk/1", "time_ns", "value/floor/1",
             "time_ns", ("ratio<=", 1.2)))
ROWS.append(("6. idle session, CPU time in the window", "ms", "idle/sdk", "cpu_ms", "idle/floor", "cpu_ms", ("<", 5.0)))
ROWS.append(("6. idle session, worker wake-ups per status entry", "", "idle/sdk", "worker_wakeups_per_entry",
             None, None, ("<=", 1.5)))
ROWS.append(("6. idle session, process wake-ups per status entry", "", "idle/sdk", "wakeups_per_entry",
             "idle/floor", "wakeups_per_entry", None))
ROWS.append(("7. resident memory growth after 1M entries + 1M lines", "KiB", "memory/sdk", "growth_kib",
             "memory/floor", "growth_kib", ("<", 1024.0)))
ROWS.append(("7. the same once the allocator has returned its free pages", "KiB", "memory/sdk",
             "growth_after_trim_kib", "memory/floor", "growth_after_trim_kib", None))
ROWS.append(("8. load + unload of the library", "ms", "load/sdk", "time_ms", "load/floor", "time_ms", ("<", 5.0)))
ROWS.append(("8. Olun_Release of a connected session", "ms", "release/sdk", "time_ms", "release/floor", "time_ms",
             ("<", 5.0)))
for n in (1, 10, 100, 1000):
    ROWS.append((f"9. hub, {n} distinct names pending", "entries/s", f"batch/sdk/{n}", "entries_per_s",
                 f"batch/floor/{n}", "entries_per_s", None))
for n in (1, 10, 100, 1000):
    ROWS.append((f"9. server push of {n} distinct names to the last callback, p50", "us", f"pushbatch/sdk/{n}",
                 "p50_us", f"pushbatch/floor/{n}", "p50_us", None))


def fmt(v):
    if v is None:
        return "—"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.2f} M"
    if abs(v) >= 1e4:
        return f"{v / 1e3:.0f} k"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def main():
    strict = "--strict" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--strict"]
    runs = load(args[0])
    missing = []
    print("| Metric | Unit | SDK | Baseline | Ratio | Goal | Holds |")
    print("|---|---|---:|---:|---:|---|---|")
    failed = 0
    for metric, unit, sb, sf, bb, bf, goal in ROWS:
        s = figure(runs, sb, sf)
        b = figure(runs, bb, bf) if bb else None
        if s is None or (bb and b is None):
            missing.append(metric)
        ratio = s / b if s is not None and b not in (None, 0) else None
        goal_text, holds = "—", ""
        if goal:
            kind, x = goal
            if kind == "ratio<=":
                goal_text = f"ratio ≤ {x:g}"
                ok = ratio is not None and ratio <= x
            elif kind == "ratio>=":
                goal_text = f"ratio ≥ {x:g}"
                ok = ratio is not None and ratio >= x
            elif kind == "<":
                goal_text = f"< {x:g} {unit}"
                ok = s is not None and s < x
            else:
                goal_text = f"≤ {x:g}"
                ok = s is not None and s <= x
            holds = "yes" if ok else ("no data" if s is None else "**no**")
            failed += 0 if ok else 1
        print(f"| {metric} | {unit} | {fmt(s)} | {fmt(b)} | {fmt(ratio) if ratio is not None else '—'} "
              f"| {goal_text} | {holds} |")
    print()
    print(f"{failed} goal(s) not held." if failed else "Every goal holds.")
    for e in ERRORS:
        print(f"error: {e}", file=sys.stderr)
    if strict:
        for m in missing:
            print(f"no figure: {m}", file=sys.stderr)
    sys.exit(1 if ERRORS or (strict and missing) else 0)


if __name__ == "__main__":
    main()
