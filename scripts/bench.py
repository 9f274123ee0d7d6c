#!/usr/bin/env python3
# The driver of scripts/bench.sh (which builds, starts the Wine session and runs this): runs every
# benchmark group, prints each row as the median over the rounds with its min-max, and writes each
# group's tables into docs/performance.md between its markers and its summary row into the
# README (--print: only prints). A ratio is taken per round, from runs made one right after the
# other (ours and the twin's in turn, the order swapped every round), never from medians of runs
# made at different moments.
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "build" / "bench" / "bench"
WIN64 = REPO / "build" / "win64"
WINE = "/usr/lib/wine/wine64"
PAGE = REPO / "docs" / "performance.md"
README = REPO / "README.md"
GROUPS = ["messages", "monitor", "read", "base", "install", "startup", "package", "log", "queue"]
NATIVE = ("messages", "monitor", "read", "base")
# Rounds per group when --rounds is not given.
DEFAULT_ROUNDS = {"messages": 5, "monitor": 5, "read": 3, "base": 5, "install": 5, "startup": 40, "package": 5, "log": 3,
                  "queue": 9}
# The start-up group's runs of its rounds: the target is checked on each run's median.
STARTUP_RUNS = 3
# Each group's heading on the page (the summary row links to it) and the first cell of its
# summary row in the README.
HEADINGS = {
    "messages": "Messages and the block compression container (messages)",
    "monitor": "The monitor-event stream (monitor)",
    "read": "What a small input costs to read (read)",
    "base": "Base services against their standard twins (base)",
    "install": "install on a 100 MiB package (install)",
    "startup": "install's start-up (startup)",
    "startup-beside-build": "install's start-up beside a build (startup --beside-build)",
    "package": "Loading a setup package (package)",
    "log": "The log file (log)",
    "queue": "The notification queue (queue)",
}
# glibc's heap with its thresholds fixed: every block of the 4 MiB rows comes from the heap and a
# freed one stays there for the next, whatever ran before (by default the mmap threshold moves
# up after a large free, so the vector's blocks depend on the process's history).
FIXED_HEAP = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"}

failures = []


# --- What a group prints, and what is written of it ---------------------------------------------

class Report:
    """One group's lines (printed as they come) and its summary row."""

    def __init__(self):
        self.lines = []
        self.summary = None


report = Report()


def emit(text=""):
    report.lines.append(text)
    print(text)


def row(cells):
    emit("| " + " | ".join(cells) + " |")


def header(cells):
    row(cells)
    row(["---"] * len(cells))


def summarize(what, value, goal, met):
    """The group's row of the README's summary: what is compared, its headline figure with the
    spread, the goal and whether every round met it."""
    report.summary = [what, value, goal, met]


def fail(what):
    failures.append(what)
    print(f"FAILED: {what}")


def loadavg():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def load1():
    return Path("/proc/loadavg").read_text().split()[0]


def run(cmd, env=None, cwd=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(cmd, env=e, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def commit_stamp():
    """The commit, and whether the tree differs from it (the files this script writes aside)."""
    head = run(["git", "-C", str(REPO), "log", "-1", "--format=%h"]).stdout.strip() or "unknown"
    changed = run(["git", "-C", str(REPO), "status", "--porcelain", "--untracked-files=no", "--", ".",
                   ":!docs/performance.md", ":!README.md"]).stdout.strip()
    return head + (" with uncommitted changes" if changed else "")


def machine():
    model = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"{model}, {os.cpu_count()} cores"


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", heading.lower()))


def between(text, name, body, where):
    """text with the part between <!-- bench:NAME begin --> and <!-- bench:NAME end --> replaced."""
    begin, end = f"<!-- bench:{name} begin -->", f"<!-- bench:{name} end -->"
    i, j = text.find(begin), text.find(end)
    if i < 0 or j < i:
        raise SystemExit(f"{where} has no markers {begin} ... {end}")
    return text[:i + len(begin)] + "\n" + body.rstrip("\n") + "\n" + text[j:]


def write_group(key, stamp, lines):
    while lines and not lines[0].strip():
        lines = lines[1:]
    body = re.sub(r"\n{3,}", "\n\n", "\n".join([stamp, ""] + lines))
    PAGE.write_text(between(PAGE.read_text(), key, body, PAGE))


def write_summary(key, cells):
    """Rewrites the group's row of the README's summary table (its first cell links to the page),
    the other rows as they stand, in the groups' order."""
    text = README.read_text()
    begin, end = "<!-- bench:summary begin -->", "<!-- bench:summary end -->"
    i, j = text.find(begin), text.find(end)
    if i < 0 or j < i:
        raise SystemExit(f"{README} has no markers {begin} ... {end}")
    lines = text[i + len(begin):j].strip("\n").splitlines()
    head, rows = lines[:2], lines[2:]
    if len(head) < 2 or not head[1].startswith("|"):
        raise SystemExit(f"{README}: the summary between its markers has no table header")
    first = f"[{key}](docs/performance.md#{slug(HEADINGS[key])})"
    order = GROUPS[:GROUPS.index("startup") + 1] + ["startup-beside-build"] + GROUPS[GROUPS.index("startup") + 1:]
    keyed = {}
    for r in rows:
        m = re.match(r"^\| \[([\w-]+)\]", r)
        if m:
            keyed[m.group(1)] = r
    keyed[key] = "| " + " | ".join([first] + cells) + " |"
    rows = [keyed[k] for k in order if k in keyed]
    README.write_text(text[:i + len(begin)] + "\n" + "\n".join(head + rows) + "\n" + text[j:])


# --- Figures -----------------------------------------------------------------------------------

def med(values):
    return statistics.median(values)


def spread(values, fmt="{:.2f}"):
    return f"{fmt.format(med(values))} ({fmt.format(min(values))} to {fmt.format(max(values))})"


def goal_met(values, goal, higher_is_better=False):
    """Whether every round met the goal: "every round", "the median only (k of n rounds)" or
    "MISSED (k of n rounds)"."""
    ok = [(v >= goal) if higher_is_better else (v <= goal) for v in values]
    if all(ok):
        return "every round"
    if (med(values) >= goal) if higher_is_better else (med(values) <= goal):
        return f"the median only ({sum(ok)} of {len(ok)} rounds)"
    return f"MISSED ({sum(ok)} of {len(ok)} rounds)"


def goal_word(goal, higher_is_better=False):
    return f"{'at least' if higher_is_better else 'at most'} {goal:g}"


def goal_note(values, goal, higher_is_better=False):
    if goal is None:
        return ""
    met = goal_met(values, goal, higher_is_better)
    word = goal_word(goal, higher_is_better)
    if met == "every round":
        return f"goal {word}: met in every round"
    if met.startswith("the median"):
        return f"goal {word}: met by the median, THE SPREAD CROSSES IT ({met[len('the median only ('):-1]})"
    return f"goal {word}: {met.replace('(', '(only ', 1)}"


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def fmt_time(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.3g} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.3g} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.3g} µs"
    return f"{ns:.3g} ns"


def time_spread(values):
    return f"{fmt_time(med(values))} ({fmt_time(min(values))} to {fmt_time(max(values))})"


def fmt_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{n:,.0f} bytes"


# --- Google Benchmark rows ---------------------------------------------------------------------

def escape(name):
    """A benchmark's name as a regular expression of itself (spaces and <> stand as they are)."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def time_scale(b):
    return {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]


class GBench:
    def __init__(self, pin, min_time, warmup):
        self.pin = pin
        self.min_time = min_time
        self.warmup = warmup

    def command(self, args):
        cmd = [str(BENCH / "cm_benchmarks")] + args + ["--benchmark_format=json"]
        return (["taskset", "-c", str(self.pin)] if self.pin is not None else []) + cmd

    def time_ns(self, name, env=None):
        """One benchmark in a process of its own; its CPU time per iteration in ns."""
        r = run(self.command(["--benchmark_filter=^" + escape(name) + "$", f"--benchmark_min_time={self.min_time}",
                              f"--benchmark_min_warmup_time={self.warmup}"]), env)
        if r.returncode != 0:
            fail(f"{name}: exit code {r.returncode}: {r.stderr.strip()[-300:]}")
            return None
        found = [b for b in json.loads(r.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
        if len(found) != 1:
            fail(f"{name}: {len(found)} benchmarks matched")
            return None
        b = found[0]
        if b.get("error_occurred"):
            fail(f"{name}: {b.get('error_message')}")
            return None
        return b["cpu_time"] * time_scale(b)


def gbench_rounds(gb, names, rounds, env_of):
    """Every named benchmark once per round, in a process each; the order reversed every other
    round, so that each pair's two sides take turns at going first."""
    times = {n: [] for n in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else list(reversed(names))
        for n in order:
            times[n].append(gb.time_ns(n, env_of.get(n)))
    return times


def ratio_rounds(times, num, den):
    return [a / b for a, b in zip(times[num], times[den]) if a is not None and b is not None]


def gbench_table(gb, rounds, title, columns, rows, env_of=None):
    """rows: (label, [(num, den) per ratio column], goal). Times shown: the first pair's. Answers
    each row's per-round ratios, by label."""
    names = []
    for _, pairs, _ in rows:
        for num, den in pairs:
            for n in (num, den):
                if n not in names:
                    names.append(n)
    times = gbench_rounds(gb, names, rounds, env_of or {})
    emit(f"\n{title}\n")
    header(columns)
    ratios_of = {}
    for label, pairs, goal in rows:
        cells = [label]
        shown = []
        for num, den in pairs:
            for n in (den, num):
                if n not in shown:
                    shown.append(n)
        for n in shown:
            vals = [t for t in times[n] if t is not None]
            cells.append(time_spread(vals) if vals else "failed")
        notes = []
        ratios_of[label] = []
        for num, den in pairs:
            ratios = ratio_rounds(times, num, den)
            ratios_of[label].append(ratios)
            cells.append(spread(ratios) if ratios else "failed")
            if ratios and goal is not None:
                notes.append(goal_note(ratios, goal))
        row(cells + (["; ".join(notes)] if notes else []))
    return ratios_of


def group_messages(gb, rounds):
    got = gbench_table(
        gb, rounds,
        f"Messages against Protocol Buffers: theirs over ours (above 1: ours is faster), CPU time, "
        f"{plural(rounds, 'round')}, each benchmark in a process of its own",
        ["", "messages", "Protocol Buffers, string", "Protocol Buffers, bytes", "ratio, string", "ratio, bytes"],
        [("save (into a stream that keeps its block)", [("ProtoSave", "PacketSave"), ("ProtoSaveBytes", "PacketSave")], None),
         ("load into a reused message", [("ProtoLoad/reused", "PacketLoad/reused"),
                                         ("ProtoLoadBytes/reused", "PacketLoad/reused")], None),
         ("load as a new message", [("ProtoLoad/fresh", "PacketLoad/fresh"), ("ProtoLoadBytes/fresh", "PacketLoad/fresh")],
          None),
         ("load as a new message, theirs on an arena", [("ProtoLoadArena", "PacketLoad/fresh"),
                                                        ("ProtoLoadBytesArena", "PacketLoad/fresh")], None)])
    gbench_table(
        gb, rounds, f"Byte buffers and the container: ours over the twin (below 1: ours is faster), {plural(rounds, 'round')}",
        ["", "twin", "messages", "ratio"],
        [("a 16 MiB byte buffer from a memory stream into the same message / memcpy into the same buffer",
          [("PacketLoadBigBuffer/reused", "Memcpy16MiB/reused")], None),
         ("the same into a new message on fresh pages / memcpy into a new mapping",
          [("PacketLoadBigBuffer/fresh", "Memcpy16MiB/fresh")], None),
         ("container, method 0, compress / liblzo2 directly", [("BM_ContainerCompress/0", "BM_LzoDirectCompress")], None),
         ("container, method 0, read / liblzo2 directly", [("BM_ContainerDecompress/0", "BM_LzoDirectDecompress")], None)])
    save, load = got["save (into a stream that keeps its block)"][1], got["load into a reused message"][1]
    if save and load:
        summarize("messages against Protocol Buffers on the same schema with bytes, theirs over ours (above 1: ours "
                  "is faster): save; load into a reused message", f"{spread(save)}; {spread(load)}", "none", "")


def callgrind_per_event(pattern, name):
    """callgrind's instructions in the write routine per event, divided by the writes and the
    events per write that the benchmark reports."""
    out = BENCH / f"callgrind.{name}.out"
    js = BENCH / f"callgrind.{name}.json"
    r = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={pattern}",
             str(BENCH / "cm_benchmarks"), f"--benchmark_filter=^{escape(name)}$", "--benchmark_min_time=0.0001",
             f"--benchmark_out={js}", "--benchmark_out_format=json"])
    if r.returncode != 0:
        fail(f"callgrind {name}: exit code {r.returncode}")
        return None
    bench = json.loads(js.read_text())["benchmarks"][0]
    if bench.get("error_occurred"):
        fail(f"callgrind {name}: {bench.get('error_message')}")
        return None
    writes, events = bench.get("writes_in_process"), bench.get("events_per_stream")
    if not writes or not events or writes < bench["iterations"]:
        fail(f"callgrind {name}: the benchmark reports {writes} writes of {events} events for {bench['iterations']} "
             f"iterations")
        return None
    m = re.search(r"^(?:summary|totals):\s*(\d+)", out.read_text(), re.M)
    if not m:
        fail(f"callgrind {name}: no total in {out}")
        return None
    return int(m.group(1)) / (writes * events)


def group_monitor(gb, rounds):
    got = gbench_table(
        gb, rounds,
        f"The monitor-event stream, 100,000 events: ours over theirs (below 1: ours is faster), "
        f"{plural(rounds, 'round')}",
        ["", "Protocol Buffers", "messages", "ratio"],
        [("per stream", [("MonitorStreamWrite", "ProtoMonitorStreamWrite")], None)])
    ratios = got["per stream"][0]
    what = "writing 100,000 monitor events into one stream, ours over Protocol Buffers (below 1: ours is faster)"
    if subprocess.run(["which", "valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        emit("\ninstructions per event: valgrind is not installed")
        if ratios:
            summarize(what + ": CPU time", spread(ratios), "none", "")
        return
    ours = callgrind_per_event("*WriteOurs(*", "MonitorStreamWrite")
    theirs = callgrind_per_event("*WriteProto(*", "ProtoMonitorStreamWrite")
    if ours and theirs:
        row(["instructions per event (callgrind, the writes of the stream)", f"{theirs:.1f}", f"{ours:.1f}",
             f"{ours / theirs:.2f}"])
        if ratios:
            summarize(what + ": CPU time; instructions", f"{spread(ratios)}; {ours / theirs:.2f}", "none", "")


END_KINDS = {0: "read whole", 1: "the budget", 2: "the content limit", 3: "the container", 4: "another error"}


FLOOR_GOAL = 1.5


def group_read(gb, rounds):
    """The small inputs that would build gigabytes: CPU per read at the default read budget, every
    shape of bench/cm/ReadBudgetBench.cpp in one process per round (each made when its benchmark
    first runs), against the floor measured beside them in the same process (ReadFloor: a fresh
    block of the content limit on plain pages, filled once); what ended each read, what it had
    built when it stopped and how far into its input it got, as the benchmark reports them."""
    cmd = gb.command(["--benchmark_filter=^(ReadShape/|ReadFloor)"])
    shapes = {}
    floors = []
    for _ in range(rounds):
        r = run(cmd)
        if r.returncode != 0:
            fail(f"ReadShape: exit code {r.returncode}: {r.stderr.strip()[-300:]}")
            return
        got = {}
        floor = None
        for b in json.loads(r.stdout)["benchmarks"]:
            if b["name"].startswith("ReadFloor"):
                if b.get("error_occurred"):
                    fail(f"ReadFloor: {b.get('error_message')}")
                else:
                    floor = b["cpu_time"] * time_scale(b)
                continue
            name, ending, unit = (b.get("label", b["name"]).split(" | ") + ["", ""])[:3]
            if b.get("error_occurred"):
                fail(f"ReadShape {name or b['name']}: {b.get('error_message')}")
                continue
            if b["ended"] != b["expected"]:
                fail(f"ReadShape {name}: ended by {END_KINDS.get(b['ended'])} where {END_KINDS.get(b['expected'])} "
                     f"was to end it")
                continue
            s = shapes.setdefault(name, dict(b, ending=ending, unit=unit, cpu=[], ratio=[]))
            for k in ("ended", "items", "input_read", "built", "parts_reached"):
                if b.get(k) != s.get(k):
                    fail(f"ReadShape {name}: {k} {b.get(k)} in one round, {s.get(k)} in another")
            got[name] = b["cpu_time"] * time_scale(b)
        if floor is None:
            fail("ReadFloor: no result")
            return
        floors.append(floor)
        for name, cpu in got.items():
            shapes[name]["cpu"].append(cpu)
            shapes[name]["ratio"].append(cpu / floor)
    emit(f"\nWhat a small input costs to read at the default read budget: CPU per read, {plural(rounds, 'round')}, "
         f"each a process of its own, and against the floor measured beside it in the same process: a fresh block "
         f"of the content limit (256 MiB) on plain pages, filled once, {time_spread(floors)}. What ended the read, "
         f"what it had built when it stopped and how far into the input it got\n")
    header(["shape", "input", "CPU per read", "over the floor", "per input byte", "ended by", "built when it stopped",
            "input read when it stopped", f"the goal of {FLOOR_GOAL:g} x the floor"])
    worst = None
    for name, s in shapes.items():
        cpu = s["cpu"]
        kind = END_KINDS[int(s["ended"])]
        ended = kind if kind in ("read whole", "the budget") else f'{kind}: "{s["ending"]}"'
        built = f"{s['items']:,.0f} {s['unit']}"
        if kind != "the budget":  # a budget's stop counts its budget, by construction
            built += f" ({s['built']:,.0f} bytes counted)"
        read = f"{s['input_read']:,.0f} of {s['input']:,.0f} bytes"
        if "parts" in s:
            reached = int(s["parts_reached"])
            read += (f"; {'part 1' if reached == 1 else f'parts 1 to {reached}'} of {s['parts']:.0f}, "
                     f"{fmt_bytes(s['content_reached'])} of {fmt_bytes(s['content'])} of content")
        row([name, f"{s['input']:,.0f} bytes", time_spread(cpu), spread(s["ratio"]), fmt_time(med(cpu) / s["input"]),
             ended, built, read, goal_met(s["ratio"], FLOOR_GOAL)])
        if worst is None or med(s["ratio"]) > med(worst[1]):
            worst = (name, s["ratio"])
    if worst and not any(f.startswith("ReadShape") or f.startswith("ReadFloor") for f in failures):
        every = [r for s in shapes.values() for r in s["ratio"]]
        within = f"{sum(r <= FLOOR_GOAL for r in every)} of {len(every)} reads"
        met = "every round" if all(r <= FLOOR_GOAL for r in every) else \
            (f"the median only ({within})" if med(worst[1]) <= FLOOR_GOAL else f"MISSED ({within})")
        slowest = max(c for s in shapes.values() for c in s["cpu"])
        emit(f"\nThe slowest read of any shape in any round: {fmt_time(slowest)} of CPU.")
        summarize(f"the read of a small input at the default read budget that costs most against a fresh block of "
                  f"the content limit filled once ({worst[0]}), CPU over the floor's",
                  spread(worst[1]), f"at most {FLOOR_GOAL:g}, every shape", met)


def group_base(gb, rounds):
    vs = "BM_VirtualStreamWrite<0>"
    fresh = "BM_VirtualStreamWrite<0, true>"
    env_of = {n: FIXED_HEAP for n in (f"{vs}/16/4194304", "BM_VectorAppend/16/4194304", f"{vs}/65536/4194304",
                                      "BM_VectorAppend/65536/4194304")}
    got = gbench_table(
        gb, rounds,
        f"Base services: ours over the standard twin (below 1: ours is faster), {plural(rounds, 'round')}, each in a "
        f"process of its own; the reused 4 MiB rows with glibc's heap thresholds fixed ({FIXED_HEAP['GLIBC_TUNABLES']})",
        ["service", "standard twin", "ours", "ratio"],
        [("TVirtualStream, 16-byte writes up to 32 KiB / std::vector<char> appends",
          [(f"{vs}/16/32768", "BM_VectorAppend/16/32768")], None),
         ("TVirtualStream, 16-byte writes up to 32 KiB / memcpy", [(f"{vs}/16/32768", "BM_MemcpyPreallocated/16/32768")],
          None),
         ("TVirtualStream, 16-byte writes up to 4 MiB, reused blocks on both sides",
          [(f"{vs}/16/4194304", "BM_VectorAppend/16/4194304")], None),
         ("TVirtualStream, 16-byte writes up to 4 MiB, fresh pages on both sides",
          [(f"{fresh}/16/4194304", "BM_VectorAppendFreshPages/16/4194304")], None),
         ("TVirtualStream, 64 KiB writes up to 4 MiB, reused", [(f"{vs}/65536/4194304", "BM_VectorAppend/65536/4194304")],
          None),
         ("TVirtualStream, 64 KiB writes up to 4 MiB, fresh",
          [(f"{fresh}/65536/4194304", "BM_VectorAppendFreshPages/65536/4194304")], None),
         ("TGuidListEx_HashTable, 10,000 keys, 2^14 buckets, present", [("BM_GuidTable/present/14", "BM_GuidStd/present")],
          None),
         ("TGuidListEx_HashTable, absent", [("BM_GuidTable/absent/14", "BM_GuidStd/absent")], None),
         ("string map with case, 10,000 keys, 2^10 buckets, present",
          [("BM_StringTable/present_case/10", "BM_StringStd/present_case")], None),
         ("string map with case, absent", [("BM_StringTable/absent_case/10", "BM_StringStd/absent_case")], None),
         ("TStringListEx.Sort, 100,000 strings, byte order", [("BM_StringListSort/1", "BM_StdSort/1")], None),
         ("TStringListEx.Sort, without case", [("BM_StringListSort/0", "BM_StdSort/0")], None),
         ("TStringListEx.Find, sorted, byte order", [("BM_StringListFind/1", "BM_StdLowerBound/1")], None),
         ("TStringListEx.Find, without case", [("BM_StringListFind/0", "BM_StdLowerBound/0")], None)],
        env_of)
    medians = {label: med(r[0]) for label, r in got.items() if r[0]}
    if len(medians) == len(got):
        low, high = min(medians, key=medians.get), max(medians, key=medians.get)
        summarize(f"{len(got)} base services (streams, hash tables, string lists), ours over the standard twin (below "
                  f"1: ours is faster): the rows' medians from the fastest to the slowest",
                  f"{medians[low]:.2f} to {medians[high]:.2f}", "none", "")


# --- Windows rows ------------------------------------------------------------------------------

def relay_retries(what, r):
    """The lines in which the harness said it tried Wine's failed process start (1359,
    ERROR_INTERNAL_ERROR) once more: the run went on, and its numbers count, but it is said."""
    for line in r.stderr.splitlines():
        if "trying it once more" in line:
            print(f"{what}: {line.strip()}")


def wine(exe, args, env=None, cwd=None):
    r = run([WINE, str(exe)] + [str(a) for a in args], env, cwd)
    relay_retries(Path(exe).name, r)
    return r


def numbers(line):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line)]


def round_rows(name, rounds):
    """Runs a round-by-round benchmark; its output and the numbers of each round's line, or None."""
    r = run([str(BENCH / name), str(rounds)])
    relay_retries(name, r)
    if r.returncode != 0:
        fail(f"{name}: exit code {r.returncode}: {(r.stderr + r.stdout).strip()[-500:]}")
        return None, []
    rows = [numbers(line) for line in r.stdout.splitlines() if re.match(r"^\d+\s", line)]
    if len(rows) != rounds:
        fail(f"{name}: {len(rows)} rounds in its output, {rounds} asked")
        return None, []
    return r, rows


def group_install(rounds):
    r, rows = round_rows("install_bench", rounds)
    if not rows:
        return
    samples = [dict(round=n[0], install=n[1], decoder=n[2], small_install=n[3], small_decoder=n[4],
                    install_mib=n[5], decoder_mib=n[6], in_road=n[7], small_in_road=n[8]) for n in rows]
    private = re.search(r"peak private bytes: install ([\d.]+) MiB, decoder ([\d.]+) MiB", r.stdout)
    col = lambda k: [s[k] for s in samples]
    emit(f"\ninstall on a 100 MiB package: {plural(len(samples), 'round')} (after one warm-up round of each road), "
         f"seconds\n")
    header(["", "install to setup start", "decoder alone", "the decoder inside the road", "ratio"])
    row(["100 MiB package", spread(col("install"), "{:.3f}"), spread(col("decoder"), "{:.3f}"),
         spread(col("in_road"), "{:.3f}"), spread([s["install"] / s["decoder"] for s in samples])])
    row(["setup program only", spread(col("small_install"), "{:.3f}"), spread(col("small_decoder"), "{:.3f}"),
         spread(col("small_in_road"), "{:.3f}"), ""])
    paired = [100 * ((s["install"] - s["in_road"]) - (s["small_install"] - s["small_in_road"])) / s["in_road"]
              for s in samples]
    alone = [100 * ((s["install"] - s["small_install"]) - (s["decoder"] - s["small_decoder"])) / s["decoder"]
             for s in samples]
    emit("\ninstall's own work beyond the road's process starts, % of the decoder's time, per round:\n")
    emit(f"- with the decoder's run inside each road taken out of that road: {spread(paired, '{:.1f}')}; "
         f"{goal_note(paired, 3)}")
    emit(f"- against the decoder run by itself: {spread(alone, '{:.1f}')}; {goal_note(alone, 3)}")
    emit(f"- the small road's fixed part (install less the decoder alone): "
         f"{spread([s['small_install'] - s['small_decoder'] for s in samples], '{:.3f}')} s")
    emit(f"\npeak working set: install {spread(col('install_mib'), '{:.1f}')} MiB, decoder "
         f"{spread(col('decoder_mib'), '{:.1f}')} MiB")
    if private:
        mib = float(private.group(1))
        emit(f"peak private bytes (median): install {mib:.1f} MiB ({'met' if mib <= 16 else 'MISSED'}: goal at most "
             f"16 MiB), decoder {private.group(2)} MiB")
    summarize("install's own work beyond the road's process starts, % of the decoder's time per round (the "
              "decoder's run inside each road taken out)", spread(paired, "{:.1f}"), "at most 3%",
              goal_met(paired, 3))


def startup_run(rounds):
    """One run of startup_bench: its rounds and its output, or None."""
    la = load1()
    r, rows = round_rows("startup_bench", rounds)
    if not rows:
        return None
    samples = [dict(road=n[1], startup=n[2], first=n[4], warm=n[5], bare_first=n[6], bare=n[7], ratio=n[8])
               for n in rows]
    return dict(samples=samples, out=r.stdout, load=f"{la} to {load1()}")


def startup_tables(runs_done, rounds):
    emit(f"\ninstall's start-up: {plural(len(runs_done), 'run')} of {plural(rounds, 'round')}, the processes of a "
         f"round one right after the other, milliseconds; the load average (1 minute) at each run's start and end\n")
    header(["run", "load average", "road", "start-up as install runs it", "first window", "start-up after it",
            "bare calls after it", "ratio per round", "the target: at most 1.5 on the median"])
    for n, rn in enumerate(runs_done, 1):
        col = lambda k: [s[k] for s in rn["samples"]]
        ratio = col("ratio")
        row([str(n), rn["load"], spread(col("road"), "{:.0f}"), spread(col("startup"), "{:.1f}"),
             spread(col("first"), "{:.1f}"), spread(col("warm"), "{:.2f}"), spread(col("bare"), "{:.2f}"),
             spread(ratio), ("met" if med(ratio) <= 1.5 else "MISSED")
             + f"; {sum(v <= 1.5 for v in ratio)} of {len(ratio)} rounds within"])
    out = runs_done[0]["out"]
    if "median per step" in out:
        emit(f"\nEach step, median of the rounds of run 1, microseconds\n")
        header(["step", "as install runs it", "after a first window", "bare calls"])
        for line in out[out.find("median per step"):].splitlines()[1:]:
            parts = line.split()
            if len(parts) < 3:
                continue
            values = [f"{float(v):,.0f}" for v in parts[-3:] if re.match(r"^-?[\d.]+$", v)]
            name = " ".join(parts[:len(parts) - len(values)])
            row([name] + values + [""] * (3 - len(values)))
    medians = [med([s["ratio"] for s in rn["samples"]]) for rn in runs_done]
    every = [s["ratio"] for rn in runs_done for s in rn["samples"]]
    missed = sum(m > 1.5 for m in medians)
    return (f"{', '.join(f'{m:.2f}' for m in medians)} (rounds {min(every):.2f} to {max(every):.2f})",
            (f"the median MISSED in {missed} of {plural(len(medians), 'run')}" if missed else
             "the median met in every run") + f"; {sum(v <= 1.5 for v in every)} of {len(every)} rounds within")


def group_startup(rounds, runs=STARTUP_RUNS):
    done = []
    for _ in range(runs):
        rn = startup_run(rounds)
        if rn is None:
            return
        done.append(rn)
    value, met = startup_tables(done, rounds)
    summarize(f"install's start-up less the platform's first window over the same steps' bare calls, per round; "
              f"the medians of {plural(runs, 'run')} of {plural(rounds, 'round')}", value,
              "at most 1.5 on a run's median", met)


class BesideBuild:
    """A build of the native preset (sanitizers on) in a folder of its own, cleaned and made again
    with `jobs` jobs for as long as the block runs; stopped by its process group."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.dir = REPO / "build" / "bench-beside-build"
        self.proc = None

    def __enter__(self):
        if not (self.dir / "build.ninja").exists():
            r = run(["cmake", "-S", str(REPO), "-B", str(self.dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                     "-DCM_SANITIZE=ON"])
            if r.returncode != 0:
                raise SystemExit(f"the build beside the start-up: cmake failed: {r.stderr.strip()[-300:]}")
        loop = (f"while :; do ninja -C '{self.dir}' -t clean >/dev/null; "
                f"ninja -C '{self.dir}' -j {self.jobs} >/dev/null 2>&1; done")
        self.proc = subprocess.Popen(["bash", "-c", loop], start_new_session=True, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(30)  # the build past its first steps, the load average on its way up
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def group_startup_beside_build(rounds, jobs):
    with BesideBuild(jobs):
        rn = startup_run(rounds)
    if rn is None:
        return
    emit(f"\nBeside a build of the native preset (`ninja -j {jobs}`, cleaned and made again for the whole run) on the "
         f"same machine:")
    value, met = startup_tables([rn], rounds)
    summarize(f"the start-up's ratio as above, one run of {plural(rounds, 'round')} beside a build "
              f"(`ninja -j {jobs}`)", value, "at most 1.5 on a run's median", met)


def group_package(rounds):
    work = REPO / "build" / "bench" / "bench-package"
    work.mkdir(parents=True, exist_ok=True)
    exe = WIN64 / "install" / "setup_package_bench.exe"
    package = work / "package.pak"
    if not package.exists():
        r = wine(exe, ["make", winpath(package)])
        if r.returncode != 0 or not package.exists():
            fail(f"setup_package_bench make: exit code {r.returncode}")
            return
    # The road's write of the 45 MiB stream: the install group's stream when there, else 45 MiB of its own.
    streams = sorted((REPO / "build" / "bench" / "bench-install").glob("setup-package-*.lzma"))
    stream = streams[0] if streams else work / "stream.bin"
    if not streams and not stream.exists():
        stream.write_bytes(os.urandom(45 << 20))
    installer = REPO / "build" / "bench" / "bench-install" / "big" / "install.exe"
    ways = ["load", "pass", "read", "copy"]
    res = {w: [] for w in ways + ["write", "plain", "check", "image", "fromimage", "fromimage_check"]}
    mem = {w: [] for w in ways}
    found = {w: set() for w in ways + ["image", "fromimage"]}

    def timed(w, args, size):
        """One run of a way that writes or touches size bytes: its time and its check's, or None."""
        r = wine(exe, [w] + args)
        m = re.search(r": ([\d.]+) s for (\d+) bytes(?:.*then the check ([\d.]+) s)?", r.stdout)
        if r.returncode != 0 or not m:
            fail(f"setup_package_bench {w}: exit code {r.returncode}: {(r.stdout + r.stderr).strip()[-300:]}")
            return None
        if size is not None and int(m.group(2)) != size:
            fail(f"setup_package_bench {w}: {m.group(2)} bytes where its input holds {size}")
            return None
        found.setdefault(w, set()).add(int(m.group(2)))
        return float(m.group(1)), float(m.group(3) or 0)

    for rnd in range(rounds):
        order = ways if rnd % 2 == 0 else list(reversed(ways))
        for w in order:
            r = wine(exe, [w, winpath(package)])
            m = re.search(r": ([\d.]+) s, peak working set ([\d.]+) MiB .*private ([\d.]+) MiB .*?(\d+) bytes", r.stdout)
            if r.returncode != 0 or not m:
                fail(f"setup_package_bench {w}: exit code {r.returncode}: {(r.stdout + r.stderr).strip()[-300:]}")
                return
            res[w].append(float(m.group(1)))
            mem[w].append((float(m.group(2)), float(m.group(3))))
            found[w].add(int(m.group(4)))
        for w in (["write", "plain"] if rnd % 2 == 0 else ["plain", "write"]):
            t = timed(w, [winpath(stream), winpath(work / "written.bin")], stream.stat().st_size)
            if t is None:
                return
            res[w].append(t[0])
            if w == "write":
                res["check"].append(t[1])
        if installer.exists():
            for w in ("image", "fromimage"):
                t = timed(w, [winpath(installer)] + ([winpath(work / "fromimage.bin")] if w == "fromimage" else []),
                          stream.stat().st_size if streams else None)
                if t is None:
                    return
                res[w].append(t[0])
                if w == "fromimage":
                    res["fromimage_check"].append(t[1])
    (work / "written.bin").unlink(missing_ok=True)
    (work / "fromimage.bin").unlink(missing_ok=True)
    # Every run of a way saw the same bytes: the whole file for the read and the pass, the same
    # "info.dat" for the two loads; the image's resource the same for its two ways.
    size = package.stat().st_size
    for w, want in (("read", {size}), ("pass", {size}), ("copy", found["load"]), ("fromimage", found["image"])):
        if found[w] and found[w] != want:
            fail(f"setup_package_bench {w}: {sorted(found[w])} bytes, where {sorted(want)} were to be found")
    if len(found["load"]) != 1 or 0 in found["load"]:
        fail(f"setup_package_bench load: \"info.dat\" of {sorted(found['load'])} bytes")
    emit(f"\nLoading a setup package of {size / 1048576:.0f} MiB: {plural(rounds, 'round')}, the four ways in turn, "
         f"a process each, seconds\n")
    header(["", "time", "peak working set, MiB", "private bytes, MiB"])
    labels = {"load": 'LoadSetupPacket, "info.dat" taken out', "pass": "one pass over the mapped pages",
              "read": "one read into a new buffer", "copy": "the copying LoadFromFile"}
    for w in ways:
        row([labels[w], spread(res[w], "{:.3f}"), spread([m[0] for m in mem[w]], "{:.1f}"),
             spread([m[1] for m in mem[w]], "{:.1f}")])
    load_pass = [a / b for a, b in zip(res["load"], res["pass"])]
    emit(f"\nthe load over the pass, per round: {spread(load_pass)}; {goal_note(load_pass, 1)}")
    emit(f"\nThe road's write of the {stream.stat().st_size / 1048576:.0f} MiB stream against a plain write, "
         f"{plural(rounds, 'round')}, seconds\n")
    header(["", "time"])
    row(["the road's write: pieces, hold", spread(res["write"], "{:.4f}")])
    row(["plain sequential write", spread(res["plain"], "{:.4f}")])
    row(["the hold's check, apart", spread(res["check"], "{:.4f}")])
    write_plain = [a / b for a, b in zip(res["write"], res["plain"])]
    emit(f"\nthe road's write over the plain one, per round: {spread(write_plain)}; {goal_note(write_plain, 1.1)}")
    if res["image"]:
        emit(f"\nThe stream out of the 100 MiB installer's resource, {plural(rounds, 'round')}, seconds\n")
        header(["", "time", "the check apart"])
        row(["one touch of every page through the image", spread(res["image"], "{:.3f}"), ""])
        row(["the road's write out of the image's pages", spread(res["fromimage"], "{:.3f}"),
             spread(res["fromimage_check"], "{:.3f}")])
    else:
        emit("\nthe image rows need the install group's installer (run the install group first)")
    summarize("LoadSetupPacket over one pass over the package's mapped pages; the road's write of the stream over "
              "a plain write", f"{spread(load_pass)}; {spread(write_plain)}", "at most 1; at most 1.1",
              f"{goal_met(load_pass, 1)}; {goal_met(write_plain, 1.1)}")


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def group_log(rounds):
    exe = WIN64 / "bench" / "win" / "LogBench.exe"
    cases = []
    vals = {}
    lines = {}
    for _ in range(rounds):
        r = wine(exe, [])
        if r.returncode != 0:
            fail(f"LogBench: exit code {r.returncode}: {(r.stdout + r.stderr).strip()[-300:]}")
            return
        for line in r.stdout.splitlines():
            m = re.match(r"^(.*?)\s+(\d+) lines\s+([\d.]+) s\s+(\d+) lines/s", line)
            if m:
                name = m.group(1).strip()
                if name not in vals:
                    cases.append(name)
                    vals[name] = []
                vals[name].append(float(m.group(4)))
                lines.setdefault(name, set()).add(int(m.group(2)))
    for c in cases:
        if len(vals[c]) != rounds or len(lines[c]) != 1 or 0 in lines[c]:
            fail(f"LogBench {c}: {len(vals[c])} runs of {rounds}, lines {sorted(lines[c])}")
    emit(f"\nThe log file: {plural(rounds, 'run')} of LogBench.exe, lines per second\n")
    header(["case", "lines", "lines/s"])
    for c in cases:
        row([c, f"{min(lines[c]):,}", spread(vals[c], "{:,.0f}")])
    one = [c for c in cases if c.startswith("LogWrite, one process")]
    mutex = [c for c in cases if "named mutex" in c]
    if one and mutex:
        ratio = [a / b for a, b in zip(vals[one[0]], vals[mutex[0]])]
        summarize("LogWrite in one process over plain appends under a named mutex, lines per second per run",
                  spread(ratio), "none", "")


def group_queue(rounds):
    exe = WIN64 / "bench" / "win" / "NotifyQueueBench.exe"
    posts = 250000
    r = wine(exe, [posts, rounds])
    if r.returncode != 0:
        fail(f"NotifyQueueBench: exit code {r.returncode}: {(r.stdout + r.stderr).strip()[-300:]}")
        return
    q, d, ratio, wake, q1, d1, threads = [], [], [], [], [], [], set()
    for line in r.stdout.splitlines():
        m = re.match(r"round \d+: (\d+) posting threads, (\d+) posts: queue ([\d.]+) ns/post \((\d+) wake-ups.*"
                     r"deque ([\d.]+) ns/post, ([\d.]+) times; one thread ([\d.]+) / ([\d.]+) ns/post", line)
        if not m:
            continue
        n, total = int(m.group(1)), int(m.group(2))
        if total != n * posts:
            fail(f"NotifyQueueBench: {total} posts from {n} threads of {posts} each")
            return
        threads.add(n)
        q.append(float(m.group(3)))
        wake.append(int(m.group(4)) / total * 1e6)
        d.append(float(m.group(5)))
        ratio.append(float(m.group(6)))
        q1.append(float(m.group(7)))
        d1.append(float(m.group(8)))
    if len(q) != rounds or len(threads) != 1:
        fail(f"NotifyQueueBench: {len(q)} rounds in its output of {rounds} asked, posting threads {sorted(threads)}")
        return
    n = threads.pop()
    emit(f"\nThe notification queue: {plural(len(q), 'round')} in one process, the two sides in turn in each, "
         f"{posts:,} posts from each thread\n")
    header(["", "per post"])
    row([f"queue, {n} posting threads", spread(q, "{:.0f}") + " ns"])
    row([f"deque, {n} pushing threads", spread(d, "{:.0f}") + " ns"])
    row(["cost per post against the deque", spread(ratio) + "; " + goal_note(ratio, 1.5)])
    row(["wake-up messages per million posts", spread(wake, "{:.0f}")])
    row(["queue, one thread", spread(q1, "{:.0f}") + " ns"])
    row(["deque, one thread", spread(d1, "{:.0f}") + " ns"])
    summarize(f"a post to the notification queue over a push to a std::deque under a mutex, {n} threads",
              spread(ratio), "at most 1.5", goal_met(ratio, 1.5))


# --- The run -----------------------------------------------------------------------------------

def main():
    global report
    p = argparse.ArgumentParser(description="Runs the benchmark groups and writes their tables into "
                                            "docs/performance.md and their summary rows into README.md.")
    p.add_argument("--only", default="", help="comma-separated groups: " + " ".join(GROUPS))
    p.add_argument("--rounds", type=int, default=0, help="rounds per group (default: each group's own)")
    p.add_argument("--print", action="store_true", dest="print_only", help="only print: write nothing")
    p.add_argument("--beside-build", type=int, metavar="JOBS", default=0,
                   help="the startup group once beside a build of the native preset with JOBS jobs, written apart "
                        "from the quiet runs")
    p.add_argument("--pin", type=int, metavar="CORE", default=None,
                   help="the core the native benchmarks run on (default: the last this process may use)")
    p.add_argument("--no-pin", action="store_true", help="do not pin the native benchmarks to one core")
    p.add_argument("--no-build", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--min-time", type=float, default=0.2, help="Google Benchmark's minimum time per run, seconds")
    p.add_argument("--warmup", type=float, default=0.1,
                   help="its warm-up before the timed run, seconds (a process's first rounds take fresh pages)")
    a = p.parse_args()
    groups = [g for g in a.only.split(",") if g] or GROUPS
    for g in groups:
        if g not in GROUPS:
            p.error(f"unknown group {g}; the groups: {' '.join(GROUPS)}")
    if a.beside_build and groups != ["startup"]:
        p.error("--beside-build runs the startup group: give it with --only startup")
    if a.beside_build and a.beside_build < 1:
        p.error("--beside-build takes the build's jobs, at least 1")
    if not a.print_only:  # every place a run writes, before any group runs
        for g in groups:
            key = "startup-beside-build" if g == "startup" and a.beside_build else g
            between(PAGE.read_text(), key, "", PAGE)
        between(README.read_text(), "summary", "", README)
    allowed = sorted(os.sched_getaffinity(0))
    if a.pin is not None and a.pin not in allowed:
        p.error(f"--pin {a.pin}: this process may use the cores {' '.join(map(str, allowed))}")
    pin = None if a.no_pin else (a.pin if a.pin is not None else allowed[-1])
    gb = GBench(pin, a.min_time, a.warmup)
    commit, where = commit_stamp(), machine()
    wine_version = run([WINE, "--version"]).stdout.strip() if os.path.exists(WINE) else "no Wine"
    print(f"scripts/bench.sh on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {where}, commit {commit}")
    print(f"load average at start: {loadavg()}"
          + (f"; native benchmarks pinned to core {pin}" if pin is not None else ""))
    start = time.time()
    for g in groups:
        rounds = a.rounds or DEFAULT_ROUNDS[g]
        key = "startup-beside-build" if g == "startup" and a.beside_build else g
        report = Report()
        before, t, la = len(failures), time.time(), loadavg()
        date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        if g in NATIVE:
            globals()["group_" + g](gb, rounds)
        elif key == "startup-beside-build":
            group_startup_beside_build(rounds, a.beside_build)
        else:
            globals()["group_" + g](rounds)
        took = time.time() - t
        print(f"({g}: {took:.0f} s, load average now {loadavg()})")
        if a.print_only:
            continue
        if len(failures) > before or report.summary is None:
            print(f"{key}: not written (it failed)")
            continue
        ran = (f"pinned to core {pin}" if pin is not None else "unpinned") if g in NATIVE else f"under {wine_version}"
        given = " ".join(x for x in sys.argv[1:] if x != "--no-build")
        stamp = (f"*Made by `bash scripts/bench.sh{' ' + given if given else ''}` on {date} at commit {commit}; "
                 f"{where}, {ran}; load average (1, 5, 15 minutes) {la} at the group's start and {loadavg()} at its "
                 f"end; {took:.0f} s.*")
        write_group(key, stamp, report.lines)
        write_summary(key, report.summary + [f"{date}, {commit}"])
        print(f"{key}: written into {PAGE.relative_to(REPO)} and {README.relative_to(REPO)}")
    print(f"\nload average at end: {loadavg()}; {time.time() - start:.0f} s in all")
    if failures:
        print(f"{len(failures)} benchmark(s) FAILED:")
        for f in failures:
            print(f"- {f}")
        sys.exit(1)


if __name__ == "__main__":
    main()
