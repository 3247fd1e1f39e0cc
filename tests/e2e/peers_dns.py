"""The suite's only name server, on 127.0.0.1:53 inside the suite's private
network namespace: the resolv.conf every process of the run sees names it
and nothing else.

It knows only the names the tests add; any other question gets NXDOMAIN,
so a look-up nobody planned (a browser's update host, a mistyped origin)
ends here instead of at the machine's resolver."""
import threading

from dnslib import QTYPE, RCODE, RR
from dnslib.server import BaseResolver, DNSLogger, DNSServer

ADDRESS = "127.0.0.1"


def fqdn(name):
    return name.lower().rstrip(".") + "."


class NameServer(BaseResolver):
    """Answers from the records the current test added and remembers every
    question. `made_up` keeps every name any test added for the whole run:
    the end-of-run check of the access logs accepts them."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = {}
        self._questions = []
        self.made_up = set()
        self._servers = []

    def start(self):
        # glibc falls back to TCP for a truncated answer, so both are served.
        # Only errors are printed: a line per question would land in
        # whichever test's captured output happens to be current.
        quiet = DNSLogger("-request,-reply,-truncated", prefix=False)
        for tcp in (False, True):
            server = DNSServer(self, address=ADDRESS, port=53, tcp=tcp, logger=quiet)
            server.start_thread()
            self._servers.append(server)

    def stop(self):
        for server in self._servers:
            server.stop()
        self._servers.clear()

    def add(self, name, rdata="127.0.0.1", rtype="A", ttl=60):
        """Makes `name` answer `rtype` questions with `rdata` (zone-file
        text, such as "10 mx.kestrune.test." for MX)."""
        owner = fqdn(name)
        record = RR.fromZone(f"{owner} {ttl} IN {rtype} {rdata}")[0]
        with self._lock:
            self._records.setdefault(owner, []).append(record)
            self.made_up.add(owner.rstrip("."))

    def forget(self):
        """Drops the records and questions of the test before: each test
        starts from a server that knows nothing."""
        with self._lock:
            self._records.clear()
            self._questions.clear()

    def asked(self, name, qtype="A"):
        """How many questions of `qtype` about `name` arrived."""
        owner = fqdn(name)
        with self._lock:
            return sum(1 for q, t in self._questions if q == owner and t == qtype)

    def resolve(self, request, handler):
        owner = str(request.q.qname).lower()
        with self._lock:
            self._questions.append((owner, QTYPE[request.q.qtype]))
            records = list(self._records.get(owner, ()))
        reply = request.reply()
        if not records:
            reply.header.rcode = RCODE.NXDOMAIN
        for record in records:
            if record.rtype == request.q.qtype:
                reply.add_answer(record)
        return reply
