"""External parser programs seen from outside. The tests write small shell
and Python programs, name them in the configuration and send requests
through the proxy to nginx, which echoes the request headers it got on
/echo/ and serves files elsewhere. One daemon serves a table of cases, each
program picked by a profile that a profile rule gives by path.

The programs that overstay (one keeps its output open, one closes it and
lingers) are killed after 60 seconds: their requests start with the module
and are checked by its last test, so that the other cases run in that
minute."""
import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import (NGINX_CONF, Process, free_port, launch, wait_until,
                      with_general_entry)
from test_clamav import BASE_CONFIG, LOGLEVEL, launch_daemon, settings, stop_daemons
from test_requests import get, rule, send, status_of

ECHO = ('location /echo/ { return 200 "rewritten=[$http_x_rewritten] gold=[$http_x_gold] '
        'username=[$http_x_username] profiles=[$http_x_profiles]\\n"; }')
BIG = bytes(range(256)) * (12 * 1024)  # 3 MB: well past any pipe's buffer
FILES = {"small.txt": b"small body\n", "big.bin": BIG}
RUN_LIMIT = 60  # seconds a program may run before it is killed

# The programs. Each finds its own folder in argv[0], so that it can leave
# notes there for the test.
PROGRAMS = {
    # Adds header lines (name value ...) to the request it is given.
    "addheader.py": r"""#!/usr/bin/python3
import os, sys
pairs = [(n.encode(), v.encode()) for n, v in zip(sys.argv[1::2], sys.argv[2::2])]
data = sys.stdin.buffer.read()
with open(os.path.join(os.path.dirname(sys.argv[0]), "addheader.log"), "ab") as log:
    log.write(pairs[0][0] + b" " + data + b"\n---\n")
head, _, body = data.partition(b"\r\n\r\n")
for name, value in pairs:
    if b"\r\n" + name + b":" not in head:
        head += b"\r\n" + name + b": " + value
sys.stdout.buffer.write(head + b"\r\n\r\n" + body)
""",
    # Replaces a response and its body.
    "replace.py": r"""#!/usr/bin/python3
import sys
data = sys.stdin.buffer.read()
head, _, body = data.partition(b"\r\n\r\n")
assert head.startswith(b"HTTP/1.1 200")
sys.stdout.buffer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Replaced: yes\r\n\r\n"
                        + body.upper())
""",
    # Lets a connection in when its request carries the token; answers 403
    # until then.
    "auth.py": r"""#!/usr/bin/python3
import os, sys
data = sys.stdin.buffer.read()
with open(os.path.join(os.path.dirname(sys.argv[0]), "auth.log"), "ab") as log:
    log.write(data + b"\n---\n")
if b"\r\nX-Token: letmein\r\n" in data:
    sys.stdout.buffer.write(b"HTTP/1.1 200 OK\r\nX-username: alice\r\n"
                            b"X-profiles: gold,silver,gold\r\n\r\n")
    sys.exit(1)
sys.stdout.buffer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno token\n")
""",
    # Answers the request with what it was given: arguments, input file and
    # environment.
    "env.py": r"""#!/usr/bin/python3
import os, sys
out = sys.stdout.buffer
out.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
out.write(b"argc=%d\nfirst=%s\nfile=%s\n" % (len(sys.argv) - 1, sys.argv[1].encode(),
                                           sys.argv[2].encode()))
out.write(open(sys.argv[2], "rb").read())
out.write(b"--env--\n")
for name, value in sorted(os.environb.items()):
    out.write(name + b"=" + value + b"\n")
""",
    # Writes an answer and dies by a signal before it can exit.
    "signal.sh": r"""#!/bin/sh
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom a dying program\n'
kill -KILL $$
""",
    # Writes all of its long answer before it reads any of its long input.
    "early.py": r"""#!/usr/bin/python3
import sys
out = sys.stdout.buffer
out.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
out.write(b"E" * 3000000)
out.flush()
out.write(b"read %d\n" % len(sys.stdin.buffer.read()))
""",
    # Reads a little, stops reading, and answers slowly.
    "stops-reading.py": r"""#!/usr/bin/python3
import os, sys, time
first = os.read(0, 10)
os.close(0)
time.sleep(0.3)
out = sys.stdout.buffer
out.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
for i in range(5):
    out.write(b"piece %d\n" % i)
    out.flush()
    time.sleep(0.1)
out.write(b"first " + first + b"\n")
""",
    # Writes 100 MB.
    "flood.sh": r"""#!/bin/sh
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n'
exec /usr/bin/head -c 100000000 /dev/zero
""",
    "noheader.sh": "#!/bin/sh\nprintf 'no header here\\n'\n",
    # Overstay: one keeps its output open, one closes it and lingers; both
    # leave their own and their child's process ids.
    "hang.sh": "#!/bin/sh\n/bin/sleep 1000 &\necho $$ $! > \"$0.pids\"\nwait\n",
    "hang-closed.sh": "#!/bin/sh\nexec >&-\n/bin/sleep 1000 &\necho $$ $! > \"$0.pids\"\nwait\n",
}


def write_programs(folder):
    folder.mkdir(exist_ok=True)
    for name, text in PROGRAMS.items():
        path = folder / name
        path.write_text(text)
        path.chmod(stat.S_IRWXU)
    return folder


def program(profile, command, passes="request", kind="parser", input="stdin",
            blocks="request-header", enabled="true"):
    return (f"<program><enabled>{enabled}</enabled><comment></comment>"
            f"<profiles>{profile}</profiles><command>{command}</command><input>{input}</input>"
            f"<passes>{passes}</passes><kind>{kind}</kind>"
            f"<header-blocks>{blocks}</header-blocks></program>")


def config(programs, rules):
    external = f"<external><enabled>true</enabled>{''.join(programs)}</external>"
    text = re.sub(r"<external>.*?</external>", lambda _: external, BASE_CONFIG, flags=re.S)
    text = with_general_entry(text, settings())
    text = text.replace("<cache>\n    <enabled>true</enabled>",
                        "<cache>\n    <enabled>false</enabled>")
    return text.replace("<profiles>\n  </profiles>", f"<profiles>{rules}\n  </profiles>")


def by_path(profile):
    """The rule that gives `profile` to requests for /echo/<profile>... and
    /files/<profile>/..."""
    return rule(profile, log="false", path=f"^/(echo|files)/{profile}\\b")


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


def headers_of(answer):
    head = answer.partition(b"\r\n\r\n")[0].decode("latin-1")
    return dict((k.strip().lower(), v.strip()) for k, _, v in
                (line.partition(":") for line in head.split("\r\n")[1:]))


def access_fields(k, count):
    path = k.dir / "access.log"

    def records():
        return [line.split() for line in path.read_text().splitlines()[2:]] \
            if path.exists() else []
    wait_until(lambda: len(records()) >= count, timeout=10, what="access log records")
    return records()


class Origin:
    def __init__(self, nginx):
        files = {f"files/{case}/{name}": body for case in RESPONSE_CASES
                 for name, body in FILES.items()}
        self.server = nginx(files=files, extra=ECHO)

    def url(self, path, commands=""):
        return f"http://{commands}127.0.0.1:{self.server.port}{path}"

    def log(self):
        path = self.server.dir / "access.log"
        return path.read_text() if path.exists() else ""


# ---------------------------------------------------------------------------
# One daemon, a table of programs

# Cases picked by path; the response programs' cases have files of their
# own.
RESPONSE_CASES = ["replace", "early", "stops", "flood"]
PATH_CASES = RESPONSE_CASES + ["rewrite", "env", "signal", "noheader", "missing", "auth", "none"]


def programs_of(folder):
    p = str(folder)
    return [
        program("rewrite", f"{p}/addheader.py X-Rewritten by-program"),
        # A parser's answer headers speak for nobody.
        program("parrot", f"{p}/addheader.py X-username parser-said X-profiles parser-profile"),
        program("replace", f"{p}/replace.py", passes="response", blocks="response-header"),
        program("env", f"'{p}/env.py' \"two words\"", input="file"),
        program("signal", f"{p}/signal.sh", input="none", blocks=""),
        program("early", f"{p}/early.py", passes="response", blocks=""),
        program("stops", f"{p}/stops-reading.py", passes="response", blocks=""),
        program("flood", f"{p}/flood.sh", passes="response", input="none", blocks=""),
        program("noheader", f"{p}/noheader.sh", input="none", blocks=""),
        program("missing", f"{p}/no-such-program", input="none", blocks=""),
        program("auth", f"{p}/auth.py", passes="authentication", kind="authentication"),
        program("gold", f"{p}/addheader.py X-Gold yes"),
        program("none", f"{p}/addheader.py X-Rewritten disabled", enabled="false"),
    ]


@pytest.fixture
def table(kestrune, nginx, tmp_path):
    folder = write_programs(tmp_path / "programs")
    rules = "".join(by_path(p) for p in PATH_CASES)
    # The client picks the parrot by a header, so that it can also name the
    # profiles the parrot's answer must not reach.
    rules += rule("parrot", log="false", request_header="X-Parrot: yes")
    k = kestrune(config(programs_of(folder), rules), args=("-d", LOGLEVEL))
    return k, Origin(nginx), folder


def echo_of(answer):
    assert status_of(answer) == 200, answer[:300]
    return body_of(answer).decode()


def test_request_programs(table):
    k, origin, folder = table
    # A request program's header replaces the request the origin gets; a
    # parser with the request bit runs in the authentication pass and again
    # in the request pass.
    answer = get(k.port, origin.url("/echo/rewrite"))
    assert echo_of(answer).startswith("rewritten=[by-program] ")
    assert (folder / "addheader.log").read_bytes().count(b"X-Rewritten GET") == 2
    # A disabled entry never runs.
    assert echo_of(get(k.port, origin.url("/echo/none"))).startswith("rewritten=[] ")


def test_parser_answer_headers_name_nobody(table):
    k, origin, folder = table
    # The client's own X-username and X-profiles never reach the programs,
    # and what a parser writes there is forwarded but not believed.
    answer = get(k.port, origin.url("/echo/x"),
                 ["X-Parrot: yes", "X-Username: mallory", "X-Profiles: admin"])
    assert echo_of(answer) == \
        "rewritten=[] gold=[] username=[parser-said] profiles=[parser-profile]\n"
    given = (folder / "addheader.log").read_bytes()
    assert b"mallory" not in given and b"admin" not in given
    assert b"X-Parrot: yes" in given
    record = access_fields(k, 1)[-1]
    assert record[-3] == "anonymous@127.0.0.1"
    assert "parser-profile" not in (k.dir / "extended.log").read_text()


def test_response_programs(table):
    k, origin, folder = table
    cases = [
        # (path, URL commands, expected body, X-Replaced expected)
        ("/files/replace/small.txt", "", b"SMALL BODY\n", "yes"),
        # The bypass letter "e": no program runs, nothing is buffered.
        ("/files/replace/small.txt", "xx--bypass[e].", b"small body\n", None),
        # Full duplex: 3 MB each way, the answer written before the input
        # is read.
        ("/files/early/big.bin", "", b"E" * 3000000 + b"read %d\n" % len(BIG), None),
        # A program that stops reading is read to the end of its output.
        ("/files/stops/big.bin", "",
         b"".join(b"piece %d\n" % i for i in range(5)) + b"first " + BIG[:10] + b"\n", None),
        # 100 MB is more than the proxy holds: the program has failed, and
        # the response passes as the origin sent it.
        ("/files/flood/small.txt", "", b"small body\n", None),
    ]
    for path, commands, expected, replaced in cases:
        # Megabytes each way through a program, under the sanitizers on a
        # machine busy with other tests, may pass ten silent seconds.
        answer = get(k.port, origin.url(path, commands), timeout=60)
        assert status_of(answer) == 200, (path, answer[:300])
        assert body_of(answer) == expected, path
        assert headers_of(answer).get("x-replaced") == replaced, path
    assert k.logged("buffering: 0")
    assert f"external: error: external parser wrote too much: {folder}/flood.sh" in \
        k.activity_log


def test_program_answers_with_its_arguments_file_and_environment(table):
    k, origin, folder = table
    answer = get(k.port, origin.url("/echo/env?q=1"), ["User-Agent: tester"])
    text = echo_of(answer)
    assert "GET /echo/env" not in origin.log(), "the program answered: no request goes on"
    lines = text.splitlines()
    assert lines[:2] == ["argc=2", "first=two words"]
    temp = lines[2].removeprefix("file=")
    assert re.fullmatch(r"/tmp/ke\w{6}", temp), lines[2]
    assert not os.path.exists(temp), "the temporary file is removed"
    given, _, env = text.partition("--env--\n")
    assert f"GET http://127.0.0.1:{origin.server.port}/echo/env?q=1 HTTP/1.0\r\n" in given
    variables = dict(line.split("=", 1) for line in env.splitlines() if "=" in line)
    assert variables["HTTP_HOST"] == "127.0.0.1"
    assert variables["HTTP_FILE"] == "/echo/env?q=1"
    assert variables["CLIENT[user-agent]"] == "tester"
    # The request variables and nothing else, not even a search path.
    assert not {"PATH", "HOME", "PWD", "LD_PRELOAD"} & set(variables)
    assert set(variables) >= {"IP", "PORT", "HTTP_METHOD", "CLIENTID"}


@pytest.mark.parametrize("profile,log_line", [
    # Ended by a signal: whatever it wrote is not taken.
    ("signal", "external: error: external parser ended by a signal: {folder}/signal.sh"),
    # No header: the request goes on as it was.
    ("noheader", "external: error: external parser sent null or invalid request headers"),
    # Cannot be run: ends with status 1 and no output.
    ("missing", "external: error: external parser sent null or invalid request headers"),
])
def test_failing_programs_leave_the_request_alone(table, profile, log_line):
    k, origin, folder = table
    answer = get(k.port, origin.url(f"/echo/{profile}"))
    assert echo_of(answer).startswith("rewritten=[] ")
    assert k.logged(log_line.format(folder=folder))


def exchange(sock_file, sock, url, headers=()):
    """One keep-alive request on an open connection: status, headers, body."""
    lines = [f"GET {url} HTTP/1.1", "Host: x", *headers, "", ""]
    sock.sendall("\r\n".join(lines).encode())
    status = int(sock_file.readline().split()[1])
    headers = {}
    while (line := sock_file.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = sock_file.read(int(headers.get("content-length", 0)))
    return status, headers, body


def test_authentication_program_names_the_connections_user(table):
    k, origin, folder = table
    log = folder / "auth.log"
    with socket.create_connection(("127.0.0.1", k.port), timeout=20) as s:
        f = s.makefile("rb")
        # No token: the program answers, the request goes no further.
        status, _, body = exchange(f, s, origin.url("/echo/auth"))
        assert (status, body) == (403, b"no token\n")
        # The token: the program lets the connection in and names its user
        # and profiles, which bring the "gold" program in.
        status, _, body = exchange(f, s, origin.url("/echo/auth"),
                                   ["X-Token: letmein", "X-Username: mallory"])
        # The "gold" program's request, made from what it was given, goes
        # on: without the client's X-username.
        assert status == 200
        assert body.startswith(b"rewritten=[] gold=[yes] username=[] ")
        # Later requests on the connection keep user and profiles, and the
        # program does not run again.
        status, _, body = exchange(f, s, origin.url("/echo/auth"))
        assert status == 200 and body.startswith(b"rewritten=[] gold=[yes] username=[]")
    runs = log.read_bytes().split(b"\n---\n")[:-1]
    assert len(runs) == 2
    assert b"mallory" not in runs[1], "the client's X-username reaches no program"
    records = access_fields(k, 3)[-3:]
    # The user is the third column from the end (a request answered in
    # the authentication pass is logged without its method and URL).
    assert [r[-3] for r in records] == ["anonymous@127.0.0.1", "alice", "alice"]
    profiles = [re.findall(r'"([^"]*)"', line)[-2]
                for line in (k.dir / "extended.log").read_text().splitlines()[-2:]]
    assert profiles == ["auth,gold,silver", "auth,gold,silver"]
    # A new connection starts unknown again.
    with socket.create_connection(("127.0.0.1", k.port), timeout=20) as s:
        status, _, _ = exchange(s.makefile("rb"), s, origin.url("/echo/auth"))
    assert status == 403


# ---------------------------------------------------------------------------
# Programs that overstay

@pytest.fixture(scope="module")
def overstaying(tmp_path_factory, nginx_module):
    """Two requests whose programs never end, sent as the module starts;
    the last test collects them."""
    folder = write_programs(tmp_path_factory.mktemp("programs"))
    base = tmp_path_factory.mktemp("overstay")
    # Authentication pass only: a request program would run twice.
    text = config([program("hang", f"{folder}/hang.sh", passes="authentication", input="none",
                           blocks=""),
                   program("lingers", f"{folder}/hang-closed.sh", passes="authentication",
                           input="none", blocks="")],
                  by_path("hang") + by_path("lingers"))
    started = []
    k = launch_daemon(base, text, started)
    results = {}

    def fetch(profile):
        begun = time.monotonic()
        request = f"GET http://127.0.0.1:{nginx_module.port}/echo/{profile} HTTP/1.0\r\n\r\n"
        answer = send(k.port, request.encode(), timeout=RUN_LIMIT + 60)
        results[profile] = (answer, time.monotonic() - begun)
    threads = [threading.Thread(target=fetch, args=(p,), daemon=True)
               for p in ("hang", "lingers")]
    for t in threads:
        t.start()
    yield k, folder, threads, results
    stop_daemons(started)


@pytest.fixture(scope="module")
def nginx_module(tmp_path_factory):
    """The echoing origin, for the module (the `nginx` fixture lives for
    one test)."""
    folder = tmp_path_factory.mktemp("nginx")
    (folder / "www").mkdir()
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    (folder / "nginx.conf").write_text(NGINX_CONF.format(dir=folder, port=port, extra=ECHO,
                                                         user=user))
    started = []
    launch(Process, ["nginx", "-c", str(folder / "nginx.conf")], port, folder, "nginx", started,
           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield started[0]
    started[0].stop()


@pytest.fixture(scope="module", autouse=True)
def overstaying_start_first(overstaying):
    return overstaying


def test_programs_that_overstay_are_killed(overstaying):
    k, folder, threads, results = overstaying
    for t in threads:
        t.join(timeout=RUN_LIMIT + 60)
    for profile, script in (("hang", "hang.sh"), ("lingers", "hang-closed.sh")):
        answer, took = results[profile]
        assert echo_of(answer).startswith("rewritten=[] "), profile
        assert RUN_LIMIT - 1 <= took < RUN_LIMIT + 30, (profile, took)
        assert f"external: error: external parser did not finish in time: {folder}/{script}" in \
            k.activity_log
        # The program and what it started are gone, not left behind.
        for pid in (folder / f"{script}.pids").read_text().split():
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10,
                       what=f"{profile}: process {pid} gone")
