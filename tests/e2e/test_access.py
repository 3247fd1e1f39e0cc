"""Access rules and proxy authentication, driven from outside: curl as the
client (bound to other loopback addresses where a rule tests the address),
nginx as the origin, and real PAM through pam_wrapper and pam_matrix."""
import re
import subprocess

import pytest

from conftest import DEFAULT_CONFIG, free_port, wait_until
from peers_pam import PamService, pam  # noqa: F401  (fixture)

ORIGIN_TEXT = "hello from the origin"
DENIED_TEXT = b"Access denied"
PAM_OK = "PAM authentication succeeded for alice"

RULE_DEFAULTS = {
    "enabled": "true", "comment": "", "log": "false", "tags": "", "interfaces": "",
    "clients": "", "pam": "false", "username": "", "password": "",
    "rights": "proxy,transparent,host-header,connect,url-commands", "bypass": "",
    "web-username": "", "web-password": "", "add-profiles": "",
}
PAM_RULE = {"pam": "true"}


def rule_xml(kind, fields):
    values = {**RULE_DEFAULTS, **fields}
    body = "".join(f"<{name}>{value}</{name}>" for name, value in values.items())
    return f"<{kind}>{body}</{kind}>"


def access_config(policy, allow=(), deny=(), listen=()):
    """The default configuration with the access section replaced and the
    network section listening only where `listen` (address, port) says."""
    access = "<access><policy>{}</policy>{}{}</access>".format(
        policy, "".join(rule_xml("allow", r) for r in allow),
        "".join(rule_xml("deny", r) for r in deny))
    network = "<network>{}</network>".format("".join(
        f"<listen><enabled>true</enabled><comment></comment><port>{port}</port>"
        f"<address>{address}</address></listen>" for address, port in listen))
    text = DEFAULT_CONFIG.read_text()
    text = re.sub(r"<access>.*?</access>", lambda _: access, text, flags=re.S)
    return re.sub(r"<network>.*?</network>", lambda _: network, text, flags=re.S)


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()


def curl(proxy_port, url, user=None, interface=None, headers=(), proxy=True):
    cmd = ["curl", "-s", "-S", "-i", "--max-time", "20", "--noproxy", ""]
    if proxy:
        cmd += ["-x", f"http://127.0.0.1:{proxy_port}"]
    if user is not None:
        cmd += ["--proxy-user" if proxy else "--user", user]
    if interface is not None:
        cmd += ["--interface", interface]
    for h in headers:
        cmd += ["-H", h]
    done = subprocess.run([*cmd, url], capture_output=True, timeout=30, check=True)
    return Answer(done.stdout)


@pytest.fixture
def origin(nginx):
    return nginx(files={"index.html": ORIGIN_TEXT})


@pytest.fixture
def proxy(kestrune, pam):
    """Factory: the daemon with PAM through the wrapper and this access
    section."""
    def start(policy, allow=(), deny=(), listen=(), args=()):
        return kestrune(access_config(policy, allow, deny, listen), args=args, env=pam.env)
    return start


def page(origin):
    return f"http://127.0.0.1:{origin.port}/index.html"


def expect(answer, outcome):
    if outcome == "origin":
        assert answer.status == 200 and ORIGIN_TEXT.encode() in answer.body
    elif outcome == "denied":
        assert DENIED_TEXT in answer.body and ORIGIN_TEXT.encode() not in answer.body
        assert answer.headers["content-type"] == "text/html"
    else:
        assert answer.status == outcome
        assert ORIGIN_TEXT.encode() not in answer.body


ALL_LOOPBACK = {"clients": "127.0.0.0-127.255.255.255"}
BOB = {"username": "bob", "password": "pw"}


@pytest.mark.parametrize("policy,allow,deny,client,outcome", [
    # Empty lists.
    ("default-allow", [], [], {}, "origin"),
    ("default-deny", [], [], {}, "denied"),
    # Address ranges: the client binds another loopback address.
    ("default-deny", [{"clients": "127.0.0.2"}], [], {"interface": "127.0.0.2"}, "origin"),
    ("default-deny", [{"clients": "127.0.0.2"}], [], {}, "denied"),
    ("default-allow", [], [{"clients": "127.0.0.2"}], {"interface": "127.0.0.2"}, "denied"),
    ("default-allow", [], [{"clients": "127.0.0.2"}], {}, "origin"),
    # A client both lists match.
    ("default-allow", [{"clients": "127.0.0.2"}], [ALL_LOOPBACK], {"interface": "127.0.0.2"},
     "origin"),
    ("default-allow", [{"clients": "127.0.0.2"}], [ALL_LOOPBACK], {}, "denied"),
    ("default-deny", [{}], [{"clients": "127.0.0.2"}], {"interface": "127.0.0.2"}, "denied"),
    # X-Forwarded-For never decides access.
    ("default-deny", [{"clients": "127.0.0.9"}], [], {"headers": ["X-Forwarded-For: 127.0.0.9"]},
     "denied"),
    ("default-allow", [], [{"clients": "127.0.0.1"}],
     {"headers": ["X-Forwarded-For: 127.0.0.9"]}, "denied"),
    # Made-up credentials never get a client past a deny rule without a user.
    ("default-allow", [], [{"clients": "127.0.0.1"}], {"user": "mallory:x"}, "denied"),
    ("default-deny", [PAM_RULE], [{"clients": "127.0.0.1"}], {"user": "alice:secret"},
     "denied"),
    # PAM users.
    ("default-deny", [PAM_RULE], [], {}, 407),
    ("default-deny", [PAM_RULE], [], {"user": "alice:secret"}, "origin"),
    ("default-deny", [PAM_RULE], [], {"user": "alice:wrong"}, 407),
    ("default-deny", [PAM_RULE], [], {"user": "nobody:secret"}, 407),
    ("default-deny", [{"pam": "true", "username": "^ALI"}], [], {"user": "alice:secret"},
     "origin"),
    ("default-deny", [{"pam": "true", "username": "^bo"}], [], {"user": "alice:secret"}, 407),
    # Local user and password.
    ("default-deny", [BOB], [], {"user": "bob:pw"}, "origin"),
    ("default-deny", [BOB], [], {"user": "bob:nope"}, 407),
    ("default-deny", [{"username": "bob"}], [], {}, "origin"),
])
def test_access_table(proxy, origin, policy, allow, deny, client, outcome):
    k = proxy(policy, allow, deny)
    expect(curl(k.port, page(origin), **client), outcome)


def test_challenge_names_the_realm(proxy, origin):
    k = proxy("default-deny", [PAM_RULE])
    answer = curl(k.port, page(origin))
    assert answer.status == 407
    assert answer.headers["proxy-authenticate"] == 'Basic realm="localhost"'
    assert answer.headers["content-length"] == "0"
    assert answer.body == b""
    assert "www-authenticate" not in answer.headers


def test_origin_form_request_gets_401(proxy):
    k = proxy("default-deny", [PAM_RULE])
    answer = curl(k.port, f"http://127.0.0.1:{k.port}/index.html", proxy=False)
    assert answer.status == 401
    assert answer.headers["www-authenticate"] == 'Basic realm="localhost"'
    assert "proxy-authenticate" not in answer.headers


def test_origin_form_credentials_no_rule_accepts(proxy):
    k = proxy("default-deny", [BOB])
    answer = curl(k.port, f"http://127.0.0.1:{k.port}/index.html", user="bob:nope", proxy=False)
    assert answer.status == 401
    assert k.logged("security: authentication failed for bob@127.0.0.1")


def test_pam_service_name_from_the_command_line(kestrune, origin, tmp_path):
    service = PamService(tmp_path / "other-pam", service="proxy-users")
    service.users({"carol": "pw"})
    k = kestrune(access_config("default-deny", [PAM_RULE]), args=["-x", "proxy-users"],
                 env=service.env)
    expect(curl(k.port, page(origin), user="carol:pw"), "origin")


def pam_calls(k):
    return k.activity_log.count(PAM_OK)


def test_accepted_credentials_are_cached(proxy, origin, pam):
    k = proxy("default-deny", [PAM_RULE])
    expect(curl(k.port, page(origin), user="alice:secret"), "origin")
    pam.users({"alice": "changed"})  # PAM would refuse now
    expect(curl(k.port, page(origin), user="alice:secret"), "origin")
    assert pam_calls(k) == 1
    # Another password is another key: PAM is asked.
    expect(curl(k.port, page(origin), user="alice:changed"), "origin")
    assert pam_calls(k) == 2


def test_cache_switched_off_asks_pam_every_time(proxy, origin, pam):
    k = proxy("default-deny", [PAM_RULE], args=["-P", "0:0"])
    expect(curl(k.port, page(origin), user="alice:secret"), "origin")
    pam.users({"alice": "changed"})
    expect(curl(k.port, page(origin), user="alice:secret"), 407)
    assert pam_calls(k) == 1


def test_refused_credentials_are_cached(proxy, origin, pam):
    k = proxy("default-deny", [PAM_RULE])
    expect(curl(k.port, page(origin), user="alice:guess"), 407)
    pam.users({"alice": "guess"})  # PAM would accept now
    # Refused from the cache: no rule is applied, and no new challenge.
    answer = curl(k.port, page(origin), user="alice:guess")
    assert answer.status != 407
    expect(answer, "denied")
    assert k.logged("security: authentication failed for alice@127.0.0.1 by cache")
    assert pam_calls(k) == 0


def test_cache_entries_expire(proxy, origin, pam):
    k = proxy("default-deny", [PAM_RULE], args=["-P", "100:1"])
    expect(curl(k.port, page(origin), user="alice:secret"), "origin")
    pam.users({"alice": "changed"})

    def pam_refuses():
        return curl(k.port, page(origin), user="alice:secret").status == 407
    wait_until(pam_refuses, timeout=10, what="the cached acceptance to expire")


def test_interface_entries_by_local_port(proxy, origin):
    second = free_port()
    k = proxy("default-deny", [{"interfaces": f"*:{second}"}], listen=[("127.0.0.1", second)])
    expect(curl(second, page(origin)), "origin")
    expect(curl(k.port, page(origin)), "denied")


@pytest.mark.parametrize("entry,outcome", [
    ("127.0.0.1:{port}", "origin"),
    ("127.0.0.2:{port}", "denied"),
    ("{port}", "denied"),  # no colon: never matches
])
def test_interface_entry_address(proxy, origin, entry, outcome):
    second = free_port()
    k = proxy("default-deny", [{"interfaces": entry.format(port=second)}],
              listen=[("127.0.0.1", second)])
    expect(curl(second, page(origin)), outcome)
    k.stop()


def access_log_users(k, count):
    path = k.dir / "access.log"

    def records():
        text = path.read_text() if path.exists() else ""
        return [line for line in text.split("\n")[2:] if line]
    wait_until(lambda: len(records()) >= count, timeout=10, what=f"{count} records")
    return "\n".join(records())


def test_recorded_user_is_the_verified_one(proxy, origin):
    k = proxy("default-allow", [{"pam": "true", "clients": "127.0.0.2"}],
              [{"clients": "127.0.0.2"}])
    # The default rule admits .1 with any credentials, but verified nothing.
    expect(curl(k.port, page(origin), user="mallory:x"), "origin")
    expect(curl(k.port, page(origin), user="alice:secret", interface="127.0.0.2"), "origin")
    log = access_log_users(k, 2)
    assert "mallory" not in log
    assert "anonymous@127.0.0.1" in log
    assert "alice@127.0.0.2" in log
