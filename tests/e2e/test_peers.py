"""The harness itself: a real origin starts, serves and stops."""
import urllib.request


def test_nginx_origin_serves_files(nginx):
    origin = nginx(files={"hello.txt": "hello\n"})
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(f"http://127.0.0.1:{origin.port}/hello.txt", timeout=10) as r:
        assert r.status == 200
        assert r.read() == b"hello\n"
