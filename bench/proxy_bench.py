#!/usr/bin/python3
"""Miss-path benchmark on loopback: wrk against an nginx origin directly,
through kestrune, and through squid with its cache off, for a 1 KB and a
100 KB object with keep-alive.

Prints requests per second, p50/p99 latency and the proxy's CPU seconds for
each run, and the ratios kestrune/squid and kestrune/direct. Needs root for
apt-get when wrk, nginx or squid is missing.

    bench/proxy_bench.py [--duration 10] [--connections 50] [--threads 2]
                         [--kestrune-args "-b 65535:65535"]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
KESTRUNE = Path(os.environ.get("KESTRUNE_BIN", ROOT / "build" / "kestrune"))
OBJECTS = {"1k": 1024, "100k": 100 * 1024}
TICKS = os.sysconf("SC_CLK_TCK")


# Libraries preloaded into kestrune to measure it with another malloc;
# glibc's needs none.
ALLOCATORS = {"glibc": None,
              "jemalloc": "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
              "mimalloc": "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"}
ALLOCATOR_PACKAGES = {"jemalloc": "libjemalloc2", "mimalloc": "libmimalloc2.0"}


def allocator_env(name):
    """The environment additions that give kestrune this malloc; its package
    is installed when missing."""
    library = ALLOCATORS[name]
    if library is None:
        return {}
    if not Path(library).exists():
        subprocess.run(["apt-get", "install", "-y", "-qq", ALLOCATOR_PACKAGES[name]], check=True)
    return {"LD_PRELOAD": library}


def ensure_packages():
    missing = [p for p, exe in (("wrk", "wrk"), ("nginx-light", "nginx"), ("squid", "squid"))
               if shutil.which(exe) is None and not Path("/usr/sbin", exe).exists()]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} ended with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not listen on {port}")


def stop_all(procs, work):
    """Ends the started servers and removes their folder."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_nginx(work):
    www = work / "www"
    www.mkdir()
    for name, size in OBJECTS.items():
        (www / name).write_bytes(b"x" * size)
    return serve_nginx(work, www)


def serve_nginx(work, www, workers=1, server_extra=""):
    """nginx serving www on a free port, its files in work; (process, port)."""
    port = free_port()
    conf = work / "nginx.conf"
    conf.write_text(f"""
daemon off; worker_processes {workers}; pid {work}/nginx.pid; error_log {work}/nginx.err;
{"user root;" if os.geteuid() == 0 else ""}
events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {work}/b; proxy_temp_path {work}/p;
  fastcgi_temp_path {work}/f; uwsgi_temp_path {work}/u; scgi_temp_path {work}/s;
  keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{port}; root {www}; {server_extra} }} }}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf)], stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "nginx")
    return proc, port


def start_kestrune(work, extra_args, config_text=None, binary=None, env=None):
    """kestrune (binary, else the built one) on a free port with the default
    configuration document, or with config_text, and env added to the
    environment; (process, port)."""
    port = free_port()
    config = work / "kestrune.xml"
    if config_text is None:
        shutil.copy(ROOT / "data" / "kestrune.xml", config)
    else:
        config.write_text(config_text)
    proc = subprocess.Popen([str(binary or KESTRUNE), "-f", "-c", str(config),
                             "-s", str(ROOT / "data" / "section.xml"),
                             "-L", f"127.0.0.1:{port}", "-d", "0",
                             "-r", str(work / "performance.log"), *extra_args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={**os.environ, **(env or {})})
    wait_listening(port, proc, "kestrune")
    return proc, port


def start_squid(work):
    port = free_port()
    conf = work / "squid.conf"
    conf.write_text(f"""
http_port 127.0.0.1:{port}
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_log {work}/squid-cache.log
pid_filename {work}/squid.pid
coredump_dir {work}
icp_port 0
shutdown_lifetime 0 seconds
""")
    proc = subprocess.Popen(["squid", "-N", "-f", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "squid")
    return proc, port


LUA = """
local target = "{target}"
wrk.headers["Host"] = "127.0.0.1:{origin}"
request = function() return wrk.format("GET", target) end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout))
end
"""


def run_wrk(work, args, port, origin, target, pid):
    script = work / "req.lua"
    script.write_text(LUA.format(target=target, origin=origin))
    before = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(["wrk", "-t", str(args.threads), "-c", str(args.connections),
                          "-d", f"{args.duration}s", "-s", str(script),
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, check=True).stdout
    cpu = (cpu_seconds(pid) - before) if pid else 0.0
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    requests, duration_us, p50, p99, errors = map(int, line.split()[1:])
    rps = requests / (duration_us / 1e6)
    return {"rps": rps, "p50": p50 / 1000, "p99": p99 / 1000, "cpu": cpu,
            "per_cpu": requests / cpu if cpu else 0.0, "errors": errors}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--kestrune-args", default="",
                        help="extra command-line options for kestrune, such as socket buffers")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    work = Path(tempfile.mkdtemp(prefix="kestrune-bench-"))
    procs = []
    try:
        nginx, origin = start_nginx(work)
        procs.append(nginx)
        kestrune, kport = start_kestrune(work, args.kestrune_args.split())
        procs.append(kestrune)
        squid, sport = start_squid(work)
        procs.append(squid)
        print(f"{'object':7} {'path':9} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'cpu s':>7} {'req/cpu-s':>10} {'errors':>7}")
        for name in OBJECTS:
            absolute = f"http://127.0.0.1:{origin}/{name}"
            runs = {
                "direct": run_wrk(work, args, origin, origin, f"/{name}", None),
                "kestrune": run_wrk(work, args, kport, origin, absolute, kestrune.pid),
                "squid": run_wrk(work, args, sport, origin, absolute, squid.pid),
            }
            for path, r in runs.items():
                print(f"{name:7} {path:9} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} "
                      f"{r['cpu']:7.2f} {r['per_cpu']:10.0f} {r['errors']:7}")
            k, s, d = runs["kestrune"], runs["squid"], runs["direct"]
            ratio = lambda a, b: a / b if b else float("nan")
            print(f"{name:7} ratios    kestrune/squid req/s {ratio(k['rps'], s['rps']):.2f}, "
                  f"req/cpu-s {ratio(k['per_cpu'], s['per_cpu']):.2f}, "
                  f"p99 {ratio(k['p99'], s['p99']):.2f}; "
                  f"kestrune/direct req/s {ratio(k['rps'], d['rps']):.2f}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
