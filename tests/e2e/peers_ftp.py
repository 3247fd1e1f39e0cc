"""FTP servers for the end-to-end tests, each in the foreground on a free
loopback port with its own folder.

pyftpdlib runs as this file's own program (`/usr/bin/python3 peers_ftp.py
CONFIG`): anonymous and named users with write rights, and a handler that
records every command it receives and, as a test asks, serves crafted LIST
lines for chosen directories, refuses SIZE and MDTM, names another address
in its PASV replies, or lets a stranger connect to a PORT address before
the server does. vsftpd serves a folder to anonymous users in passive and
active mode.
"""
import json
import socket
import subprocess
import sys
from pathlib import Path

PYTHON = "/usr/bin/python3"
# The helpers below take conftest's launcher when they are called: this file
# is also the server program, which needs none of the test machinery.
FULL_RIGHTS = "elradfmwMT"


class FtpServer:
    """A started FTP server: its port, its root folder and (pyftpdlib) the
    commands it received."""

    def __init__(self, process, port, root, commands=None):
        self.process, self.port, self.root, self.commands_file = process, port, root, commands

    def url(self, path, user=None):
        login = f"{user}@" if user else ""
        return f"ftp://{login}127.0.0.1:{self.port}{path}"

    def commands(self):
        """Every command line received so far, in order."""
        if self.commands_file is None or not self.commands_file.exists():
            return []
        return self.commands_file.read_text(errors="replace").splitlines()

    def forget_commands(self):
        if self.commands_file is not None:
            self.commands_file.write_text("")

    def stop(self):
        self.process.stop()


def start_pyftpdlib(folder, root, started, *, users=(), no_retrieve=(), listings=None,
                    refuse_size=False, masquerade=None, passive_ports=None, stranger=False,
                    port=None):
    """Starts pyftpdlib serving root. users: (name, password, home) with
    full rights; no_retrieve: folders (under root) that anonymous users may
    list but not download from; listings: {"/dir": "LIST text"} served
    instead of the real listing; port: a port to take again."""
    from conftest import Process, free_port, launch

    folder.mkdir(parents=True, exist_ok=True)
    port = port or free_port()
    config = {
        "port": port, "root": str(root), "commands": str(folder / "commands"),
        "users": [list(u) for u in users], "no_retrieve": [str(d) for d in no_retrieve],
        "listings": listings or {}, "refuse_size": refuse_size, "masquerade": masquerade,
        "passive_ports": passive_ports, "stranger": stranger,
    }
    (folder / "config.json").write_text(json.dumps(config))
    process = launch(Process, [PYTHON, __file__, str(folder / "config.json")], port, folder,
                     "pyftpdlib", started, stdout=open(folder / "log", "wb"),
                     stderr=subprocess.STDOUT)
    return FtpServer(process, port, root, folder / "commands")


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={root}
local_enable=NO
write_enable=NO
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate_network=NO
xferlog_enable=NO
dual_log_enable=NO
vsftpd_log_file={dir}/vsftpd.log
"""


def start_vsftpd(folder, root, started):
    """vsftpd serving root to anonymous users; the folders it is given must
    be owned by root and not writable by others."""
    from conftest import Process, free_port, launch

    (folder / "empty").mkdir(parents=True, exist_ok=True)
    port = free_port()
    conf = folder / "vsftpd.conf"
    conf.write_text(VSFTPD_CONF.format(port=port, root=root, empty=folder / "empty", dir=folder))
    process = launch(Process, ["vsftpd", str(conf)], port, folder, "vsftpd", started,
                     stdout=open(folder / "log", "wb"), stderr=subprocess.STDOUT)
    return FtpServer(process, port, root)


# ---------------------------------------------------------------------------
# The pyftpdlib program

def serve(config_path):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    config = json.loads(Path(config_path).read_text())
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(config["root"], perm=FULL_RIGHTS)
    for name, password, home in config["users"]:
        authorizer.add_user(name, password, home, perm=FULL_RIGHTS)
    for folder in config["no_retrieve"]:
        authorizer.override_perm("anonymous", folder, "el", recursive=True)
    strangers = []

    class Handler(FTPHandler):
        auth_failed_timeout = 0

        def pre_process_command(self, line, cmd, arg):
            with open(config["commands"], "a") as log:
                log.write(line + "\n")
            super().pre_process_command(line, cmd, arg)

        def ftp_LIST(self, path):
            crafted = config["listings"].get(self.fs.fs2ftp(path).rstrip("/") or "/")
            if crafted is None:
                return super().ftp_LIST(path)
            self.push_dtp_data(crafted.encode(), cmd="LIST")
            return path

        def ftp_SIZE(self, path):
            if config["refuse_size"]:
                self.respond("502 SIZE not implemented.")
                return None
            return super().ftp_SIZE(path)

        def ftp_MDTM(self, path):
            if config["refuse_size"]:
                self.respond("502 MDTM not implemented.")
                return None
            return super().ftp_MDTM(path)

        def ftp_PORT(self, line):
            if config["stranger"]:
                # Someone else reaches the announced port first.
                numbers = [int(n) for n in line.split(",")]
                target = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.connect(target)
                s.sendall(b"STRANGER'S BYTES\n")
                strangers.append(s)
            return super().ftp_PORT(line)

    Handler.authorizer = authorizer
    if config["masquerade"]:
        Handler.masquerade_address = config["masquerade"]
    if config["passive_ports"]:
        Handler.passive_ports = config["passive_ports"]
    server = FTPServer(("127.0.0.1", config["port"]), Handler)
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1])
