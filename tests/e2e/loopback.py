"""Keeps the whole e2e run on loopback.

The run moves into a private mount and network namespace before any test
starts a process. The network namespace has nothing but its own `lo`, so
no connection can leave the machine, and it owns 127.0.0.1:53 outright,
so the suite's name server needs no port that another run on the same
machine might hold. In the mount namespace /etc/resolv.conf names that
server: every look-up of the daemon, its peers and the browser ends there
rather than at the machine's resolver.

At the end of the run the daemons' access logs are read back: a host in
them that is neither loopback nor made up means some request would have
gone out, had the namespace not stopped it."""
import ctypes
import fcntl
import ipaddress
import os
import re
import socket
import struct
import subprocess
import tempfile
from pathlib import Path

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

RESOLV_CONF = "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n"


def _loopback_up():
    # A new network namespace starts with lo down; without it not even
    # 127.0.0.1 answers.
    ifreq = struct.Struct("16sH22x")   # the name and the flags of a struct ifreq
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        _, flags = ifreq.unpack(fcntl.ioctl(s, SIOCGIFFLAGS, ifreq.pack(b"lo", 0)))
        fcntl.ioctl(s, SIOCSIFFLAGS, ifreq.pack(b"lo", flags | IFF_UP))


def _bind_private_copy(target, text):
    """Mounts a file holding text over target, for this namespace only."""
    fd, path = tempfile.mkstemp(prefix="kestrune-e2e-")
    try:
        os.write(fd, text.encode())
        os.close(fd)
        subprocess.run(["mount", "--bind", path, target], check=True)
    finally:
        # The mount holds the file; the name is no longer needed.
        os.unlink(path)


def _hosts_from_files_and_dns(nsswitch):
    # Other host sources (nscd excepted, below) reach their resolver through
    # a Unix socket, which no network namespace stops: systemd-resolved's
    # module, mDNS.
    lines = [l for l in nsswitch.splitlines() if not l.lstrip().startswith("hosts:")]
    return "\n".join([*lines, "hosts: files dns", ""])


def enter_private_namespaces():
    """Moves this process, and so every process it starts from now on, into
    a new mount and network namespace with lo up and /etc/resolv.conf
    naming 127.0.0.1. Raises OSError where that is not allowed (it needs
    root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"unshare: {os.strerror(error)}")
    # / is usually a shared mount: without this the mounts below would show
    # up in the machine's own namespace.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    _loopback_up()
    _bind_private_copy("/etc/resolv.conf", RESOLV_CONF)
    nsswitch = Path("/etc/nsswitch.conf")
    if nsswitch.exists():
        _bind_private_copy(str(nsswitch), _hosts_from_files_and_dns(nsswitch.read_text()))
    # glibc asks a running nscd before any source, over its socket here.
    if os.path.isdir("/var/run/nscd"):
        subprocess.run(["mount", "-t", "tmpfs", "none", "/var/run/nscd"], check=True)


# --- the access-log check ---------------------------------------------------

ACCESS_LEGEND = "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status"
# start elapsed client code/status size method url user peercode/peer mime.
# The method is empty for a request that never got that far; the URL is
# logged as received and the mime type may hold a space, so the URL is
# everything up to the user and peer columns.
RECORD = re.compile(r"\S+ \S+ \S+ \S+ \S+ \S* (?P<url>.*?) \S+ [A-Z_]+/(?P<peer>\S*) .*")
# The peer column of an answer the daemon made itself, not a host.
PEER_SELF = "kestrune"
LOOPBACK = ipaddress.ip_network("127.0.0.0/8")
# No name under these can ever be delegated (RFC 2606, RFC 6761): a test
# host under them, kestrune.invalid included, is made up by construction.
RESERVED_TOP_LEVEL = {"test", "invalid", "example", "localhost"}


def url_host(url):
    """The host of a logged URL (absolute, or host:port for CONNECT), or
    None where the record names none."""
    if url in ("", "-") or url.startswith("/"):
        return None
    authority = url.split("://", 1)[1] if "://" in url else url
    authority = re.split(r"[/?#]", authority, maxsplit=1)[0].rpartition("@")[2]
    if authority.startswith("["):
        return authority[1:].partition("]")[0]
    return authority.partition(":")[0]


def host_allowed(host, made_up):
    host = host.lower().rstrip(".")
    try:
        return ipaddress.ip_address(host) in LOOPBACK
    except ValueError:
        pass
    return (host == "localhost" or host in made_up
            or host.rpartition(".")[2] in RESERVED_TOP_LEVEL)


def access_logs(folder):
    """Every daemon access log under folder, rotated ones included: a file
    is one when it starts with the legend the daemon writes first."""
    for path in sorted(Path(folder).rglob("*")):
        if not path.is_file() or path.is_symlink():
            continue
        with open(path, "rb") as f:
            if f.read(len(ACCESS_LEGEND)) == ACCESS_LEGEND.encode():
                yield path


def record_hosts(line):
    """The hosts an access-log record names, the URL's and then the peer's,
    or None for a line that is no record."""
    record = RECORD.fullmatch(line)
    if record is None:
        return None
    hosts = [url_host(record["url"])]
    # The peer column holds a bare host, an IPv6 address without brackets.
    if record["peer"] not in ("", "-", PEER_SELF):
        hosts.append(record["peer"])
    return [host for host in hosts if host is not None]


def stray_hosts(folder, made_up):
    """(log, host, record) for every record of the access logs under folder
    that names a host outside loopback and the made-up names, and for every
    record that cannot be read (it cannot be vouched for)."""
    strays = []
    for path in access_logs(folder):
        for line in path.read_text(errors="replace").splitlines():
            if not line or line.startswith("#"):
                continue
            hosts = record_hosts(line)
            if hosts is None:
                strays.append((path, "(unreadable record)", line))
                continue
            strays.extend((path, host, line) for host in hosts
                          if not host_allowed(host, made_up))
    return strays
