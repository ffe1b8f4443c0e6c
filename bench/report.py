#!/usr/bin/env python3
"""Usage: bench/report.py [--strict] [--plots DIR] RESULTS_DIR [RESULTS_DIR...]

Reads the JSON results of the benchmark programs and prints the table:
metric, the SDK's figure, the baseline's figure, their ratio, the ceiling
and the SDK's share of it where there is one, the goal, and whether it holds.

With several directories (one per run of the whole table) it prints, for
each row, the medians, the range of the ratios and in how many runs the goal
held. --plots DIR writes log-throughput.png and status-batch-latency.png
there (matplotlib). Then the lines the SDK's bounded queue dropped, where a
row counts them. Exits 1 when a benchmark reported an error, and with
--strict also when a row of the table has no figure; 2 for a bad command
line. bench/run runs the benchmarks and then this."""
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
            text = f.read()
        if not text.strip():
            continue  # a program none of whose benchmarks matched --filter
        data = json.loads(text)
        for b in data.get("benchmarks", []):
            # With repetitions, the median stands for the benchmark.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = "/".join(p for p in b["run_name"].split("/")
                            if not re.fullmatch(r"(iterations:\d+|repeats:\d+|real_time|manual_time|min_time:.*)", p))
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


# (metric, unit, sdk benchmark, sdk field, baseline benchmark, baseline field, goal[, paired])
# Goals: ("ratio<=", x): SDK / baseline at most x; ("ratio>=", x): at least x;
# ("<", x): the SDK's figure under x; None: shown, no goal. `paired`, for the
# benchmarks that run the SDK, its baseline and the ceiling in turns: the
# ceiling's field and the fields of the medians of the per-round ratios,
# which stand for the ratios.
ROWS = []
THREADS = (1, 2, 4, 8)
LOG_FAMILIES = ((0, "one fixed line"), (1, "lines formatted as the exports post them"))
for arg, what in LOG_FAMILIES:
    for t in THREADS:
        ROWS.append((f"1. log lines through the hub, {what}, {t} posting thread{'s' if t > 1 else ''}", "lines/s",
                     f"log/{t}/{arg}", "sdk_lines_per_s", f"log/{t}/{arg}", "floor_lines_per_s", ("ratio>=", 1.0),
                     {"ceiling": "ceiling_lines_per_s", "ratio": "floor_ratio", "to_ceiling": "ceiling_ratio"}))
# The same line from every call: a command before Olun_Init, through the
# exports of the shipped library. Only the SDK's queue is bounded: the lines
# it dropped are counted apart (print_drops).
for t in THREADS:
    ROWS.append((f"1. log lines through the exports (a command before Olun_Init), "
                 f"{t} calling thread{'s' if t > 1 else ''}", "lines/s", f"exports/{t}", "sdk_lines_per_s", f"exports/{t}", "floor_lines_per_s", ("ratio>=", 1.0),
                 {"ceiling": "ceiling_lines_per_s", "ratio": "floor_ratio", "to_ceiling": "ceiling_ratio",
                  "dropped": "sdk_dropped", "posted": "lines_per_round"}))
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
    ROWS.append((f"9. hub, a batch of {n} distinct names", "entries/s", f"batch/sdk/{n}", "entries_per_s",
                 f"batch/floor/{n}", "entries_per_s", None))
# The SDK, the floor and the stand-ins' link alone push in turns in one
# benchmark (wire_bench.cpp), so that the three meet the same machine.
BATCH_GOALS = {100: ("ratio<=", 1.5), 1000: ("ratio<=", 3.0)}
for n in (1, 10, 100, 1000):
    ROWS.append((f"9. server push of {n} distinct names to the last callback, p50", "us", f"pushbatch/{n}",
                 "sdk_p50_us", f"pushbatch/{n}", "floor_p50_us", BATCH_GOALS.get(n)))
# The stand-in status viewer's own share of the same pushes, without the SDK:
# what the row above adds to it is the SDK's.
for n in (100, 1000):
    ROWS.append((f"9. the stand-ins' client link alone (no SDK), {n} distinct names, p50", "us",
                 f"pushbatch/{n}", "link_p50_us", f"pushbatch/{n}", "floor_p50_us", None))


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


def evaluate(runs, row):
    """The figures of one row in one run: SDK, baseline, ratio, ceiling,
    SDK / ceiling, whether the goal holds (None without a goal), and whether
    a figure is missing."""
    metric, unit, sb, sf, bb, bf, goal = row[:7]
    paired = row[7] if len(row) > 7 else None
    s = figure(runs, sb, sf)
    b = figure(runs, bb, bf) if bb else None
    ratio = s / b if s is not None and b not in (None, 0) else None
    c = to_ceiling = None
    if paired:
        c = figure(runs, sb, paired["ceiling"])
        ratio = figure(runs, sb, paired["ratio"])
        to_ceiling = figure(runs, sb, paired["to_ceiling"])
    missing = s is None or (bb and b is None) or (paired and (c is None or ratio is None))
    ok = None
    if goal:
        kind, x = goal
        if kind == "ratio<=":
            ok = ratio is not None and ratio <= x
        elif kind == "ratio>=":
            ok = ratio is not None and ratio >= x
        elif kind == "<":
            ok = s is not None and s < x
        else:
            ok = s is not None and s <= x
    return {"sdk": s, "baseline": b, "ratio": ratio, "ceiling": c, "to_ceiling": to_ceiling, "ok": ok,
            "missing": missing}


def goal_text(row):
    goal, unit = row[6], row[1]
    if not goal:
        return "—"
    kind, x = goal
    return {"ratio<=": f"ratio ≤ {x:g}", "ratio>=": f"ratio ≥ {x:g}", "<": f"< {x:g} {unit}"}.get(kind, f"≤ {x:g}")


def without_figures(missing):
    return f"({len(missing)} row(s) without figures.)" if missing else ""


def print_table(runs):
    print("| Metric | Unit | SDK | Baseline | Ratio | Ceiling | SDK / ceiling | Goal | Holds |")
    print("|---|---|---:|---:|---:|---:|---:|---|---|")
    failed, missing = 0, []
    for row in ROWS:
        e = evaluate(runs, row)
        if e["missing"]:
            missing.append(row[0])
        holds = ""
        if e["ok"] is not None:
            holds = "yes" if e["ok"] else ("no data" if e["sdk"] is None else "**no**")
            # A row without figures (left out by --filter, or a benchmark that
            # failed, which is reported apart) is not counted as a goal missed.
            failed += 0 if e["ok"] or e["sdk"] is None else 1
        has_ceiling = len(row) > 7
        print(f"| {row[0]} | {row[1]} | {fmt(e['sdk'])} | {fmt(e['baseline'])} | {fmt(e['ratio'])} "
              f"| {fmt(e['ceiling']) if has_ceiling else ''} | {fmt(e['to_ceiling']) if has_ceiling else ''} "
              f"| {goal_text(row)} | {holds} |")
    print()
    print(f"{failed} goal(s) not held." if failed else "Every goal holds.", without_figures(missing))
    return missing


def span(values):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else f"{fmt(lo)} – {fmt(hi)}"


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def print_repeats(all_runs):
    """One line per row over N runs: each goal held in k of N, and the range
    of its ratios (and of the ratios to the ceiling)."""
    n = len(all_runs)
    print(f"Over {n} runs of the whole table:")
    print()
    print("| Metric | Unit | SDK (median) | Baseline (median) | Ratio, range | SDK / ceiling, range | Goal | Held |")
    print("|---|---|---:|---:|---:|---:|---|---|")
    short = 0
    missing = []
    for row in ROWS:
        es = [evaluate(runs, row) for runs in all_runs]
        if any(e["missing"] for e in es):
            missing.append(row[0])
        held = ""
        if row[6] and all(e["sdk"] is None for e in es):
            held = "no data"
        elif row[6]:
            k = sum(1 for e in es if e["ok"])
            held = f"{k} of {n}" if k == n else f"**{k} of {n}**"
            short += 0 if k == n else 1
        has_ceiling = len(row) > 7
        print(f"| {row[0]} | {row[1]} | {fmt(median(e['sdk'] for e in es))} "
              f"| {fmt(median(e['baseline'] for e in es))} | {span(e['ratio'] for e in es)} "
              f"| {span(e['to_ceiling'] for e in es) if has_ceiling else ''} | {goal_text(row)} | {held} |")
    print()
    print(f"{short} goal(s) not held in every run." if short else f"Every goal held in {n} of {n} runs.",
          without_figures(missing))
    return missing


def print_drops(all_runs):
    """The lines the SDK's bounded log queue dropped in the rows that count
    them, as the library's own notices of lost lines said: per run, of the
    lines its rounds posted."""
    rows = [row for row in ROWS if len(row) > 7 and "dropped" in row[7]]
    if not rows:
        return
    print()
    print("Lines the SDK dropped at its log bound (its notices of lost lines), per run:")
    print()
    for row in rows:
        b = row[2]
        counts = []
        for runs in all_runs:
            dropped = figure(runs, b, row[7]["dropped"])
            per_round = figure(runs, b, row[7]["posted"])
            rounds = runs[b].get("iterations") if b in runs else None
            if dropped is None or not per_round or not rounds:
                counts.append("—")
                continue
            posted = per_round * rounds
            counts.append(f"{dropped:.0f} of {fmt(posted)} ({100 * dropped / posted:.1f} %)")
        print(f"- {row[0]}: {'; '.join(counts)}")


def plot(all_runs, directory):
    """Two pictures of how the figures grow: log throughput against posting
    threads (SDK, baseline, ceiling), and latency against the number of
    distinct names in a batch (SDK, baseline, and end to end the stand-ins'
    link alone). With several runs, each point is the median and the bar
    the range."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def series(name_of, field):
        mids, lows, highs = [], [], []
        for x in name_of.keys():
            values = [v for v in (figure(runs, name_of[x], field) for runs in all_runs) if v is not None]
            m = median(values)
            mids.append(m if m is not None else float("nan"))
            lows.append(m - min(values) if values else 0)
            highs.append(max(values) - m if values else 0)
        return mids, [lows, highs]

    styles = {"SDK": dict(marker="o", color="tab:blue"), "plain queue (baseline)": dict(marker="s", color="tab:gray"),
              "lock-free queue (ceiling)": dict(marker="^", color="tab:green", linestyle="--"),
              "the stand-ins' link alone": dict(marker="v", color="tab:orange", linestyle=":")}
    runs_note = f" (median of {len(all_runs)} runs, bars: range)" if len(all_runs) > 1 else ""

    def finish(fig, axes, ylabel, title, file_name):
        axes[0].set_ylabel(ylabel)
        axes[0].legend(fontsize=8)
        fig.suptitle(title, fontsize=11)
        fig.tight_layout()
        fig.savefig(os.path.join(directory, file_name), dpi=110)
        plt.close(fig)

    panels = [(f"log/{{t}}/{arg}", f"Log lines through the hub, {what}") for arg, what in LOG_FAMILIES]
    panels.append(("exports/{t}", "Log lines through the exports"))
    fig, axes = plt.subplots(1, len(panels), figsize=(5.5 * len(panels), 4.2), sharey=True)
    for ax, (pattern, title) in zip(axes, panels):
        for label, who in (("SDK", "sdk"), ("plain queue (baseline)", "floor"), ("lock-free queue (ceiling)", "ceiling")):
            mids, err = series({t: pattern.format(t=t) for t in THREADS}, f"{who}_lines_per_s")
            ax.errorbar(THREADS, [m / 1e6 for m in mids], yerr=[[e / 1e6 for e in err[0]], [e / 1e6 for e in err[1]]],
                        label=label, capsize=3, **styles[label])
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("posting threads")
        ax.set_xscale("log", base=2)
        ax.set_xticks(THREADS, [str(t) for t in THREADS])
        ax.grid(True, alpha=0.3)
        ax.set_ylim(bottom=0)
    finish(fig, axes, "million lines per second", "Log throughput against posting threads" + runs_note,
           "log-throughput.png")

    names = (1, 10, 100, 1000)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for ax, (prefix, title) in zip(axes, (("batch", "In the hub: posting to the last callback"),
                                          ("pushbatch", "End to end: server push to the last callback"))):
        lines = [("SDK", "sdk"), ("plain queue (baseline)", "floor")]
        if prefix == "pushbatch":
            lines.append(("the stand-ins' link alone", "link"))
        for label, who in lines:
            if prefix == "pushbatch":  # one benchmark, a field for each
                mids, err = series({n: f"{prefix}/{n}" for n in names}, f"{who}_p50_us")
            else:
                mids, err = series({n: f"{prefix}/{who}/{n}" for n in names}, "p50_us")
            ax.errorbar(names, mids, yerr=err, label=label, capsize=3, **styles[label])
        if prefix == "pushbatch":
            ax.legend(fontsize=8)  # the one panel with the link's line
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("distinct names in the batch")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(names, [str(n) for n in names])
        ax.grid(True, which="both", alpha=0.3)
    finish(fig, axes, "p50 latency of the whole batch (µs)",
           "Status batch latency against distinct names in the batch" + runs_note, "status-batch-latency.png")


def usage_error(text):
    print(f"report.py: {text} (see --help)", file=sys.stderr)
    sys.exit(2)


def main():
    strict = False
    plots = None
    args = []
    argv = sys.argv[1:]
    while argv:
        a = argv.pop(0)
        if a in ("-h", "--help"):
            print(__doc__)
            sys.exit(0)
        elif a == "--strict":
            strict = True
        elif a == "--plots":
            if not argv:
                usage_error("--plots needs a directory")
            plots = argv.pop(0)
        elif a.startswith("-"):
            usage_error(f"unknown argument {a}")
        elif not os.path.isdir(a):
            usage_error(f"{a} is not a directory of results")
        else:
            args.append(a)
    if not args:
        usage_error("no RESULTS_DIR given")
    all_runs = [load(d) for d in args]
    if len(all_runs) == 1:
        missing = print_table(all_runs[0])
    else:
        missing = print_repeats(all_runs)
    print_drops(all_runs)
    if plots:
        plot(all_runs, plots)
    for e in ERRORS:
        print(f"error: {e}", file=sys.stderr)
    if strict:
        for m in missing:
            print(f"no figure: {m}", file=sys.stderr)
    sys.exit(1 if ERRORS or (strict and missing) else 0)


if __name__ == "__main__":
    main()
