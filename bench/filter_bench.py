#!/usr/bin/python3
"""Request-check benchmark on loopback: the miss path through kestrune with
the URL filter (50 rules, every one tried on each request) and the URL
blacklist (one million generated domains in four categories, a deny rule
naming them all), against the same daemon without them. Caching is off in
both, so every request goes to the nginx origin.

Prints requests per CPU-second of the proxy for both daemons (the best of
rounds that alternate between them) and their ratio, the blacklist load
time (wall and CPU, over a daemon that loads no list) and the daemon's
resident-memory growth per listed domain.

The site-category lookup is switched on as well in the filtered daemon,
with one rule, unless --no-site-categories is given. Its scores come from
DNS: the whole run then moves into a private network namespace (it needs
root) where the e2e suite's name server answers the category zone, so
that no question leaves the machine.

    bench/filter_bench.py [--duration 10] [--connections 50] [--threads 2]
                          [--rounds 2] [--domains 1000000] [--no-site-categories]
"""
import argparse
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proxy_bench import (KESTRUNE, ROOT, cpu_seconds, ensure_packages, free_port, run_wrk,
                         serve_nginx, stop_all, wait_listening)

CATEGORIES = ("adult", "ads", "gambling", "malware")
URL_LINES_PER_CATEGORY = 10000
FILTER_RULES = 50
# Only the blacklist's log lines: the load is timed by its "loaded" line,
# and a passing request writes none.
LOGLEVEL = 0x100000
SITEGRADE_ZONE = "categories.kestrune.invalid"


# ---------------------------------------------------------------------------
# The blacklist tree

def write_blacklist(folder, domains):
    """Writes `domains` generated domains, shuffled, over the categories'
    "domains" files and a few URL lines with paths into their "urls" files.
    Returns the number of entries written."""
    rng = random.Random(1)
    words = ["shop", "news", "play", "cdn", "media", "img", "track", "bet", "win", "free"]
    tlds = ["com", "net", "org", "info", "biz", "test"]
    numbers = list(range(domains))
    rng.shuffle(numbers)
    per_category = -(-domains // len(CATEGORIES))
    for c, name in enumerate(CATEGORIES):
        category = folder / name
        category.mkdir(parents=True)
        chunk = numbers[c * per_category:(c + 1) * per_category]
        (category / "domains").write_text("".join(
            f"{words[n % len(words)]}{n}.{tlds[n % len(tlds)]}\n" for n in chunk))
        (category / "urls").write_text("".join(
            f"url{c}-{n}.example/path/{n}\n" for n in range(URL_LINES_PER_CATEGORY)))
    return domains + URL_LINES_PER_CATEGORY * len(CATEGORIES)


# ---------------------------------------------------------------------------
# Configurations

def filter_rule(kind, host="", path="", addresses=""):
    return (f"<{kind}><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<host>{host}</host><path>{path}</path><server-addresses>{addresses}"
            f"</server-addresses><block-template></block-template></{kind}>")


def url_filter_section():
    """Block unless allowed: 25 allow rules, only the last of which admits
    the benchmark's requests, then 25 deny rules that all miss, 5 of them
    testing the server address."""
    half = FILTER_RULES // 2
    allow = [filter_rule("allow", host=rf"^site{i}\.example$", path=rf"^/page{i}/")
             for i in range(half - 1)]
    allow.append(filter_rule("allow", host=r"^127\.0\.0\.1$"))
    deny = [filter_rule("deny", host=rf"^ads{i}\.example$") for i in range(10)]
    deny += [filter_rule("deny", path=rf"\.exe{i}$") for i in range(half - 15)]
    deny += [filter_rule("deny", addresses=f"10.{i}.0.0-10.{i}.255.255") for i in range(5)]
    return ("<url-filtering><enabled>true</enabled><policy>default-deny</policy>"
            f"<block-template></block-template>{''.join(allow)}{''.join(deny)}</url-filtering>")


def urlblacklist_section(directory, enabled):
    rule = ("<deny><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<categories>{','.join(CATEGORIES)}</categories><block-template></block-template>"
            "</deny>")
    return (f"<urlblacklist><enabled>{'true' if enabled else 'false'}</enabled>"
            f"<policy>default-allow</policy><directory>{directory}</directory>"
            f"<block-template></block-template>{rule if enabled else ''}</urlblacklist>")


def sitegrade_section():
    return ("<siteGrade><enabled>true</enabled><hints-directory></hints-directory>"
            "<rule><enabled>true</enabled><comment></comment><log>false</log><profiles>"
            "</profiles><categories>adult</categories><score-range>50-100</score-range>"
            "<add-profiles>grown-up</add-profiles><remove-profiles></remove-profiles></rule>"
            "</siteGrade>")


def replace_section(text, tag, xml):
    text, count = re.subn(rf"<{tag}>.*?</{tag}>", lambda _: xml, text, count=1, flags=re.S)
    if count != 1:
        sys.exit(f"no <{tag}> section in the default configuration")
    return text


def configuration(blacklist_dir, filtered, site_categories):
    """The default document without its listen entry, caching off, and the
    request checks on when `filtered`."""
    text = (ROOT / "data" / "kestrune.xml").read_text()
    text = re.sub(r"\s*<listen>.*?</listen>", "", text, flags=re.S)
    text = re.sub(r"(<cache>\s*<enabled>)true", r"\1false", text, count=1)
    text = replace_section(text, "urlblacklist", urlblacklist_section(blacklist_dir, filtered))
    if filtered:
        text = replace_section(text, "url-filtering", url_filter_section())
        if site_categories:
            text = replace_section(text, "siteGrade", sitegrade_section())
    return text


# ---------------------------------------------------------------------------
# The daemon

def resident_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Daemon:
    """A kestrune started with a configuration of its own; waits until it
    listens and its blacklist line is logged."""

    def __init__(self, work, name, config_text):
        folder = work / name
        folder.mkdir()
        config = folder / "kestrune.xml"
        config.write_text(config_text)
        self.port = free_port()
        activity = folder / "activity.log"
        started = time.monotonic()
        self.proc = subprocess.Popen(
            [str(KESTRUNE), "-f", "-c", str(config), "-s", str(ROOT / "data" / "section.xml"),
             "-L", f"127.0.0.1:{self.port}", "-d", str(LOGLEVEL), "-l", str(activity),
             "-a", str(folder / "access.log"), "-e", str(folder / "extended.log"),
             "-r", str(folder / "performance.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc, f"kestrune {name}")
        while "loaded " not in (activity.read_text() if activity.exists() else ""):
            if self.proc.poll() is not None or time.monotonic() - started > 120:
                sys.exit(f"kestrune {name} did not load its blacklist")
            time.sleep(0.005)
        self.load_wall = time.monotonic() - started
        self.load_cpu = cpu_seconds(self.proc.pid)
        self.log = activity.read_text()
        # Let the service threads settle before memory is read.
        time.sleep(1)
        self.rss_kb = resident_kb(self.proc.pid)


# ---------------------------------------------------------------------------
# Site categories: a private namespace with a name server for the zone

def private_dns_start():
    """Moves the run into a private network and mount namespace whose
    resolver is the e2e suite's name server, answering the category zone
    for 127.0.0.1."""
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import loopback
    from peers_dns import NameServer
    loopback.enter_private_namespaces()
    server = NameServer()
    server.start()
    server.add(f"127.0.0.1.{SITEGRADE_ZONE}", "70 adult.", rtype="MX")
    return server


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--domains", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--site-categories", action=argparse.BooleanOptionalAction,
                        default=True,
                        help="also switch the site-category lookup on (needs root)")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    dns = private_dns_start() if args.site_categories else None
    work = Path(tempfile.mkdtemp(prefix="kestrune-filterbench-"))
    procs = []
    try:
        www = work / "www"
        www.mkdir()
        (www / "1k").write_bytes(b"x" * 1024)
        nginx, origin = serve_nginx(work, www)
        procs.append(nginx)
        entries = write_blacklist(work / "lists", args.domains)
        (work / "nolists").mkdir()

        plain = Daemon(work, "plain", configuration(work / "nolists", False, False))
        procs.append(plain.proc)
        filtered = Daemon(work, "filtered",
                          configuration(work / "lists", True, args.site_categories))
        procs.append(filtered.proc)
        if f"loaded {len(CATEGORIES)} categories" not in filtered.log:
            sys.exit("the filtered daemon did not load the categories")

        target = f"http://127.0.0.1:{origin}/1k"
        daemons = {"plain": plain, "filtered": filtered}
        # Rounds alternate between the daemons so that a change in the
        # machine's load does not fall on one of them only; the best round
        # of each counts.
        runs = {}
        for _ in range(args.rounds):
            for name, d in daemons.items():
                r = run_wrk(work, args, d.port, origin, target, d.proc.pid)
                if name not in runs or r["per_cpu"] > runs[name]["per_cpu"]:
                    runs[name] = r
        checks = "URL filter, URL blacklist" + (", site categories" if dns else "")
        print(f"{'daemon':9} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'cpu s':>7} "
              f"{'req/cpu-s':>10} {'errors':>7}")
        for name, r in runs.items():
            print(f"{name:9} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['cpu']:7.2f} "
                  f"{r['per_cpu']:10.0f} {r['errors']:7}")
        p, f = runs["plain"]["per_cpu"], runs["filtered"]["per_cpu"]
        print(f"filtered ({checks}) / plain req/cpu-s: {f / p if p else float('nan'):.3f}")
        print(f"blacklist: {entries} entries in {len(CATEGORIES)} categories; load "
              f"{filtered.load_wall - plain.load_wall:.2f} s wall, "
              f"{filtered.load_cpu - plain.load_cpu:.2f} s CPU (over the plain daemon's start)")
        growth = (filtered.rss_kb - plain.rss_kb) * 1024
        if dns is not None:
            print("site-category questions to the zone: "
                  f"{dns.asked(f'127.0.0.1.{SITEGRADE_ZONE}', qtype='MX')}")
        print(f"resident memory: plain {plain.rss_kb / 1024:.1f} MiB, filtered "
              f"{filtered.rss_kb / 1024:.1f} MiB, growth {growth / entries:.1f} bytes per entry")
    finally:
        stop_all(procs, work)
        if dns is not None:
            dns.stop()


if __name__ == "__main__":
    main()
