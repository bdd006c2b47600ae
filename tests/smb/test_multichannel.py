#!/usr/bin/python3
"""SMB 3 multichannel in kolvard, driven by our own client through
smb_channel_probe: python3-impacket's SMBConnection opens one connection
per session and has no way to bind another, so it cannot reach these.

A session bound on further connections does I/O on all of them byte-exact;
the bindings the protocol forbids (bad signature, none, a session that does
not exist or belongs to another client, another user, another dialect) are
refused with their statuses and leave the session working; a channel's
loss keeps the session, a LOGOFF on one channel ends it on all.

    test_multichannel.py KOLVARD smb_channel_probe
"""
import subprocess
import sys
import unittest

from kolvard_fixture import USERS, Daemon

KOLVARD = PROBE = None

ACCESS_DENIED = "0xc0000022"
INVALID_PARAMETER = "0xc000000d"
USER_SESSION_DELETED = "0xc0000203"
REQUEST_NOT_ACCEPTED = "0xc00000d0"
LOGON_FAILURE = "0xc000006d"
NOT_SUPPORTED = "0xc00000bb"
CCM128, GCM128, GCM256 = 1, 2, 4


class Multichannel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(KOLVARD, options={"smb311 lenient preauth": "no"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def probe(self, case, dialect="311", sign=True, cipher=0, extra=(), daemon=None):
        d = daemon or self.daemon
        r = subprocess.run([PROBE, str(d.port), "alice", USERS["alice"][0], dialect, "1" if sign else "0",
                            str(cipher), "data", case, *extra], capture_output=True, text=True, timeout=120)
        return r.stdout.strip()

    def check(self, got, want, daemon=None):
        self.assertEqual(got, want, (daemon or self.daemon).log_text()[-3000:])

    def test_bound_channels_read_back_byte_exact(self):
        for dialect, sign, cipher in [("300", False, 0), ("302", True, 0), ("300", False, CCM128),
                                      ("311", False, 0), ("311", True, 0), ("311", False, GCM128),
                                      ("311", False, GCM256)]:
            with self.subTest(dialect=dialect, sign=sign, cipher=cipher):
                self.check(self.probe("io", dialect, sign, cipher), "ok")

    def test_forbidden_bindings_refused_and_session_unharmed(self):
        cases = [
            ("wrong-key", (), ACCESS_DENIED),
            ("unsigned", (), INVALID_PARAMETER),
            ("unknown-session", (), USER_SESSION_DELETED),
            ("other-guid", (), USER_SESSION_DELETED),
            ("other-user", ("bob", USERS["bob"][0]), ACCESS_DENIED),
            ("other-user", ("alice", "not-her-password"), LOGON_FAILURE),
            ("dialect-300", (), INVALID_PARAMETER),
            ("dialect-210", (), REQUEST_NOT_ACCEPTED),
        ]
        for dialect in ("311", "302"):
            for kind, extra, status in cases:
                if dialect == "302" and kind == "dialect-300":
                    continue
                with self.subTest(dialect=dialect, kind=kind, extra=extra):
                    self.check(self.probe("refuse:" + kind, dialect, extra=extra),
                               "refused %s primary-ok" % status)
        # Encrypted sessions refuse the same way.
        self.check(self.probe("refuse:wrong-key", "311", False, GCM128), "refused %s primary-ok" % ACCESS_DENIED)

    def test_lost_channel_keeps_session_and_opens(self):
        for dialect, cipher in [("311", 0), ("311", GCM128), ("300", 0)]:
            with self.subTest(dialect=dialect, cipher=cipher):
                self.check(self.probe("close-primary", dialect, True, cipher), "ok")

    def test_logoff_on_one_channel_ends_all(self):
        # A late binding finds no session; the other channel hears of the end; the one that logged off no
        # longer knows the session: a sealed request naming it closes the
        # connection, as one naming any unknown session does.
        for dialect, cipher, after in [("311", 0, USER_SESSION_DELETED), ("302", 0, USER_SESSION_DELETED),
                                       ("311", GCM128, "closed")]:
            with self.subTest(dialect=dialect, cipher=cipher):
                self.check(self.probe("logoff", dialect, True, cipher),
                           "%s %s %s" % (USER_SESSION_DELETED, USER_SESSION_DELETED, after))

    def test_channel_loss_and_logoff_while_another_streams(self):
        for dialect, cipher in [("311", 0), ("311", GCM128)]:
            with self.subTest(dialect=dialect, cipher=cipher):
                self.check(self.probe("race", dialect, True, cipher), "ok")

    def test_interface_list_names_the_listening_address(self):
        self.check(self.probe("interfaces"), "if 1 cap 0 speed 10000000000 family 2 127.0.0.1;")

    def test_switched_off(self):
        d = Daemon(KOLVARD, options={"smb311 lenient preauth": "no",
                                     "server multi channel support": "no"}).start()
        try:
            self.check(self.probe("refuse:wrong-key", daemon=d), "refused %s primary-ok" % REQUEST_NOT_ACCEPTED, d)
            self.check(self.probe("interfaces", daemon=d), "error status %s" % NOT_SUPPORTED, d)
        finally:
            d.cleanup()

    def test_daemon_alive_and_sessions_gone(self):
        # Everything above ran against one daemon: it still serves.
        self.check(self.probe("io"), "ok")
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    KOLVARD, PROBE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
