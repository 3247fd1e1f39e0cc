#!/usr/bin/python3
"""Soak on loopback: kestrune under a steady load of about 70% of its
measured peak rate for --duration seconds (default 600), half cache misses
(1 KB objects the origin marks no-store, so every request goes to the
nginx origin) and half memory-cache hits (a warmed set of 1 KB objects).

A daemon caches nothing during its first 180 seconds: the miss path's peak
is measured in that window, then the hit set is warmed, the peak rate of
the mix is measured and wrk is paced to 70% of it. The daemon's resident
memory, open descriptors and threads are sampled every 10 seconds during
the soak; their first, after-one-minute and last values are printed, and
the idle figures before and after. Goals: RSS at the end within 10% of its
value after the first minute; the same descriptors and threads once idle
again as before.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/soak_bench.py [--duration 600] [--share 0.7] [--connections 50]
                        [--threads 2] [--objects 1000]
                        [--allocator glibc|jemalloc|mimalloc]

--allocator starts kestrune with jemalloc's or mimalloc's library preloaded.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cache_bench import WINDOW, warm
from daemon_watch import (daemon_timeouts, default_config, figures, idle_baseline,
                          loopback_only, machine_load, settle_report)
from proxy_bench import (ALLOCATORS, KESTRUNE, allocator_env, ensure_packages, serve_nginx,
                         start_kestrune, stop_all)

PEAK_SECONDS = 15
CALIBRATION_SECONDS = 10
SAMPLE_EVERY = 10

# Every other request is a hit, the others misses; each thread counts the
# answers that say they came from the cache.
LUA = """
wrk.headers["Host"] = "127.0.0.1:{origin}"
local base = "http://127.0.0.1:{origin}/"
local paths = {paths}
local count = 0
hits = 0
local threads = {{}}
function setup(thread) table.insert(threads, thread) end
request = function()
  count = count + 1
  local path = paths[count % #paths + 1]
  return wrk.format("GET", base .. path .. "/" .. math.random(0, {objects} - 1))
end
response = function(status, headers, body)
  local cache = headers["X-Cache"]
  if cache and string.find(cache, "HIT") then hits = hits + 1 end
end
{delay}
done = function(summary, latency, requests)
  local h = 0
  for _, t in ipairs(threads) do h = h + t:get("hits") end
  io.write(string.format("RESULT %d %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout, h))
end
"""
# wrk waits whole milliseconds: the wait is dithered between two of them so
# that it averages the fraction asked for.
LUA_DELAY = """
delay = function()
  if math.random() < {fraction} then return {whole} + 1 end
  return {whole}
end
"""


def start_origin(work, objects):
    www = work / "www"
    for folder in ("hit", "miss"):
        (www / folder).mkdir(parents=True)
        for n in range(objects):
            (www / folder / str(n)).write_bytes(os.urandom(1024))
    return serve_nginx(work, www, workers=2, server_extra="""
      location /hit/ { add_header Cache-Control "max-age=86400"; }
      location /miss/ { add_header Cache-Control "no-store"; }""")


def wrk(work, args, port, origin, paths, seconds, delay_ms=None):
    """One wrk run through the proxy; its figures (hits: answers from the
    cache)."""
    delay = ""
    if delay_ms is not None:
        whole = math.floor(delay_ms)
        delay = LUA_DELAY.format(whole=whole, fraction=delay_ms - whole)
    lua_paths = "{" + ", ".join(f'"{p}"' for p in paths) + "}"
    script = work / "soak.lua"
    script.write_text(LUA.format(origin=origin, paths=lua_paths, objects=args.objects,
                                 delay=delay))
    return WrkRun(subprocess.Popen(
        ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{seconds}s",
         "--timeout", "10s", "-s", str(script), f"http://127.0.0.1:{port}/"],
        stdout=subprocess.PIPE, text=True))


class WrkRun:
    def __init__(self, proc):
        self.proc = proc

    def running(self):
        return self.proc.poll() is None

    def result(self):
        out, _ = self.proc.communicate()
        if self.proc.returncode != 0:
            sys.exit(f"wrk ended with status {self.proc.returncode}")
        line = next(l for l in out.splitlines() if l.startswith("RESULT"))
        requests, duration_us, p50, p99, errors, hits = map(int, line.split()[1:])
        return {"requests": requests, "rps": requests / (duration_us / 1e6),
                "p50": p50 / 1000, "p99": p99 / 1000, "errors": errors,
                "hits": hits / requests if requests else 0.0}


def show(label, r):
    print(f"{label:30} {r['rps']:9.0f} req/s  p50 {r['p50']:7.2f} ms  p99 {r['p99']:7.2f} ms  "
          f"errors {r['errors']}  hits {r['hits']:.0%}", flush=True)


def wait_until_caching(port, origin, ready_at):
    """Waits out the daemon's start-up window: until a hit-set object is
    answered from the cache (asked again every two seconds)."""
    url = f"http://127.0.0.1:{origin}/hit/0"
    print(f"waiting about {max(0, ready_at - time.time()):.0f} s until kestrune caches",
          flush=True)
    deadline = ready_at + 60
    while time.time() < deadline:
        if "HIT" in warm(port, [url, url], workers=1)[1]:
            return
        time.sleep(2)
    sys.exit("kestrune did not answer from its cache after its start-up window")


def pace(work, args, port, origin, target, trials=4):
    """The wait between two requests of a connection (ms) at which wrk
    keeps about `target` requests a second. wrk's timer counts whole
    milliseconds, so the rate does not follow the wait smoothly: after a
    first guess from the answer time, each trial's wait is interpolated
    between the nearest tried waits that gave more and less than the
    target. The tried wait whose rate came nearest is kept."""
    cycle_ms = args.connections * 1000 / target
    delay = cycle_ms
    tried = []   # (wait, rate)
    for _ in range(trials):
        trial = wrk(work, args, port, origin, ("miss", "hit"), CALIBRATION_SECONDS,
                    delay).result()
        show(f"trial at {delay:.2f} ms wait", trial)
        tried.append((delay, trial["rps"]))
        if abs(trial["rps"] - target) <= 0.05 * target:
            break
        faster = [d for d in tried if d[1] > target]
        slower = [d for d in tried if d[1] < target]
        if faster and slower:
            (d1, r1), (d2, r2) = max(faster), min(slower)
            delay = d1 + (d2 - d1) * (r1 - target) / (r1 - r2)
        else:
            answer_ms = args.connections * 1000 / trial["rps"] - delay
            delay = max(0.0, cycle_ms - answer_ms)
    return min(tried, key=lambda d: abs(d[1] - target))[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=600, help="seconds of the soak")
    parser.add_argument("--share", type=float, default=0.7, help="share of the peak rate")
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--objects", type=int, default=1000, help="objects of each path")
    parser.add_argument("--allocator", choices=tuple(ALLOCATORS), default="glibc",
                        help="the malloc kestrune runs with")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    loopback_only()
    work = Path(tempfile.mkdtemp(prefix="kestrune-soak-"))
    procs = []
    try:
        config = default_config()
        kestrune, port = start_kestrune(work, [], config, env=allocator_env(args.allocator))
        ready_at = time.time() + WINDOW
        procs.append(kestrune)
        pid = kestrune.pid
        nginx, origin = start_origin(work, args.objects)
        procs.append(nginx)
        print(f"load when started: {machine_load()}", flush=True)

        show("miss path peak (in the window)",
             wrk(work, args, port, origin, ("miss",), PEAK_SECONDS).result())
        wait_until_caching(port, origin, ready_at)
        hit_urls = [f"http://127.0.0.1:{origin}/hit/{n}" for n in range(args.objects)]
        warm(port, hit_urls)
        seen = warm(port, hit_urls)
        print(f"hit set warmed: {sum('HIT' in s for s in seen)} of {len(seen)} answered "
              f"from the cache", flush=True)
        peak = wrk(work, args, port, origin, ("miss", "hit"), PEAK_SECONDS).result()
        show("mixed peak", peak)
        target = args.share * peak["rps"]
        delay = pace(work, args, port, origin, target)
        before = idle_baseline(pid, kestrune)
        print(f"idle before the soak: {before}")
        print(f"soak: {args.duration} s at about {target:.0f} req/s "
              f"({args.share:.0%} of the peak), {delay:.2f} ms between a connection's requests",
              flush=True)
        print(f"{'s':>5} {'RSS MiB':>8} {'fds':>5} {'threads':>7}", flush=True)

        started = time.monotonic()
        run = wrk(work, args, port, origin, ("miss", "hit"), args.duration, delay)
        samples = []
        while run.running():
            at = time.monotonic() - started
            if at >= (samples[-1][0] if samples else 0) + SAMPLE_EVERY:
                if at > args.duration:
                    break
                now = figures(pid)
                samples.append((round(at), now))
                print(f"{round(at):5} {now.rss_kb / 1024:8.1f} {now.fds:5} {now.threads:7}",
                      flush=True)
            time.sleep(0.2)
        soak = run.result()
        show("soak", soak)
        if kestrune.poll() is not None:
            sys.exit(f"kestrune ended with status {kestrune.returncode}")
        print(f"load at the end: {machine_load()}")

        first = samples[0][1]
        minute = next((f for t, f in samples if t >= 60), samples[-1][1])
        last = samples[-1][1]
        print(f"first sample:       {first}")
        print(f"after one minute:   {minute}")
        print(f"last sample:        {last}")
        recovered = settle_report(pid, kestrune, before, daemon_timeouts(config) + 60)
        growth = (last.rss_kb - minute.rss_kb) / minute.rss_kb
        print(f"\nrate held: {soak['rps']:.0f} req/s of {target:.0f} asked, "
              f"{soak['errors']} errors, {soak['hits']:.0%} hits")
        print(f"goal RSS within 10% of its value after one minute: {growth:+.1%} -> "
              f"{'met' if abs(growth) <= 0.10 else 'NOT met'}")
        print(f"goal the same descriptors and threads once idle again: "
              f"{'met' if recovered else 'NOT met'}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
