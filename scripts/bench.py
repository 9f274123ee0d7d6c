#!/usr/bin/env python3
# The driver of scripts/bench.sh (which builds, starts the Wine session and runs this): runs every
# benchmark the README quotes and prints each row as the median over the rounds with its min-max.
# A ratio is taken per round, from runs made one right after the other (ours and the twin's in
# turn, the order swapped every round), never from medians of runs made at different moments.
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "build" / "bench" / "bench"
WIN64 = REPO / "build" / "win64"
WINE = "/usr/lib/wine/wine64"
GROUPS = ["messages", "monitor", "read", "base", "install", "startup", "package", "log", "queue"]
# Rounds per group when --rounds is not given.
DEFAULT_ROUNDS = {"messages": 5, "monitor": 5, "read": 3, "base": 5, "install": 5, "startup": 40, "package": 5, "log": 3,
                  "queue": 9}
# glibc's heap with its thresholds fixed: every block of the 4 MiB rows comes from the heap and a
# freed one stays there for the next, whatever ran before (by default the mmap threshold moves
# up after a large free, so the vector's blocks depend on the process's history).
FIXED_HEAP = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"}

failures = []


def loadavg():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def med(values):
    return statistics.median(values)


def spread(values, fmt="{:.2f}"):
    return f"{fmt.format(med(values))} ({fmt.format(min(values))} to {fmt.format(max(values))})"


def goal_note(values, goal, higher_is_better=False):
    if goal is None:
        return ""
    ok = [(v >= goal) if higher_is_better else (v <= goal) for v in values]
    word = "at least" if higher_is_better else "at most"
    if all(ok):
        return f"goal {word} {goal:g}: met in every round"
    if (med(values) >= goal) if higher_is_better else (med(values) <= goal):
        return f"goal {word} {goal:g}: met by the median, THE SPREAD CROSSES IT ({sum(ok)} of {len(ok)} rounds)"
    return f"goal {word} {goal:g}: MISSED ({sum(ok)} of {len(ok)} rounds met it)"


def row(cells):
    print("| " + " | ".join(cells) + " |")


def header(cells):
    row(cells)
    row(["---"] * len(cells))


def fail(what):
    failures.append(what)
    print(f"FAILED: {what}")


def run(cmd, env=None, cwd=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(cmd, env=e, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


# --- Google Benchmark rows ---------------------------------------------------------------------

class GBench:
    def __init__(self, pin, min_time, warmup):
        self.pin = pin
        self.min_time = min_time
        self.warmup = warmup

    def time_ns(self, name, env=None):
        """One benchmark in a process of its own; its CPU time per iteration in ns."""
        cmd = [str(BENCH / "cm_benchmarks"), "--benchmark_filter=^" + escape(name) + "$",
               f"--benchmark_min_time={self.min_time}", f"--benchmark_min_warmup_time={self.warmup}",
               "--benchmark_format=json"]
        if self.pin is not None:
            cmd = ["taskset", "-c", str(self.pin)] + cmd
        r = run(cmd, env)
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
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b["cpu_time"] * scale


def escape(name):
    """A benchmark's name as a regular expression of itself (spaces and <> stand as they are)."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.3g} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.3g} µs"
    return f"{ns:.3g} ns"


def time_spread(values):
    return f"{fmt_time(med(values))} ({fmt_time(min(values))} to {fmt_time(max(values))})"


def gbench_rounds(gb, names, rounds, env_of):
    """Every named benchmark once per round, in a process each; the order reversed every other
    round, so that each pair's two sides take turns at going first."""
    times = {n: [] for n in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else list(reversed(names))
        for n in order:
            t = gb.time_ns(n, env_of.get(n))
            times[n].append(t)
    return times


def ratio_rounds(times, num, den):
    return [a / b for a, b in zip(times[num], times[den]) if a is not None and b is not None]


def gbench_table(gb, rounds, title, columns, rows, env_of=None):
    """rows: (label, [(num, den) per ratio column], goal). Times shown: the first pair's."""
    names = []
    for _, pairs, _ in rows:
        for num, den in pairs:
            for n in (num, den):
                if n not in names:
                    names.append(n)
    times = gbench_rounds(gb, names, rounds, env_of or {})
    print(f"\n{title}")
    header(columns)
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
        for num, den in pairs:
            ratios = ratio_rounds(times, num, den)
            cells.append(spread(ratios) if ratios else "failed")
            if ratios:
                note = goal_note(ratios, goal)
                if note:
                    notes.append(note)
        print("| " + " | ".join(cells) + (" | " + "; ".join(notes) if notes else "") + " |")


def group_messages(gb, rounds):
    gbench_table(
        gb, rounds,
        f"Messages against Protocol Buffers: theirs over ours (above 1: ours is faster), CPU time, "
        f"{rounds} rounds, each benchmark in a process of its own",
        ["", "messages", "Protocol Buffers, string", "Protocol Buffers, bytes", "ratio, string", "ratio, bytes"],
        [("save (into a stream that keeps its block)", [("ProtoSave", "PacketSave"), ("ProtoSaveBytes", "PacketSave")], None),
         ("load into a reused message", [("ProtoLoad/reused", "PacketLoad/reused"),
                                         ("ProtoLoadBytes/reused", "PacketLoad/reused")], None),
         ("load as a new message", [("ProtoLoad/fresh", "PacketLoad/fresh"), ("ProtoLoadBytes/fresh", "PacketLoad/fresh")],
          None),
         ("load as a new message, theirs on an arena", [("ProtoLoadArena", "PacketLoad/fresh"),
                                                        ("ProtoLoadBytesArena", "PacketLoad/fresh")], None)])
    gbench_table(
        gb, rounds, f"Byte buffers and the container: ours over the twin (below 1: ours is faster), {rounds} rounds",
        ["", "twin", "messages", "ratio"],
        [("a 16 MiB byte buffer from a memory stream into the same message / memcpy into the same buffer",
          [("PacketLoadBigBuffer/reused", "Memcpy16MiB/reused")], None),
         ("the same into a new message on fresh pages / memcpy into a new mapping",
          [("PacketLoadBigBuffer/fresh", "Memcpy16MiB/fresh")], None),
         ("container, method 0, compress / liblzo2 directly", [("BM_ContainerCompress/0", "BM_LzoDirectCompress")], None),
         ("container, method 0, read / liblzo2 directly", [("BM_ContainerDecompress/0", "BM_LzoDirectDecompress")], None)])


def callgrind_per_event(pattern, name):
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
    m = re.search(r"^(?:summary|totals):\s*(\d+)", out.read_text(), re.M)
    if not m:
        fail(f"callgrind {name}: no total in {out}")
        return None
    return int(m.group(1)) / (bench["iterations"] * 100000)


def group_monitor(gb, rounds):
    gbench_table(
        gb, rounds, f"The monitor-event stream, 100,000 events: ours over theirs (below 1: ours is faster), {rounds} rounds",
        ["", "Protocol Buffers", "messages", "ratio"],
        [("per stream", [("MonitorStreamWrite", "ProtoMonitorStreamWrite")], None)])
    if subprocess.run(["which", "valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        print("instructions per event: valgrind is not installed")
        return
    ours = callgrind_per_event("*WriteOurs(*", "MonitorStreamWrite")
    theirs = callgrind_per_event("*WriteProto(*", "ProtoMonitorStreamWrite")
    if ours and theirs:
        print(f"| instructions per event (callgrind, one write of the stream) | {theirs:.1f} | {ours:.1f} | "
              f"{ours / theirs:.2f} |")


def group_read(gb, rounds):
    """The small inputs that would build gigabytes: CPU per read at the default read budget, every
    shape of bench/cm/ReadBudgetBench.cpp in one process per round (they are made once per process)."""
    cmd = [str(BENCH / "cm_benchmarks"), "--benchmark_filter=^ReadShape/", "--benchmark_format=json"]
    if gb.pin is not None:
        cmd = ["taskset", "-c", str(gb.pin)] + cmd
    shapes = {}
    for _ in range(rounds):
        r = run(cmd)
        if r.returncode != 0:
            fail(f"ReadShape: exit code {r.returncode}: {r.stderr.strip()[-300:]}")
            return
        for b in json.loads(r.stdout)["benchmarks"]:
            if b.get("error_occurred"):
                fail(f"ReadShape {b.get('label', b['name'])}: {b.get('error_message')}")
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            s = shapes.setdefault(b["label"], dict(input=b["input"], built=b["built"], refused=b["refused"], cpu=[]))
            s["cpu"].append(b["cpu_time"] * scale)
    print(f"\nWhat a small input costs to read at the default read budget: CPU per read, {rounds} rounds, "
          f"each a process of its own")
    header(["shape", "input", "CPU per read", "per input byte", "counted", "result", "the bound of 1 s"])
    for label, s in shapes.items():
        cpu = s["cpu"]
        row([label, f"{s['input']:,.0f} bytes", time_spread(cpu), fmt_time(med(cpu) / s["input"]),
             f"{s['built']:,.0f} bytes", "refused" if s["refused"] else "read whole",
             goal_note([c / 1e9 for c in cpu], 1).replace("goal at most 1: ", "")])


def group_base(gb, rounds):
    vs = "BM_VirtualStreamWrite<0>"
    fresh = "BM_VirtualStreamWrite<0, true>"
    env_of = {n: FIXED_HEAP for n in (f"{vs}/16/4194304", "BM_VectorAppend/16/4194304", f"{vs}/65536/4194304",
                                      "BM_VectorAppend/65536/4194304")}
    gbench_table(
        gb, rounds,
        f"Base services: ours over the standard twin (below 1: ours is faster), {rounds} rounds, each in a process of "
        f"its own; the reused 4 MiB rows with glibc's heap thresholds fixed ({FIXED_HEAP['GLIBC_TUNABLES']})",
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


# --- Windows rows ------------------------------------------------------------------------------

def wine(exe, args, env=None, cwd=None):
    return run([WINE, str(exe)] + [str(a) for a in args], env, cwd)


def numbers(line):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line)]


def round_rows(name, rounds):
    """Runs a round-by-round benchmark; its output and the numbers of each round's line, or None."""
    r = run([str(BENCH / name), str(rounds)])
    if r.returncode != 0:
        fail(f"{name}: exit code {r.returncode}: {(r.stderr + r.stdout).strip()[-500:]}")
        return None, []
    rows = [numbers(line) for line in r.stdout.splitlines() if re.match(r"^\d+\s", line)]
    if not rows:
        fail(f"{name}: no rounds in its output")
    return r, rows


def group_install(rounds):
    r, rows = round_rows("install_bench", rounds)
    if not rows:
        return
    samples = [dict(round=n[0], install=n[1], decoder=n[2], small_install=n[3], small_decoder=n[4],
                    install_mib=n[5], decoder_mib=n[6], in_road=n[7], small_in_road=n[8]) for n in rows]
    private = re.search(r"peak private bytes: install ([\d.]+) MiB, decoder ([\d.]+) MiB", r.stdout)
    col = lambda k: [s[k] for s in samples]
    print(f"\ninstall on a 100 MiB package: {len(samples)} rounds (after one warm-up round of each road), seconds")
    header(["", "install to setup start", "decoder alone", "the decoder inside the road", "ratio"])
    row(["100 MiB package", spread(col("install"), "{:.3f}"), spread(col("decoder"), "{:.3f}"),
         spread(col("in_road"), "{:.3f}"), spread([s["install"] / s["decoder"] for s in samples])])
    row(["setup program only", spread(col("small_install"), "{:.3f}"), spread(col("small_decoder"), "{:.3f}"),
         spread(col("small_in_road"), "{:.3f}"), ""])
    paired = [100 * ((s["install"] - s["in_road"]) - (s["small_install"] - s["small_in_road"])) / s["in_road"]
              for s in samples]
    alone = [100 * ((s["install"] - s["small_install"]) - (s["decoder"] - s["small_decoder"])) / s["decoder"]
             for s in samples]
    print("install's own work beyond the road's process starts, % of the decoder's time, per round:")
    print(f"- with the decoder's run inside each road taken out of that road: {spread(paired, '{:.1f}')}; "
          f"{goal_note(paired, 3)}")
    print(f"- against the decoder run by itself: {spread(alone, '{:.1f}')}; {goal_note(alone, 3)}")
    print(f"- the small road's fixed part (install less the decoder alone): "
          f"{spread([s['small_install'] - s['small_decoder'] for s in samples], '{:.3f}')} s")
    print(f"peak working set: install {spread(col('install_mib'), '{:.1f}')} MiB, decoder "
          f"{spread(col('decoder_mib'), '{:.1f}')} MiB")
    if private:
        mib = float(private.group(1))
        print(f"peak private bytes (median): install {mib:.1f} MiB ({'met' if mib <= 16 else 'MISSED'}: goal at most 16 MiB), "
              f"decoder {private.group(2)} MiB")


def group_startup(rounds):
    r, rows = round_rows("startup_bench", rounds)
    if not rows:
        return
    samples = [dict(road=n[1], startup=n[2], first=n[4], warm=n[5], bare_first=n[6], bare=n[7], ratio=n[8])
               for n in rows]
    col = lambda k: [s[k] for s in samples]
    print(f"\ninstall's start-up: {len(samples)} rounds, the processes of a round run one right after the other, "
          f"milliseconds")
    header(["road", "start-up as install runs it", "first window", "start-up after it", "bare calls after it",
            "ratio per round"])
    row([spread(col("road"), "{:.0f}"), spread(col("startup"), "{:.1f}"), spread(col("first"), "{:.1f}"),
         spread(col("warm"), "{:.2f}"), spread(col("bare"), "{:.2f}"), spread(col("ratio"))])
    print(goal_note(col("ratio"), 1.5).replace("goal", "target", 1) + " (median of the per-round ratios: "
          + ("met" if med(col("ratio")) <= 1.5 else "MISSED") + ")")
    if "median per step" in r.stdout:
        print("\nEach step, median of the rounds, microseconds")
        header(["step", "as install runs it", "after a first window", "bare calls"])
        for line in r.stdout[r.stdout.find("median per step"):].splitlines()[1:]:
            parts = line.split()
            if len(parts) < 3:
                continue
            values = [f"{float(v):,.0f}" for v in parts[-3:] if re.match(r"^-?[\d.]+$", v)]
            name = " ".join(parts[:len(parts) - len(values)])
            row([name] + values + [""] * (3 - len(values)))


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
        for w in (["write", "plain"] if rnd % 2 == 0 else ["plain", "write"]):
            r = wine(exe, [w, winpath(stream), winpath(work / "written.bin")])
            if r.returncode != 0:
                fail(f"setup_package_bench {w}: exit code {r.returncode}")
                return
            n = numbers(r.stdout.split(":", 1)[1])
            res[w].append(n[0])
            if w == "write":
                res["check"].append(n[4])
        if installer.exists():
            for w in ("image", "fromimage"):
                args = [w, winpath(installer)] + ([winpath(work / "fromimage.bin")] if w == "fromimage" else [])
                r = wine(exe, args)
                if r.returncode != 0:
                    fail(f"setup_package_bench {w}: exit code {r.returncode}")
                    return
                n = numbers(r.stdout.split(":", 1)[1])
                res[w].append(n[0])
                if w == "fromimage":
                    res["fromimage_check"].append(n[2])
    (work / "written.bin").unlink(missing_ok=True)
    (work / "fromimage.bin").unlink(missing_ok=True)
    print(f"\nLoading a setup package of 100 MiB: {rounds} rounds, the four ways in turn, a process each, seconds")
    header(["", "time", "peak working set, MiB", "private bytes, MiB"])
    labels = {"load": 'LoadSetupPacket, "info.dat" taken out', "pass": "one pass over the mapped pages",
              "read": "one read into a new buffer", "copy": "the copying LoadFromFile"}
    for w in ways:
        row([labels[w], spread(res[w], "{:.3f}"), spread([m[0] for m in mem[w]], "{:.1f}"),
             spread([m[1] for m in mem[w]], "{:.1f}")])
    ratios = [a / b for a, b in zip(res["load"], res["pass"])]
    print(f"the load over the pass, per round: {spread(ratios)}; {goal_note(ratios, 1)}")
    print(f"\nThe road's write of the {stream.stat().st_size / 1048576:.0f} MiB stream against a plain write, "
          f"{rounds} rounds, seconds")
    header(["", "time"])
    row(["the road's write: pieces, hold", spread(res["write"], "{:.4f}")])
    row(["plain sequential write", spread(res["plain"], "{:.4f}")])
    row(["the hold's check, apart", spread(res["check"], "{:.4f}")])
    ratios = [a / b for a, b in zip(res["write"], res["plain"])]
    print(f"the road's write over the plain one, per round: {spread(ratios)}; {goal_note(ratios, 1.1)}")
    if res["image"]:
        print(f"\nThe stream out of the 100 MiB installer's resource, {rounds} rounds, seconds")
        header(["", "time", "the check apart"])
        row(["one touch of every page through the image", spread(res["image"], "{:.3f}"), ""])
        row(["the road's write out of the image's pages", spread(res["fromimage"], "{:.3f}"),
             spread(res["fromimage_check"], "{:.3f}")])
    else:
        print("\nthe image rows need the install group's installer (run the install group first)")


def group_log(rounds):
    exe = WIN64 / "bench" / "win" / "LogBench.exe"
    cases = []
    vals = {}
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
    print(f"\nThe log file: {rounds} runs of LogBench.exe, lines per second")
    header(["case", "lines/s"])
    for c in cases:
        row([c, spread(vals[c], "{:,.0f}")])


def group_queue(rounds):
    exe = WIN64 / "bench" / "win" / "NotifyQueueBench.exe"
    posts = 250000
    r = wine(exe, [posts, rounds])
    if r.returncode != 0:
        fail(f"NotifyQueueBench: exit code {r.returncode}: {(r.stdout + r.stderr).strip()[-300:]}")
        return
    q, d, ratio, wake, q1, d1 = [], [], [], [], [], []
    for line in r.stdout.splitlines():
        m = re.match(r"round \d+: queue ([\d.]+) ns/post \((\d+) wake-ups.*deque ([\d.]+) ns/post, ([\d.]+) times; "
                     r"one thread ([\d.]+) / ([\d.]+) ns/post", line)
        if m:
            q.append(float(m.group(1)))
            wake.append(int(m.group(2)) / (4 * posts) * 1e6)
            d.append(float(m.group(3)))
            ratio.append(float(m.group(4)))
            q1.append(float(m.group(5)))
            d1.append(float(m.group(6)))
    if not q:
        fail("NotifyQueueBench: no rounds in its output")
        return
    print(f"\nThe notification queue: {len(q)} rounds in one process, the two sides in turn in each")
    header(["", "per post"])
    row(["queue, 4 posting threads", spread(q, "{:.0f}") + " ns"])
    row(["deque, 4 pushing threads", spread(d, "{:.0f}") + " ns"])
    row(["cost per post against the deque", spread(ratio) + "; " + goal_note(ratio, 1.5)])
    row(["wake-up messages per million posts", spread(wake, "{:.0f}")])
    row(["queue, one thread", spread(q1, "{:.0f}") + " ns"])
    row(["deque, one thread", spread(d1, "{:.0f}") + " ns"])


def main():
    p = argparse.ArgumentParser(description="Re-makes the README's performance figures.")
    p.add_argument("--only", default="", help="comma-separated groups: " + " ".join(GROUPS))
    p.add_argument("--rounds", type=int, default=0, help="rounds per group (default: each group's own)")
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
    pin = None if a.no_pin else (os.cpu_count() or 1) - 1
    gb = GBench(pin, a.min_time, a.warmup)
    commit = run(["git", "-C", str(REPO), "log", "-1", "--format=%h"]).stdout.strip()
    print(f"scripts/bench.sh on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
          f"commit {commit}")
    print(f"load average at start: {loadavg()}"
          + (f"; native benchmarks pinned to core {pin}" if pin is not None else ""))
    start = time.time()
    for g in groups:
        rounds = a.rounds or DEFAULT_ROUNDS[g]
        t = time.time()
        if g in ("messages", "monitor", "read", "base"):
            globals()["group_" + g](gb, rounds)
        else:
            globals()["group_" + g](rounds)
        print(f"({g}: {time.time() - t:.0f} s, load average now {loadavg()})")
    print(f"\nload average at end: {loadavg()}; {time.time() - start:.0f} s in all")
    if failures:
        print(f"{len(failures)} benchmark(s) FAILED:")
        for f in failures:
            print(f"- {f}")
        sys.exit(1)


if __name__ == "__main__":
    main()
