"""The scanner plug-ins end to end: the daemon loads httpscan.so and
linescan.so from the build tree's module directory, and each hands
buffered bodies to a scanning daemon of its protocol (peers_httpscan,
peers_linescan) that asks the run's real clamd, so a real signature
decides. Both plug-ins serve one proxy; the access rules give clients on
127.0.0.2 the profile the httpscan rule names and clients on 127.0.0.3 the
one the linescan rule names, so each request meets one scanner.

That proxy lives for the whole module: the cache keeps nothing during a
daemon's first 180 seconds, so the case that needs cached objects runs
last, after the other cases have used that time. The loader's refusals
each start a daemon of their own."""
import re
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import (DEFAULT_CONFIG, KESTRUNE, SANITIZER_FAULT, SECTION_XML, SOURCE, Kestrune,
                      free_port, launch, with_general_entry)
from peers_clamd import EICAR, SIGNATURE, clamd  # noqa: F401  (fixture)
from peers_httpscan import HttpscanDaemon
from peers_linescan import LinescanDaemon

BUILT_MODULES = Path(KESTRUNE).resolve().parent / "modules"
# The fourth of the ports the plug-in tries: the first three refuse.
HTTPSCAN_PORT = 10203
HTTP_CLIENT = "127.0.0.2"
LINE_CLIENT = "127.0.0.3"
QUERY = "?-archive=5%20-noheur%20-remote-dtd%20"
# The name clamd gives a signature of a local database.
VIRUS = SIGNATURE + ".UNOFFICIAL"

RULE_DEFAULTS = {
    "enabled": "true", "comment": "", "log": "false", "tags": "", "interfaces": "",
    "clients": "", "pam": "false", "username": "", "password": "",
    "rights": "proxy,transparent,host-header,connect,bypass,url-commands", "bypass": "",
    "web-username": "", "web-password": "", "add-profiles": "",
}


def xml_fields(fields):
    return "".join(f"<{name}>{value}</{name}>" for name, value in fields.items())


def access_section(*rules):
    return "<access><policy>default-deny</policy>{}</access>".format("".join(
        f"<allow>{xml_fields({**RULE_DEFAULTS, **rule})}</allow>" for rule in rules))


def scanner_sections(socket_path, profiles=True):
    httpscan = xml_fields({"enabled": "true", "block-template": ""}) + "<scan>{}</scan>".format(
        xml_fields({"enabled": "true", "comment": "", "profiles": "viahttp" if profiles else "",
                    "block-template": "", "archive-depth": "5", "options": "archive,noheur"}))
    linescan = xml_fields({"enabled": "true", "block-template": "", "socket": socket_path}) + \
        "<scan>{}</scan>".format(xml_fields({"enabled": "true", "comment": "",
                                            "profiles": "vialine" if profiles else "",
                                            "block-template": ""}))
    return f"<httpscan>{httpscan}</httpscan><linescan>{linescan}</linescan>"


# A general entry for every client: without one no body is buffered.
SETTINGS = {
    "enabled": "true", "comment": "", "profiles": "", "connect-timeout": 60,
    "first-request-timeout": 60, "keep-alive-timeout": 60, "download-buffer": "8M",
    "upload-buffer": "1M", "buffer-wait": 0, "connect-ports": 443, "compress-types": "^text/",
    "compress-out": "false", "compress-in": "false", "x-forwarded-for": "false", "via": "true",
}


def proxy_config(tempdir, socket_path, profiles=True):
    text = DEFAULT_CONFIG.read_text()
    access = access_section({"clients": HTTP_CLIENT, "add-profiles": "viahttp"},
                            {"clients": LINE_CLIENT, "add-profiles": "vialine"},
                            {"clients": "127.0.0.0-127.255.255.255"})
    text = re.sub(r"<access>.*?</access>", lambda _: access, text, flags=re.S)
    text = re.sub(r"<temp-dir>.*?</temp-dir>", f"<temp-dir>{tempdir}</temp-dir>", text)
    text = with_general_entry(text, f"<settings>{xml_fields(SETTINGS)}</settings>")
    return text.replace("</kestrune>", scanner_sections(socket_path, profiles) + "</kestrune>")


def module_dir(folder, modules=("httpscan", "linescan")):
    """A module directory holding the build tree's plug-ins, as the daemon
    accepts it: owned by the user running the test, writable by no one
    else."""
    folder.mkdir(mode=0o755)
    folder.chmod(0o755)
    for name in modules:
        for suffix, mode in ((".so", 0o755), (".xml", 0o644)):
            target = folder / (name + suffix)
            shutil.copyfile(BUILT_MODULES / (name + suffix), target)
            target.chmod(mode)
    return folder


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()


def get(proxy_port, url, client="127.0.0.1", target=None):
    cmd = ["curl", "-s", "-S", "-i", "--max-time", "150", "--noproxy", "",
           "-x", f"http://127.0.0.1:{proxy_port}", "--interface", client]
    if target is not None:
        cmd += ["--request-target", target]
    done = subprocess.run([*cmd, url], capture_output=True, timeout=180, check=True)
    return Answer(done.stdout)


def log_since(proxy, mark):
    return proxy.activity_log[mark:]


@dataclass
class Case:
    name: str
    mode: str       # how the scanning daemon misbehaves
    infected: bool
    blocked: bool
    logged: str     # a line the scan logs

    def content(self):
        payload = EICAR if self.infected else b"nothing to see here\n"
        return f"case: {self.name}\nscanner: {self.mode}\n".encode() + payload + b"\n"

    def path(self):
        return f"/{self.name}.txt"


HTTP_CASES = [
    Case("h-clean", "normal", False, False, "no viruses detected by Httpscan"),
    Case("h-eicar", "normal", True, True, f"detected {VIRUS} virus with Httpscan"),
    Case("h-capitals", "capitals", True, True, f"detected {VIRUS} virus with Httpscan"),
    Case("h-capitals-clean", "capitals", False, False, "no viruses detected by Httpscan"),
    Case("h-anonymous", "anonymous", True, True, "detected unknown virus with Httpscan"),
    Case("h-markup", "markup", True, True, f"detected <b>{VIRUS}</b> virus with Httpscan"),
    Case("h-doctype", "doctype", True, True, f"detected {VIRUS} virus with Httpscan"),
    # The status of the daemon's answer is not looked at.
    Case("h-status500", "status500", True, True, f"detected {VIRUS} virus with Httpscan"),
    # Every failure lets the body pass unscanned.
    Case("h-garbage", "garbage", True, False, "error parsing Httpscan result XML"),
    Case("h-half", "half", True, False, "connection to Httpscan daemon scanner failed"),
]
LINE_CASES = [
    Case("l-clean", "normal", False, False, "no viruses detected by Linescan"),
    Case("l-eicar", "normal", True, True, f"detected {VIRUS} virus with Linescan"),
    Case("l-nameless", "nameless", True, True, "detected  virus with Linescan"),
    Case("l-unknown", "unknown", True, False,
         "unknown response from Linescan daemon: 299 what is this"),
    Case("l-garbage", "garbage", True, False, "unknown response from Linescan daemon: hello there"),
    Case("l-half", "half", True, False, "error checking file for viruses"),
]
# A daemon that never answers: the fetch client's time limit (httpscan)
# and the reply time limit (linescan) end the wait, and the body passes.
SILENT_CASES = [
    (HTTP_CLIENT, Case("h-never", "never", True, False,
                       "connection to Httpscan daemon scanner failed")),
    (LINE_CLIENT, Case("l-never", "never", True, False, "error checking file for viruses")),
]
# Cacheable: the second request is answered from the cache.
CACHE_CASES = [
    (HTTP_CLIENT, Case("c-http-clean", "normal", False, False, ""), 1),
    (HTTP_CLIENT, Case("c-http-failed", "garbage", False, False, ""), 2),
    (LINE_CLIENT, Case("c-line-clean", "normal", False, False, ""), 1),
    (LINE_CLIENT, Case("c-line-failed", "unknown", False, False, ""), 2),
]
UNSCANNED = Case("unscanned", "normal", True, False, "")


# The cache keeps nothing until this long after a daemon's start.
CACHE_WINDOW = 181


@pytest.fixture
def origin(nginx):
    cases = [*HTTP_CASES, *LINE_CASES, *(c for _, c in SILENT_CASES), UNSCANNED]
    files = {c.path().lstrip("/"): c.content() for c in cases}
    files.update({"cached" + c.path(): c.content() for _, c, _ in CACHE_CASES})
    return nginx(files=files,
                 extra='location /cached/ { add_header Cache-Control "max-age=3600"; }')


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("plugins")


@pytest.fixture(scope="module")
def scanners(clamd, folder):
    http = HttpscanDaemon(clamd, HTTPSCAN_PORT).start()
    line = LinescanDaemon(clamd, folder / "line.sock").start()
    yield http, line
    http.stop()
    line.stop()


@pytest.fixture(scope="module")
def scantmp(folder):
    """The proxy's temporary-file directory."""
    path = folder / "scantmp"
    path.mkdir(mode=0o700)
    return path


def kestrune_start(folder, config_text, moduledir, started):
    """The daemon with a module directory of the test's choosing; recorded
    in `started` for kestrune_stop."""
    folder.mkdir(exist_ok=True)
    (folder / "kestrune.xml").write_text(config_text)
    port = free_port()
    cmd = [KESTRUNE, "-f", "-c", str(folder / "kestrune.xml"), "-s", str(SECTION_XML),
           "-l", str(folder / "activity.log"), "-a", str(folder / "access.log"),
           "-e", str(folder / "extended.log"), "-r", str(folder / "performance.log"),
           "-m", str(moduledir), "-L", f"127.0.0.1:{port}"]
    return launch(Kestrune, cmd, port, folder, "kestrune", started,
                  stdout=open(folder / "stdout", "wb"), stderr=subprocess.STDOUT, cwd=folder)


def kestrune_stop(started):
    for k in started:
        k.stop()
    for k in started:
        report = (k.dir / "stdout").read_text(errors="replace")
        faults = [line for line in report.splitlines() if SANITIZER_FAULT.search(line)]
        assert not faults, "sanitizer: " + "\n".join(faults[:5])


@pytest.fixture(scope="module", autouse=True)
def proxy(folder, scanners, scantmp):
    """The module's proxy, started before its first test."""
    started = []
    modules = module_dir(folder / "modules")
    daemon = kestrune_start(folder / "kestrune", proxy_config(scantmp, scanners[1].path),
                            modules, started)
    daemon.caching_from = time.monotonic() + CACHE_WINDOW
    yield daemon
    kestrune_stop(started)


def check_answer(case, answer, scanner):
    if case.blocked:
        assert EICAR not in answer.body
        assert f"{scanner} detected:".encode() in answer.body
        assert answer.headers["content-type"] == "text/html"
    else:
        assert answer.status == 200 and answer.body == case.content()


def check_seen_file(seen, scantmp, case):
    """The daemon found the body whole, in a file of the temporary
    directory that only the proxy's user may read."""
    assert Path(seen.path).parent == scantmp
    assert Path(seen.path).name.startswith("ke")
    assert seen.mode == 0o600
    assert seen.content == case.content()
    assert not Path(seen.path).exists(), "removed once the daemon answered"


def test_plugins_load_from_the_build_tree(proxy):
    log = proxy.activity_log
    for name in ("httpscan", "linescan"):
        assert f"initializing {name} module" in log
        assert f"module: loaded {proxy.dir.parent}/modules/{name}.so\n" in log


def check_http_request(http, line, case, scantmp):
    seen = http.requests_for(case.name)
    assert len(seen) == 1, case.name
    assert seen[0].query == QUERY
    check_seen_file(seen[0], scantmp, case)
    assert line.exchanges_for(case.name) == []


def check_line_exchange(http, line, case, scantmp):
    exchanges = line.exchanges_for(case.name)
    assert len(exchanges) == 1, case.name
    exchange = exchanges[0]
    assert exchange.command == f"SCAN xmQPRSTUWabcdefghi {exchange.path}\r\n".encode()
    if case.mode != "half":
        assert exchange.ended.wait(30), case.name
        assert exchange.after == b"QUIT\r\n", case.name
    check_seen_file(exchange, scantmp, case)
    assert http.requests_for(case.name) == []


# Per plug-in: its client, its cases, its block status, the scanner name
# in its page and the check of what its daemon received.
SCANNERS = [
    (HTTP_CLIENT, HTTP_CASES, 202, "Httpscan", check_http_request),
    (LINE_CLIENT, LINE_CASES, 200, "Linescan", check_line_exchange),
]


def test_each_scanner_blocks_what_clamd_finds_and_passes_what_it_cannot_judge(
        proxy, origin, scanners, scantmp):
    http, line = scanners
    silent = start_silent_cases(proxy, origin)
    answers = {}
    for client, cases, block_status, scanner, check_daemon in SCANNERS:
        for case in cases:
            mark = len(proxy.activity_log)
            answer = get(proxy.port, f"http://127.0.0.1:{origin.port}{case.path()}", client)
            answers[case.name] = answer
            assert answer.status == (block_status if case.blocked else 200), case.name
            check_answer(case, answer, scanner)
            assert case.logged in log_since(proxy, mark), case.name
            check_daemon(http, line, case, scantmp)

    # The virus name is escaped in the page and recorded in the log entry.
    assert f"&lt;b&gt;{VIRUS}&lt;/b&gt;".encode() in answers["h-markup"].body
    assert b"<b>" + VIRUS.encode() not in answers["h-markup"].body
    extended = (proxy.dir / "extended.log").read_text()
    assert re.search(rf'/h-eicar\.txt" 202 .*"httpscan {re.escape(VIRUS)}"', extended)
    assert re.search(r'/h-anonymous\.txt" 202 .*"httpscan unknown"', extended)
    assert re.search(rf'/l-eicar\.txt" 200 .*"Linescan {re.escape(VIRUS)}"', extended)
    finish_silent_cases(silent, proxy, scanners)
    assert list(scantmp.iterdir()) == [], "every temporary file is removed"


def start_silent_cases(proxy, origin):
    """Sends the requests whose daemon never answers, each in a thread of
    its own, so that their waits run beside the table."""
    answers = {}

    def send(client, case):
        answers[case.name] = get(proxy.port, f"http://127.0.0.1:{origin.port}{case.path()}",
                                 client)

    threads = [threading.Thread(target=send, args=pair) for pair in SILENT_CASES]
    for t in threads:
        t.start()
    return threads, answers


def finish_silent_cases(silent, proxy, scanners):
    threads, answers = silent
    for t in threads:
        t.join(timeout=200)
    http, line = scanners
    for _, case in SILENT_CASES:
        assert answers[case.name].status == 200, case.name
        assert answers[case.name].body == case.content()
        assert case.logged in proxy.activity_log
    assert len(http.requests_for("h-never")) == 1
    exchanges = line.exchanges_for("l-never")
    assert len(exchanges) == 1 and exchanges[0].ended.wait(30)
    assert exchanges[0].after == b"QUIT\r\n"


def test_unmatched_and_bypassing_clients_are_not_scanned(proxy, origin, scanners):
    http, line = scanners
    url = f"http://127.0.0.1:{origin.port}{UNSCANNED.path()}"
    # No profile that a rule names.
    assert get(proxy.port, url).body == UNSCANNED.content()
    # The anti-virus bypass letter of the URL command.
    bypass = f"http://xx--bypass[a].127.0.0.1:{origin.port}{UNSCANNED.path()}"
    for client in (HTTP_CLIENT, LINE_CLIENT):
        answer = get(proxy.port, url, client, target=bypass)
        assert answer.status == 200 and answer.body == UNSCANNED.content()
    assert http.requests_for(UNSCANNED.name) == []
    assert line.exchanges_for(UNSCANNED.name) == []


# ---------------------------------------------------------------------------
# The loader's refusals: each is logged, only that plug-in is skipped, and
# the proxy serves.

# Plug-ins built here from source, each failing its own way.
FIXTURE_SOURCES = {
    # Its load function has another name than the file gives.
    "wrong.c": "int right_load(void) { return 1; }\n",
    # Needs a symbol nobody has: bound at once, the open fails.
    "missing.c": ("extern int kestrune_no_such_symbol(void);\n"
                  "int missing_load(void) { return kestrune_no_such_symbol(); }\n"),
    # No definition document beside it.
    "nodoc.c": "int nodoc_load(void) { return 1; }\n",
    # Registers a section, a processor and a hook, then fails: were any of
    # them left behind, the configuration load, the start-up hooks or the
    # first request would run code that is no longer mapped.
    "falsy.cpp": """#include "config/processors.h"
#include "config/section.h"

namespace {
class FalsySection : public Section {
 public:
  FalsySection() : Section("falsy", RWLOCK_MODE) {}
  void update() override {}
};
int falsy_block(CONNECTION_T*, Filebuf*) { return 1; }
int falsy_hook(void*, void*) { return 1; }
}  // namespace

extern "C" bool falsy_load() {
  new FalsySection();
  processors.Add(falsy_block, STAGE_REQCHECK);
  hooks.Add(falsy_hook, HOOK_STARTUP);
  return false;
}
""",
}
FALSY_XML = ("<?xml version=\"1.0\"?><section><falsy><comment>Falsy</comment>"
             "<desc>Fails its load.</desc><global></global></falsy></section>")


def fixture_plugins(build, target):
    """Compiles FIXTURE_SOURCES in `build` and puts the libraries into the
    module directory `target`."""
    build.mkdir()
    for source, text in FIXTURE_SOURCES.items():
        (build / source).write_text(text)
        name, suffix = source.rsplit(".", 1)
        compiler = ["c++", "-std=c++17", f"-I{SOURCE}/src"] if suffix == "cpp" else ["cc"]
        subprocess.run([*compiler, "-shared", "-fPIC", "-o", str(target / f"{name}.so"),
                        str(build / source)], check=True, capture_output=True, timeout=120)
        (target / f"{name}.so").chmod(0o755)
    (target / "falsy.xml").write_text(FALSY_XML)


def loader_config():
    text = DEFAULT_CONFIG.read_text()
    return with_general_entry(text, f"<settings>{xml_fields(SETTINGS)}</settings>")


@pytest.fixture
def loader(tmp_path, nginx):
    """Starts a daemon on a module directory and checks that it serves."""
    started = []
    origin = nginx(files={"index.html": "served"})

    def start(moduledir):
        k = kestrune_start(tmp_path / f"kestrune{len(started)}", loader_config(), moduledir,
                           started)
        answer = get(k.port, f"http://127.0.0.1:{origin.port}/index.html")
        assert answer.status == 200 and answer.body == b"served"
        return k

    yield start
    kestrune_stop(started)


def test_each_plugin_that_cannot_load_is_skipped_alone(tmp_path, loader):
    modules = module_dir(tmp_path / "modules", modules=("linescan",))
    fixture_plugins(tmp_path / "build", modules)
    # The name without "lib" names the load function and the document.
    shutil.copyfile(BUILT_MODULES / "httpscan.so", modules / "libhttpscan.so")
    shutil.copyfile(BUILT_MODULES / "httpscan.xml", modules / "httpscan.xml")
    (modules / "libhttpscan.so").chmod(0o755)
    (modules / "junk.so").write_text("this is text, not a library\n")
    (modules / "notes.txt").write_text("no plug-in\n")
    shutil.copyfile(BUILT_MODULES / "httpscan.so", modules / "grouped.so")
    (modules / "grouped.so").chmod(0o775)
    # Every failure is logged; the good plug-ins load whatever the order.
    log = loader(modules).activity_log
    m = f"{modules}/"
    for line in [
        rf"module: error: .+ failed to load {m}junk\.so",
        rf"module: error: .+ loading {m}wrong\.so ",
        rf"module: error: .*kestrune_no_such_symbol.* failed to load {m}missing\.so",
        rf"error: module: Error: .* when parsing {m}nodoc\.xml",
        rf"module: error: failed to load {m}falsy\.so",
        rf"module: error: refusing {m}grouped\.so: writable by group or others",
        rf"module: loaded {m}libhttpscan\.so",
        rf"module: loaded {m}linescan\.so",
    ]:
        assert re.search(line + "\n", log), line
    assert "notes" not in log


@pytest.mark.parametrize("state,logged", [
    ("missing", "module: error: cannot read module directory {dir}/\n"),
    ("group-writable", "module: error: refusing {dir}/: writable by group or others\n"),
])
def test_a_module_directory_that_cannot_be_trusted_loads_nothing(tmp_path, loader, state,
                                                                 logged):
    modules = tmp_path / "modules"
    if state == "group-writable":
        module_dir(modules)
        modules.chmod(0o775)
    log = loader(modules).activity_log
    assert logged.format(dir=modules) in log
    assert "module: loaded" not in log and "initializing" not in log


# ---------------------------------------------------------------------------
# The cache: last, once the module's proxy caches.

def x_cache(answer):
    """"HIT" or "MISS" of the X-Cache header."""
    return answer.headers.get("x-cache", "").split(" ")[0]


def test_only_a_real_scan_marks_a_cached_body_clean(proxy, origin, scanners):
    """A body a scan passed is served from the cache without another scan;
    one whose scan failed open is scanned again on every request."""
    http, line = scanners
    time.sleep(max(0.0, proxy.caching_from - time.monotonic()))
    for client, case, scans in CACHE_CASES:
        url = f"http://127.0.0.1:{origin.port}/cached{case.path()}"
        for expect in ("MISS", "HIT"):
            answer = get(proxy.port, url, client)
            assert answer.status == 200 and answer.body == case.content(), case.name
            assert x_cache(answer) == expect, case.name
        seen = http.requests_for(case.name) if client == HTTP_CLIENT else \
            line.exchanges_for(case.name)
        assert len(seen) == scans, case.name
    assert "cached file already checked for viruses" in proxy.activity_log
