#!/usr/bin/python3
# Prints the expected values of test_crypto.cpp, computed independently of
# kolvar_smb: impacket's own helpers (KDF_CounterMode, AES_CMAC, NTOWFv2,
# compute_nthash), Python's hashlib/hmac and pycryptodomex's AES modes.
# Run it again after changing an input there and paste what it prints.
import hashlib
import hmac
import struct

from Cryptodome.Cipher import AES, ARC4
from impacket import crypto, ntlm


def h(b):
    return b.hex()


key = bytes(range(16))                      # a session key
key32 = bytes(range(32))
preauth = hashlib.sha512(b"negotiate").digest()
hdr = bytearray(64)
hdr[0:4] = b"\xfeSMB"
struct.pack_into("<H", hdr, 4, 64)          # structure size
struct.pack_into("<H", hdr, 12, 8)          # READ
struct.pack_into("<I", hdr, 16, 1)          # server to client
struct.pack_into("<Q", hdr, 24, 0x1122334455667788)
struct.pack_into("<Q", hdr, 40, 0x0000400000000041)
msg = bytes(hdr) + b"body of the message, any length."
signed = bytearray(msg)
struct.pack_into("<I", signed, 16, 1 | 8)   # SMB2_FLAGS_SIGNED set before signing
signed = bytes(signed)

print("kdf 3.0 signing   ", h(crypto.KDF_CounterMode(key, b"SMB2AESCMAC\x00", b"SmbSign\x00", 128)))
print("kdf 3.0 app       ", h(crypto.KDF_CounterMode(key, b"SMB2APP\x00", b"SmbRpc\x00", 128)))
print("kdf 3.0 s2c       ", h(crypto.KDF_CounterMode(key, b"SMB2AESCCM\x00", b"ServerOut\x00", 128)))
print("kdf 3.0 c2s       ", h(crypto.KDF_CounterMode(key, b"SMB2AESCCM\x00", b"ServerIn \x00", 128)))
print("kdf 3.1.1 signing ", h(crypto.KDF_CounterMode(key, b"SMBSigningKey\x00", preauth, 128)))
print("kdf 3.1.1 app     ", h(crypto.KDF_CounterMode(key, b"SMBAppKey\x00", preauth, 128)))
print("kdf 3.1.1 s2c     ", h(crypto.KDF_CounterMode(key, b"SMBS2CCipherKey\x00", preauth, 128)))
print("kdf 3.1.1 c2s     ", h(crypto.KDF_CounterMode(key, b"SMBC2SCipherKey\x00", preauth, 128)))
print("kdf 3.1.1 s2c 256 ", h(crypto.KDF_CounterMode(key32, b"SMBS2CCipherKey\x00", preauth, 256)))
print("kdf 3.1.1 c2s 256 ", h(crypto.KDF_CounterMode(key32, b"SMBC2SCipherKey\x00", preauth, 256)))
print("preauth           ", h(preauth))
print("preauth2          ", h(hashlib.sha512(preauth + b"session setup").digest()))

print("sign hmac         ", h(hmac.new(key, signed, hashlib.sha256).digest()[:16]))
print("sign cmac         ", h(crypto.AES_CMAC(key, signed, len(signed))))
nonce = struct.pack("<QI", 0x1122334455667788, 1)   # message id, reply bit
g = AES.new(key, AES.MODE_GCM, nonce=nonce)
g.update(signed)
print("sign gmac         ", h(g.digest()))

plain = msg
tnonce = bytes(range(0xa0, 0xb0))
for name, mode, n, k in (("ccm128", AES.MODE_CCM, 11, key), ("gcm128", AES.MODE_GCM, 12, key),
                         ("ccm256", AES.MODE_CCM, 11, key32), ("gcm256", AES.MODE_GCM, 12, key32)):
    aad = tnonce[:n] + bytes(16 - n) + struct.pack("<IHHQ", len(plain), 0, 1, 0x0000400000000041)
    c = AES.new(k, mode, nonce=tnonce[:n], mac_len=16)
    c.update(aad)
    ct, tag = c.encrypt_and_digest(plain)
    print("transform", name, h(b"\xfdSMB" + tag + aad + ct))

print("nthash Password   ", h(ntlm.compute_nthash("Password")))
print("ntowfv2 User/Domain", h(ntlm.NTOWFv2("User", "Password", "Domain")))
print("hmac_md5          ", h(hmac.new(key, b"abc", hashlib.md5).digest()))
print("rc4               ", h(ARC4.new(key).encrypt(b"sixteen bytes!!!")))
