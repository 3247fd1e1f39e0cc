"""ICP (RFC 2186, version 3) peers for the end-to-end tests: a silent peer
that takes queries and never answers, and a scripted peer that answers
every query with one opcode. (The packaged squid cannot serve here: it
dies right after answering a version 3 query.)"""
import socket
import struct
import threading

import pytest

ICP_OP_QUERY = 1
ICP_OP_HIT = 2
ICP_OP_MISS = 3


def query_url(data):
    """The URL of an ICP query, or None for anything else."""
    if len(data) > 24 and data[0] == ICP_OP_QUERY:
        return data[24:].split(b"\0")[0].decode()
    return None


class SilentPeer:
    """A UDP socket on 127.0.0.1 that receives ICP queries and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def queries(self):
        """The URLs of the queries received since the last call."""
        self.sock.setblocking(False)
        urls = []
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return urls
            if (url := query_url(data)) is not None:
                urls.append(url)

    def close(self):
        self.sock.close()


class AnsweringPeer(SilentPeer):
    """Answers every query with `opcode`, the request number and URL of the
    query, from its own address and port; keeps the URLs asked."""

    def __init__(self, opcode):
        super().__init__()
        self.opcode, self.asked = opcode, []
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, source = self.sock.recvfrom(65536)
            except (socket.timeout, OSError):
                continue
            url = query_url(data)
            if url is None:
                continue
            self.asked.append(url)
            payload = url.encode() + b"\0"
            reqnum = struct.unpack("!I", data[4:8])[0]
            self.sock.sendto(struct.pack("!BBHIIII", self.opcode, 3, 20 + len(payload), reqnum,
                                         0, 0, 0) + payload, source)

    def close(self):
        self.running = False
        self.thread.join()
        super().close()


@pytest.fixture
def silent_peer():
    peer = SilentPeer()
    yield peer
    peer.close()


@pytest.fixture
def icp_peer():
    """Factory: icp_peer(opcode) starts a peer answering with opcode."""
    peers = []

    def start(opcode):
        peers.append(AnsweringPeer(opcode))
        return peers[-1]

    yield start
    for p in peers:
        p.close()
