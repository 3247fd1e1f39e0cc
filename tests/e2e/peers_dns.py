"""The suite's only name server, on 127.0.0.1:53 inside the suite's private
network namespace: the resolv.conf every process of the run sees names it
and nothing else.

It knows only the names the tests add; any other question gets NXDOMAIN,
so a look-up nobody planned (a browser's update host, a mistyped origin)
ends here instead of at the machine's resolver."""
import threading
import time

from dnslib import QTYPE, RCODE, RR, DNSError, DNSRecord
from dnslib.server import BaseResolver, DNSHandler, DNSLogger, DNSServer

ADDRESS = "127.0.0.1"


def fqdn(name):
    return name.lower().rstrip(".") + "."


class _Dropped(DNSError):
    """A question the test wants left unanswered."""


class _QuietLogger(DNSLogger):
    def log_error(self, handler, e):
        if not isinstance(e, _Dropped):
            super().log_error(handler, e)


class _Handler(DNSHandler):
    """Serves a fault the test set for the question instead of the answer."""

    def get_reply(self, data):
        request = DNSRecord.parse(data)
        fault = self.server.resolver.fault_for(request)
        if fault is None:
            return super().get_reply(data)
        self.server.resolver.note(request)
        if fault == "drop":
            raise _Dropped("question dropped")
        if fault == "servfail":
            reply = request.reply()
            reply.header.rcode = RCODE.SERVFAIL
            return reply.pack()
        if isinstance(fault, tuple) and fault[0] == "slow":
            time.sleep(fault[1])
            return self.server.resolver.resolve(request, self, noted=True).pack()
        # Raw bytes: the test's own packet, under the question's id so that
        # the resolver reads it rather than discarding it as a stray.
        raw = bytes(fault)
        return data[:2] + raw[2:]


class NameServer(BaseResolver):
    """Answers from the records the current test added and remembers every
    question. `made_up` keeps every name any test added for the whole run:
    the end-of-run check of the access logs accepts them."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = {}
        self._questions = []
        self._faults = {}
        self.made_up = set()
        self._servers = []

    def start(self):
        # glibc falls back to TCP for a truncated answer, so both are served.
        # Only errors are printed: a line per question would land in
        # whichever test's captured output happens to be current.
        quiet = _QuietLogger("-request,-reply,-truncated", prefix=False)
        for tcp in (False, True):
            server = DNSServer(self, address=ADDRESS, port=53, tcp=tcp, logger=quiet,
                               handler=_Handler)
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

    def fault(self, name, mode, qtype="A"):
        """Makes `qtype` questions about `name` fail: mode "servfail" (rcode
        2), "drop" (no answer at all), ("slow", seconds) (the normal answer,
        late), or bytes (sent as the whole answer packet, its first two
        bytes replaced by the question's id: garbage, truncated packets,
        compression-pointer loops)."""
        owner = fqdn(name)
        with self._lock:
            self._faults[(owner, qtype)] = mode
            self.made_up.add(owner.rstrip("."))

    def fault_for(self, request):
        owner = str(request.q.qname).lower()
        with self._lock:
            return self._faults.get((owner, QTYPE[request.q.qtype]))

    def forget(self):
        """Drops the records, faults and questions of the test before: each
        test starts from a server that knows nothing."""
        with self._lock:
            self._records.clear()
            self._faults.clear()
            self._questions.clear()

    def note(self, request):
        with self._lock:
            self._questions.append((str(request.q.qname).lower(), QTYPE[request.q.qtype]))

    def asked(self, name, qtype="A"):
        """How many questions of `qtype` about `name` arrived."""
        owner = fqdn(name)
        with self._lock:
            return sum(1 for q, t in self._questions if q == owner and t == qtype)

    def resolve(self, request, handler, noted=False):
        owner = str(request.q.qname).lower()
        with self._lock:
            if not noted:
                self._questions.append((owner, QTYPE[request.q.qtype]))
            records = list(self._records.get(owner, ()))
        reply = request.reply()
        if not records:
            reply.header.rcode = RCODE.NXDOMAIN
        for record in records:
            if record.rtype == request.q.qtype:
                reply.add_answer(record)
        return reply
