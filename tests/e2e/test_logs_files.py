"""The access and extended logs as files: each is written only when named,
independently of the other."""
import socket

import pytest

from test_templates import closed_port, log_lines, proxy_request, wait_for_records

LEGENDS = {
    "access.log": "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status "
                  "size method url username peercode/peer mime\n\n",
    "extended.log": "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
                    "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
                    "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
                    "\"interface_ip:interface_port\n\n",
}


@pytest.mark.parametrize("unnamed,named", [
    ("access.log", "extended.log"),
    ("extended.log", "access.log"),
])
def test_a_log_without_a_path_is_never_opened(kestrune, unnamed, named):
    option = "-a" if unnamed == "access.log" else "-e"
    # The later option wins over the fixture's path.
    k = kestrune(args=(option, ""))
    port = closed_port()
    for _ in range(2):
        proxy_request(k.port, f"GET http://127.0.0.1:{port}/ HTTP/1.1",
                      [f"Host: 127.0.0.1:{port}"])
    assert len(wait_for_records(k.dir / named, 2)) == 2
    assert (k.dir / named).read_text().startswith(LEGENDS[named])
    assert not (k.dir / unnamed).exists()
    assert log_lines(k.dir / unnamed) == []


def test_each_request_of_a_kept_alive_connection_logs_its_own_size(kestrune, nginx):
    origin = nginx(files={"five.txt": "12345", "ten.txt": "1234567890"})
    k = kestrune()
    requests = "".join(f"GET http://127.0.0.1:{origin.port}/{name} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{origin.port}\r\n\r\n"
                       for name in ("ten.txt", "five.txt", "five.txt"))
    with socket.create_connection(("127.0.0.1", k.port), timeout=20) as s:
        s.sendall(requests.encode())
        data = b""
        while data.count(b"HTTP/1.1 200") < 3 or not data.endswith(b"12345"):
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
    records = wait_for_records(k.dir / "access.log", 3)
    assert [r.split()[4] for r in records] == ["10", "5", "5"], records
