#!/usr/bin/python3
"""kolvar user add|rm|list, run as an administrator would: the password from
a pipe and from a terminal (no echo, asked twice), the file's mode, the
hash as impacket computes it, list without hashes, and the refusals.

    test_kolvar_user.py PATH_TO_kolvar
"""
import os
import pty
import stat
import subprocess
import sys
import tempfile
import unittest

from impacket import ntlm

KOLVAR = None


def run(*args, stdin=""):
    return subprocess.run([KOLVAR, "user", *args], input=stdin, capture_output=True,
                          text=True, timeout=30)


def on_terminal(args, typed):
    """Run kolvar on a pseudo-terminal, typing each line of typed after a
    prompt; everything the terminal showed, and the exit status."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(KOLVAR, [KOLVAR, "user", *args])
    shown = b""
    pending = list(typed)
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if pending and shown.rstrip().endswith(b":"):
            os.write(fd, pending.pop(0).encode() + b"\n")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return shown.decode(errors="replace"), os.waitstatus_to_exitcode(status)


class KolvarUser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.dir.name, "users")

    def tearDown(self):
        self.dir.cleanup()

    def lines(self):
        with open(self.file) as f:
            return [l for l in f.read().splitlines() if l and not l.startswith("#")]

    def test_add_from_a_pipe_writes_the_nt_hash_mode_0600(self):
        r = run("add", "alice", "--uid", "1001", "--gid", "1002", "-f", self.file,
                stdin="correct horse\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.file).st_mode), 0o600)
        self.assertEqual(self.lines(),
                         ["alice:1001:1002:" + ntlm.compute_nthash("correct horse").hex()])
        self.assertNotIn("correct horse", r.stdout + r.stderr)

        # A second add changes the password and ids in place.
        r = run("add", "ALICE", "--uid", "7", "--gid", "8", "-f", self.file, stdin="new one\r\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.lines(), ["ALICE:7:8:" + ntlm.compute_nthash("new one").hex()])

    def test_list_shows_names_and_ids_never_hashes(self):
        for name, uid in (("alice", "1001"), ("bob", "1002")):
            run("add", name, "--uid", uid, "--gid", "100", "-f", self.file, stdin="pw " + name)
        r = run("list", "-f", self.file)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["alice uid=1001 gid=100", "bob uid=1002 gid=100"])
        for line in self.lines():
            self.assertNotIn(line.rsplit(":", 1)[1], r.stdout)

    def test_rm(self):
        run("add", "alice", "--uid", "1", "--gid", "1", "-f", self.file, stdin="a")
        run("add", "bob", "--uid", "2", "--gid", "2", "-f", self.file, stdin="b")
        r = run("rm", "Alice", "-f", self.file)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l.split(":")[0] for l in self.lines()], ["bob"])
        r = run("rm", "alice", "-f", self.file)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no such user", r.stderr)

    def test_terminal_password_is_not_echoed_and_asked_twice(self):
        shown, code = on_terminal(["add", "carol", "--uid", "5", "--gid", "5", "-f", self.file],
                                  ["s3cret pass", "s3cret pass"])
        self.assertEqual(code, 0, shown)
        self.assertIn("New password:", shown)
        self.assertIn("Retype new password:", shown)
        self.assertNotIn("s3cret", shown)
        self.assertEqual(self.lines(), ["carol:5:5:" + ntlm.compute_nthash("s3cret pass").hex()])

        shown, code = on_terminal(["add", "dave", "--uid", "6", "--gid", "6", "-f", self.file],
                                  ["one", "two"])
        self.assertEqual(code, 1, shown)
        self.assertIn("passwords differ", shown)
        self.assertEqual(len(self.lines()), 1)

    def test_configuration_names_the_file(self):
        conf = os.path.join(self.dir.name, "smb.conf")
        with open(conf, "w") as f:
            f.write("[global]\nsmb credentials file = %s\n" % self.file)
        r = run("add", "erin", "--uid", "9", "--gid", "9", "-s", conf, stdin="pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run("list", "-s", conf).stdout, "erin uid=9 gid=9\n")

    def test_refusals(self):
        run("add", "alice", "--uid", "1", "--gid", "1", "-f", self.file, stdin="a")
        os.chmod(self.file, 0o644)
        r = run("list", "-f", self.file)
        self.assertEqual(r.returncode, 1)
        self.assertIn("group or others", r.stderr)
        os.chmod(self.file, 0o600)
        cases = (
            (("add", "bad:name", "--uid", "1", "--gid", "1", "-f", self.file), "x", 2, "user name"),
            (("add", "nobody-such-account", "-f", self.file), "x", 2, "--uid and --gid"),
            (("add", "frank", "--uid", "1", "--gid", "1", "-f", self.file), "", 1, "password"),
            (("add", "frank", "--uid", "1", "--gid", "1", "-f", self.file), "\n", 1, "empty password"),
            (("list",), "", 2, "-f FILE"),
            (("frobnicate", "-f", self.file), "", 2, ""),
        )
        for args, stdin, code, text in cases:
            with self.subTest(args=args):
                r = run(*args, stdin=stdin)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
        self.assertEqual([l.split(":")[0] for l in self.lines()], ["alice"])


if __name__ == "__main__":
    KOLVAR = sys.argv.pop(1)
    unittest.main(verbosity=2)
