#!/usr/bin/python3
"""impacket's NTLM client (its own NEGOTIATE/AUTHENTICATE builder and SPNEGO
tokens) against the server's authentication state machine, through
smb_auth_probe: right and wrong passwords, unknown users, NTLMv1, guest,
anonymous, raw NTLMSSP and SPNEGO, and the exported session key both sides
must agree on.

    test_auth_impacket.py PATH_TO_smb_auth_probe
"""
import os
import subprocess
import sys
import tempfile
import unittest

from impacket import ntlm
from impacket.spnego import SPNEGO_NegTokenInit, SPNEGO_NegTokenResp, TypesMech

PROBE = None
NTLMSSP = TypesMech['NTLMSSP - Microsoft NTLM Security Support Provider']


class Probe:
    def __init__(self, creds, *options):
        self.p = subprocess.Popen([PROBE, creds, *options], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def step(self, token):
        self.p.stdin.write(token.hex() + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.p.stdout.close()


class ImpacketAgainstAuthServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.creds = os.path.join(cls.dir.name, "users")
        fd = os.open(cls.creds, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("alice:1001:1002:%s\nBob:1003:1004:%s\n" % (
            ntlm.compute_nthash("correct horse").hex(),
            ntlm.compute_nthash("pässwörd").hex())).encode())
        os.close(fd)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def logon(self, user, password, domain="WORKGROUP", spnego=True, v2=True, options=()):
        probe = Probe(self.creds, *options)
        try:
            type1 = ntlm.getNTLMSSPType1("CLIENT", "", signingRequired=True, use_ntlmv2=v2)
            token = type1.getData()
            if spnego:
                init = SPNEGO_NegTokenInit()
                init['MechTypes'] = [NTLMSSP]
                init['MechToken'] = token
                token = init.getData()
            reply = probe.step(token)
            self.assertEqual(reply[0], "more", reply)
            challenge = bytes.fromhex(reply[1])
            if spnego:
                challenge = SPNEGO_NegTokenResp(challenge)['ResponseToken']
            type3, key = ntlm.getNTLMSSPType3(type1, challenge, user, password, domain,
                                              use_ntlmv2=v2)
            token = type3.getData()
            if spnego:
                resp = SPNEGO_NegTokenResp()
                resp['ResponseToken'] = token
                token = resp.getData()
            return probe.step(token), key
        finally:
            probe.close()

    def test_right_passwords_log_on_with_the_clients_session_key(self):
        for user, password, spnego in (("alice", "correct horse", True),
                                       ("ALICE", "correct horse", False),
                                       ("bob", "pässwörd", True)):
            with self.subTest(user=user, spnego=spnego):
                reply, key = self.logon(user, password, spnego=spnego)
                self.assertEqual(reply[0], "success", reply)
                self.assertEqual(reply[4], "user")
                self.assertEqual(bytes.fromhex(reply[5]), key)
        reply, _ = self.logon("alice", "correct horse")
        self.assertEqual(reply[1:4], ["alice", "1001", "1002"])

    def test_refusals(self):
        cases = (
            ("alice", "wrong horse", True, (), "wrong"),
            ("alice", "wrong horse", True, ("guest",), "wrong"),
            ("carol", "correct horse", True, (), "unknown"),
            ("alice", "correct horse", False, (), "LM"),
        )
        for user, password, v2, options, reason in cases:
            with self.subTest(user=user, password=password, v2=v2, options=options):
                reply, _ = self.logon(user, password, v2=v2, options=options)
                self.assertEqual(reply[0], "failure", reply)
                self.assertEqual(reply[1], reason)

    def test_guest_and_anonymous_only_where_allowed(self):
        reply, _ = self.logon("carol", "anything", options=("guest",))
        self.assertEqual(reply[0], "success", reply)
        self.assertEqual(reply[4], "guest")
        self.assertEqual(reply[5], "-")
        reply, _ = self.logon("", "")
        self.assertEqual(reply[:2], ["failure", "anonymous"])
        reply, _ = self.logon("", "", options=("anonymous",))
        self.assertEqual(reply[0], "success", reply)
        self.assertEqual(reply[4], "anonymous")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
