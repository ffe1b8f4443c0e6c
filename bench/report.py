#!/usr/bin/env python3
"""Usage: bench/report.py [--strict] [--plots DIR] RESULTS_DIR [RESULTS_DIR...]

Reads the JSON results of the benchmark programs and prints the table:
metric, the SDK's figure, the baseline's figure, their ratio, the ceiling
and the SDK's share of it where there is one, the goal, and whether it holds.

With several directories (one per run of the whole table) it prints, for
each row, the medians, the range of the ratios and in how many runs the goal
held. The log rows show the share of the lines their SDK rounds posted
that the SDK's bounded log queue dropped (with several directories, its
range). --plots DIR writes log-throughput.png,
log-throughput-exports.png and status-batch-latency.png there
(matplotlib); a panel none of whose figures the results hold (a run with
--filter) is left out, a picture left with none is not drawn, and the report
says so. Exits 1 when a benchmark reported an error, and with --strict also
when a row of the table has no figure; 2 for a bad command line. bench/run
runs the benchmarks and then this."""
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
                     {"ceiling": "ceiling_lines_per_s", "ratio": "floor_ratio", "to_ceiling": "ceiling_ratio",
                      "dropped": "sdk_dropped", "posted": "lines_per_round"}))
# Through the exports of the shipped library as an application loads it,
# before and after an unload from inside a callback in the same process:
# without a session, a command before Olun_Init posts its refusal; with a
# session open, a parameter request for a device type that does not exist
# posts its formatted line. Only the SDK's queue is bounded: the share of
# lines it dropped stands beside each row.
PHASES = (("before", "before the unload inside a callback"), ("after", "after the unload inside a callback"))
EXPORT_MODES = (("none", "no session"), ("session", "session open"))
for phase, when in PHASES:
    for mode, what in EXPORT_MODES:
        for t in THREADS:
            ROWS.append((f"1. log lines through the exports, {what}, {t} calling thread{'s' if t > 1 else ''}, {when}",
                         "lines/s", f"exports/{phase}/{mode}/{t}", "sdk_lines_per_s", f"exports/{phase}/{mode}/{t}",
                         "floor_lines_per_s", ("ratio>=", 1.0),
                         {"ceiling": "ceiling_lines_per_s", "ratio": "floor_ratio", "to_ceiling": "ceiling_ratio",
                          "dropped": "sdk_dropped", "posted": "lines_per_round"}))
for p, g in (("p50", 1.5), ("p99", 2.0)):
    ROWS.append((f"2. OnStatus to status callback, {p}", "us", "status/sdk", f"{p}_us", "status/floor", f"{p}_us",
                 ("ratio<=", g)))
# The same entry through the exports: the host's OnStatus on the program's
# thread, the session's worker to the application's callback, in turns with
# the handoff in one benchmark.
for phase, when in PHASES:
    for p, g in (("p50", 1.5), ("p99", 2.0)):
        ROWS.append((f"2. OnStatus to status callback through the exports (session open), {when}, {p}", "us",
                     f"status/exports/{phase}", f"sdk_{p}_us", f"status/exports/{phase}", f"floor_{p}_us",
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
ROWS.append(("8. unload from inside a callback: its dlclose until the worker's thread ended", "ms",
             "exports/unload-inside", "worker_end_ms", None, None, None))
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


def dropped_share(runs, row):
    """The share of the lines its SDK rounds posted that the SDK dropped at
    its log bound (as its notices of lost lines said), for a row that counts
    them; None otherwise or without figures."""
    if not counts_drops(row):
        return None
    paired, b = row[7], row[2]
    dropped = figure(runs, b, paired["dropped"])
    per_round = figure(runs, b, paired["posted"])
    rounds = runs[b].get("iterations") if b in runs else None
    if dropped is None or not per_round or not rounds:
        return None
    return dropped / (per_round * rounds)


def counts_drops(row):
    return len(row) > 7 and "dropped" in row[7]


def evaluate(runs, row):
    """The figures of one row in one run: SDK, baseline, ratio, ceiling,
    SDK / ceiling, the dropped share, whether the goal holds (None without a
    goal), and whether a figure is missing."""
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
    return {"sdk": s, "baseline": b, "ratio": ratio, "ceiling": c, "to_ceiling": to_ceiling,
            "dropped": dropped_share(runs, row), "ok": ok, "missing": missing}


def goal_text(row):
    goal, unit = row[6], row[1]
    if not goal:
        return "—"
    kind, x = goal
    return {"ratio<=": f"ratio ≤ {x:g}", "ratio>=": f"ratio ≥ {x:g}", "<": f"< {x:g} {unit}"}.get(kind, f"≤ {x:g}")


def without_figures(missing):
    return f"({len(missing)} row(s) without figures.)" if missing else ""


def percent(v):
    return "—" if v is None else f"{100 * v:.1f} %"


def percent_span(values):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    lo, hi = percent(min(values)), percent(max(values))
    return lo if lo == hi else f"{lo[:-2]} – {hi}"


def print_table(runs):
    print("| Metric | Unit | SDK | Baseline | Ratio | Ceiling | SDK / ceiling | Dropped | Goal | Holds |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|---|")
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
              f"| {percent(e['dropped']) if counts_drops(row) else ''} | {goal_text(row)} | {holds} |")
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
    print("| Metric | Unit | SDK (median) | Baseline (median) | Ratio, range | SDK / ceiling, range | Dropped, range "
          "| Goal | Held |")
    print("|---|---|---:|---:|---:|---:|---:|---|---|")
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
              f"| {span(e['to_ceiling'] for e in es) if has_ceiling else ''} "
              f"| {percent_span(e['dropped'] for e in es) if counts_drops(row) else ''} | {goal_text(row)} | {held} |")
    print()
    print(f"{short} goal(s) not held in every run." if short else f"Every goal held in {n} of {n} runs.",
          without_figures(missing))
    return missing


def plot(all_runs, directory):
    """Three pictures of how the figures grow: log throughput against
    posting threads through the hub and through the exports (SDK, baseline,
    ceiling), and latency against the number of distinct names in a batch
    (SDK, baseline, and end to end the stand-ins' link alone). With several
    runs, each point is the median and the bar the range. A panel none of
    whose figures the results hold is left out, and a picture left with no
    panel is not drawn (and an older one of that name removed); each is said
    on standard output."""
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

    def has_data(name_of, field):
        values = (figure(runs, n, field) for runs in all_runs for n in name_of.values())
        return any(v is not None and v > 0 for v in values)

    styles = {"SDK": dict(marker="o", color="tab:blue"), "plain queue (baseline)": dict(marker="s", color="tab:gray"),
              "lock-free queue (ceiling)": dict(marker="^", color="tab:green", linestyle="--"),
              "the stand-ins' link alone": dict(marker="v", color="tab:orange", linestyle=":")}
    runs_note = f" (median of {len(all_runs)} runs, bars: range)" if len(all_runs) > 1 else ""

    def draw(panels, file_name, ylabel, title, style_axes, scale=1.0, sharey=False, columns=None):
        """panels: (title, [(label, style, {x: benchmark}, field)]), in
        rows of `columns` (default: one row); the figures are divided by
        `scale`."""
        path = os.path.join(directory, file_name)
        kept = []
        for panel in panels:
            if any(has_data(names, field) for _, _, names, field in panel[1]):
                kept.append(panel)
            else:
                print(f"{file_name}: panel \"{panel[0]}\" left out: these results hold none of its figures.")
        if not kept:
            print(f"{file_name}: not drawn: these results hold none of its figures.")
            if os.path.exists(path):
                os.remove(path)
            return
        columns = min(columns or len(kept), len(kept))
        rows = (len(kept) + columns - 1) // columns
        fig, grid = plt.subplots(rows, columns, figsize=(5.5 * columns, 4.2 * rows), sharey=sharey, squeeze=False)
        axes = [ax for row in grid for ax in row]
        for ax in axes[len(kept):]:
            ax.set_visible(False)
        for ax, (panel_title, lines) in zip(axes, kept):
            for label, style, names, field in lines:
                mids, err = series(names, field)
                ax.errorbar(list(names.keys()), [m / scale for m in mids],
                            yerr=[[e / scale for e in err[0]], [e / scale for e in err[1]]], label=label, capsize=3,
                            **styles[style])
            ax.set_title(panel_title, fontsize=10)
            ax.legend(fontsize=7)
        # Once every panel is drawn: a limit set earlier would freeze the
        # limits that the panels share at the first panel's figures.
        for ax in axes[:len(kept)]:
            style_axes(ax)
        for row in grid:
            row[0].set_ylabel(ylabel)
        fig.suptitle(title, fontsize=11)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)

    def by_threads(pattern):
        return {t: pattern.format(t=t) for t in THREADS}

    # The three queues of a log panel, each a line of its own.
    def log_series(names):
        return [(label, label, names, f"{who}_lines_per_s") for label, who in
                (("SDK", "sdk"), ("plain queue (baseline)", "floor"), ("lock-free queue (ceiling)", "ceiling"))]

    log_panels = [(f"Log lines through the hub, {what}", log_series(by_threads(f"log/{{t}}/{arg}")))
                  for arg, what in LOG_FAMILIES]
    export_panels = [(f"{what[0].upper()}{what[1:]}, {when}",
                      log_series(by_threads(f"exports/{phase}/{mode}/{{t}}")))
                     for mode, what in EXPORT_MODES for phase, when in PHASES]

    def log_axes(ax):
        ax.set_xlabel("posting threads")
        ax.set_xscale("log", base=2)
        ax.set_xticks(THREADS, [str(t) for t in THREADS])
        ax.grid(True, alpha=0.3)
        ax.set_ylim(bottom=0)

    draw(log_panels, "log-throughput.png", "million lines per second",
         "Log throughput through the hub against posting threads" + runs_note, log_axes, scale=1e6, sharey=True)
    draw(export_panels, "log-throughput-exports.png", "million lines per second",
         "Log lines through the exports of the loaded library against calling threads" + runs_note, log_axes,
         scale=1e6, sharey=True, columns=2)

    names = (1, 10, 100, 1000)
    # The end-to-end pushes are one benchmark, a field for each.
    batch_panels = [("In the hub: posting to the last callback",
                     [(label, label, {n: f"batch/{who}/{n}" for n in names}, "p50_us")
                      for label, who in (("SDK", "sdk"), ("plain queue (baseline)", "floor"))]),
                    ("End to end: server push to the last callback",
                     [(label, label, {n: f"pushbatch/{n}" for n in names}, f"{who}_p50_us")
                      for label, who in (("SDK", "sdk"), ("plain queue (baseline)", "floor"),
                                         ("the stand-ins' link alone", "link"))])]

    def batch_axes(ax):
        ax.set_xlabel("distinct names in the batch")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(names, [str(n) for n in names])
        ax.grid(True, which="both", alpha=0.3)

    draw(batch_panels, "status-batch-latency.png", "p50 latency of the whole batch (µs)",
         "Status batch latency against distinct names in the batch" + runs_note, batch_axes)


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
