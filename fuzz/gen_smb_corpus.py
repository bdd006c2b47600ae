#!/usr/bin/python3
"""Writes the seed corpora of fuzz_smb2_packet, fuzz_ntlmssp and fuzz_spnego
from impacket's own encoders (an independent client): SMB2 requests of the
common commands, a compound chain, NTLMSSP NEGOTIATE/AUTHENTICATE and the
SPNEGO tokens around them. The AUTHENTICATE answers a CHALLENGE from the
server's state machine, obtained through smb_auth_probe.

    fuzz/gen_smb_corpus.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile

from impacket import ntlm
from impacket import smb3structs as s
from impacket.spnego import SPNEGO_NegTokenInit, SPNEGO_NegTokenResp, TypesMech

top = os.path.dirname(os.path.abspath(__file__))
probe = os.path.join(sys.argv[1], "tests", "smb", "smb_auth_probe")
NTLMSSP = TypesMech['NTLMSSP - Microsoft NTLM Security Support Provider']


def save(target, name, data):
    d = os.path.join(top, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def packet(command, body, mid=1, tree=1, session=0x41, next_command=0):
    p = s.SMB2Packet()
    p['Command'] = command
    p['MessageID'] = mid
    p['TreeID'] = tree
    p['SessionID'] = session
    p['CreditCharge'] = 1
    p['NextCommand'] = next_command
    p['Data'] = body
    return p.getData()


def utf16(t):
    return t.encode("utf-16le")


# NTLMSSP and SPNEGO tokens.
type1 = ntlm.getNTLMSSPType1("CLIENT", "", signingRequired=True)
init = SPNEGO_NegTokenInit()
init['MechTypes'] = [NTLMSSP]
init['MechToken'] = type1.getData()
with tempfile.TemporaryDirectory() as d:
    creds = os.path.join(d, "users")
    fd = os.open(creds, os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, ("alice:1000:1000:%s\n" % ntlm.compute_nthash("secret").hex()).encode())
    os.close(fd)
    p = subprocess.run([probe, creds], input=type1.getData().hex() + "\n", capture_output=True,
                       text=True, check=True)
    challenge = bytes.fromhex(p.stdout.split()[1])
type3, _ = ntlm.getNTLMSSPType3(type1, challenge, "alice", "secret", "WORKGROUP")
resp = SPNEGO_NegTokenResp()
resp['ResponseToken'] = type3.getData()
resp['MIC'] = b"\x01\x00\x00\x00" + b"\x22" * 12
anon, _ = ntlm.getNTLMSSPType3(type1, challenge, "", "", "")

save("fuzz_ntlmssp", "negotiate", b"\x00" + type1.getData())
save("fuzz_ntlmssp", "authenticate", b"\x00" + type3.getData())
save("fuzz_ntlmssp", "authenticate-guest", b"\x01" + type3.getData())
save("fuzz_ntlmssp", "anonymous", b"\x02" + anon.getData())
save("fuzz_ntlmssp", "spnego-authenticate", b"\x00" + resp.getData())
save("fuzz_spnego", "init", init.getData())
save("fuzz_spnego", "resp", resp.getData())
save("fuzz_spnego", "challenge", bytes.fromhex(p.stdout.split()[1]))

# SMB2 requests.
neg = s.SMB2Negotiate()
neg['Dialects'] = [0x202, 0x210, 0x300, 0x302, 0x311]
neg['DialectCount'] = 5
neg['SecurityMode'] = 1
neg['Capabilities'] = 0x7f
neg['ClientGuid'] = b"A" * 16
save("fuzz_smb2_packet", "negotiate", packet(s.SMB2_NEGOTIATE, neg, mid=0, tree=0, session=0))

setup = s.SMB2SessionSetup()
setup['SecurityMode'] = 1
setup['Buffer'] = init.getData()
setup['SecurityBufferLength'] = len(setup['Buffer'])
save("fuzz_smb2_packet", "session-setup", packet(s.SMB2_SESSION_SETUP, setup, tree=0))

tree = s.SMB2TreeConnect()
tree['Buffer'] = utf16("\\\\127.0.0.1\\share")
tree['PathLength'] = len(tree['Buffer'])
save("fuzz_smb2_packet", "tree-connect", packet(s.SMB2_TREE_CONNECT, tree, tree=0))

create = s.SMB2Create()
create['DesiredAccess'] = 0x0012019f
create['ShareAccess'] = 7
create['CreateDisposition'] = 3
create['CreateOptions'] = 0x40
create['Buffer'] = utf16("dir\\file.txt")
create['NameLength'] = len(create['Buffer'])
create['CreateContextsOffset'] = 0
create['CreateContextsLength'] = 0
create_bytes = packet(s.SMB2_CREATE, create)
save("fuzz_smb2_packet", "create", create_bytes)

fid = b"\xff" * 16
read = s.SMB2Read()
read['FileID'] = fid
read['Length'] = 65536
read['Offset'] = 4096
save("fuzz_smb2_packet", "read", packet(s.SMB2_READ, read))

write = s.SMB2Write()
write['FileID'] = fid
write['Buffer'] = b"hello, world"
write['Length'] = len(write['Buffer'])
save("fuzz_smb2_packet", "write", packet(s.SMB2_WRITE, write))

query = s.SMB2QueryDirectory()
query['FileInformationClass'] = 0x25
query['FileID'] = fid
query['Buffer'] = utf16("*")
query['FileNameLength'] = len(query['Buffer'])
query['OutputBufferLength'] = 65536
save("fuzz_smb2_packet", "query-directory", packet(s.SMB2_QUERY_DIRECTORY, query))

close = s.SMB2Close()
close['Flags'] = 1
close['FileID'] = fid
close_bytes = packet(s.SMB2_CLOSE, close, mid=3)

# A compound: CREATE then CLOSE, each member 8-byte aligned.
first = create_bytes + b"\x00" * (-len(create_bytes) % 8)
first = packet(s.SMB2_CREATE, create, next_command=len(first))
first += b"\x00" * (-len(first) % 8)
save("fuzz_smb2_packet", "compound", first + close_bytes)
save("fuzz_smb2_packet", "echo", packet(s.SMB2_ECHO, s.SMB2Echo()))
save("fuzz_smb2_packet", "transform", b"\xfdSMB" + b"\x11" * 16 + b"\x22" * 16 +
     len(close_bytes).to_bytes(4, "little") + b"\x00\x00\x01\x00" + (0x41).to_bytes(8, "little") +
     close_bytes)
