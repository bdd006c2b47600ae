"""A throwaway kolvard for the daemon suite: a private directory with a
configuration, a credentials file and share directories, the daemon on
127.0.0.1 and a free port, and impacket connections to it. Every process
started here is stopped by the fixture.

KOLVAR_SMB_ROAD picks the bottom layer of the shares: "posix" (default) on
a local directory; "cephfs" (libcephfs) or "ceph-posix" (posix over the
ceph-fuse mount) on the sandbox cluster of KOLVAR_CEPH_DIR and
KOLVAR_CEPH_MOUNT, whose mount is where the tests look at the files."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from impacket import smb3structs
from impacket.ntlm import compute_nthash
from impacket.smbconnection import SMBConnection

DIALECTS = {
    "2.0.2": smb3structs.SMB2_DIALECT_002,
    "2.1": smb3structs.SMB2_DIALECT_21,
    "3.0": smb3structs.SMB2_DIALECT_30,
    "3.0.2": smb3structs.SMB2_DIALECT_302,
    "3.1.1": smb3structs.SMB2_DIALECT_311,
}

# Users of the credentials file: name -> (password, uid, gid).
USERS = {
    "alice": ("alice-secret", 4201, 4201),
    "bob": ("bob-secret", 4202, 4202),
}


ROAD = os.environ.get("KOLVAR_SMB_ROAD", "posix")
CEPH_DIR = os.environ.get("KOLVAR_CEPH_DIR", "")
CEPH_MOUNT = os.environ.get("KOLVAR_CEPH_MOUNT", "")


def road_unavailable():
    """Why the road cannot run here, or None."""
    if ROAD != "posix" and not (CEPH_DIR and CEPH_MOUNT):
        return "KOLVAR_CEPH_DIR and KOLVAR_CEPH_MOUNT are not set: no sandbox cluster"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """kolvard with global options `options` and shares {name: {option: value}};
    each share's path is a fresh directory owned by alice unless given."""

    def __init__(self, binary, options=None, shares=None):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="kolvard-")
        os.chmod(self.dir, 0o755)  # the share owners pass through it
        self.port = free_port()
        self.creds = os.path.join(self.dir, "credentials")
        with open(self.creds, "w") as f:
            for name, (pw, uid, gid) in USERS.items():
                f.write(f"{name}:{uid}:{gid}:{compute_nthash(pw).hex()}\n")
        os.chmod(self.creds, 0o600)
        self.options = {"smb listen": "127.0.0.1", "smb port": str(self.port),
                        "smb credentials file": self.creds, "log level": "1",
                        "smb311 lenient preauth": "yes"}
        self.options.update(options or {})
        self.shares = {}
        # On the cluster the shares live in a directory of their own on the file system.
        self.ceph_base = None
        if ROAD != "posix":
            self.ceph_base = "/kolvard-%d-%d" % (os.getpid(), self.port)
            os.mkdir(CEPH_MOUNT + self.ceph_base, 0o755)
        for name, opts in (shares or {"data": {"read only": "no"}}).items():
            self.add_share(name, opts)
        self.proc = None
        self.log = os.path.join(self.dir, "kolvard.log")

    def add_share(self, name, opts):
        opts = dict(opts)
        if "path" not in opts:
            if self.ceph_base is None:
                local = os.path.join(self.dir, "share-" + name)
            else:
                local = CEPH_MOUNT + self.ceph_base + "/share-" + name
            os.mkdir(local)
            os.chown(local, USERS["alice"][1], USERS["alice"][2])
            opts["local path"] = local
            if ROAD == "cephfs":
                # The same chain with libcephfs at the bottom.
                chain = opts.get("vfs objects", "posix").split()
                opts["vfs objects"] = " ".join("cephfs" if m == "posix" else m for m in chain)
                opts["path"] = self.ceph_base + "/share-" + name
                opts["ceph:config_file"] = os.path.join(CEPH_DIR, "ceph.conf")
                opts["ceph:user_id"] = "kolvar"
            else:
                opts["path"] = local
            if ROAD != "posix":
                opts.pop("posix:emulate snapshots", None)   # the cluster has real ones
        opts.setdefault("vfs objects", "posix")
        self.shares[name] = opts

    def path(self, share, *names):
        """Where a share's file is seen beside the daemon."""
        return os.path.join(self.shares[share]["local path"], *names)

    def write_config(self):
        lines = ["[global]"] + [f"{k} = {v}" for k, v in self.options.items()]
        for name, opts in self.shares.items():
            lines += ["", f"[{name}]"] + [f"{k} = {v}" for k, v in opts.items() if k != "local path"]
        self.config = os.path.join(self.dir, "smb.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.write_config()
        self.logf = open(self.log, "ab")
        self.proc = subprocess.Popen([self.binary, "-s", self.config, "--foreground"],
                                     stdout=self.logf, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("kolvard exited: " + self.log_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("kolvard did not listen")

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.logf.close()
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.ceph_base is not None:
            shutil.rmtree(CEPH_MOUNT + self.ceph_base, ignore_errors=True)

    def connect(self, user="alice", password=None, dialect="3.1.1"):
        """A logged-on connection; dialect None starts with the multi-protocol negotiate."""
        if dialect == "3.0.2":
            # SMBConnection refuses to ask for 3.0.2 by itself: negotiate it
            # with the lower layer and hand that over.
            from impacket.smb3 import SMB3
            low = SMB3("127.0.0.1", "127.0.0.1", sess_port=self.port,
                       preferredDialect=DIALECTS["3.0.2"], timeout=30)
            conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=self.port,
                                 existingConnection=low)
        else:
            conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=self.port, timeout=30,
                                 preferredDialect=DIALECTS[dialect] if dialect else None)
        if user is not None:
            conn.login(user, USERS[user][0] if password is None and user in USERS else (password or ""))
        return conn
