"""Readers of an object that is still being written: they get the writer's
bytes as they arrive, identical to the origin's, and the origin is asked
once. The origin is scripted to send its body slowly."""
import socket
import threading

from cache.daemons import cache_config, daemon_fixture, declare, store
from cache.peers import Answer, Background, Reply, fetch, payload, request_bytes
from conftest import wait_until

declare("crowd", lambda s: cache_config(stores=[store(s.root / "crowd" / "store")]))
crowd = daemon_fixture("crowd")

CLIENTS = 200


def slow_answer(name, size=256 * 1024, piece=8192, delay=0.05):
    return Answer(payload(name, size), piece=piece, delay=delay)


def test_reader_joining_a_slow_writer_gets_identical_bytes(crowd, cache_session):
    scripted = cache_session.scripted
    path = "slow/join"
    answer = slow_answer(path)
    scripted.script(path, answer)
    url = scripted.url(path)
    writer = Background(crowd.port, url)
    writer.start()
    # Well into the body: the object exists and holds part of it.
    wait_until(lambda: scripted.sent_bytes(path) >= 64 * 1024, what="first part sent")
    assert scripted.sent_bytes(path) < len(answer.body), "the writer ended too soon"
    reader = fetch(crowd.port, url)
    writer.join(60)
    assert writer.error is None, writer.error
    assert crowd.log_has("cache: sending file while being written")
    assert writer.reply.body == answer.body, writer.reply
    assert writer.reply.x_cache == "MISS"
    assert reader.status == 200 and reader.body == answer.body, reader
    assert reader.x_cache == "HIT", reader.headers
    assert scripted.count(path) == 1
    assert sorted(crowd.access_codes(url, 2)) == ["TCP_HIT", "TCP_MISS"]


def crowd_fetch(port, url, count):
    """count clients connect first, then all send their request at once."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(count)]
    gate = threading.Barrier(count)
    replies = [None] * count

    def client(n):
        s = socks[n]
        try:
            gate.wait()
            s.sendall(request_bytes(url))
            chunks = []
            while chunk := s.recv(262144):
                chunks.append(chunk)
            replies[n] = Reply(b"".join(chunks))
        except Exception as e:  # reported below, with the others
            replies[n] = e
        finally:
            s.close()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    return replies


def assert_identical(replies, body):
    wrong = [r for r in replies if not isinstance(r, Reply) or r.status != 200 or r.body != body]
    assert not wrong, f"{len(wrong)} of {len(replies)} clients got another body: {wrong[:3]}"


def test_clients_asking_at_once_get_identical_bodies(crowd, cache_session):
    # The object exists once the first answer's header has come, so the
    # requests that arrive before it each go to the origin; whichever way a
    # client is served, its body must be the origin's.
    scripted = cache_session.scripted
    path = "slow/at-once"
    answer = slow_answer(path, size=128 * 1024, delay=0.1)
    scripted.script(path, answer)
    replies = crowd_fetch(crowd.port, scripted.url(path), CLIENTS)
    assert_identical(replies, answer.body)
    assert 1 <= scripted.count(path) <= CLIENTS


def test_clients_joining_a_writer_get_one_fetch(crowd, cache_session):
    scripted = cache_session.scripted
    path = "slow/joining"
    answer = slow_answer(path, size=128 * 1024, delay=0.1)
    scripted.script(path, answer)
    url = scripted.url(path)
    writer = Background(crowd.port, url)
    writer.start()
    wait_until(lambda: scripted.sent_bytes(path) >= 8192, what="first part sent")
    replies = crowd_fetch(crowd.port, url, CLIENTS - 1)
    writer.join(60)
    assert writer.error is None, writer.error
    assert_identical([writer.reply, *replies], answer.body)
    assert scripted.count(path) == 1
    assert sum(1 for r in replies if r.x_cache == "HIT") == CLIENTS - 1
