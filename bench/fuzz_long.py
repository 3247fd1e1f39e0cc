#!/usr/bin/python3
"""Long fuzz runs: every fuzz target (built by the main build into
<build>/fuzz/) fuzzed from its seed corpus for its share of the duration,
one after the other or several side by side.

Prints, per target, the seconds it ran, its executions per second, its
coverage (edges, and libFuzzer's finer features), the size of the corpus it
reached, and the faults it found. Inputs a run adds and the inputs behind
its faults stay in the work directory (default <build>/fuzz-long/<target>/),
never in the source tree: copy a fault's input into
tests/fuzz/corpus/<target>/ once the fault is mended. Exits 1 when a target
found a fault.

    bench/fuzz_long.py [--duration 3600] [--jobs 1] [--build build]
                       [--work DIR] [TARGET ...]

The duration is the wall-clock time of the whole run; with --jobs N, N
targets run at once and each gets N times as long.
"""
import argparse
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
SEEDS = SOURCE / "tests" / "fuzz" / "corpus"
FAULT_PREFIXES = ("crash-", "leak-", "timeout-", "oom-", "slow-unit-")


def targets_in(build, wanted):
    found = sorted(p for p in (build / "fuzz").glob("fuzz_*") if p.is_file() and p.stat().st_mode & 0o111)
    names = {p.name[len("fuzz_"):]: p for p in found}
    if not wanted:
        return names
    missing = [w for w in wanted if w not in names]
    if missing:
        sys.exit(f"no such fuzz target: {', '.join(missing)} (built: {', '.join(names) or 'none'})")
    return {w: names[w] for w in wanted}


def last_number(pattern, text, default=0):
    found = re.findall(pattern, text)
    return int(found[-1]) if found else default


def run_one(name, binary, seconds, work):
    out = work / name
    corpus = out / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    faults_before = {p.name for p in out.iterdir() if p.name.startswith(FAULT_PREFIXES)}
    cmd = [str(binary), f"-max_total_time={seconds}", "-timeout=25", "-print_final_stats=1",
           f"-artifact_prefix={out}/", str(corpus)]
    if (SEEDS / name).is_dir():
        cmd.append(str(SEEDS / name))
    started = time.monotonic()
    # A fault ends libFuzzer's run early with a non-zero status; what it
    # printed still says how far it got.
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    elapsed = time.monotonic() - started
    log = proc.stdout
    (out / "last-run.log").write_text(log)
    faults = sorted(p.name for p in out.iterdir()
                    if p.name.startswith(FAULT_PREFIXES) and p.name not in faults_before)
    return {
        "name": name,
        "seconds": elapsed,
        "execs": last_number(r"stat::number_of_executed_units:\s*(\d+)", log),
        "exec_s": last_number(r"stat::average_exec_per_sec:\s*(\d+)", log),
        "cov": last_number(r"cov: (\d+)", log),
        "ft": last_number(r"ft: (\d+)", log),
        "corpus": last_number(r"corp: (\d+)", log),
        "faults": faults,
        "status": proc.returncode,
        "log": out / "last-run.log",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=3600,
                        help="wall-clock seconds of the whole run (default 3600)")
    parser.add_argument("--jobs", type=int, default=1, help="targets run side by side")
    parser.add_argument("--build", type=Path, default=SOURCE / "build",
                        help="the main build directory (default build/)")
    parser.add_argument("--work", type=Path, default=None,
                        help="where new inputs and faults go (default <build>/fuzz-long)")
    parser.add_argument("targets", nargs="*", help="targets to run (default: all)")
    args = parser.parse_args()

    targets = targets_in(args.build.resolve(), args.targets)
    if not targets:
        sys.exit(f"no fuzz targets in {args.build}/fuzz: is clang installed and the build done?")
    jobs = max(1, min(args.jobs, len(targets)))
    seconds = max(1, int(args.duration * jobs / len(targets)))
    work = (args.work or args.build / "fuzz-long").resolve()
    print(f"{len(targets)} targets, {seconds} s each, {jobs} at a time; work in {work}",
          flush=True)

    def run(item):
        result = run_one(item[0], item[1], seconds, work)
        mark = "FAULT" if result["faults"] or result["status"] != 0 else "ok"
        print(f"  {result['name']}: {mark}", flush=True)
        return result

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(run, targets.items()))

    print()
    print(f"{'target':<16} {'seconds':>7} {'execs':>11} {'exec/s':>8} {'cov':>6} {'ft':>7} "
          f"{'corpus':>7}  faults")
    for r in results:
        faults = ", ".join(r["faults"]) if r["faults"] else ("-" if r["status"] == 0 else
                                                               f"exit {r['status']}, see {r['log']}")
        print(f"{r['name']:<16} {r['seconds']:>7.0f} {r['execs']:>11} {r['exec_s']:>8} "
              f"{r['cov']:>6} {r['ft']:>7} {r['corpus']:>7}  {faults}")
    failed = [r for r in results if r["faults"] or r["status"] != 0]
    print(f"\n{len(results) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
