"""A scanning daemon that speaks the line-protocol scanner plug-in's
protocol on a Unix stream socket.

The proxy sends "SCAN xmQPRSTUWabcdefghi <path>\\r\\n"; the daemon reads
the file, asks the run's real clamd about its bytes, and answers with
progress lines and a final one:

    201 scan started / 321 progress / 325 scanning
    322 <name> <path>   (a virus, before the final 230)
    220 clean | 230 infected

then waits for the proxy's "QUIT\\r\\n" and the end of the connection. The
verdict is clamd's; only how the daemon misbehaves is chosen by the test,
through a line "scanner: MODE" in the file (see REPLIES). Every exchange is
recorded: the command bytes, what came after the replies, and what the
daemon found on disk.
"""
import os
import re
import socket
import threading
from dataclasses import dataclass, field

from peers_httpscan import infected_name, scanner_mode

COMMAND = re.compile(rb"^SCAN xmQPRSTUWabcdefghi (/[^\r\n]*)\r\n$")
PROGRESS = [b"201 scan started\r\n", b"321 progress 50%\r\n", b"325 scanning\r\n"]


@dataclass
class Exchange:
    command: bytes
    path: str
    mode: int         # the file's permission bits, None when it was missing
    content: bytes
    verdict: str      # clamd's answer
    after: bytes = b""  # what the proxy sent after the replies, until it closed
    # Set once the exchange is over: the proxy may answer its client before
    # this daemon has read the proxy's last bytes.
    ended: threading.Event = field(default_factory=threading.Event)


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        got = conn.recv(1)
        if not got:
            break
        line += got
    return line


class LinescanDaemon:
    def __init__(self, clamd, path):
        self.clamd = clamd
        self.path = str(path)
        self.exchanges = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.sock.close()

    def exchanges_for(self, case):
        marker = f"case: {case}\n".encode()
        with self.lock:
            return [e for e in self.exchanges if marker in e.content]

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(120)
            command = read_line(conn)
            match = COMMAND.match(command)
            path = match.group(1).decode() if match else ""
            try:
                mode = os.stat(path).st_mode & 0o777
                with open(path, "rb") as f:
                    content = f.read()
            except OSError:
                mode, content = None, b""
            exchange = Exchange(command, path, mode, content, self.clamd.scan(content))
            with self.lock:
                self.exchanges.append(exchange)
            mode = scanner_mode(content)
            replies = REPLIES[mode](self, infected_name(exchange.verdict), path)
            try:
                conn.sendall(b"".join(replies))
                while mode not in CLOSES_EARLY:
                    got = conn.recv(4096)
                    if not got:
                        break
                    exchange.after += got
            except OSError:
                pass
            finally:
                exchange.ended.set()

    # The ways of answering, by the mode a test writes into the file: the
    # reply lines.

    def normal(self, name, path):
        if name:
            return PROGRESS + [f"322 {name} {path}\r\n".encode(), b"230 infected\r\n"]
        return PROGRESS + [b"220 clean\r\n"]

    def nameless(self, name, path):
        return [b"230 infected\r\n"] if name else [b"220 clean\r\n"]

    def unknown(self, name, path):
        return [b"201 scan started\r\n", b"299 what is this\r\n"]

    def garbage(self, name, path):
        return [b"hello there\r\n"]

    def half(self, name, path):
        """Starts the final line and closes the connection (CLOSES_EARLY)."""
        return [b"201 scan started\r\n", b"23"]

    def never(self, name, path):
        """Says nothing; the proxy gives up, sends QUIT and closes."""
        return []


REPLIES = {
    "normal": LinescanDaemon.normal,
    "nameless": LinescanDaemon.nameless,
    "unknown": LinescanDaemon.unknown,
    "garbage": LinescanDaemon.garbage,
    "half": LinescanDaemon.half,
    "never": LinescanDaemon.never,
}
# Modes after whose replies the daemon closes at once, without waiting for
# QUIT.
CLOSES_EARLY = {"half"}
