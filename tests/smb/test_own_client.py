#!/usr/bin/python3
"""kolvard against our own compiled client (client/smb_client.cpp through
smb_client_probe), for what impacket 0.10 cannot do: a 3.1.1 logon with the
correct preauthentication hash while "smb311 lenient preauth" is off,
AES-GMAC signing chosen through the signing capability, and the AES-256
ciphers. Each case writes a file of several requests, reads it back byte
for byte and stats it through a compound, signed or encrypted as asked.

    test_own_client.py KOLVARD smb_client_probe
"""
import subprocess
import sys
import unittest

from kolvard_fixture import USERS, Daemon

KOLVARD = PROBE = None
SIZE = 3 * 1024 * 1024 + 7  # several requests and a short last one

CCM128, GCM128, CCM256, GCM256 = 1, 2, 3, 4


class OwnClient(unittest.TestCase):
    def probe(self, daemon, dialect, sign=False, cipher=0, user="alice", password=None):
        pw = USERS[user][0] if password is None else password
        r = subprocess.run([PROBE, str(daemon.port), user, pw, dialect, "1" if sign else "0",
                            str(cipher), "data", "own-%s-%d-%d.bin" % (dialect, sign, cipher),
                            str(SIZE)], capture_output=True, text=True, timeout=120)
        return r.stdout.strip()

    def run_cases(self, options, cases):
        d = Daemon(KOLVARD, options=dict({"smb311 lenient preauth": "no"}, **options))
        try:
            d.start()
            for dialect, sign, cipher, want in cases:
                with self.subTest(dialect=dialect, sign=sign, cipher=cipher):
                    out = self.probe(d, dialect, sign, cipher)
                    self.assertTrue(out == want or want == "error" and out.startswith(want),
                                    out + "\n" + d.log_text()[-2000:])
        finally:
            d.cleanup()

    def test_every_dialect_with_strict_preauth(self):
        self.run_cases({}, [(d, False, 0, "ok %d signing=- cipher=0" % SIZE)
                            for d in ("202", "210", "300", "302", "311")])

    def test_signing_required(self):
        # 3.1.1 offers AES-GMAC (2) first; 3.0.x sign with AES-CMAC (1), 2.x
        # with HMAC-SHA256 (0).
        self.run_cases({"server signing": "mandatory"}, [
            ("202", True, 0, "ok %d signing=0 cipher=0" % SIZE),
            ("210", True, 0, "ok %d signing=0 cipher=0" % SIZE),
            ("300", True, 0, "ok %d signing=1 cipher=0" % SIZE),
            ("302", True, 0, "ok %d signing=1 cipher=0" % SIZE),
            ("311", True, 0, "ok %d signing=2 cipher=0" % SIZE),
        ])

    def test_encryption_required_every_cipher(self):
        self.run_cases({"smb encrypt": "required"}, [
            ("311", False, CCM128, "ok %d signing=- cipher=1" % SIZE),
            ("311", False, GCM128, "ok %d signing=- cipher=2" % SIZE),
            ("311", False, CCM256, "ok %d signing=- cipher=3" % SIZE),
            ("311", False, GCM256, "ok %d signing=- cipher=4" % SIZE),
            ("300", False, CCM128, "ok %d signing=- cipher=1" % SIZE),
            ("302", False, CCM128, "ok %d signing=- cipher=1" % SIZE),
            ("210", False, 0, "error"),  # no encryption before 3.0: refused
        ])

    def test_wrong_password_refused(self):
        d = Daemon(KOLVARD, options={"smb311 lenient preauth": "no"})
        try:
            d.start()
            out = self.probe(d, "311", password="not the password")
            self.assertEqual(out, "error status 0xc000006d")  # STATUS_LOGON_FAILURE
        finally:
            d.cleanup()


if __name__ == "__main__":
    KOLVARD, PROBE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
