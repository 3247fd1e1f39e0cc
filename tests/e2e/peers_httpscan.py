"""A scanning daemon that speaks the HTTP scanner plug-in's protocol, on
one of the ports 10200-10204 of 127.0.0.1 (each pytest run has a network
namespace of its own, so the fixed ports are free).

The proxy asks "GET <temporary file path>?<option words>-remote-dtd%20";
the daemon reads the file, asks the run's real clamd about its bytes, and
answers with the XML document the plug-in reads:

    <httpscan-results><summary>infected</summary>
      <detected><name>Kestrune.Test.EICAR</name></detected></httpscan-results>

or a summary "clean". The verdict is clamd's; only how the daemon
misbehaves is chosen by the test, through a line "scanner: MODE" in the
file (see ANSWERS). Every request is recorded with what the daemon found
on disk: the file's mode bits and bytes.
"""
import html
import os
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit


@dataclass
class Seen:
    path: str
    query: str
    mode: int        # the file's permission bits, None when it was missing
    content: bytes
    verdict: str     # clamd's answer


def scanner_mode(content):
    """The misbehaviour a test asked for: the word after "scanner: "."""
    for line in content.splitlines():
        if line.startswith(b"scanner: "):
            return line.split()[1].decode()
    return "normal"


def results(summary, detected=""):
    return (f'<?xml version="1.0"?>\n<httpscan-results>\n  <summary>{summary}</summary>\n'
            f'{detected}</httpscan-results>\n').encode()


def detected(name):
    return f"  <detected>\n    <name>{html.escape(name)}</name>\n  </detected>\n"


def infected_name(verdict):
    """The signature name of an answer "stream: NAME FOUND", else None."""
    if verdict.endswith(" FOUND"):
        return verdict[len("stream: "):-len(" FOUND")]
    return None


class HttpscanDaemon:
    def __init__(self, clamd, port):
        self.clamd = clamd
        self.port = port
        self.seen = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        daemon = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                daemon._answer(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def requests_for(self, case):
        """What the daemon saw of the file holding "case: CASE"."""
        marker = f"case: {case}\n".encode()
        with self.lock:
            return [s for s in self.seen if marker in s.content]

    def _answer(self, handler):
        target = urlsplit(handler.path)
        path = unquote(target.path)
        try:
            mode = os.stat(path).st_mode & 0o777
            with open(path, "rb") as f:
                content = f.read()
        except OSError:
            mode, content = None, b""
        verdict = self.clamd.scan(content)
        with self.lock:
            self.seen.append(Seen(path, "?" + target.query, mode, content, verdict))
        name = infected_name(verdict)
        # One scan per connection: nothing of one exchange can then be
        # taken for the answer of the next.
        handler.close_connection = True
        ANSWERS[scanner_mode(content)](self, handler, name)

    # The ways of answering, by the mode a test writes into the file.

    def _send(self, handler, body, status=200, content_type="text/xml", length=None):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body) if length is None else length))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)

    def _xml(self, handler, body, status=200):
        self._send(handler, body, status)

    def normal(self, handler, name):
        self._xml(handler, results("infected", detected(name)) if name else results("clean"))

    def capitals(self, handler, name):
        self._xml(handler, results("INFECTED", detected(name)) if name else results("CLEAN"))

    def anonymous(self, handler, name):
        self._xml(handler, results("infected") if name else results("clean"))

    def markup_name(self, handler, name):
        self._xml(handler, results("infected", detected(f"<b>{name}</b>")) if name
                  else results("clean"))

    def doctype(self, handler, name):
        subset = b'<!DOCTYPE httpscan-results [ <!ENTITY v "virus"> ]>\n'
        body = results("infected", detected(name)) if name else results("clean")
        declaration_end = body.index(b"\n") + 1
        self._xml(handler, body[:declaration_end] + subset + body[declaration_end:])

    def error_status(self, handler, name):
        self._xml(handler, results("infected", detected(name)) if name else results("clean"),
                  status=500)

    def garbage(self, handler, name):
        self._send(handler, b"scanner busy, try again\n", content_type="text/plain")

    def half(self, handler, name):
        """Announces a whole document and sends a piece of it."""
        body = results("infected", detected(name or "x"))
        self._send(handler, body[:30], length=len(body))

    def never(self, handler, name):
        """Reads the request and says nothing until the run ends."""
        self.stopping.wait(timeout=300)


ANSWERS = {
    "normal": HttpscanDaemon.normal,
    "capitals": HttpscanDaemon.capitals,
    "anonymous": HttpscanDaemon.anonymous,
    "markup": HttpscanDaemon.markup_name,
    "doctype": HttpscanDaemon.doctype,
    "status500": HttpscanDaemon.error_status,
    "garbage": HttpscanDaemon.garbage,
    "half": HttpscanDaemon.half,
    "never": HttpscanDaemon.never,
}
