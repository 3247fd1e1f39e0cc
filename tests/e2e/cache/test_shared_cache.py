"""What a shared cache may serve: fields on several lines read as one list,
Vary, invalidation by unsafe methods, the received Age, s-maxage and
proxy-revalidate, fields that Connection names, strict Expires dates and
the header a 304 brings.

Each row is a short sequence of requests through the proxy to a path of
the scripted origin, whose every full answer has a body of its own; a step
says whether the origin must answer it (a new answer) or the cache (with
the origin's answer number so-and-so). The runner checks the client's
body and X-Cache, the access log's code and the requests the origin
received."""
import itertools
import time
from collections import namedtuple
from email.utils import formatdate, parsedate_to_datetime

import pytest

from cache.daemons import cache_config, daemon_fixture, declare, store
from cache.peers import Answer, fetch, origin_file, payload

declare("shared", lambda s: cache_config(stores=[store(s.root / "shared" / "store")]))
shared = daemon_fixture("shared")

# Long enough for an object with max-age=1 to be stale, and for one whose
# stored time is now to be a whole second old.
STALE_AFTER = 2.5
# No step waits longer than this for its answer.
TIMEOUT = 20
FRESH = "Cache-Control: max-age=3600"
MAX_STALE = "Cache-Control: max-stale=3600"
FAR_FUTURE = "Thu, 01 Jan 2099 01:00:00 GMT"
# The Last-Modified of a resource's first answer is a second after this.
MODIFIED_BEFORE = time.time() - 86400
# Codes of an answer the origin gave in full: fetched, or revalidated and
# changed, or reloaded at the client's demand.
FROM_ORIGIN = ("TCP_MISS", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH")


def lines(reply, name):
    """The values of the reply's header lines named name, in order."""
    head = reply.raw.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")[1:]
    return [value.strip() for field, _, value in (line.partition(":") for line in head)
            if field.strip().lower() == name.lower()]


class Resource:
    """A path of the scripted origin. Every GET gets a 200 with the row's
    header lines and a body of its own, naming the answer's number and the
    values the origin saw of the request fields `names`; any other method
    gets `other` (an Answer). Each answer is a new version with a
    Last-Modified of its own (unless last_modified is false), so that a
    revalidation of a stored one gets the new one."""

    def __init__(self, scripted, path, headers, names=(), last_modified=True):
        self.scripted, self.path, self.url = scripted, path, scripted.url(path)
        self.headers, self.names, self.last_modified = list(headers), names, last_modified
        self.bodies, self.other = [], None
        scripted.script(path, self.answer)

    def answer(self, request):
        if request.method != "GET":
            return self.other
        seen = "; ".join(f"{name}={request.value(name)!r}" for name in self.names)
        body = f"/{self.path} answer {len(self.bodies) + 1}: {seen}\n".encode()
        self.bodies.append(body)
        modified = formatdate(MODIFIED_BEFORE + len(self.bodies), usegmt=True)
        dated = [f"Last-Modified: {modified}"] if self.last_modified else []
        return Answer(body, cache_control=None, headers=[*dated, *self.headers],
                      last_modified=False)

    @property
    def received(self):
        return self.scripted.received(self.path)


# One request of a row: its header lines, the number of the origin's
# answer the client must get from the cache (None: the origin must answer
# it anew), and whether the object must have grown stale before it.
Step = namedtuple("Step", "headers answer wait")


def origin(*headers, wait=False):
    return Step(headers, None, wait)


def cached(answer, *headers, wait=False):
    return Step(headers, answer, wait)


def run_steps(daemon, resource, steps, logged=0, label="step"):
    """Sends each step's GET and checks who answered it; `logged`: the
    access-log records of the URL before the first step. The replies."""
    replies = []
    for number, step in enumerate(steps, 1):
        if step.wait:
            time.sleep(STALE_AFTER)
        before = len(resource.bodies)
        reply = fetch(daemon.port, resource.url, list(step.headers), timeout=TIMEOUT)
        where = f"{label} {number} {list(step.headers)}: {reply} {reply.headers}; " \
                f"the origin received {resource.received}"
        assert reply.status == 200, where
        if step.answer is None:
            assert len(resource.bodies) == before + 1, "the origin was not asked: " + where
            assert reply.body == resource.bodies[-1], where
            assert reply.x_cache == "MISS", where
        else:
            assert len(resource.bodies) == before, "the origin was asked: " + where
            assert reply.body == resource.bodies[step.answer - 1], \
                f"not answer {step.answer}: {reply.body!r}: {where}"
            assert reply.x_cache == "HIT", where
        replies.append(reply)
    codes = daemon.access_codes(resource.url, logged + len(steps))[logged:]
    assert len(codes) == len(steps), codes
    for number, (step, code) in enumerate(zip(steps, codes), 1):
        assert code == "TCP_HIT" if step.answer is not None else code in FROM_ORIGIN, \
            f"{label} {number}: {codes}"
    return replies


PROBES = itertools.count(1)


def forwarded(daemon, scripted, name, value):
    """What the origin receives of the request field `name` when a client
    sends `value` (None: no such line); the proxy may rewrite a field."""
    path = f"shared/probe-{next(PROBES)}"
    scripted.script(path, Answer(b"probe", cache_control="no-store"))
    headers = [f"{name}: {value}"] if value is not None else []
    reply = fetch(daemon.port, scripted.url(path), headers, timeout=TIMEOUT)
    assert reply.status == 200, reply
    (received,) = scripted.received(path)
    return received.value(name)


# --- fields on several lines are one list ---

ALICE, BOB = "Cookie: user=alice", "Cookie: user=bob"
# name, the origin's lines, the steps, the one Cache-Control line every
# client gets.
LIST_ROWS = [
    ("private-on-a-first-line", ["Cache-Control: private", FRESH],
     [origin(ALICE), origin(BOB)], "private, max-age=3600"),
    ("no-store-on-a-second-line", [FRESH, "Cache-Control: no-store"],
     [origin(), origin()], "max-age=3600, no-store"),
    ("no-store-on-a-first-line", ["Cache-Control: no-store", FRESH],
     [origin(), origin()], "no-store, max-age=3600"),
    ("stored-with-both-lines", [FRESH, "Cache-Control: public"],
     [origin(), cached(1)], "max-age=3600, public"),
    ("request-no-cache-on-a-first-line", [FRESH],
     [origin(), origin("Cache-Control: no-cache", "Cache-Control: max-age=3600")],
     "max-age=3600"),
]


@pytest.mark.parametrize("name,headers,steps,cache_control", LIST_ROWS,
                         ids=[r[0] for r in LIST_ROWS])
def test_lines_of_a_list_field_are_one_list(shared, cache_session, name, headers, steps,
                                            cache_control):
    resource = Resource(cache_session.scripted, f"shared/list-{name}", headers,
                        names=("Cookie",))
    replies = run_steps(shared, resource, steps)
    for reply in replies:
        assert lines(reply, "Cache-Control") == [cache_control], reply.headers
    # Each client's own request reached the origin.
    for step, request in zip([s for s in steps if s.answer is None], resource.received):
        cookie = [h.partition(":")[2].strip() for h in step.headers if h.startswith("Cookie")]
        assert request.values("Cookie") == cookie, request


# direction, the lines sent, the field, its value as the other side must
# see it (on one line or on several, joined in order).
FORWARDED_ROWS = [
    ("request", ["Via: 1.0 first", "Via: 1.1 second"], "Via", "1.0 first, 1.1 second"),
    ("request", ["X-Forwarded-For: 192.0.2.1", "X-Forwarded-For: 192.0.2.2"],
     "X-Forwarded-For", "192.0.2.1, 192.0.2.2"),
    ("request", ["Pragma: x-first", "Pragma: x-second"], "Pragma", "x-first, x-second"),
    ("response", ["Cache-Control: no-store", "Cache-Control: x-second"], "Cache-Control",
     "no-store, x-second, no-store"),
    ("response", ["Pragma: x-first", "Pragma: x-second"], "Pragma", "x-first, x-second"),
]


@pytest.mark.parametrize("direction,sent,field,value", FORWARDED_ROWS,
                         ids=[f"{r[0]}-{r[2]}" for r in FORWARDED_ROWS])
def test_lines_of_a_list_field_are_forwarded_in_order(shared, cache_session, direction, sent,
                                                      field, value):
    scripted = cache_session.scripted
    path = f"shared/forwarded-{direction}-{field}"
    response_lines = sent if direction == "response" else []
    scripted.script(path, Answer(b"forwarded", cache_control="no-store",
                                 headers=response_lines))
    reply = fetch(shared.port, scripted.url(path), sent if direction == "request" else [],
                  timeout=TIMEOUT)
    assert reply.status == 200 and reply.body == b"forwarded", reply
    (received,) = scripted.received(path)
    if direction == "request":
        assert received.value(field) == value, received
    else:
        assert ", ".join(lines(reply, field)) == value, reply.headers


# --- Vary ---

DE, FR = "Accept-Language: de", "Accept-Language: fr"
BY_LANGUAGE = ["Vary: Accept-Language", FRESH]
# name, the origin's lines, the steps.
VARY_ROWS = [
    ("another-value-replaces-the-stored-one", BY_LANGUAGE,
     [origin(DE), origin(FR), cached(2, FR), origin(DE)]),
    ("same-value", BY_LANGUAGE, [origin(DE), cached(1, DE), cached(1, DE)]),
    ("white-space-trimmed", BY_LANGUAGE, [origin(DE), cached(1, "Accept-Language:   de   ")]),
    ("absent-in-both", BY_LANGUAGE, [origin(), cached(1)]),
    ("absent-then-present", BY_LANGUAGE, [origin(), origin(DE)]),
    ("present-then-absent", BY_LANGUAGE, [origin(DE), origin()]),
    ("name-in-lower-case", ["Vary: accept-language", FRESH],
     [origin(DE), cached(1, DE), origin(FR)]),
    ("fields-on-two-lines", ["Vary: Accept-Language", "Vary: X-Client", FRESH],
     [origin(DE, "X-Client: a"), cached(1, DE, "X-Client: a"), origin(DE, "X-Client: b")]),
    ("star", ["Vary: *", FRESH], [origin(), origin()]),
    ("star-in-a-list", ["Vary: Accept, *", FRESH], [origin(), origin()]),
    ("star-on-a-second-line", ["Vary: Accept-Language", "Vary: *", FRESH],
     [origin(DE), origin(DE)]),
]


@pytest.mark.parametrize("name,headers,steps", VARY_ROWS, ids=[r[0] for r in VARY_ROWS])
def test_vary(shared, cache_session, name, headers, steps):
    resource = Resource(cache_session.scripted, f"shared/vary-{name}", headers,
                        names=("Accept-Language", "X-Client"))
    run_steps(shared, resource, steps)
    # The origin saw each value as the client sent it.
    for step, request in zip([s for s in steps if s.answer is None], resource.received):
        for field in resource.names:
            sent = [h.partition(":")[2].strip() for h in step.headers
                    if h.lower().startswith(field.lower() + ":")]
            assert request.values(field) == sent, request


# name, the Accept-Encoding of the first client and of the second (None:
# none). The proxy may rewrite the field before forwarding it (compress-in
# of the general section): the second is served from the cache exactly when
# the origin would see the same value for both.
ENCODING_ROWS = [
    ("same", "gzip", "gzip"),
    ("same-list", "gzip, deflate, br", "gzip, deflate, br"),
    ("another", "gzip", "br"),
    ("absent-then-present", None, "gzip"),
]


@pytest.mark.parametrize("name,first,second", ENCODING_ROWS, ids=[r[0] for r in ENCODING_ROWS])
def test_vary_accept_encoding(shared, cache_session, name, first, second):
    scripted = cache_session.scripted
    seen = [forwarded(shared, scripted, "Accept-Encoding", value) for value in (first, second)]
    resource = Resource(scripted, f"shared/vary-encoding-{name}",
                        ["Vary: Accept-Encoding", FRESH], names=("Accept-Encoding",))

    def sent(value):
        return [f"Accept-Encoding: {value}"] if value is not None else []
    again = cached(1, *sent(second)) if seen[0] == seen[1] else origin(*sent(second))
    run_steps(shared, resource, [origin(*sent(first)), again])
    assert resource.received[0].value("Accept-Encoding") == seen[0], resource.received
    if first == second:
        assert seen[0] == seen[1], seen


# --- unsafe methods invalidate ---

# name, method, the status the origin answers it with, whether the stored
# GET answer is dropped.
INVALIDATION_ROWS = [
    ("post-200", "POST", 200, True),
    ("post-302", "POST", 302, True),
    ("put-201", "PUT", 201, True),
    ("delete-204", "DELETE", 204, True),
    ("patch-200", "PATCH", 200, True),
    ("unknown-method-200", "FOO", 200, True),
    ("post-404", "POST", 404, False),
    ("post-500", "POST", 500, False),
    ("options-200", "OPTIONS", 200, False),
]
WITH_BODY = ("POST", "PUT", "PATCH")


def unsafe(daemon, url, method, status):
    """Sends method to url through the proxy; the answer must be the
    origin's."""
    body = b"change=1" if method in WITH_BODY else b""
    reply = fetch(daemon.port, url, method=method, body=body, timeout=TIMEOUT)
    assert reply.status == status, reply


@pytest.mark.parametrize("name,method,status,invalidates", INVALIDATION_ROWS,
                         ids=[r[0] for r in INVALIDATION_ROWS])
def test_unsafe_method_invalidates(shared, cache_session, name, method, status, invalidates):
    scripted = cache_session.scripted
    resource = Resource(scripted, f"shared/invalidate-{name}", [FRESH])
    moved = [f"Location: {scripted.url(resource.path + '-moved')}"] if status == 302 else []
    resource.other = Answer(b"" if status == 204 else b"done", status=status,
                            cache_control=None, headers=moved)
    run_steps(shared, resource, [origin(), cached(1)])
    unsafe(shared, resource.url, method, status)
    assert [r.method for r in resource.received] == ["GET", method], resource.received
    if method in WITH_BODY:
        assert resource.received[1].body == b"change=1"
    shared.access_codes(resource.url, 3)
    run_steps(shared, resource, [origin() if invalidates else cached(1)], logged=3,
              label=f"GET after the {method}")


# name, the field of the answer to a POST to another URL, its status,
# whether that field names a URL of the same host; the object the field
# names is dropped exactly when it does.
LOCATION_ROWS = [
    ("location-same-host", "Location", 201, True),
    ("content-location-same-host", "Content-Location", 200, True),
    ("location-another-host", "Location", 201, False),
    ("content-location-another-host", "Content-Location", 200, False),
]
# The other host: the session's nginx on port 80 of its second address.
ANOTHER_HOST = {r[0]: origin_file(f"fresh/shared-{r[0]}.bin", payload(r[0], 3000))
                for r in LOCATION_ROWS if not r[3]}


@pytest.mark.parametrize("name,field,status,same_host", LOCATION_ROWS,
                         ids=[r[0] for r in LOCATION_ROWS])
def test_unsafe_method_invalidates_what_its_answer_names(shared, cache_session, name, field,
                                                         status, same_host):
    scripted, nginx = cache_session.scripted, cache_session.origin
    if same_host:
        named = Resource(scripted, f"shared/named-{name}", [FRESH])
        target = named.url
        run_steps(shared, named, [origin(), cached(1)])
    else:
        path = ANOTHER_HOST[name]
        target = nginx.url(path, default_port=True)
        for expected in ("MISS", "HIT"):
            reply = fetch(shared.port, target, timeout=TIMEOUT)
            assert reply.body == nginx.content(path) and reply.x_cache == expected, reply
    poster = f"shared/poster-{name}"
    scripted.script(poster, Answer(b"done", status=status, cache_control=None,
                                   headers=[f"{field}: {target}"]))
    unsafe(shared, scripted.url(poster), "POST", status)
    assert [r.method for r in scripted.received(poster)] == ["POST"]
    if same_host:
        shared.access_codes(target, 2)
        run_steps(shared, named, [origin()], logged=2, label="GET after the POST")
    else:
        reply = fetch(shared.port, target, timeout=TIMEOUT)
        assert reply.body == nginx.content(path) and reply.x_cache == "HIT", reply
        assert len(nginx.requests_after(path, 2, timeout=1)) == 1, nginx.requests(path)


# --- the received Age ---

# name, the origin's lines, the steps, the age the origin gave the answer
# the cache serves (None: it serves none).
AGE_ROWS = [
    ("received-age-counts", ["Age: 30", FRESH], [origin(), cached(1)], 30),
    ("stale-on-arrival", ["Age: 7200", FRESH], [origin(), origin()], None),
    ("first-of-two-lines-stale", ["Age: 7200", "Age: 0", FRESH], [origin(), origin()], None),
    ("first-of-two-lines-fresh", ["Age: 0", "Age: 7200", FRESH], [origin(), cached(1)], 0),
]


@pytest.mark.parametrize("name,headers,steps,age", AGE_ROWS, ids=[r[0] for r in AGE_ROWS])
def test_received_age(shared, cache_session, name, headers, steps, age):
    resource = Resource(cache_session.scripted, f"shared/age-{name}", headers)
    began = time.monotonic()
    replies = run_steps(shared, resource, steps)
    elapsed = time.monotonic() - began
    for step, reply in zip(steps, replies):
        if step.answer is None:
            continue
        ages = lines(reply, "Age")
        assert len(ages) == 1, reply.headers
        # The delay of the first answer and the time it spent here are
        # counted in whole seconds, each of which may have begun early.
        assert age <= int(ages[0]) <= age + elapsed + 2, (ages, elapsed)


# --- s-maxage and proxy-revalidate ---

# name, the origin's lines, the steps.
SHARED_AGE_ROWS = [
    ("s-maxage-over-max-age", ["Cache-Control: max-age=3600, s-maxage=1"],
     [origin(), origin(wait=True)]),
    ("s-maxage-despite-max-stale", ["Cache-Control: max-age=3600, s-maxage=1"],
     [origin(), origin(MAX_STALE, wait=True)]),
    ("s-maxage-on-a-second-line", [FRESH, "Cache-Control: s-maxage=1"],
     [origin(), origin(wait=True)]),
    ("s-maxage-over-expires", ["Cache-Control: s-maxage=1", f"Expires: {FAR_FUTURE}"],
     [origin(), origin(wait=True)]),
    ("s-maxage-longer-than-max-age", ["Cache-Control: max-age=1, s-maxage=3600"],
     [origin(), cached(1, wait=True)]),
    ("proxy-revalidate-despite-max-stale", ["Cache-Control: max-age=1, proxy-revalidate"],
     [origin(), origin(MAX_STALE, wait=True)]),
    ("max-stale-without-proxy-revalidate", ["Cache-Control: max-age=1"],
     [origin(), cached(1, MAX_STALE, wait=True)]),
]


@pytest.mark.parametrize("name,headers,steps", SHARED_AGE_ROWS,
                         ids=[r[0] for r in SHARED_AGE_ROWS])
def test_shared_max_age_and_proxy_revalidate(shared, cache_session, name, headers, steps):
    resource = Resource(cache_session.scripted, f"shared/s-maxage-{name}", headers)
    run_steps(shared, resource, steps)


# --- fields that Connection names ---

# name, the origin's lines, the field they make hop-by-hop.
HOP_RESPONSE_ROWS = [
    ("named-field", ["Connection: a", "a: 1"], "a"),
    ("named-after-keep-alive", ["Connection: keep-alive, X-Secret", "X-Secret: 1"], "X-Secret"),
    ("named-on-a-second-line", ["Connection: keep-alive", "Connection: X-Secret", "X-Secret: 1"],
     "X-Secret"),
]


@pytest.mark.parametrize("name,headers,field", HOP_RESPONSE_ROWS,
                         ids=[r[0] for r in HOP_RESPONSE_ROWS])
def test_fields_a_response_connection_names(shared, cache_session, name, headers, field):
    resource = Resource(cache_session.scripted, f"shared/hop-response-{name}",
                        [*headers, "X-Kept: 1", FRESH])
    for reply in run_steps(shared, resource, [origin(), cached(1)]):
        assert lines(reply, field) == [], reply.headers
        assert lines(reply, "X-Kept") == ["1"], reply.headers


# name, the client's lines (none asks to keep the connection: the client
# reads to its close), the field they make hop-by-hop.
HOP_REQUEST_ROWS = [
    ("named-field", ["Connection: x-foo", "X-Foo: 1"], "X-Foo"),
    ("named-after-close", ["Connection: close, X-Foo", "X-Foo: 1"], "X-Foo"),
    ("named-on-a-second-line", ["Connection: close", "Connection: X-Foo", "X-Foo: 1"], "X-Foo"),
]


@pytest.mark.parametrize("name,headers,field", HOP_REQUEST_ROWS,
                         ids=[r[0] for r in HOP_REQUEST_ROWS])
def test_fields_a_request_connection_names(shared, cache_session, name, headers, field):
    resource = Resource(cache_session.scripted, f"shared/hop-request-{name}", [FRESH])
    run_steps(shared, resource, [origin(*headers, "X-Other: 1")])
    (request,) = resource.received
    assert request.values(field) == [], request
    assert request.values("X-Other") == ["1"], request


# --- Expires ---

def rfc850_in_a_year():
    """A date about a year ahead in the obsolete RFC 850 form, whose
    two-digit year still lands in the future."""
    return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(time.time() + 365 * 86400))


# name, the Expires lines (the origin sends neither Cache-Control nor
# Last-Modified), whether the answer is fresh.
EXPIRES_ROWS = [
    ("imf-fixdate", [FAR_FUTURE], True),
    ("rfc850", [rfc850_in_a_year()], True),
    ("asctime", ["Thu Jan  1 01:00:00 2099"], True),
    ("one-digit-hour", ["Thu, 01 Jan 2099 1:00:00 GMT"], False),
    ("stray-spaces", ["Thu,  01 Jan 2099 01:00:00 GMT"], False),
    ("rfc850-year-99-is-past", ["Friday, 01-Jan-99 01:00:00 GMT"], False),
    ("two-lines", [FAR_FUTURE, FAR_FUTURE], False),
    ("not-a-date", ["soon"], False),
]


@pytest.mark.parametrize("name,expires,fresh", EXPIRES_ROWS, ids=[r[0] for r in EXPIRES_ROWS])
def test_expires(shared, cache_session, name, expires, fresh):
    resource = Resource(cache_session.scripted, f"shared/expires-{name}",
                        [f"Expires: {value}" for value in expires], last_modified=False)
    run_steps(shared, resource, [origin(), cached(1) if fresh else origin()])


# --- a 304 updates the stored header ---

# name, the ETag of the stored answer (None: none).
REVALIDATION_ROWS = [("with-etag", '"v1"'), ("without-etag", None)]


def not_modified_origin(scripted, path, etag):
    """Scripts path: a 200 with max-age=1 and X-Ver: 1; to a conditional
    request a 304 with max-age=3600 and X-Ver: 2. The 200's body."""
    body = payload(path, 3000)
    tags = [f"ETag: {etag}"] if etag else []

    def answer(request):
        if request.value("If-Modified-Since") or request.value("If-None-Match"):
            return Answer(b"", status=304, cache_control="max-age=3600",
                          headers=[*tags, "X-Ver: 2"])
        return Answer(body, cache_control="max-age=1", headers=[*tags, "X-Ver: 1"])
    scripted.script(path, answer)
    return body


def assert_updated(reply, body, requests):
    """An answer from the stored object, with the fields of the 304."""
    where = f"{reply} {reply.headers}; the origin received {requests}"
    assert reply.status == 200 and reply.body == body, where
    assert reply.x_cache == "HIT", where
    assert lines(reply, "X-Ver") == ["2"], where
    assert lines(reply, "Cache-Control") == ["max-age=3600"], where


def store_and_revalidate(daemon, scripted, path, etag):
    """GET, let it go stale, GET again: the origin answers the second with
    a 304. Checks both answers and the conditional request; the body."""
    body = not_modified_origin(scripted, path, etag)
    url = scripted.url(path)
    first = fetch(daemon.port, url, timeout=TIMEOUT)
    assert first.status == 200 and first.body == body and first.x_cache == "MISS", first
    assert lines(first, "X-Ver") == ["1"], first.headers
    time.sleep(STALE_AFTER)
    assert_updated(fetch(daemon.port, url, timeout=TIMEOUT), body, scripted.received(path))
    requests = scripted.received(path)
    assert len(requests) == 2, requests
    since = requests[1].value("If-Modified-Since")
    assert since is not None and parsedate_to_datetime(since) is not None, \
        f"not a conditional request: {requests[1]}"
    assert requests[1].value("If-None-Match") == etag, requests[1]
    return body


@pytest.mark.parametrize("name,etag", REVALIDATION_ROWS, ids=[r[0] for r in REVALIDATION_ROWS])
def test_not_modified_updates_the_stored_header(shared, cache_session, name, etag):
    scripted = cache_session.scripted
    path = f"shared/revalidate-{name}"
    body = store_and_revalidate(shared, scripted, path, etag)
    # The 304 made the object fresh for an hour.
    time.sleep(STALE_AFTER)
    url = scripted.url(path)
    assert_updated(fetch(shared.port, url, timeout=TIMEOUT), body, scripted.received(path))
    assert len(scripted.received(path)) == 2, scripted.received(path)
    assert shared.access_codes(url, 3) == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_HIT"]


# The header a 304 updated is the one the object file keeps: a daemon
# revalidates an object before its restart, and serves it after.
RESTARTED_PATH = "shared/revalidate-before-restart"


def revalidate_before_restart(daemon, session):
    store_and_revalidate(daemon, session.scripted, RESTARTED_PATH, '"v1"')
    daemon.wait_stored([session.scripted.url(RESTARTED_PATH)])


declare("shared-restarted",
        lambda s: cache_config(stores=[store(s.root / "shared-restarted" / "store")]),
        before_restart=revalidate_before_restart)
restarted = daemon_fixture("shared-restarted")


@pytest.mark.after_restart
def test_not_modified_update_outlives_a_restart(restarted, cache_session):
    scripted = cache_session.scripted
    url = scripted.url(RESTARTED_PATH)
    body = payload(RESTARTED_PATH, 3000)
    assert_updated(fetch(restarted.port, url, timeout=TIMEOUT), body,
                   scripted.received(RESTARTED_PATH))
    assert len(scripted.received(RESTARTED_PATH)) == 2, scripted.received(RESTARTED_PATH)
    assert restarted.access_codes(url, 1) == ["TCP_HIT"]
