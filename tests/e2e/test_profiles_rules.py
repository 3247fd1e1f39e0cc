"""Profile rules seen from outside: what the rules leave in the extended
log's profiles column and what they log while they add and remove names."""
import time

import pytest

from test_requests import config, extended_profiles, get, rule, status_of

BODY = "profiles\n"


@pytest.fixture
def origin(nginx):
    return nginx(files={"a.txt": BODY})


def fetch(k, origin):
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/a.txt")
    assert status_of(answer) == 200 and answer.endswith(BODY.encode())


def test_removal_logs_every_name_even_when_absent(kestrune, origin):
    k = kestrune(config(rules=rule("a,b") + rule("", remove="a,x")))
    fetch(k, origin)
    assert extended_profiles(k) == ["b"]
    assert k.logged("profiles: Added Profile: a\n")
    assert k.logged("profiles: Removed Profile: a\n")
    assert k.logged("profiles: Removed Profile: x\n")


def test_rule_without_log_is_silent(kestrune, origin):
    k = kestrune(config(rules=rule("q", log="false", remove="z")))
    fetch(k, origin)
    assert extended_profiles(k) == ["q"]
    assert "Profile: " not in k.activity_log


def month_rule(add, month):
    text = rule(add)
    return text.replace('<months active="false">0,11</months>',
                        f'<months active="true">{month},{month}</months>')


@pytest.mark.parametrize("offset,expect", [(0, "now"), (1, "-")])
def test_month_window(kestrune, origin, offset, expect):
    # Months count from 0 for January; the daemon reads its local time.
    month = (time.localtime().tm_mon - 1 + offset) % 12
    k = kestrune(config(rules=month_rule("now", month)))
    fetch(k, origin)
    assert extended_profiles(k) == [expect]
