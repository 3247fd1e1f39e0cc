"""The URL blacklist driven from outside: category folders written by the
test, read by the daemon at start-up; curl as the client (from 127.0.0.2
for a client with the profile "staff"), nginx as the origin."""
from conftest import wait_until
from test_urlfilter import (ORIGIN_TEXT, STAFF_CLIENT, connect_status, curl, document, entries,
                            extended_records, names, origin_hits, start_origin,
                            variables_template)

BLACKLISTED = b"Page blacklisted"   # the built-in "blacklisted"
NOFILE_PAGE = b"File not found"

CATEGORIES = {
    "adult/domains": "bad.test\r\nUpper.test\r\nboth.test\r\n",   # CR LF line ends
    "adult/urls": "paths.test/abc\nnopath.test\n",
    "ads/domains": "ads.test\n",                                  # no urls file
    "kids/domains": "both.test\nkidsonly.test\n",
    "kids/urls": "",                                              # empty file
    "long/domains": "x" * 2000 + ".test\nlong.test\n",            # an over-long line
    "notes.txt": "bad.test\n",                                    # not a category
}
HOSTS = ["ok.test", "bad.test", "www.bad.test", "notbad.test", "upper.test", "paths.test",
         "nopath.test", "ads.test", "both.test", "kidsonly.test", "long.test"]

RULE = {"enabled": "true", "comment": "", "profiles": "", "categories": "", "block-template": ""}


def write_tree(folder, files):
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode())
    (folder / "empty").mkdir()                                    # a category without files


def urlblacklist(directory, policy, allow=(), deny=(), template=""):
    return ("<urlblacklist><enabled>true</enabled>"
            f"<policy>{policy}</policy><directory>{directory}</directory>"
            f"<block-template>{template}</block-template>"
            f"{entries('allow', allow, RULE)}{entries('deny', deny, RULE)}</urlblacklist>")


def expect(k, origin, host, path, outcome, client="127.0.0.1"):
    """outcome: "origin", or (page marker, category named in the page or
    None)."""
    before = origin_hits(origin, path)
    a = curl(k.port, f"http://{host}:{origin.port}{path}", client)
    what = f"{host}{path} from {client}"
    if outcome == "origin":
        assert a.status == 200 and ORIGIN_TEXT.encode() in a.body, what
        wait_until(lambda: origin_hits(origin, path) == before + 1, timeout=10, what=what)
        return
    marker, category = outcome
    assert a.status == 200 and marker in a.body and ORIGIN_TEXT.encode() not in a.body, what
    if category is not None:
        assert f"in the blacklisted {category} category".encode() in a.body, what
    assert origin_hits(origin, path) == before, what


def test_pass_unless_denied(kestrune, nginx, dns, tmp_path):
    origin = start_origin(nginx)
    names(dns, *HOSTS)
    write_tree(tmp_path / "lists", CATEGORIES)
    k = kestrune(document(urlblacklist=urlblacklist(
        tmp_path / "lists", "default-allow",
        allow=[{"categories": "kids"}],
        deny=[{"categories": "nosuch"},
              {"categories": "ads", "enabled": "false"},
              {"categories": "long,adult"},
              {"categories": "ads", "profiles": "staff", "block-template": "showvars"}]),
        templates=variables_template(tmp_path)))
    assert k.logged("loaded 5 categories")
    assert k.logged(f"skipped 1 over-long lines in {tmp_path}/lists/long/domains")

    for host, path, outcome in [
        ("ok.test", "/index.html", "origin"),
        ("bad.test", "/index.html", (BLACKLISTED, "adult")),
        ("www.bad.test", "/", (BLACKLISTED, "adult")),
        ("notbad.test", "/index.html", "origin"),       # no dot before the domain
        ("upper.test", "/index.html", "origin"),        # listed in capitals
        ("paths.test", "/abcdef", (BLACKLISTED, "adult")),
        ("paths.test", "/ABC", (BLACKLISTED, "adult")),
        ("paths.test", "/index.html", "origin"),
        ("nopath.test", "/anything", (BLACKLISTED, "adult")),
        ("long.test", "/", (BLACKLISTED, "long")),
        ("ads.test", "/index.html", "origin"),          # the rule is for staff only
        ("both.test", "/index.html", "origin"),         # allowed by kids as well
        ("xx--bypass.bad.test", "/index.html", "origin"),
    ]:
        expect(k, origin, host, path, outcome)
    expect(k, origin, "ads.test", "/index.html",
           (b"filter=[URL BlackList] category=[ads]", None), client=STAFF_CLIENT)
    assert connect_status(k.port, "bad.test:443") == 404

    assert k.logged("match found in adult category")
    assert k.logged("blocked bad.test/index.html")
    assert k.logged("blocked paths.test/ABC")
    records = extended_records(k, until="//both.test:")
    assert '"urlbl adult"' in records
    # A request that passes after a match still names the category.
    both = [line for line in records.splitlines() if "//both.test:" in line]
    assert both and '"urlbl kids"' in both[0]


def test_block_unless_allowed(kestrune, nginx, dns, tmp_path):
    origin = start_origin(nginx)
    names(dns, *HOSTS)
    write_tree(tmp_path / "lists", CATEGORIES)
    k = kestrune(document(urlblacklist=urlblacklist(
        tmp_path / "lists", "default-deny", template="nofile",
        allow=[{"categories": "kids"}],
        deny=[{"categories": "adult", "block-template": "blacklisted"}])))
    for host, outcome in [
        ("kidsonly.test", "origin"),
        ("ok.test", (NOFILE_PAGE, None)),               # the section's template
        ("both.test", (BLACKLISTED, "adult")),          # allowed, then denied
    ]:
        expect(k, origin, host, "/index.html", outcome)
    # The default rule names no category.
    ok = [line for line in extended_records(k, until="//ok.test:").splitlines()
          if "//ok.test:" in line]
    assert ok and "urlbl" not in ok[0]


def test_missing_directory(kestrune, nginx, dns, tmp_path):
    origin = start_origin(nginx)
    names(dns, "ok.test")
    missing = tmp_path / "nowhere"
    k = kestrune(document(urlblacklist=urlblacklist(
        missing, "default-deny", allow=[{"categories": "kids"}])))
    assert k.logged(f"failed to load URL blacklist from {missing}")
    # No category: no rule matches, so the default rule blocks everything.
    expect(k, origin, "ok.test", "/index.html", (BLACKLISTED, None))
    assert curl(k.port, f"http://xx--bypass.ok.test:{origin.port}/index.html").status == 200
