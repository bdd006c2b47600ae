"""kolvard driven by an independent client (python3-impacket): dialects,
logons, signing and encryption, listings, byte-exact files, changes,
many clients at once, hostile packets, reload and shutdown.

Run: test_kolvard.py KOLVARD [unittest arguments, e.g. a class name]."""

import calendar
import contextlib
import hashlib
import io
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

from impacket import nt_errors, smb3, smb3structs
from impacket.dcerpc.v5 import srvs, transport
from impacket.dcerpc.v5.dtypes import NULL
from impacket.uuid import uuidtup_to_bin
from impacket.nmb import NetBIOSError
from impacket.smbconnection import SessionError

import kolvard_fixture as fx

KOLVARD = None


def status_of(fn, *args):
    """The status a call fails with, or None when it succeeds."""
    try:
        fn(*args)
    except SessionError as e:
        return e.getErrorCode()
    except smb3.SessionError as e:
        return e.get_error_code()
    return None


def send_request(low, tid, command, req):
    """One request built from impacket's structures, for the calls whose own
    helpers in impacket 0.10 leave fields out; the answer packet."""
    packet = smb3structs.SMB2Packet()
    packet["Command"] = command
    packet["TreeID"] = tid
    packet["Data"] = req
    return low.recvSMB(low.sendSMB(packet))


def split_replies(data):
    """A reply compound as (command, status, body) tuples."""
    replies = []
    while True:
        command, = struct.unpack_from("<H", data, 12)
        status, = struct.unpack_from("<I", data, 8)
        nxt, = struct.unpack_from("<I", data, 20)
        replies.append((command, status, data[64:nxt] if nxt else data[64:]))
        if not nxt:
            return replies
        data = data[nxt:]


def hand_made(low, command, body, tid, sid, related=False):
    """A request made by hand on impacket's connection low, with the next
    message id impacket's own requests leave granted, padded to 8 bytes."""
    mid = low._Connection["SequenceWindow"]
    low._Connection["SequenceWindow"] += 1
    head = struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, command, 1,
                       4 if related else 0, 0, mid, 0xFEFF, tid, sid, bytes(16))
    msg = head + body
    return msg + bytes(-len(msg) % 8)


def chain(*requests):
    """Requests made by hand as one compound: each but the last points to the next."""
    out = b""
    for k, r in enumerate(requests):
        if k + 1 < len(requests):
            r = r[:20] + struct.pack("<I", len(r)) + r[24:]
        out += r
    return out


def local_write(path, data, sync=False):
    """A file made beside the daemon, owned by the share's user; with sync
    on disk (on the cluster: with the OSDs) before it returns."""
    with open(path, "wb") as f:
        f.write(data)
        if sync:
            f.flush()
            os.fsync(f.fileno())
    os.chown(path, fx.USERS["alice"][1], fx.USERS["alice"][2])


def put(conn, share, name, data):
    conn.putFile(share, name, io.BytesIO(data).read)


def get(conn, share, name):
    buf = io.BytesIO()
    conn.getFile(share, name, buf.write)
    return buf.getvalue()


class DaemonCase(unittest.TestCase):
    options = {}
    shares = None

    @classmethod
    def setUpClass(cls):
        why = fx.road_unavailable()
        if why:
            raise unittest.SkipTest(why)
        cls.d = fx.Daemon(KOLVARD, cls.options, cls.shares).start()

    @classmethod
    def tearDownClass(cls):
        cls.d.cleanup()

    def tearDown(self):
        self.assertIsNone(self.d.proc.poll(), "kolvard died:\n" + self.d.log_text())


class Dialects(DaemonCase):
    def test_each_dialect_logs_on_and_moves_data(self):
        data = os.urandom(300000)
        for name, code in list(fx.DIALECTS.items()) + [("multi-protocol", None)]:
            with self.subTest(dialect=name):
                conn = self.d.connect(dialect=None if code is None else name)
                if code is not None:
                    self.assertEqual(conn.getDialect(), code)
                else:
                    self.assertIn(conn.getDialect(), fx.DIALECTS.values())
                fname = "dialect-%s.bin" % name
                put(conn, "data", fname, data)
                self.assertEqual(get(conn, "data", fname), data)
                with open(self.d.path("data", fname), "rb") as f:
                    self.assertEqual(f.read(), data)
                conn.deleteFile("data", fname)
                conn.logoff()


class StrictPreauth(DaemonCase):
    # Without the lenient option a 3.1.1 session's keys include NEGOTIATE in
    # their hash; impacket 0.10 leaves it out, so its signed requests fail.
    options = {"smb311 lenient preauth": "no"}

    def test_311_client_without_negotiate_in_hash_is_refused(self):
        conn = self.d.connect(dialect="3.1.1")
        # Its signed request is refused, its encrypted one ends the connection.
        with self.assertRaises((SessionError, smb3.SessionError, NetBIOSError)):
            conn.connectTree("data")

    def test_older_dialects_unaffected(self):
        conn = self.d.connect(dialect="3.0")
        conn.connectTree("data")


class Logons(DaemonCase):
    def test_right_and_wrong_passwords_unknown_users_guest_and_anonymous(self):
        cases = [
            ("alice", None, None),
            ("bob", None, None),
            ("ALICE", "alice-secret", None),   # names compare without case
            ("alice", "wrong", nt_errors.STATUS_LOGON_FAILURE),
            ("alice", "", nt_errors.STATUS_LOGON_FAILURE),
            ("mallory", "whatever", nt_errors.STATUS_LOGON_FAILURE),
            ("guest", "", nt_errors.STATUS_LOGON_FAILURE),
            ("", "", nt_errors.STATUS_LOGON_FAILURE),
        ]
        for dialect in ("2.1", "3.1.1"):
            for user, pw, want in cases:
                with self.subTest(dialect=dialect, user=user, password=pw):
                    conn = self.d.connect(user=None, dialect=dialect)
                    password = fx.USERS[user][0] if pw is None else pw
                    self.assertEqual(status_of(conn.login, user, password), want)
                    if want is None:
                        conn.connectTree("data")
                    conn.close()

    def test_no_secret_in_the_log(self):
        conn = self.d.connect(user=None)
        status_of(conn.login, "alice", "alice-wrong-password")
        text = self.d.log_text()
        for name, (pw, _, _) in fx.USERS.items():
            self.assertNotIn(pw, text)
            self.assertNotIn(fx.compute_nthash(pw).hex(), text.lower())


class Shares(DaemonCase):
    shares = {
        "data": {"read only": "no"},
        "ro": {},                                  # read only by default
        "bobs": {"read only": "no", "valid users": "bob"},
    }

    def test_unknown_share_read_only_share_and_valid_users(self):
        conn = self.d.connect()
        self.assertEqual(status_of(conn.connectTree, "nosuch"), nt_errors.STATUS_BAD_NETWORK_NAME)
        local_write(self.d.path("ro", "kept.txt"), b"kept")
        self.assertEqual(get(conn, "ro", "kept.txt"), b"kept")
        self.assertEqual(status_of(put, conn, "ro", "new.txt", b"x"), nt_errors.STATUS_ACCESS_DENIED)
        self.assertEqual(status_of(conn.deleteFile, "ro", "kept.txt"), nt_errors.STATUS_ACCESS_DENIED)
        self.assertEqual(status_of(conn.createDirectory, "ro", "d"), nt_errors.STATUS_ACCESS_DENIED)
        self.assertTrue(os.path.exists(self.d.path("ro", "kept.txt")))
        self.assertFalse(os.path.exists(self.d.path("ro", "new.txt")))
        self.assertEqual(status_of(conn.connectTree, "bobs"), nt_errors.STATUS_ACCESS_DENIED)
        bob = self.d.connect(user="bob")
        bob.connectTree("bobs")

    def test_shares_listed(self):
        for dialect in ("2.0.2", "3.0", "3.1.1"):
            with self.subTest(dialect=dialect):
                conn = self.d.connect(dialect=dialect)
                listed = {s["shi1_netname"][:-1]: s["shi1_type"] for s in conn.listShares()}
                self.assertEqual(listed, {"data": 0, "ro": 0, "bobs": 0, "IPC$": 0x80000003})

    def test_ipc_serves_srvsvc_only(self):
        conn = self.d.connect()
        tid = conn.connectTree("IPC$")
        low = conn.getSMBServer()
        self.assertEqual(status_of(low.create, tid, "winreg", smb3structs.FILE_READ_DATA, 0, 0,
                                   smb3structs.FILE_OPEN, 0), nt_errors.STATUS_OBJECT_NAME_NOT_FOUND)
        fid = low.create(tid, "srvsvc", smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA, 0, 0,
                         smb3structs.FILE_OPEN, 0)
        # Nothing written yet: nothing to read; a query on the pipe is refused cleanly.
        self.assertEqual(status_of(low.read, tid, fid, 0, 100), nt_errors.STATUS_PIPE_EMPTY)
        self.assertEqual(status_of(low.queryInfo, tid, fid), nt_errors.STATUS_INVALID_DEVICE_REQUEST)
        low.close(tid, fid)



def uuid_bin(uuid, major):
    return uuidtup_to_bin((uuid, "%d.0" % major))


# NDR over DCE/RPC, and srvsvc's interface, as they go on the wire.
NDR_SYNTAX = uuid_bin("8a885d04-1ceb-11c9-9fe8-08002b104860", 2)
SRVSVC_SYNTAX = uuid_bin("4b324fc8-1670-01d3-1278-5a47bf6ee188", 3)


def rpc_pdu(ptype, flags, call_id, body):
    return struct.pack("<BBBBIHHI", 5, 0, ptype, flags, 0x10, 16 + len(body), 0, call_id) + body


def rpc_bind(max_recv_frag):
    ctx = struct.pack("<HBB", 0, 1, 0) + SRVSVC_SYNTAX + NDR_SYNTAX
    return rpc_pdu(11, 3, 1, struct.pack("<HHIB3x", 4280, max_recv_frag, 0, 1) + ctx)


def share_enum_stub(level):
    req = srvs.NetrShareEnum()
    req["ServerName"] = NULL
    req["InfoStruct"]["Level"] = level
    req["InfoStruct"]["ShareInfo"]["tag"] = level
    req["InfoStruct"]["ShareInfo"]["Level%d" % level]["Buffer"] = NULL
    req["PreferedMaximumLength"] = 0xFFFFFFFF
    req["ResumeHandle"] = NULL
    return req.getData()


def pipe_read(low, tid, fid, length):
    """One READ of the pipe: (status, data)."""
    req = smb3structs.SMB2Read()
    req["Padding"] = 0x50
    req["FileID"] = fid
    req["Length"] = length
    ans = send_request(low, tid, smb3structs.SMB2_READ, req)
    if ans["Status"] not in (nt_errors.STATUS_SUCCESS, nt_errors.STATUS_BUFFER_OVERFLOW):
        return ans["Status"], b""
    return ans["Status"], smb3structs.SMB2Read_Response(ans["Data"])["Buffer"]


def read_message(low, tid, fid, piece):
    """One whole pipe message read piece bytes at a time: every READ but the
    last answers STATUS_BUFFER_OVERFLOW."""
    message = b""
    while True:
        status, data = pipe_read(low, tid, fid, piece)
        message += data
        if status == nt_errors.STATUS_SUCCESS:
            return message
        if status != nt_errors.STATUS_BUFFER_OVERFLOW or len(data) != piece:
            raise AssertionError("pipe READ: status 0x%x with %d bytes" % (status, len(data)))


class ManyShares(DaemonCase):
    """A share listing far larger than one DCE/RPC fragment or one small READ."""
    shares = {("s%03d-" % i) + "x" * (i % 40): {"comment": "Ünïcode remark %d " % i + "r" * (1 + i % 200)}
              for i in range(300)}

    def expected(self):
        return [(name, 0, opts["comment"]) for name, opts in self.shares.items()] + \
            [("IPC$", 0x80000003, "IPC Service")]

    def test_listed_byte_exact_by_name_type_and_remark(self):
        for dialect in ("2.0.2", "3.1.1"):
            with self.subTest(dialect=dialect):
                conn = self.d.connect(dialect=dialect)
                listed = [(s["shi1_netname"][:-1], s["shi1_type"], s["shi1_remark"][:-1])
                          for s in conn.listShares()]
                self.assertEqual(listed, self.expected())

    def test_requests_in_fragments_and_level_0(self):
        conn = self.d.connect()
        rpc = transport.SMBTransport("127.0.0.1", filename=r"\srvsvc", smb_connection=conn).get_dce_rpc()
        rpc.connect()
        rpc.bind(srvs.MSRPC_UUID_SRVS)
        rpc.set_max_fragment_size(16)   # the request goes out 16 stub bytes a fragment
        for level in (0, 1):
            with self.subTest(level=level):
                resp = srvs.hNetrShareEnum(rpc, level)
                entries = resp["InfoStruct"]["ShareInfo"]["Level%d" % level]["Buffer"]
                self.assertEqual([e["shi%d_netname" % level][:-1] for e in entries],
                                 [name for name, _, _ in self.expected()])
        rpc.disconnect()

    def test_fragments_by_max_recv_frag_and_reads_by_buffer_overflow(self):
        conn = self.d.connect()
        tid = conn.connectTree("IPC$")
        low = conn.getSMBServer()
        fid = low.create(tid, "srvsvc", smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA, 0, 0,
                         smb3structs.FILE_OPEN, 0)
        conn.writeFile(tid, fid, rpc_bind(1432))
        ack = read_message(low, tid, fid, 1000)
        self.assertEqual(ack[2], 12)                                   # bind_ack
        self.assertEqual(struct.unpack_from("<H", ack, 16)[0], 1432)   # what the server sends at most
        stub = share_enum_stub(1)
        conn.writeFile(tid, fid, rpc_pdu(0, 3, 2, struct.pack("<IHH", len(stub), 0, 15) + stub))
        # Each fragment is one message; each READ of 1000 bytes takes part of one.
        answer, flags = b"", []
        while not flags or not flags[-1] & 2:
            frag = read_message(low, tid, fid, 1000)
            ptype, fl, frag_len, call_id, hint = struct.unpack_from("<xxBBxxxxHxxII", frag)
            self.assertEqual((ptype, call_id, frag_len), (2, 2, len(frag)))
            self.assertLessEqual(frag_len, 1432)
            if not fl & 2:
                self.assertEqual((frag_len - 24) % 8, 0)
            answer += frag[24:]
            flags.append(fl)
        self.assertGreater(len(flags), 30)
        self.assertEqual([f & 3 for f in flags], [1] + [0] * (len(flags) - 2) + [2])
        self.assertEqual(pipe_read(low, tid, fid, 1000)[0], nt_errors.STATUS_PIPE_EMPTY)
        resp = srvs.NetrShareEnumResponse(answer)
        listed = [(e["shi1_netname"][:-1], e["shi1_type"], e["shi1_remark"][:-1])
                  for e in resp["InfoStruct"]["ShareInfo"]["Level1"]["Buffer"]]
        self.assertEqual(listed, self.expected())
        # A continuation without its first fragment is a broken client: its
        # connection ends, and the next one lists as before.
        with self.assertRaises((NetBIOSError, OSError)):
            conn.writeFile(tid, fid, rpc_pdu(0, 2, 3, struct.pack("<IHH", len(stub), 0, 15) + stub))
        self.assertEqual(len(self.d.connect().listShares()), len(self.expected()))

class Files(DaemonCase):
    def conn(self, dialect="3.1.1"):
        return self.d.connect(dialect=dialect)

    def open_new(self, name, content, access):
        """A file of content made over SMB, then opened with access: (low, tid, fid)."""
        conn = self.conn()
        put(conn, "data", name, content)
        tid = conn.connectTree("data")
        low = conn.getSMBServer()
        fid = low.create(tid, name, access, smb3structs.FILE_SHARE_READ, 0, smb3structs.FILE_OPEN, 0)
        return low, tid, fid

    def test_files_written_and_read_back_byte_exact(self):
        conn = self.conn()
        for size in (0, 1, 4095, 65536, 65537, 1 << 20, (8 << 20) + 13):
            with self.subTest(size=size):
                data = os.urandom(size)
                put(conn, "data", "f.bin", data)
                with open(self.d.path("data", "f.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(get(conn, "data", "f.bin"), data)

    def test_100_mb_file_round_trip(self):
        for dialect in ("2.1", "3.1.1"):
            with self.subTest(dialect=dialect):
                conn = self.conn(dialect)
                block = os.urandom(1 << 20)
                data = b"".join(block[i:] + block[:i] for i in range(100))
                digest = hashlib.sha256(data).hexdigest()
                put(conn, "data", "big.bin", data)
                with open(self.d.path("data", "big.bin"), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
                self.assertEqual(hashlib.sha256(get(conn, "data", "big.bin")).hexdigest(), digest)
                conn.deleteFile("data", "big.bin")

    def test_directories_listed(self):
        conn = self.conn()
        conn.createDirectory("data", "tree")
        names = {"a.txt", "b c.txt", "ünïcödé.txt", "sub", ".hidden"}
        for n in names - {"sub"}:
            put(conn, "data", "tree\\" + n, n.encode())
        conn.createDirectory("data", "tree\\sub")
        put(conn, "data", "tree\\sub\\deep.txt", b"deep")
        listed = {f.get_longname() for f in conn.listPath("data", "tree\\*")}
        self.assertEqual(listed - {".", ".."}, names)
        self.assertEqual(listed - names, {".", ".."})
        self.assertEqual(set(os.listdir(self.d.path("data", "tree"))), names)
        entries = {f.get_longname(): f for f in conn.listPath("data", "tree\\*")}
        self.assertTrue(entries["sub"].is_directory())
        self.assertFalse(entries["a.txt"].is_directory())
        self.assertEqual(entries["a.txt"].get_filesize(), len(b"a.txt"))
        self.assertEqual({f.get_longname() for f in conn.listPath("data", "tree\\*.txt")},
                         {"a.txt", "b c.txt", "ünïcödé.txt"})
        self.assertEqual({f.get_longname() for f in conn.listPath("data", "tree\\?.TXT")}, {"a.txt"})
        self.assertEqual([f.get_longname() for f in conn.listPath("data", "tree\\sub\\*")
                          if f.get_longname() not in (".", "..")], ["deep.txt"])
        self.assertEqual(status_of(conn.listPath, "data", "tree\\nomatch*"), nt_errors.STATUS_NO_SUCH_FILE)

    def test_single_entry_and_restart(self):
        conn = self.conn()
        conn.createDirectory("data", "few")
        for n in ("x1", "x2", "x3"):
            put(conn, "data", "few\\" + n, b"")
        tid = conn.connectTree("data")
        low = conn.getSMBServer()
        fid = low.create(tid, "few", smb3structs.FILE_LIST_DIRECTORY, smb3structs.FILE_SHARE_READ,
                         smb3structs.FILE_DIRECTORY_FILE, smb3structs.FILE_OPEN, 0)

        def names(blob):
            out, at = [], 0
            while True:
                nxt, _, length = struct.unpack_from("<III", blob, at)
                out.append(blob[at + 12:at + 12 + length].decode("utf-16-le"))
                if not nxt:
                    return out
                at += nxt

        def query(flags):
            req = smb3structs.SMB2QueryDirectory()  # impacket's own sends no flags
            req["FileInformationClass"] = smb3structs.FILENAMES_INFORMATION
            req["Flags"] = flags
            req["FileID"] = smb3structs.SMB2_FILEID(fid)
            req["OutputBufferLength"] = 65536
            req["FileNameLength"] = 4
            req["Buffer"] = "x*".encode("utf-16-le")
            ans = send_request(low, tid, smb3structs.SMB2_QUERY_DIRECTORY, req)
            if ans["Status"] != 0:
                return ans["Status"]
            return names(smb3structs.SMB2QueryDirectory_Response(ans["Data"])["Buffer"])

        seen = []
        for _ in range(3):
            got = query(smb3structs.SMB2_RETURN_SINGLE_ENTRY)
            self.assertEqual(len(got), 1)
            seen += got
        self.assertEqual(sorted(seen), ["x1", "x2", "x3"])
        self.assertEqual(query(0), nt_errors.STATUS_NO_MORE_FILES)
        self.assertEqual(sorted(query(smb3structs.SMB2_RESTART_SCANS)), ["x1", "x2", "x3"])
        self.assertEqual(len(query(smb3structs.SMB2_RESTART_SCANS | smb3structs.SMB2_RETURN_SINGLE_ENTRY)), 1)
        # Asking for changes is answered cleanly as not supported.
        req = smb3structs.SMB2ChangeNotify()
        req["OutputBufferLength"] = 1024
        req["FileID"] = smb3structs.SMB2_FILEID(fid)
        req["CompletionFilter"] = 0x17
        self.assertEqual(send_request(low, tid, smb3structs.SMB2_CHANGE_NOTIFY, req)["Status"],
                         nt_errors.STATUS_NOT_SUPPORTED)
        low.close(tid, fid)

    def test_large_directory_pages_through_every_entry(self):
        conn = self.conn()
        conn.createDirectory("data", "many")
        want = {"entry-%04d-with-a-longer-name.txt" % i for i in range(1500)}
        d = self.d.path("data", "many")
        for n in want:
            open(os.path.join(d, n), "w").close()
        listed = [f.get_longname() for f in conn.listPath("data", "many\\*")]
        self.assertEqual(len(listed), len(set(listed)))
        self.assertEqual(set(listed) - {".", ".."}, want)

    def test_mkdir_rmdir_rename_delete(self):
        conn = self.conn()
        conn.createDirectory("data", "d1")
        self.assertTrue(os.path.isdir(self.d.path("data", "d1")))
        self.assertEqual(status_of(conn.createDirectory, "data", "d1"), nt_errors.STATUS_OBJECT_NAME_COLLISION)
        put(conn, "data", "d1\\f.txt", b"one")
        self.assertEqual(status_of(conn.deleteDirectory, "data", "d1"), nt_errors.STATUS_DIRECTORY_NOT_EMPTY)
        self.assertTrue(os.path.exists(self.d.path("data", "d1", "f.txt")))
        conn.rename("data", "d1\\f.txt", "d1\\g.txt")
        self.assertFalse(os.path.exists(self.d.path("data", "d1", "f.txt")))
        self.assertEqual(get(conn, "data", "d1\\g.txt"), b"one")
        put(conn, "data", "other.txt", b"two")
        tid = conn.connectTree("data")
        low = conn.getSMBServer()
        fid = low.create(tid, "other.txt", smb3structs.DELETE | smb3structs.FILE_READ_ATTRIBUTES, 0, 0,
                         smb3structs.FILE_OPEN, 0)
        for replace, want in ((0, nt_errors.STATUS_OBJECT_NAME_COLLISION), (1, None)):
            with self.subTest(replace_if_exists=replace):
                target = "d1\\g.txt".encode("utf-16-le")
                blob = struct.pack("<B7xQI", replace, 0, len(target)) + target
                self.assertEqual(status_of(low.setInfo, tid, fid, blob, 1, 10), want)
        low.close(tid, fid)
        self.assertEqual(get(conn, "data", "d1\\g.txt"), b"two")
        conn.rename("data", "d1", "d2")
        self.assertTrue(os.path.isdir(self.d.path("data", "d2")))
        conn.deleteFile("data", "d2\\g.txt")
        self.assertFalse(os.path.exists(self.d.path("data", "d2", "g.txt")))
        conn.deleteDirectory("data", "d2")
        self.assertFalse(os.path.exists(self.d.path("data", "d2")))
        self.assertEqual(status_of(conn.deleteFile, "data", "gone.txt"), nt_errors.STATUS_OBJECT_NAME_NOT_FOUND)
        self.assertEqual(status_of(get, conn, "data", "nodir\\gone.txt"), nt_errors.STATUS_OBJECT_PATH_NOT_FOUND)
        put(conn, "data", "plain.txt", b"")
        self.assertEqual(status_of(conn.deleteDirectory, "data", "plain.txt"), nt_errors.STATUS_NOT_A_DIRECTORY)
        self.assertEqual(status_of(conn.deleteFile, "data", ".."), nt_errors.STATUS_OBJECT_NAME_INVALID)

    def test_attributes_times_and_sizes(self):
        low, tid, fid = self.open_new("attr.txt", b"12345", smb3structs.FILE_READ_ATTRIBUTES |
                                      smb3structs.FILE_WRITE_ATTRIBUTES | smb3structs.FILE_WRITE_DATA)
        st = os.stat(self.d.path("data", "attr.txt"))
        basic = low.queryInfo(tid, fid, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_BASIC_INFO)
        info = smb3structs.FILE_BASIC_INFORMATION(basic)
        self.assertLess(abs(info["LastWriteTime"] - (st.st_mtime_ns // 100 + 116444736000000000)), 10)
        self.assertEqual(info["FileAttributes"] & smb3structs.FILE_ATTRIBUTE_DIRECTORY, 0)
        std = low.queryInfo(tid, fid, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_STANDARD_INFO)
        self.assertEqual(struct.unpack_from("<Q", std, 8)[0], 5)     # end of file
        # End of file: grows with zeros, shrinks.
        low.setInfo(tid, fid, struct.pack("<Q", 10), infoType=1, fileInfoClass=20)
        self.assertEqual(os.path.getsize(self.d.path("data", "attr.txt")), 10)
        low.setInfo(tid, fid, struct.pack("<Q", 2), infoType=1, fileInfoClass=20)
        with open(self.d.path("data", "attr.txt"), "rb") as f:
            self.assertEqual(f.read(), b"12")
        # Set the modification time and the read-only attribute.
        when = 116444736000000000 + 1234567890 * 10**7
        blob = struct.pack("<QQQQII", 0, 0, when, 0, smb3structs.FILE_ATTRIBUTE_READONLY, 0)
        low.setInfo(tid, fid, blob, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_BASIC_INFO)
        st = os.stat(self.d.path("data", "attr.txt"))
        self.assertEqual(int(st.st_mtime), 1234567890)
        self.assertEqual(st.st_mode & 0o222, 0)
        low.setInfo(tid, fid, struct.pack("<QQQQII", 0, 0, 0, 0, smb3structs.FILE_ATTRIBUTE_NORMAL, 0),
                    infoType=1, fileInfoClass=smb3structs.SMB2_FILE_BASIC_INFO)
        self.assertNotEqual(os.stat(self.d.path("data", "attr.txt")).st_mode & 0o200, 0)
        low.close(tid, fid)

    def test_file_and_volume_information(self):
        low, tid, fid = self.open_new("q.txt", b"abc", smb3structs.FILE_READ_DATA |
                                      smb3structs.FILE_READ_ATTRIBUTES | smb3structs.READ_CONTROL)
        st = os.stat(self.d.path("data", "q.txt"))
        internal = low.queryInfo(tid, fid, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_INTERNAL_INFO)
        self.assertEqual(struct.unpack("<Q", internal)[0], st.st_ino)
        for cls in (smb3structs.SMB2_FILE_ALL_INFO, smb3structs.SMB2_FILE_NETWORK_OPEN_INFO,
                    smb3structs.SMB2_FILE_EA_INFO, smb3structs.SMB2_FILE_STREAM_INFO, 35, 8, 14, 16, 17):
            with self.subTest(info_class=cls):
                self.assertGreater(len(low.queryInfo(tid, fid, infoType=1, fileInfoClass=cls)), 0)
        size = low.queryInfo(tid, fid, infoType=2, fileInfoClass=smb3structs.SMB2_FILESYSTEM_FULL_SIZE_INFO)
        total, caller_free, _, spu, bps = struct.unpack("<QQQII", size)
        vfs = os.statvfs(self.d.path("data"))
        self.assertEqual(total * spu * bps, vfs.f_blocks * vfs.f_frsize)
        for cls in (1, 3, 4, 5):
            with self.subTest(fs_class=cls):
                self.assertGreater(len(low.queryInfo(tid, fid, infoType=2, fileInfoClass=cls)), 0)
        sd = low.queryInfo(tid, fid, infoType=3, fileInfoClass=0, additionalInformation=7)
        self.assertEqual(sd[0], 1)                                  # revision
        owner_off = struct.unpack_from("<I", sd, 4)[0]
        # S-1-22-1-<uid>: the owner as a Unix user.
        self.assertEqual(sd[owner_off:owner_off + 8], bytes([1, 2, 0, 0, 0, 0, 0, 22]))
        self.assertEqual(struct.unpack_from("<II", sd, owner_off + 8), (1, st.st_uid))
        self.assertEqual(status_of(low.queryInfo, tid, fid, b"", 1, 99), nt_errors.STATUS_INVALID_INFO_CLASS)
        low.close(tid, fid)

    def test_delete_on_close_and_dispositions(self):
        conn = self.conn()
        tid = conn.connectTree("data")
        low = conn.getSMBServer()
        rw = smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA | smb3structs.DELETE
        fid = low.create(tid, "doc.txt", rw, 0, smb3structs.FILE_DELETE_ON_CLOSE, smb3structs.FILE_CREATE, 0)
        low.write(tid, fid, b"temp", 0, 4)
        self.assertTrue(os.path.exists(self.d.path("data", "doc.txt")))
        low.close(tid, fid)
        self.assertFalse(os.path.exists(self.d.path("data", "doc.txt")))
        cases = [
            (smb3structs.FILE_CREATE, nt_errors.STATUS_OBJECT_NAME_COLLISION, b"old content"),
            (smb3structs.FILE_OPEN, None, b"old content"),
            (smb3structs.FILE_OPEN_IF, None, b"old content"),
            (smb3structs.FILE_OVERWRITE, None, b""),
            (smb3structs.FILE_OVERWRITE_IF, None, b""),
            (smb3structs.FILE_SUPERSEDE, None, b""),
        ]
        for disp, want, content in cases:
            with self.subTest(disposition=disp):
                local_write(self.d.path("data", "exists.txt"), b"old content")
                got = status_of(low.create, tid, "exists.txt", rw, 0, 0, disp, 0)
                self.assertEqual(got, want)
                with open(self.d.path("data", "exists.txt"), "rb") as f:
                    self.assertEqual(f.read(), content)
        for disp, want in [(smb3structs.FILE_OPEN, nt_errors.STATUS_OBJECT_NAME_NOT_FOUND),
                           (smb3structs.FILE_OVERWRITE, nt_errors.STATUS_OBJECT_NAME_NOT_FOUND),
                           (smb3structs.FILE_CREATE, None), ]:
            with self.subTest(missing_disposition=disp):
                self.assertEqual(status_of(low.create, tid, "missing-%d.txt" % disp, rw, 0, 0, disp, 0), want)
        # A directory asked for as a file and the reverse.
        self.assertEqual(status_of(low.create, tid, "", rw, 0, smb3structs.FILE_NON_DIRECTORY_FILE,
                                   smb3structs.FILE_OPEN, 0), nt_errors.STATUS_FILE_IS_A_DIRECTORY)
        self.assertEqual(status_of(low.create, tid, "exists.txt", rw, 0, smb3structs.FILE_DIRECTORY_FILE,
                                   smb3structs.FILE_OPEN, 0), nt_errors.STATUS_NOT_A_DIRECTORY)

    def test_byte_range_locks_between_clients(self):
        a, b = self.conn(), self.conn()
        put(a, "data", "locked.bin", b"x" * 100)
        opened = []
        for conn in (a, b):
            tid = conn.connectTree("data")
            low = conn.getSMBServer()
            fid = low.create(tid, "locked.bin", smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA,
                             smb3structs.FILE_SHARE_READ | smb3structs.FILE_SHARE_WRITE, 0,
                             smb3structs.FILE_OPEN, 0)
            opened.append((low, tid, fid))
        (la, ta, fa), (lb, tb, fb) = opened
        excl = smb3structs.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | smb3structs.SMB2_LOCKFLAG_FAIL_IMMEDIATELY
        shared = smb3structs.SMB2_LOCKFLAG_SHARED_LOCK | smb3structs.SMB2_LOCKFLAG_FAIL_IMMEDIATELY

        def lock(low, tid, fid, off, length, flags):
            # impacket 0.10's own lock() cannot encode its elements on Python 3.
            el = smb3structs.SMB2_LOCK_ELEMENT()
            el["Offset"], el["Length"], el["Flags"] = off, length, flags
            req = smb3structs.SMB2Lock()
            req["LockCount"] = 1
            req["FileID"] = smb3structs.SMB2_FILEID(fid)
            req["Locks"] = el.getData()
            status = send_request(low, tid, smb3structs.SMB2_LOCK, req)["Status"]
            return None if status == 0 else status

        self.assertIsNone(lock(la, ta, fa, 0, 10, excl))
        self.assertEqual(lock(lb, tb, fb, 5, 10, excl), nt_errors.STATUS_LOCK_NOT_GRANTED)
        self.assertEqual(lock(lb, tb, fb, 9, 1, shared), nt_errors.STATUS_LOCK_NOT_GRANTED)
        self.assertIsNone(lock(lb, tb, fb, 10, 10, excl))
        self.assertEqual(lock(lb, tb, fb, 0, 10, smb3structs.SMB2_LOCKFLAG_UNLOCK), nt_errors.STATUS_RANGE_NOT_LOCKED)
        self.assertIsNone(lock(la, ta, fa, 0, 10, smb3structs.SMB2_LOCKFLAG_UNLOCK))
        self.assertIsNone(lock(lb, tb, fb, 0, 5, shared))
        self.assertIsNone(lock(la, ta, fa, 0, 5, shared))
        # Closing an open gives back its ranges.
        lb.close(tb, fb)
        self.assertIsNone(lock(la, ta, fa, 10, 10, excl))

    def test_echo_and_unsupported_requests(self):
        conn = self.conn()
        low = conn.getSMBServer()
        self.assertTrue(low.echo())
        tid = conn.connectTree("data")
        fid = low.create(tid, "", smb3structs.FILE_READ_DATA, smb3structs.FILE_SHARE_READ,
                         smb3structs.FILE_DIRECTORY_FILE, smb3structs.FILE_OPEN, 0)
        self.assertEqual(status_of(low.ioctl, tid, fid, 0x00090000, smb3structs.SMB2_0_IOCTL_IS_FSCTL, b"",
                                   0, 1024), nt_errors.STATUS_NOT_SUPPORTED)
        low.close(tid, fid)


class Compound(DaemonCase):
    """Compounded requests, built by hand: impacket sends none of its own."""

    def setUp(self):
        self.conn = self.d.connect(dialect="2.1")
        self.low = self.conn.getSMBServer()
        self.tid = self.conn.connectTree("data")
        self.low._Session["SigningActivated"] = False   # the hand-made requests go unsigned
        self.sid = self.low._Session["SessionID"]

    def request(self, command, body, related=False, tid=None, sid=None):
        return hand_made(self.low, command, body, self.tid if tid is None else tid,
                         self.sid if sid is None else sid, related)

    def send(self, *requests):
        """Send one compound; its replies as (command, status, body)."""
        self.low._NetBIOSSession.send_packet(chain(*requests))
        return split_replies(self.low._NetBIOSSession.recv_packet(10).get_trailer())

    @staticmethod
    def create(name, disposition=smb3structs.FILE_OPEN):
        uname = name.encode("utf-16-le")
        return struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0,
                           smb3structs.FILE_READ_DATA | smb3structs.FILE_READ_ATTRIBUTES, 0, 7,
                           disposition, 0, 64 + 56, len(uname), 0, 0) + uname

    RELATED = (0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF)

    def read(self, length, fid=RELATED):
        return struct.pack("<HBBIQQQIIIHHB", 49, 0, 0, length, 0, fid[0], fid[1], 0, 0, 0, 0, 0, 0)

    def close(self, fid=RELATED, flags=1):
        return struct.pack("<HHIQQ", 24, flags, 0, fid[0], fid[1])

    def test_related_create_read_close(self):
        local_write(self.d.path("data", "chain.txt"), b"compound data")
        replies = self.send(self.request(smb3structs.SMB2_CREATE, self.create("chain.txt")),
                            self.request(smb3structs.SMB2_READ, self.read(100), related=True, tid=0, sid=0),
                            self.request(smb3structs.SMB2_CLOSE, self.close(), related=True, tid=0, sid=0))
        self.assertEqual([(c, st) for c, st, _ in replies],
                         [(smb3structs.SMB2_CREATE, 0), (smb3structs.SMB2_READ, 0), (smb3structs.SMB2_CLOSE, 0)])
        read_body = replies[1][2]
        offset, length = read_body[2], struct.unpack_from("<I", read_body, 4)[0]
        self.assertEqual(read_body[offset - 64:offset - 64 + length], b"compound data")
        # The post-query attributes of the close: end of file.
        self.assertEqual(struct.unpack_from("<Q", replies[2][2], 48)[0], len(b"compound data"))

    def test_failed_create_fails_the_related_requests(self):
        replies = self.send(self.request(smb3structs.SMB2_CREATE, self.create("absent.txt")),
                            self.request(smb3structs.SMB2_READ, self.read(10), related=True),
                            self.request(smb3structs.SMB2_CLOSE, self.close(), related=True))
        self.assertEqual([st for _, st, _ in replies], [nt_errors.STATUS_OBJECT_NAME_NOT_FOUND] * 3)

    def test_credits_granted_as_asked_within_the_limit(self):
        for asked, want in ((1, 1), (10, 10), (0, 1), (60000, None)):
            with self.subTest(asked=asked):
                req = bytearray(self.request(smb3structs.SMB2_ECHO, struct.pack("<HH", 4, 0)))
                struct.pack_into("<H", req, 14, asked)
                self.low._NetBIOSSession.send_packet(bytes(req))
                reply = self.low._NetBIOSSession.recv_packet(10).get_trailer()
                granted, = struct.unpack_from("<H", reply, 14)
                if want is not None:
                    self.assertEqual(granted, want)
                else:
                    self.assertLessEqual(granted, 512)    # "smb max credits"
                    self.assertGreater(granted, 0)

    def test_unrelated_requests_each_answered(self):
        local_write(self.d.path("data", "one.txt"), b"1")
        replies = self.send(self.request(smb3structs.SMB2_ECHO, struct.pack("<HH", 4, 0)),
                            self.request(smb3structs.SMB2_CREATE, self.create("one.txt")),
                            self.request(smb3structs.SMB2_CREATE, self.create("none.txt")),
                            self.request(smb3structs.SMB2_ECHO, struct.pack("<HH", 4, 0)))
        self.assertEqual([st for _, st, _ in replies], [0, 0, nt_errors.STATUS_OBJECT_NAME_NOT_FOUND, 0])
        # The open made inside the compound stays usable by its id.
        fid = struct.unpack_from("<QQ", replies[1][2], 64)
        replies = self.send(self.request(smb3structs.SMB2_READ, self.read(10, fid)),
                            self.request(smb3structs.SMB2_CLOSE, self.close(fid, 0)))
        self.assertEqual([st for _, st, _ in replies], [0, 0])
        self.assertEqual(self.send(self.request(smb3structs.SMB2_CLOSE, self.close(fid, 0)))[0][1],
                         nt_errors.STATUS_FILE_CLOSED)


class PreviousVersions(DaemonCase):
    """FSCTL_SRV_ENUMERATE_SNAPSHOTS, timewarp opens and @GMT names on a share
    with the module above the snapshot emulation; snapshots are taken with kolvar."""

    shares = {"pv": {"read only": "no", "vfs objects": "orvane posix", "posix:emulate snapshots": "yes"},
              "plain": {"read only": "no"}}
    ENUMERATE = 0x00144064

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.kolvar = os.path.join(os.path.dirname(KOLVARD), "kolvar")
        conn = cls.d.connect()
        conn.createDirectory("pv", "dir")
        put(conn, "pv", "dir\\f.txt", b"version one")
        put(conn, "pv", "dir\\gone.txt", b"deleted later")
        cls.snapshot("one")
        time.sleep(1.1)                  # labels are whole seconds
        put(conn, "pv", "dir\\f.txt", b"version two, longer")
        conn.deleteFile("pv", "dir\\gone.txt")
        cls.snapshot("two")
        cls.tokens = cls.run_kolvar("versions", "dir/f.txt").split()

    @classmethod
    def run_kolvar(cls, *args):
        out = subprocess.run([cls.kolvar, "-s", cls.d.config, "pv", *args], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        return out.stdout

    @classmethod
    def snapshot(cls, name):
        cls.run_kolvar("snapshot", "create", ".", name)

    def open(self, conn, share, name, access=smb3structs.FILE_READ_DATA, options=0, contexts=None):
        tid = conn.connectTree(share)
        low = conn.getSMBServer()
        fid = low.create(tid, name, access, smb3structs.FILE_SHARE_READ, options, smb3structs.FILE_OPEN, 0,
                         createContexts=contexts)
        return low, tid, fid

    def enumerate(self, conn, name, max_output, share="pv"):
        low, tid, fid = self.open(conn, share, name, options=smb3structs.FILE_DIRECTORY_FILE if name in ("", "dir") else 0)
        try:
            return low.ioctl(tid, fid, self.ENUMERATE, smb3structs.SMB2_0_IOCTL_IS_FSCTL, b"", 0, max_output)
        finally:
            low.close(tid, fid)

    @staticmethod
    def parse(array):
        count, returned, size = struct.unpack_from("<III", array)
        tokens = array[12:12 + size].decode("utf-16-le").split("\0")
        return count, returned, size, [t for t in tokens if t]

    def test_listing_equals_kolvar_versions_small_then_large(self):
        self.assertEqual(len(self.tokens), 2)
        for dialect in ("3.0", "3.1.1"):
            for name, path in (("dir\\f.txt", "dir/f.txt"), ("dir", "dir")):
                with self.subTest(dialect=dialect, name=name):
                    conn = self.d.connect(dialect=dialect)
                    want = self.run_kolvar("versions", path).split()
                    # Clients first ask with room for the counts alone.
                    self.assertEqual(self.parse(self.enumerate(conn, name, 16)), (2, 0, 102, []))
                    count, returned, size, tokens = self.parse(self.enumerate(conn, name, 65536))
                    self.assertEqual((count, returned, size), (2, 2, 102))
                    self.assertEqual(tokens, sorted(want, reverse=True))   # newest first

    def test_too_small_output_and_share_without_versions(self):
        conn = self.d.connect()
        low, tid, fid = self.open(conn, "pv", "dir\\f.txt")
        self.assertEqual(status_of(low.ioctl, tid, fid, self.ENUMERATE, smb3structs.SMB2_0_IOCTL_IS_FSCTL, b"", 0, 15),
                         nt_errors.STATUS_INVALID_PARAMETER)
        put(conn, "plain", "p.txt", b"p")
        low, tid, fid = self.open(conn, "plain", "p.txt")
        self.assertEqual(status_of(low.ioctl, tid, fid, self.ENUMERATE, smb3structs.SMB2_0_IOCTL_IS_FSCTL, b"", 0, 1024),
                         nt_errors.STATUS_INVALID_DEVICE_REQUEST)

    def test_clients_neither_take_nor_remove_snapshots(self):
        # mkdir and rmdir in a snapshot directory make and delete snapshots;
        # through the share a client gets neither, even for a snapshot of an
        # empty directory (which a delete would otherwise find empty).
        conn = self.d.connect()
        conn.createDirectory("pv", "bare")
        self.run_kolvar("snapshot", "create", "bare", "kept")
        before = self.run_kolvar("snapshot", "ls", "bare")
        self.assertEqual(status_of(conn.deleteDirectory, "pv", "bare\\.snap\\kept"),
                         nt_errors.STATUS_MEDIA_WRITE_PROTECTED)
        self.assertEqual(status_of(conn.createDirectory, "pv", "bare\\.snap\\planted"),
                         nt_errors.STATUS_MEDIA_WRITE_PROTECTED)
        self.assertEqual(status_of(conn.createDirectory, "pv", ".snap\\planted"),
                         nt_errors.STATUS_MEDIA_WRITE_PROTECTED)
        self.assertEqual(self.run_kolvar("snapshot", "ls", "bare"), before)
        self.assertNotIn("planted", self.run_kolvar("snapshot", "ls", "."))

    def nt_time(self, token):
        t = time.strptime(token, "@GMT-%Y.%m.%d-%H.%M.%S")
        return (calendar.timegm(t) + 11644473600) * 10**7

    def timewarp(self, token):
        ctx = smb3structs.SMB2CreateContext()
        ctx["NameOffset"], ctx["NameLength"] = 16, 4
        ctx["DataOffset"], ctx["DataLength"] = 24, 8
        ctx["Buffer"] = b"TWrp" + bytes(4) + struct.pack("<Q", self.nt_time(token))
        return [ctx]

    def read_all(self, low, tid, fid):
        return low.read(tid, fid, 0, 1 << 16)

    def test_reads_inside_versions_are_the_snapshots(self):
        conn = self.d.connect()
        old, new = sorted(self.tokens)
        self.assertEqual(get(conn, "pv", old + "\\dir\\f.txt"), b"version one")
        self.assertEqual(get(conn, "pv", new + "\\dir\\f.txt"), b"version two, longer")
        self.assertEqual(get(conn, "pv", "dir\\" + old + "\\gone.txt"), b"deleted later")
        self.assertEqual(get(conn, "pv", "dir\\f.txt"), b"version two, longer")
        low, tid, fid = self.open(conn, "pv", "dir\\f.txt", contexts=self.timewarp(old))
        self.assertEqual(self.read_all(low, tid, fid), b"version one")
        # Sizes reported are the version's.
        std = low.queryInfo(tid, fid, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_STANDARD_INFO)
        self.assertEqual(struct.unpack_from("<Q", std, 8)[0], len(b"version one"))
        low.close(tid, fid)
        listed = {f.get_longname() for f in conn.listPath("pv", old + "\\dir\\*")} - {".", ".."}
        self.assertEqual(listed, {"f.txt", "gone.txt"})
        listed = {f.get_longname() for f in conn.listPath("pv", new + "\\dir\\*")} - {".", ".."}
        self.assertEqual(listed, {"f.txt"})

    @staticmethod
    def names_listed(low, tid, fid):
        """FILE_NAMES_INFORMATION entries of an open directory, without . and .."""
        buf, names, at = low.queryDirectory(tid, fid, "*"), set(), 0
        while True:
            nxt, _, length = struct.unpack_from("<III", buf, at)
            names.add(buf[at + 12:at + 12 + length].decode("utf-16-le"))
            if nxt == 0:
                return names - {".", ".."}
            at += nxt

    def test_version_opens_by_kind_as_the_live_tree_answers(self):
        # A version is opened as the client names it, by timewarp context
        # or by @GMT name; the kinds and the missing are told apart as on the
        # live tree.
        conn = self.d.connect()
        old = sorted(self.tokens)[0]
        dir_opt, file_opt = smb3structs.FILE_DIRECTORY_FILE, smb3structs.FILE_NON_DIRECTORY_FILE
        cases = [
            ("dir", 0, None),
            ("dir", dir_opt, None),
            ("dir", file_opt, nt_errors.STATUS_FILE_IS_A_DIRECTORY),
            ("dir\\f.txt", 0, None),
            ("dir\\f.txt", dir_opt, nt_errors.STATUS_NOT_A_DIRECTORY),
            ("dir\\nosuch.txt", 0, nt_errors.STATUS_OBJECT_NAME_NOT_FOUND),
            ("nosuch\\f.txt", 0, nt_errors.STATUS_OBJECT_PATH_NOT_FOUND),
        ]
        for name, options, want in cases:
            for form in ("live", "timewarp", "gmt name"):
                with self.subTest(name=name, options=options, form=form):
                    path = old + "\\" + name if form == "gmt name" else name
                    contexts = self.timewarp(old) if form == "timewarp" else None
                    access = smb3structs.FILE_READ_DATA | smb3structs.FILE_READ_ATTRIBUTES
                    self.assertEqual(status_of(self.open, conn, "pv", path, access, options, contexts), want)
                    if want is not None or name != "dir":
                        continue
                    # The directory opened either way lists its own entries.
                    low, tid, fid = self.open(conn, "pv", path, access, options, contexts)
                    std = low.queryInfo(tid, fid, infoType=1, fileInfoClass=smb3structs.SMB2_FILE_STANDARD_INFO)
                    self.assertEqual(std[21], 1)                              # Directory
                    want_names = {"f.txt"} if form == "live" else {"f.txt", "gone.txt"}
                    self.assertEqual(self.names_listed(low, tid, fid), want_names)
                    low.close(tid, fid)

    def test_the_users_own_permissions_hold_live_and_in_versions(self):
        # The daemon runs as root and acts as the logged-on user: what alice
        # may not read or change live, she may not through a version either,
        # and what she may read she reads.
        if os.geteuid() != 0:
            self.skipTest("the daemon acts as another user only when it runs as root")
        conn = self.d.connect()
        conn.createDirectory("pv", "priv")
        top = self.d.path("pv", "priv")
        with open(os.path.join(top, "secret"), "wb") as f:
            f.write(b"root only")
        os.chmod(os.path.join(top, "secret"), 0o600)
        os.mkdir(os.path.join(top, "rootdir"), 0o755)
        with open(os.path.join(top, "rootdir", "f"), "wb") as f:
            f.write(b"root's, readable")
        self.run_kolvar("snapshot", "create", "priv", "perm")
        token = self.run_kolvar("versions", "priv/secret").split()[0]
        denied = nt_errors.STATUS_ACCESS_DENIED
        cases = [
            ("read live", get, (conn, "pv", "priv\\secret")),
            ("read by @GMT name", get, (conn, "pv", token + "\\priv\\secret")),
            ("read by timewarp", self.open, (conn, "pv", "priv\\secret", smb3structs.FILE_READ_DATA, 0,
                                             self.timewarp(token))),
            ("create in a root directory", put, (conn, "pv", "priv\\rootdir\\new", b"x")),
            ("overwrite a root file", put, (conn, "pv", "priv\\rootdir\\f", b"x")),
            ("delete a root file", conn.deleteFile, ("pv", "priv\\rootdir\\f")),
            ("rename a root file", conn.rename, ("pv", "priv\\rootdir\\f", "priv\\taken")),
            ("mkdir in a root directory", conn.createDirectory, ("pv", "priv\\rootdir\\sub")),
        ]
        for name, fn, args in cases:
            with self.subTest(case=name):
                self.assertEqual(status_of(fn, *args), denied)
        self.assertEqual(get(conn, "pv", token + "\\priv\\rootdir\\f"), b"root's, readable")
        self.assertEqual(sorted(os.listdir(os.path.join(top, "rootdir"))), ["f"])
        with open(os.path.join(top, "rootdir", "f"), "rb") as f:
            self.assertEqual(f.read(), b"root's, readable")

    def tree_digest(self):
        h = hashlib.sha256()
        top = self.d.path("pv")
        for root, dirs, files in sorted(os.walk(top)):
            dirs.sort()
            for n in sorted(files):
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    h.update(p.encode() + b"\0" + f.read())
            h.update(root.encode())
        return h.hexdigest()

    def test_changes_to_versions_refused_and_nothing_changes(self):
        conn = self.d.connect()
        old = sorted(self.tokens)[0]
        before = self.tree_digest()
        ro = nt_errors.STATUS_MEDIA_WRITE_PROTECTED
        cases = [
            ("write", put, (conn, "pv", old + "\\dir\\f.txt", b"changed"), (ro,)),
            ("create", put, (conn, "pv", old + "\\dir\\new.txt", b"new"), (ro,)),
            ("delete", conn.deleteFile, ("pv", old + "\\dir\\f.txt"), (ro,)),
            ("mkdir", conn.createDirectory, ("pv", old + "\\dir\\sub"), (ro,)),
            ("rmdir", conn.deleteDirectory, ("pv", old + "\\dir"), (ro, nt_errors.STATUS_DIRECTORY_NOT_EMPTY)),
            ("rename out", conn.rename, ("pv", old + "\\dir\\f.txt", "out.txt"),
             (ro, nt_errors.STATUS_NOT_SAME_DEVICE)),
            ("rename in", conn.rename, ("pv", "dir\\f.txt", old + "\\dir\\in.txt"),
             (ro, nt_errors.STATUS_NOT_SAME_DEVICE)),
            ("open for writing", self.open, (conn, "pv", old + "\\dir\\f.txt", smb3structs.FILE_WRITE_DATA), (ro,)),
            ("timewarp open for writing", self.open,
             (conn, "pv", "dir\\f.txt", smb3structs.FILE_WRITE_DATA, 0, self.timewarp(old)), (ro,)),
        ]
        for name, fn, args, want in cases:
            with self.subTest(case=name):
                self.assertIn(status_of(fn, *args), want)
        self.assertEqual(self.tree_digest(), before)


class VersionsRace(DaemonCase):
    """20 clients read previous versions while snapshots are taken and
    removed: never another snapshot's data, never a label that was not one,
    and errors only of the kinds a vanishing snapshot explains."""

    shares = PreviousVersions.shares
    READERS = 20
    SNAPSHOTS = 8
    SECONDS = 60
    # What a read of a snapshot may fail with while snapshots come and go:
    # the name is gone (ENOENT), or a birth time could not be read (ENODATA).
    # The local emulation also makes a copy's directories 0700 while it
    # empties them, so there a reader of a snapshot being removed may meet
    # EACCES too.
    VANISHED = {nt_errors.STATUS_OBJECT_NAME_NOT_FOUND, nt_errors.STATUS_OBJECT_PATH_NOT_FOUND,
                nt_errors.STATUS_NOT_FOUND}
    if fx.ROAD == "posix":
        VANISHED.add(nt_errors.STATUS_ACCESS_DENIED)

    def test_readers_while_snapshots_come_and_go(self):
        kolvar = os.path.join(os.path.dirname(KOLVARD), "kolvar")

        def run(*args):
            out = subprocess.run([kolvar, "-s", self.d.config, "pv", *args], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout.split()

        content = {}                 # token -> the bytes its snapshot holds
        token_of = {}                # snapshot number -> token
        removing = set()             # tokens whose removal has begun
        seen = set()                 # every label a reader was given
        lock = threading.Lock()
        done = threading.Event()
        errors = []
        deadline = time.monotonic() + self.SECONDS
        live = self.d.path("pv", "f.txt")

        def snapshots():
            try:
                for i in range(self.SNAPSHOTS):
                    data = ("snapshot %d " % i).encode() * (i + 1)
                    # Synced, so a snapshot taken by another client holds it.
                    local_write(live, data, sync=True)
                    before = set(run("versions", "f.txt"))
                    run("snapshot", "create", ".", "s%d" % i)
                    # The writer's own client (the mount) learns of the new
                    # snapshot before it writes again: a write made with the
                    # snapshot context it had before would change what the
                    # snapshot holds (CephFS's rule for a client that has not
                    # yet heard of a snapshot another client took).
                    os.listdir(os.path.join(os.path.dirname(live), ".snap"))
                    os.stat(os.path.join(os.path.dirname(live), ".snap", "s%d" % i, "f.txt"))
                    new = set(run("versions", "f.txt")) - before
                    with lock:
                        for token in new:
                            content[token] = data
                            token_of[i] = token
                    if i >= 3:
                        with lock:
                            removing.add(token_of.get(i - 3))
                        run("snapshot", "rm", ".", "s%d" % (i - 3))
                    time.sleep(1.05)     # labels are whole seconds
            except Exception as e:
                errors.append("snapshots: %r" % e)
            finally:
                done.set()

        def reader(n):
            try:
                conn = self.d.connect(dialect=("3.0", "3.1.1")[n % 2])
                tid = conn.connectTree("pv")
                low = conn.getSMBServer()
                rounds = 0
                while not done.is_set() and time.monotonic() < deadline and rounds < 500:
                    rounds += 1
                    fid = low.create(tid, "f.txt", smb3structs.FILE_READ_DATA, smb3structs.FILE_SHARE_READ, 0,
                                     smb3structs.FILE_OPEN, 0)
                    try:
                        array = low.ioctl(tid, fid, PreviousVersions.ENUMERATE,
                                          smb3structs.SMB2_0_IOCTL_IS_FSCTL, b"", 0, 65536)
                    except smb3.SessionError as e:
                        # Listings fail the same clean ways reads do.
                        if e.get_error_code() not in self.VANISHED - {nt_errors.STATUS_ACCESS_DENIED}:
                            errors.append("reader %d: listing: status 0x%08x" % (n, e.get_error_code()))
                        continue
                    finally:
                        low.close(tid, fid)
                    tokens = PreviousVersions.parse(array)[3]
                    with lock:
                        seen.update(tokens)
                    for token in tokens[:2]:
                        with lock:
                            known = content.get(token)
                        if known is None:
                            continue  # listed before the writer noted it; judged at the end
                        try:
                            got = get(conn, "pv", token + "\\f.txt")
                        except (SessionError, smb3.SessionError) as e:
                            code = e.getErrorCode() if isinstance(e, SessionError) else e.get_error_code()
                            with lock:
                                vanishing = token in removing
                            # A name may go missing around any change of the
                            # snapshot directory (as the chain's own churn test
                            # allows); the emulation's EACCES only while removing.
                            explained = code in self.VANISHED and (
                                code != nt_errors.STATUS_ACCESS_DENIED or vanishing)
                            if not explained:
                                errors.append("reader %d: %s: status 0x%08x" % (n, token, code))
                            continue
                        if got != known:
                            errors.append("reader %d: %s read %r, not %r" % (n, token, got[:14], known[:14]))
            except Exception as e:
                errors.append("reader %d: %r" % (n, e))

        threads = [threading.Thread(target=snapshots)] + \
                  [threading.Thread(target=reader, args=(n,)) for n in range(self.READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The writer's failure first: the readers' follow from it.
        self.assertEqual([e for e in errors if e.startswith("snapshots")], [])
        self.assertEqual(sorted(set(errors))[:20], [], "%d errors" % len(errors))
        self.assertGreaterEqual(len(content), self.SNAPSHOTS)
        self.assertEqual(seen - set(content), set(), "labels that were never a snapshot")
        self.assertGreater(len(seen), 0)


class Signing(DaemonCase):
    options = {"server signing": "mandatory"}

    def test_every_dialect_signs_and_works(self):
        for dialect in fx.DIALECTS:
            with self.subTest(dialect=dialect):
                conn = self.d.connect(dialect=dialect)
                self.assertTrue(conn.isSigningRequired())
                put(conn, "data", "s.txt", b"signed")
                self.assertEqual(get(conn, "data", "s.txt"), b"signed")

    def test_unsigned_or_tampered_request_refused(self):
        for dialect in ("2.1", "3.0", "3.1.1"):
            with self.subTest(dialect=dialect):
                conn = self.d.connect(dialect=dialect)
                low = conn.getSMBServer()
                # The client would encrypt on its own where it may; keep it to signing.
                low._Session["SessionFlags"] = 0
                low._Session["EncryptData"] = False
                conn.connectTree("data")
                low._Session["SigningActivated"] = False        # stops signing
                self.assertEqual(status_of(conn.connectTree, "IPC$"), nt_errors.STATUS_ACCESS_DENIED)
                low._Session["SigningActivated"] = True
                for key in ("SigningKey", "SessionKey"):
                    good = low._Session[key]
                    low._Session[key] = bytes(16) if good else good   # signatures stop verifying
                self.assertEqual(status_of(conn.connectTree, "IPC$"), nt_errors.STATUS_ACCESS_DENIED)


class Encryption(DaemonCase):
    options = {"smb encrypt": "required"}

    def test_3x_dialects_encrypt_2x_refused(self):
        for dialect in ("3.0", "3.0.2", "3.1.1"):
            with self.subTest(dialect=dialect):
                conn = self.d.connect(dialect=dialect)
                data = os.urandom(200000)
                put(conn, "data", "e.bin", data)
                self.assertEqual(get(conn, "data", "e.bin"), data)
                self.assertTrue(conn.getSMBServer()._Session["SessionFlags"] & smb3structs.SMB2_SESSION_FLAG_ENCRYPT_DATA)
        for dialect in ("2.0.2", "2.1"):
            with self.subTest(dialect=dialect):
                conn = self.d.connect(user=None, dialect=dialect)
                self.assertEqual(status_of(conn.login, "alice", "alice-secret"), nt_errors.STATUS_ACCESS_DENIED)


class ShareEncryption(DaemonCase):
    shares = {"data": {"read only": "no"}, "secret": {"read only": "no", "smb encrypt": "required"}}

    def test_share_requires_encryption(self):
        conn = self.d.connect(dialect="3.1.1")
        put(conn, "secret", "x.bin", b"hidden")
        self.assertEqual(get(conn, "secret", "x.bin"), b"hidden")
        old = self.d.connect(dialect="2.1")
        self.assertEqual(status_of(old.connectTree, "secret"), nt_errors.STATUS_ACCESS_DENIED)
        old.connectTree("data")


class ManyClients(DaemonCase):
    CLIENTS = 50
    ROUNDS = 20
    SECONDS = 120

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.d.proc.pid))

    def test_50_clients_at_once(self):
        warm = self.d.connect()
        warm.logoff()
        warm.close()
        time.sleep(0.5)
        fds_before = self.fd_count()
        errors = []
        deadline = time.monotonic() + self.SECONDS

        def client(n):
            try:
                conn = self.d.connect(dialect=list(fx.DIALECTS)[n % 5])
                for r in range(self.ROUNDS):
                    if time.monotonic() > deadline:
                        break
                    name = "c%02d-%02d.bin" % (n, r)
                    data = os.urandom(1000 + 97 * n + r)
                    put(conn, "data", name, data)
                    if get(conn, "data", name) != data:
                        errors.append("%s read back differently" % name)
                    if name not in {f.get_longname() for f in conn.listPath("data", "c%02d-*" % n)}:
                        errors.append("%s not listed" % name)
                    conn.deleteFile("data", name)
                conn.logoff()
                conn.close()
            except Exception as e:  # any failure of any client fails the test
                errors.append("client %d: %r" % (n, e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual([n for n in os.listdir(self.d.path("data")) if n.startswith("c")], [])
        # Every connection's descriptors are given back.
        for _ in range(50):
            if self.fd_count() <= fds_before:
                break
            time.sleep(0.1)
        self.assertLessEqual(self.fd_count(), fds_before)


class Hostile(DaemonCase):
    options = {"smb max io size": "1048576"}

    def raw(self, payload, read=True):
        s = socket.create_connection(("127.0.0.1", self.d.port), timeout=5)
        s.sendall(payload)
        try:
            got = s.recv(65536) if read else b""
        except (ConnectionResetError, socket.timeout):
            got = b""
        s.close()
        return got

    @staticmethod
    def negotiate():
        """A bare SMB2 NEGOTIATE offering 2.1."""
        neg = bytearray(64 + 36 + 2)
        neg[0:4] = b"\xfeSMB"
        struct.pack_into("<H", neg, 4, 64)
        struct.pack_into("<HH", neg, 64, 36, 1)
        struct.pack_into("<H", neg, 100, 0x0210)
        return neg

    def test_malformed_packets_close_only_their_connection(self):
        neg = self.negotiate()
        bad_count = bytearray(neg)
        struct.pack_into("<H", bad_count, 66, 60000)        # dialect count beyond the message
        bad_size = bytearray(neg)
        struct.pack_into("<H", bad_size, 4, 65)             # header structure size
        chained = bytearray(neg)
        struct.pack_into("<I", chained, 20, 8)              # next command inside the header
        cases = {
            "garbage": b"\x00\x00\x00\x10" + os.urandom(16),
            "length beyond the limit": b"\x00\xff\xff\xff" + b"x" * 100,
            "not a session message": b"\x85\x00\x00\x00",
            "truncated header": b"\x00\x00\x00\x08\xfeSMB\x40\x00\x00\x00",
            "dialect count beyond the message": struct.pack(">I", len(bad_count)) + bytes(bad_count),
            "bad structure size": struct.pack(">I", len(bad_size)) + bytes(bad_size),
            "next command inside the header": struct.pack(">I", len(chained)) + bytes(chained),
            "request before negotiate": b"\x00\x00\x00\x44\xfeSMB\x40\x00" + bytes(4) + b"\x05\x00" + bytes(52),
            "smb1 without smb2 dialects": b"\x00\x00\x00\x2a\xffSMBr" + bytes(27) + b"\x00\x0b\x00\x02NT LM 0.12\x00"[:8],
        }
        good = self.d.connect()
        for name, payload in cases.items():
            with self.subTest(case=name):
                self.assertEqual(self.raw(payload), b"")
                self.assertIsNone(self.d.proc.poll())
                # The connection opened before is unharmed.
                put(good, "data", "still.txt", name.encode())
                self.assertEqual(get(good, "data", "still.txt"), name.encode())

    def test_well_formed_negotiate_answered(self):
        neg = self.negotiate()
        got = self.raw(struct.pack(">I", len(neg)) + bytes(neg))
        self.assertGreater(len(got), 4 + 64 + 64)
        self.assertEqual(got[4:8], b"\xfeSMB")
        self.assertEqual(struct.unpack_from("<I", got, 4 + 8)[0], 0)          # status
        self.assertEqual(struct.unpack_from("<H", got, 4 + 64 + 4)[0], 0x0210)  # dialect


@contextlib.contextmanager
def running(options=None):
    """A daemon of its own for one test, cleaned up whatever happens."""
    d = fx.Daemon(KOLVARD, options)
    try:
        yield d.start()
    finally:
        d.cleanup()


class Lifecycle(unittest.TestCase):
    def test_reload_on_sighup_and_clean_shutdown_on_sigterm(self):
        with running() as d:
            conn = d.connect()
            self.assertEqual(status_of(conn.connectTree, "later"), nt_errors.STATUS_BAD_NETWORK_NAME)
            d.add_share("later", {"read only": "no"})
            d.write_config()
            d.signal(signal.SIGHUP)
            for _ in range(50):
                if status_of(conn.connectTree, "later") is None:
                    break
                time.sleep(0.1)
            conn.connectTree("later")
            # An idle client does not delay the shutdown.
            start = time.monotonic()
            d.signal(signal.SIGTERM)
            self.assertEqual(d.proc.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - start, 5)

    def test_idle_connection_closed(self):
        with running({"smb idle timeout": "1"}) as d:
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            start = time.monotonic()
            self.assertEqual(s.recv(10), b"")
            self.assertLess(time.monotonic() - start, 5)
            s.close()

    def test_connection_limit(self):
        with running({"max connections": "2"}) as d:
            a, b = d.connect(), d.connect()
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            self.assertEqual(s.recv(10), b"")
            s.close()
            a.close()
            time.sleep(0.3)
            d.connect().connectTree("data")
            b.connectTree("data")


if __name__ == "__main__":
    KOLVARD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
