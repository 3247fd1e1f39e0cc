#!/usr/bin/python3
"""The HTML parser on hostile pages against an ordinary one, on loopback.

nginx serves pages of about 1 MiB as text/html; kestrune, with prefetch on
(its link rules name no tag these pages use, so nothing is fetched), parses
each as it passes to the client. One ordinary page (a document of lists,
tables, paragraphs and links, well formed) and pages built to make a
closing tag search long: start tags that nothing closes followed by closing
tags that match none of them, names that begin one another, a start tag
whose adopter is taken, and the nesting limit. A last page holds only the
start tags of the first hostile one: a page costs about what its nodes do,
and these pages have more nodes per byte than the ordinary one.

Prints, for each page, the daemon's CPU seconds a request (over all the
rounds) and the client's median wall time, and the ratio of
each hostile page's CPU to the ordinary page's. Goal: at most 2. With
--htmltree, the same pages are asked for through the "htmltree" URL
command too (which also builds and sends the tree page).

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/html_parser_bench.py [--rounds 20] [--size 1M] [--htmltree]
"""
import argparse
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

from daemon_watch import loopback_only, machine_load
from proxy_bench import KESTRUNE, cpu_seconds, ensure_packages, serve_nginx, start_kestrune, \
    stop_all, ROOT

# The prefetcher parses every text/html answer; its one rule names a tag
# none of the pages has, so that parsing is all it does.
PREFETCH = ("<prefetch><enabled>true</enabled><threads>1</threads><queue-size>10</queue-size>"
            "<host-limit>0</host-limit><rule><enabled>true</enabled><comment></comment>"
            "<profiles></profiles><tag>embed</tag><attribute>src</attribute>"
            "<url-pattern></url-pattern><size-limit>0</size-limit><max-depth>1</max-depth>"
            "</rule></prefetch>")


def size_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20}
    text = text.strip().upper()
    return int(text[:-1]) * units[text[-1]] if text[-1:] in units else int(text)


def pages(size):
    """name -> bytes, each about `size` long."""
    item = ('<li><a href="/item/{0}">item {0}</a> <b>bold</b> text</li>\n'
            '<tr><td>{0}</td><td><i>cell</i></td></tr>\n')
    body, length, i = [], 0, 0
    while length < size - 100:
        part = (f'<div class="c"><p>paragraph {i} <a href="/p{i}">link</a></p><ul>'
                + "".join(item.format(i * 10 + j) for j in range(10)) + "</ul></div>\n")
        body.append(part)
        length += len(part)
        i += 1
    n = size // 7
    return {
        "ordinary": "<html><head><title>T</title></head><body>" + "".join(body)
                    + "</body></html>",
        "open a, close b": "<a>" * n + "</b>" * n,
        "names beginning one another": "".join(f"<a{i}>" for i in range(size // 16))
                                       + "</a>" * (size // 8),
        "adopter taken": "<x><y></y><y>" + "<p>" * n + "</y>" * n,
        "deep, then closing": "<div>" * (size // 11) + "</div>" * (size // 11),
        # Not hostile: as many start tags as the first hostile page, without
        # its closing tags, for what the nodes alone cost.
        "start tags alone": "<a>" * n,
    }


def fetch(port, url):
    """One GET through the proxy; the body's size and the wall time."""
    begun = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        received = 0
        while chunk := s.recv(1 << 16):
            received += len(chunk)
    return received, time.monotonic() - begun


def measure(pid, port, url, rounds):
    """The daemon's CPU seconds per request, over all rounds (its clock
    counts in ticks, too coarse for one request), and the median wall
    time."""
    wall = []
    before = cpu_seconds(pid)
    for _ in range(rounds):
        received, seconds = fetch(port, url)
        if received == 0:
            sys.exit(f"no answer for {url}")
        wall.append(seconds)
    return (cpu_seconds(pid) - before) / rounds, statistics.median(wall)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--size", default="1M")
    parser.add_argument("--htmltree", action="store_true")
    args = parser.parse_args()
    ensure_packages()
    loopback_only()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} is missing: build it first (scripts/build)")

    work = Path(tempfile.mkdtemp(prefix="html-bench-"))
    www = work / "www"
    www.mkdir()
    made = pages(size_bytes(args.size))
    names = {}
    for n, (name, content) in enumerate(made.items()):
        names[name] = f"page{n}.html"
        (www / names[name]).write_text(content)
    procs = []
    try:
        nginx, origin = serve_nginx(work, www, server_extra="types { text/html html; }")
        procs.append(nginx)
        config = (ROOT / "data" / "kestrune.xml").read_text()
        start, end = config.index("<prefetch>"), config.index("</prefetch>") + len("</prefetch>")
        kestrune, port = start_kestrune(work, [], config[:start] + PREFETCH + config[end:])
        procs.append(kestrune)
        print(machine_load())
        ways = [("prefetch", "")] + ([("htmltree", "xx--htmltree.")] if args.htmltree else [])
        for way, prefix in ways:
            print(f"\n{way}: {args.rounds} rounds, CPU a request and median wall time")
            print(f"{'page':30} {'bytes':>9} {'CPU s':>8} {'wall s':>8} {'CPU ratio':>10}")
            ordinary = None
            for name, content in made.items():
                url = f"http://{prefix}127.0.0.1:{origin}/{names[name]}"
                cpu, wall = measure(kestrune.pid, port, url, args.rounds)
                ordinary = cpu if ordinary is None else ordinary
                ratio = cpu / ordinary if ordinary > 0 else float("nan")
                print(f"{name:30} {len(content):9} {cpu:8.3f} {wall:8.3f} {ratio:10.2f}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
