"""kolvard under attack from a share's user or an unauthenticated peer:
requests crafted by hand (impacket's structures and raw sockets) against
the promises a share makes. Each group is one kind of attack that once
got through.

Run: test_kolvard_attacks.py KOLVARD [unittest arguments, e.g. a class name]."""

import hashlib
import os
import signal
import socket
import struct
import sys
import time
import unittest

from impacket import nt_errors, smb3, smb3structs as s2
from impacket.nmb import NetBIOSError

import kolvard_fixture as fx
import test_kolvard
from test_kolvard import DaemonCase, chain, hand_made, local_write, split_replies, status_of

MAXIMUM_ALLOWED = 0x02000000
RELATED = (0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF)


def tree_digest(top):
    """Every name below top with its kind and content."""
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(top)):
        dirs.sort()
        h.update(("D " + os.path.relpath(root, top)).encode())
        for name in sorted(files):
            with open(os.path.join(root, name), "rb") as f:
                h.update(("F %s " % name).encode() + f.read())
    return h.hexdigest()


class Wire:
    """Requests made by hand on an impacket connection's session, unsigned."""

    def __init__(self, conn, tid):
        self.low = conn.getSMBServer()
        self.low._Session["SigningActivated"] = False
        self.sock = self.low._NetBIOSSession
        self.sid = self.low._Session["SessionID"]
        self.tid = tid

    def request(self, command, body, related=False, tid=None, sid=None):
        return hand_made(self.low, command, body, self.tid if tid is None else tid,
                         self.sid if sid is None else sid, related)

    chain = staticmethod(chain)

    def frame(self, timeout=30, trailing=False):
        """One whole transport frame; with trailing, its length checked
        against what follows it, so a frame announced short shows."""
        sk = self.sock.get_socket()
        sk.settimeout(timeout)
        def take(n):
            got = b""
            while len(got) < n:
                part = sk.recv(n - len(got))
                if not part:
                    break
                got += part
            return got
        length = int.from_bytes(take(4)[1:], "big")
        data = take(length)
        if len(data) != length:
            raise AssertionError("frame of %d bytes announced, %d arrived" % (length, len(data)))
        if not trailing:
            return data
        # Nothing may follow the frame that the client did not ask for.
        sk.settimeout(0.2)
        try:
            extra = sk.recv(1 << 20, socket.MSG_PEEK)
        except socket.timeout:
            extra = b""
        sk.settimeout(timeout)
        if extra:
            raise AssertionError("%d bytes beyond the announced frame" % len(extra))
        return data

    def send(self, *requests, trailing=False):
        self.sock.send_packet(self.chain(*requests))
        return split_replies(self.frame(trailing=trailing))

    @staticmethod
    def create(name, access=s2.FILE_READ_DATA | s2.FILE_READ_ATTRIBUTES, disposition=s2.FILE_OPEN, options=0):
        uname = name.encode("utf-16-le")
        return struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, access, 0, 7,
                           disposition, options, 64 + 56, len(uname), 0, 0) + uname

    @staticmethod
    def read(length, fid=RELATED, offset=0):
        return struct.pack("<HBBIQQQIIIHHB", 49, 0, 0, length, offset, fid[0], fid[1], 0, 0, 0, 0, 0, 0)

    @staticmethod
    def query_directory(length, fid=RELATED, pattern="*"):
        upat = pattern.encode("utf-16-le")
        return struct.pack("<HBBIQQHHI", 33, s2.FILENAMES_INFORMATION, 0, 0, fid[0], fid[1],
                           64 + 32, len(upat), length) + upat

    @staticmethod
    def close(fid=RELATED):
        return struct.pack("<HHIQQ", 24, 0, 0, fid[0], fid[1])

    @staticmethod
    def echo():
        return struct.pack("<HH", 4, 0)


class ReadOnlyShare(DaemonCase):
    """A read-only share changes through no CREATE: maximal access narrows
    the open's rights, it never lets the open create, replace or delete."""

    shares = {"ro": {"read only": "yes"}}

    def setUp(self):
        root = self.d.path("ro")
        local_write(os.path.join(root, "kept.txt"), b"kept")
        if not os.path.isdir(os.path.join(root, "empty")):
            os.mkdir(os.path.join(root, "empty"))
            os.chown(os.path.join(root, "empty"), fx.USERS["alice"][1], fx.USERS["alice"][2])
        self.conn = self.d.connect()
        self.tid = self.conn.connectTree("ro")
        self.low = self.conn.getSMBServer()

    def test_no_create_replace_or_delete_with_any_access(self):
        f, d = s2.FILE_NON_DIRECTORY_FILE, s2.FILE_DIRECTORY_FILE
        doc = s2.FILE_DELETE_ON_CLOSE
        cases = [
            ("new file", "new.txt", f, s2.FILE_CREATE),
            ("new file open-if", "new.txt", f, s2.FILE_OPEN_IF),
            ("new file overwrite-if", "new.txt", f, s2.FILE_OVERWRITE_IF),
            ("new file supersede", "new.txt", f, s2.FILE_SUPERSEDE),
            ("new directory", "newdir", d, s2.FILE_CREATE),
            ("new directory open-if", "newdir", d, s2.FILE_OPEN_IF),
            ("existing file overwritten", "kept.txt", f, s2.FILE_OVERWRITE),
            ("existing file superseded", "kept.txt", f, s2.FILE_SUPERSEDE),
            ("existing file deleted on close", "kept.txt", f | doc, s2.FILE_OPEN),
            ("existing directory deleted on close", "empty", d | doc, s2.FILE_OPEN),
        ]
        before = tree_digest(self.d.path("ro"))
        for access in (MAXIMUM_ALLOWED, s2.GENERIC_ALL, s2.FILE_READ_DATA | s2.DELETE):
            for what, name, options, disposition in cases:
                with self.subTest(what=what, access=hex(access)):
                    got = status_of(self.low.create, self.tid, name, access, 7, options, disposition, 0)
                    self.assertEqual(got, nt_errors.STATUS_ACCESS_DENIED)
                    self.assertEqual(tree_digest(self.d.path("ro")), before)

    def test_maximal_access_still_opens_for_reading_only(self):
        for disposition in (s2.FILE_OPEN, s2.FILE_OPEN_IF):
            with self.subTest(disposition=disposition):
                fid = self.low.create(self.tid, "kept.txt", MAXIMUM_ALLOWED, 7, 0, disposition, 0)
                self.assertEqual(self.low.read(self.tid, fid, 0, 10), b"kept")
                self.assertEqual(status_of(self.low.write, self.tid, fid, b"X", 0, 1),
                                 nt_errors.STATUS_ACCESS_DENIED)
                self.low.close(self.tid, fid)
        with open(self.d.path("ro", "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"kept")


class CompoundReplies(DaemonCase):
    """A compound's replies travel in one frame of at most 16 MiB (the
    transport's 24-bit length): requests whose replies would overflow it
    are refused, never sent with a length the client misreads, and the
    daemon never builds an unbounded reply."""

    options = {"smb max io size": str(8 << 20)}

    def setUp(self):
        self.conn = self.d.connect(dialect="3.0")
        self.wire = Wire(self.conn, self.conn.connectTree("data"))

    def test_reads_past_the_frame_refused_and_framing_intact(self):
        size = 8 << 20
        local_write(self.d.path("data", "big.bin"), os.urandom(size))
        w = self.wire
        replies = w.send(w.request(s2.SMB2_CREATE, w.create("big.bin")),
                         *[w.request(s2.SMB2_READ, w.read(size), related=True) for _ in range(3)], trailing=True)
        statuses = [st for _, st, _ in replies]
        self.assertEqual(statuses[:2], [0, 0])
        self.assertEqual(statuses[2:], [nt_errors.STATUS_INSUFFICIENT_RESOURCES] * 2)
        self.assertEqual(struct.unpack_from("<I", replies[1][2], 4)[0], size)
        fid = struct.unpack_from("<QQ", replies[0][2], 64)
        # The connection goes on, in step with the daemon.
        replies = w.send(w.request(s2.SMB2_READ, w.read(4, fid, offset=size - 4)),
                         w.request(s2.SMB2_CLOSE, w.close(fid)), w.request(s2.SMB2_ECHO, w.echo()))
        self.assertEqual([st for _, st, _ in replies], [0, 0, 0])

    @staticmethod
    def names_of(body):
        data = body[8:8 + struct.unpack_from("<I", body, 4)[0]]
        names, at = [], 0
        while data:
            nxt, _, length = struct.unpack_from("<III", data, at)
            names.append(data[at + 12:at + 12 + length].decode("utf-16-le"))
            if not nxt:
                return names
            at += nxt
        return names

    def test_directory_listings_share_the_frame_and_lose_no_entry(self):
        top = self.d.path("data", "many")
        os.mkdir(top)
        # About 20 MiB of names: the listings of one compound would overflow one frame.
        want = {"%05d-%s" % (k, "x" * 240) for k in range(40000)}
        for name in want:
            local_write(os.path.join(top, name), b"")
        w = self.wire
        replies = w.send(w.request(s2.SMB2_CREATE, w.create("many", options=s2.FILE_DIRECTORY_FILE)),
                         *[w.request(s2.SMB2_QUERY_DIRECTORY, w.query_directory(8 << 20), related=True)
                           for _ in range(3)], trailing=True)
        self.assertEqual([st for _, st, _ in replies[:2]], [0, 0])
        fid = struct.unpack_from("<QQ", replies[0][2], 64)
        listed = []
        for _, st, body in replies[1:]:
            if st == 0:
                listed += self.names_of(body)
        # What the compound had no room for comes with the next requests.
        while True:
            (_, st, body), = w.send(w.request(s2.SMB2_QUERY_DIRECTORY, w.query_directory(8 << 20, fid)))
            if st == nt_errors.STATUS_NO_MORE_FILES:
                break
            self.assertEqual(st, 0)
            listed += self.names_of(body)
        w.send(w.request(s2.SMB2_CLOSE, w.close(fid)))
        self.assertEqual(sorted(n for n in listed if n not in (".", "..")), sorted(want))



class StaleNames(DaemonCase):
    """An open goes by the name it was opened with. When that name comes
    to lead elsewhere (its directory renamed by another connection, the
    file renamed and replaced by a local user), delete-on-close and rename
    through the open must not reach the object now under the name."""

    RW = s2.FILE_READ_DATA | s2.FILE_WRITE_DATA | s2.DELETE | s2.FILE_READ_ATTRIBUTES

    made = 0

    def setUp(self):
        self.fresh()
        self.conn = self.d.connect()
        self.tid = self.conn.connectTree("data")
        self.low = self.conn.getSMBServer()

    def fresh(self):
        """A new empty directory in the share for the next case."""
        StaleNames.made += 1
        self.rel = "case-%d" % StaleNames.made
        self.top = self.d.path("data", self.rel)
        os.mkdir(self.top)
        os.chown(self.top, fx.USERS["alice"][1], fx.USERS["alice"][2])

    def mkdir(self, *names):
        path = os.path.join(self.top, *names)
        os.mkdir(path)
        os.chown(path, fx.USERS["alice"][1], fx.USERS["alice"][2])

    def rename_info(self, fid, target):
        t = target.encode("utf-16-le")
        return status_of(self.low.setInfo, self.tid, fid, struct.pack("<B7xQI", 0, 0, len(t)) + t,
                         s2.SMB2_0_INFO_FILE, s2.SMB2_FILE_RENAME_INFO)

    def delete_on_close(self, fid):
        return status_of(self.low.setInfo, self.tid, fid, b"\x01", s2.SMB2_0_INFO_FILE,
                         s2.SMB2_FILE_DISPOSITION_INFO)

    def moved_away(self, how):
        """Open f (in d/ for the directory case), move it away by `how`,
        put a victim under the old name: (fid, old path, new path)."""
        self.mkdir("d")
        local_write(os.path.join(self.top, "d", "f"), b"opened")
        fid = self.low.create(self.tid, self.rel + "\\d\\f", self.RW, 7, 0, s2.FILE_OPEN, 0)
        old = os.path.join(self.top, "d", "f")
        if how == "directory renamed by another connection":
            other = self.d.connect()
            other.rename("data", self.rel + "\\d", self.rel + "\\moved")
            self.mkdir("d")
            new = os.path.join(self.top, "moved", "f")
        else:
            os.rename(old, os.path.join(self.top, "d", "g"))
            new = os.path.join(self.top, "d", "g")
        local_write(old, b"victim")
        return fid, old, new

    def test_delete_on_close_and_rename_leave_the_object_under_the_old_name(self):
        for how in ("directory renamed by another connection", "file renamed by a local user"):
            for change in ("delete on close", "rename"):
                with self.subTest(how=how, change=change):
                    self.fresh()
                    fid, old, new = self.moved_away(how)
                    if change == "delete on close":
                        self.assertIsNone(self.delete_on_close(fid))
                        self.assertIsNotNone(status_of(self.low.close, self.tid, fid))
                    else:
                        self.assertEqual(self.rename_info(fid, self.rel + "\\taken"),
                                         nt_errors.STATUS_OBJECT_NAME_NOT_FOUND)
                        self.low.close(self.tid, fid)
                        self.assertFalse(os.path.exists(os.path.join(self.top, "taken")))
                    with open(old, "rb") as f:
                        self.assertEqual(f.read(), b"victim")
                    with open(new, "rb") as f:
                        self.assertEqual(f.read(), b"opened")

    def test_directory_with_open_files_keeps_its_name(self):
        self.mkdir("d")
        local_write(os.path.join(self.top, "d", "f"), b"x")
        dfid = self.low.create(self.tid, self.rel + "\\d", self.RW, 7, s2.FILE_DIRECTORY_FILE, s2.FILE_OPEN, 0)
        ffid = self.low.create(self.tid, self.rel + "\\d\\f", self.RW, 7, 0, s2.FILE_OPEN, 0)
        self.assertEqual(self.rename_info(dfid, self.rel + "\\e"), nt_errors.STATUS_ACCESS_DENIED)
        # The open below still reaches its file by its name.
        self.assertIsNone(self.delete_on_close(ffid))
        self.low.close(self.tid, ffid)
        self.assertFalse(os.path.exists(os.path.join(self.top, "d", "f")))
        self.assertIsNone(self.rename_info(dfid, self.rel + "\\e"))
        self.low.close(self.tid, dfid)
        self.assertTrue(os.path.isdir(os.path.join(self.top, "e")))



def seal(key, session_id, plain):
    """An SMB 3.0 transform message (AES-128-CCM) of plain for session_id."""
    from Cryptodome.Cipher import AES
    nonce = os.urandom(11)
    head = struct.pack("<4s16s16sIHHQ", b"\xfdSMB", bytes(16), nonce + bytes(5), len(plain), 0, 1, session_id)
    c = AES.new(key, AES.MODE_CCM, nonce)
    c.update(head[20:])
    body = c.encrypt(plain)
    return head[:4] + c.digest() + head[20:] + body


def unseal(key, message):
    from Cryptodome.Cipher import AES
    c = AES.new(key, AES.MODE_CCM, message[20:31])
    c.update(message[20:52])
    return c.decrypt_and_verify(message[52:], message[4:20])


class SealedSessions(DaemonCase):
    """Each session's key carries only that session's requests: bob,
    logged on over alice's connection, cannot seal a request that acts in
    alice's session."""

    options = {"smb encrypt": "required"}
    shares = {"alices": {"read only": "no", "valid users": "alice"}}

    def two_sessions(self):
        """One 3.0 connection with alice's session, then bob's: (low, alice, bob)."""
        low = smb3.SMB3("127.0.0.1", "127.0.0.1", sess_port=self.d.port,
                        preferredDialect=s2.SMB2_DIALECT_30, timeout=10)
        low.login("alice", fx.USERS["alice"][0])
        alice = dict(low._Session)
        low._Session = dict(alice, SessionID=0, TreeConnectTable={}, SessionKey=b"", SessionFlags=0,
                            SigningActivated=False)
        low.login("bob", fx.USERS["bob"][0])
        return low, alice, low._Session

    def tree_connect(self, low, session_id):
        path = "\\\\127.0.0.1\\alices".encode("utf-16-le")
        mid = low._Connection["SequenceWindow"]
        low._Connection["SequenceWindow"] += 1
        head = struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, s2.SMB2_TREE_CONNECT, 1, 0, 0, mid,
                           0xFEFF, 0, session_id, bytes(16))
        return head + struct.pack("<HHHH", 9, 0, 72, len(path)) + path

    def test_request_sealed_with_another_sessions_key_ends_the_connection(self):
        low, alice, bob = self.two_sessions()
        self.assertEqual(status_of(low.connectTree, "alices"), nt_errors.STATUS_ACCESS_DENIED)
        # Sealed with alice's own key, the request is hers and connects.
        low._NetBIOSSession.send_packet(seal(alice["EncryptionKey"], alice["SessionID"],
                                             self.tree_connect(low, alice["SessionID"])))
        reply = unseal(alice["DecryptionKey"], low._NetBIOSSession.recv_packet(10).get_trailer())
        self.assertEqual(struct.unpack_from("<I", reply, 8)[0], 0)
        # Sealed with bob's: refused by ending the connection, nothing answered.
        low._NetBIOSSession.send_packet(seal(bob["EncryptionKey"], bob["SessionID"],
                                             self.tree_connect(low, alice["SessionID"])))
        with self.assertRaises(NetBIOSError):
            low._NetBIOSSession.recv_packet(10)



class Replays(DaemonCase):
    """Signing and sealing protect a request once: the same message sent
    again by someone on the wire, or a message id the daemon never
    granted, ends the connection unanswered."""

    options = {"server signing": "mandatory"}

    def captured(self, dialect):
        """A logged-on connection whose next requests are recorded as sent: (conn, low, sent)."""
        conn = self.d.connect(dialect=dialect)
        low = conn.getSMBServer()
        sent = []
        send = low._NetBIOSSession.send_packet
        low._NetBIOSSession.send_packet = lambda data: (sent.append(bytes(data)), send(data))[1]
        return conn, low, sent

    def test_captured_request_sent_again_is_refused(self):
        for dialect in ("2.1", "3.0", "3.1.1"):     # signed; sealed by impacket for 3.x
            with self.subTest(dialect=dialect):
                name = "made-" + dialect
                conn, low, sent = self.captured(dialect)
                conn.createDirectory("data", name)
                create = sent[0]
                os.rmdir(self.d.path("data", name))
                low._NetBIOSSession.send_packet(create)
                with self.assertRaises(NetBIOSError):
                    low._NetBIOSSession.recv_packet(10)
                self.assertFalse(os.path.exists(self.d.path("data", name)))

    def test_ids_never_granted_are_refused(self):
        for ahead in (1 << 20, -1):
            with self.subTest(ahead=ahead):
                conn = self.d.connect(dialect="2.1")
                low = conn.getSMBServer()
                low._Connection["SequenceWindow"] += ahead
                with self.assertRaises(NetBIOSError):
                    conn.connectTree("data")



class Reauthentication(DaemonCase):
    """A session's trees act as the user who connected them, so a
    re-authentication must be by that same user: bob, re-authenticating
    alice's session with his own password, would otherwise act as alice
    through her trees."""

    shares = {"alices": {"read only": "no", "valid users": "alice"}}

    def test_another_user_is_refused_and_the_session_stays_alices(self):
        for dialect in (s2.SMB2_DIALECT_21, s2.SMB2_DIALECT_30, s2.SMB2_DIALECT_311):
            with self.subTest(dialect=hex(dialect)):
                low = smb3.SMB3("127.0.0.1", "127.0.0.1", sess_port=self.d.port,
                                preferredDialect=dialect, timeout=10)
                low.login("alice", fx.USERS["alice"][0])
                tid = low.connectTree("alices")
                alice = dict(low._Session)
                self.assertEqual(status_of(low.login, "bob", fx.USERS["bob"][0]),
                                 nt_errors.STATUS_ACCESS_DENIED)
                # impacket forgets its session on a failed logon; the daemon did not.
                low._Session = alice
                self.assertNotEqual(status_of(low.connectTree, "alices"), nt_errors.STATUS_ACCESS_DENIED)
                fid = low.create(tid, "made-" + hex(dialect), s2.FILE_WRITE_DATA, 0, 0, s2.FILE_CREATE, 0)
                low.close(tid, fid)
                made = os.stat(self.d.path("alices", "made-" + hex(dialect)))
                if os.geteuid() == 0:
                    self.assertEqual(made.st_uid, fx.USERS["alice"][1])
                if dialect == s2.SMB2_DIALECT_21:
                    # Her own re-authentication goes on as before (impacket
                    # re-authenticates a 3.x session it encrypts with a plain
                    # exchange, so only here).
                    self.assertIsNone(status_of(low.login, "alice", fx.USERS["alice"][0]))
                    self.assertIsNone(status_of(low.connectTree, "alices"))


class BoundedShare(DaemonCase):
    """On a share whose requests run on a worker thread ("posix:timeout"),
    the worker acts as the logged-on user, as the calling thread would."""

    shares = {"lane": {"read only": "no", "posix:timeout": "30"}}

    def test_the_worker_acts_as_the_user(self):
        if os.geteuid() != 0:
            self.skipTest("the daemon acts as another user only when it runs as root")
        top = self.d.path("lane")
        with open(os.path.join(top, "secret"), "wb") as f:
            f.write(b"root only")
        os.chmod(os.path.join(top, "secret"), 0o600)
        os.mkdir(os.path.join(top, "rootdir"), 0o755)
        conn = self.d.connect()
        denied = nt_errors.STATUS_ACCESS_DENIED
        self.assertEqual(status_of(test_kolvard.get, conn, "lane", "secret"), denied)
        self.assertEqual(status_of(test_kolvard.put, conn, "lane", "rootdir\\new", b"x"), denied)
        test_kolvard.put(conn, "lane", "mine", b"alice's")
        made = os.stat(os.path.join(top, "mine"))
        self.assertEqual((made.st_uid, made.st_gid), fx.USERS["alice"][1:])
        self.assertEqual(os.listdir(os.path.join(top, "rootdir")), [])


class UnauthenticatedPeers(DaemonCase):
    """A peer that has not logged on gets small frames only, and a short
    while in all to log on: it holds neither the daemon's memory nor a
    connection slot for long, however it trickles its bytes."""

    options = {"smb idle timeout": "4"}     # the logon allowance is the smaller of it and a minute

    def peer(self):
        return socket.create_connection(("127.0.0.1", self.d.port), timeout=20)

    @staticmethod
    def closed(sk):
        try:
            return sk.recv(100) == b""
        except ConnectionResetError:
            return True

    def test_large_frame_before_logon_closed_unread(self):
        for size in (1 << 16, 1 << 20, (8 << 20) + 1000):
            with self.subTest(size=size):
                sk = self.peer()
                sk.sendall(struct.pack(">I", size))    # the length alone; nothing of the frame follows
                sk.settimeout(2)                       # well inside the idle time
                self.assertTrue(self.closed(sk))
                sk.close()
        # After a logon the same sizes are taken.
        conn = self.d.connect()
        tid = conn.connectTree("data")
        low = conn.getSMBServer()
        fid = low.create(tid, "big.bin", s2.FILE_WRITE_DATA | s2.FILE_READ_DATA, 0, 0, s2.FILE_OVERWRITE_IF, 0)
        self.assertEqual(low.write(tid, fid, b"x" * (1 << 20), 0, 1 << 20), 1 << 20)
        low.close(tid, fid)

    def test_trickling_peer_closed_at_the_logon_allowance(self):
        sk = self.peer()
        sk.settimeout(0.05)
        message = b"\x00\x00\x00\x66\xfeSMB" + bytes(98)     # a frame arriving a byte a second
        start = time.monotonic()
        closed = False
        for byte in message[:14]:
            try:
                sk.send(bytes([byte]))
                closed = sk.recv(100) == b""
            except socket.timeout:
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            if closed:
                break
            time.sleep(1)
        self.assertTrue(closed, "still open after %.1f s" % (time.monotonic() - start))
        sk.close()

    def test_logged_on_connection_outlives_the_allowance(self):
        conn = self.d.connect()
        for _ in range(6):
            time.sleep(1)
            self.assertTrue(conn.getSMBServer().echo())



class RefusedNegotiate(DaemonCase):
    """A NEGOTIATE the daemon refuses leaves the connection unnegotiated:
    a session setup after it is not taken, another NEGOTIATE is."""

    @staticmethod
    def message(command, mid, body):
        head = struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, command, 1, 0, 0, mid, 0xFEFF, 0, 0, bytes(16))
        msg = head + body
        return struct.pack(">I", len(msg)) + msg

    def negotiate(self, mid, dialect):
        # No negotiate contexts: 3.1.1 without a preauthentication hash is refused.
        return self.message(s2.SMB2_NEGOTIATE, mid, struct.pack("<HHHHI16sIHH", 36, 1, 1, 0, 0, bytes(16), 0, 0, 0)
                            + struct.pack("<H", dialect))

    def answer(self, sk):
        head = sk.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:
            return None
        return sk.recv(int.from_bytes(head[1:], "big"), socket.MSG_WAITALL)

    def test_after_a_refused_negotiate(self):
        setup = self.message(s2.SMB2_SESSION_SETUP, 1, struct.pack("<HBBIIHHQ", 25, 0, 1, 0, 0, 88, 0, 0))
        for then, answered in ((setup, False), (self.negotiate(1, 0x0210), True)):
            with self.subTest(answered=answered):
                sk = socket.create_connection(("127.0.0.1", self.d.port), timeout=10)
                sk.sendall(self.negotiate(0, 0x0311))
                reply = self.answer(sk)
                self.assertEqual(struct.unpack_from("<I", reply, 8)[0], nt_errors.STATUS_INVALID_PARAMETER)
                sk.sendall(then)
                try:
                    reply = self.answer(sk)
                except ConnectionResetError:
                    reply = None
                if answered:
                    self.assertEqual(struct.unpack_from("<I", reply, 8)[0], 0)
                    self.assertEqual(struct.unpack_from("<H", reply, 64 + 4)[0], 0x0210)
                else:
                    self.assertIsNone(reply)
                sk.close()



class PipeFlood(DaemonCase):
    """The srvsvc pipe holds a bounded amount of unread answers: a client
    that only writes requests (each answered with every share's name and
    remark, far more than the request) is refused before the daemon's
    memory grows with them, and served again once it reads."""

    shares = dict({"s%03d" % k: {"comment": "c" * 200} for k in range(100)}, data={"read only": "no"})

    def test_writes_refused_while_answers_wait_unread(self):
        conn = self.d.connect(dialect="3.0")
        tid = conn.connectTree("IPC$")
        low = conn.getSMBServer()
        fid = low.create(tid, "srvsvc", s2.FILE_READ_DATA | s2.FILE_WRITE_DATA, 0, 0, s2.FILE_OPEN, 0)
        bind = test_kolvard.rpc_bind(4280)
        low.write(tid, fid, bind, 0, len(bind))
        request = test_kolvard.rpc_pdu(0, 3, 2, struct.pack("<IHH", 0, 0, 15) + test_kolvard.share_enum_stub(1))
        # Each answer is about 45 KiB, over a hundred times the request.
        taken = 0
        while status_of(low.write, tid, fid, request, 0, len(request)) is None:
            taken += 1
            self.assertLess(taken, 200, "the pipe keeps taking requests nobody reads the answers of")
        self.assertEqual(status_of(low.write, tid, fid, request, 0, len(request)),
                         nt_errors.STATUS_INSUFFICIENT_RESOURCES)
        # Reading the answers makes room again; every one of them is there.
        answers = 0
        while True:
            try:
                message = low.read(tid, fid, 0, 4280)
            except smb3.SessionError as e:
                self.assertEqual(e.get_error_code(), nt_errors.STATUS_PIPE_EMPTY)
                break
            if message[2] in (2, 12) and message[3] & 2:    # a bind ack or a response: its last fragment
                answers += 1
        self.assertEqual(answers, taken + 1)            # the bind's answer and each request's
        self.assertIsNone(status_of(low.write, tid, fid, request, 0, len(request)))
        low.close(tid, fid)



class LockRanges(DaemonCase):
    """Byte-range locks are bounded per open and per file: every lock
    request looks through the file's ranges under one process-wide mutex,
    and a client that piled up ranges made every client's locks slower
    without end."""

    PER_OPEN, PER_FILE = 1024, 16384

    def setUp(self):
        local_write(self.d.path("data", "locked.bin"), b"")
        self.conn = self.d.connect(dialect="3.0")
        self.tid = self.conn.connectTree("data")
        self.wire = Wire(self.conn, self.tid)

    def open(self):
        (_, st, body), = self.wire.send(self.wire.request(s2.SMB2_CREATE, self.wire.create(
            "locked.bin", s2.FILE_READ_DATA | s2.FILE_WRITE_DATA)))
        self.assertEqual(st, 0)
        return struct.unpack_from("<QQ", body, 64)

    def lock(self, fid, first, count, flags=s2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK):
        """Ranges first .. first+count-1 (byte 2k of the file each) in one request: its status."""
        body = struct.pack("<HHIQQ", 48, count, 0, *fid) + b"".join(
            struct.pack("<QQII", 2 * k, 1, flags, 0) for k in range(first, first + count))
        (_, st, _), = self.wire.send(self.wire.request(s2.SMB2_LOCK, body))
        return st

    def test_ranges_bounded_per_open_and_per_file(self):
        fid = self.open()
        for k in range(0, self.PER_OPEN, 64):
            self.assertEqual(self.lock(fid, k, 64), 0)
        # One more is refused, and a request refused takes none of its ranges.
        self.assertEqual(self.lock(fid, self.PER_OPEN, 2), nt_errors.STATUS_INSUFFICIENT_RESOURCES)
        self.assertEqual(self.lock(fid, 0, 1, s2.SMB2_LOCKFLAG_UNLOCK), 0)
        self.assertEqual(self.lock(fid, self.PER_OPEN, 1), 0)
        self.assertEqual(self.lock(fid, self.PER_OPEN + 1, 1), nt_errors.STATUS_INSUFFICIENT_RESOURCES)
        # Other opens of the file fill it up to its own bound.
        opens = [fid]
        for n in range(1, self.PER_FILE // self.PER_OPEN):
            opens.append(self.open())
            base = n * 10 * self.PER_OPEN
            for k in range(0, self.PER_OPEN, 64):
                self.assertEqual(self.lock(opens[-1], base + k, 64), 0)
        late = self.open()
        self.assertEqual(self.lock(late, 10 ** 9, 1), nt_errors.STATUS_INSUFFICIENT_RESOURCES)
        # A close gives its ranges back.
        self.wire.send(self.wire.request(s2.SMB2_CLOSE, self.wire.close(opens.pop())))
        self.assertEqual(self.lock(late, 10 ** 9, 1), 0)
        for f in opens + [late]:
            self.wire.send(self.wire.request(s2.SMB2_CLOSE, self.wire.close(f)))



def stall(d, reads=60):
    """A logged-on client that asks for many 1 MiB reads and takes none of
    the replies: the daemon's sends to it block. Its connection, kept."""
    local_write(d.path("data", "stall.bin"), os.urandom(1 << 20))
    conn = d.connect(dialect="3.0")
    wire = Wire(conn, conn.connectTree("data"))
    (_, st, body), = wire.send(wire.request(s2.SMB2_CREATE, wire.create("stall.bin")))
    fid = struct.unpack_from("<QQ", body, 64)
    sk = wire.sock.get_socket()
    sk.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    for _ in range(reads // 8):
        wire.sock.send_packet(wire.chain(*[wire.request(s2.SMB2_READ, wire.read(1 << 20, fid)) for _ in range(8)]))
    return conn


class StalledReader(DaemonCase):
    """A client that stops reading its replies holds up nobody else: not a
    reload (which waits for no send), not the clients after it."""

    options = {"smb max io size": "1048576", "smb idle timeout": "600"}

    def test_reload_and_new_clients_go_on(self):
        stalled = stall(self.d)
        time.sleep(0.5)                          # its replies fill every buffer on the way
        self.d.add_share("later", {"read only": "no"})
        self.d.write_config()
        self.d.signal(signal.SIGHUP)
        got = None
        for _ in range(50):
            other = self.d.connect(user="bob")
            got = status_of(other.connectTree, "later")
            other.close()
            if got is None:
                break
            time.sleep(0.1)
        self.assertIsNone(got)
        stalled.getSMBServer()._NetBIOSSession.get_socket().close()

    def test_peer_that_takes_no_reply_is_dropped_after_the_idle_time(self):
        d = fx.Daemon(test_kolvard.KOLVARD, {"smb max io size": "1048576", "smb idle timeout": "2"}).start()
        try:
            fds = lambda: len(os.listdir("/proc/%d/fd" % d.proc.pid))
            before = fds()
            stalled = stall(d)
            self.assertGreater(fds(), before)
            for _ in range(100):                  # up to 10 s
                if fds() <= before:
                    break
                time.sleep(0.1)
            self.assertLessEqual(fds(), before)
            stalled.getSMBServer()._NetBIOSSession.get_socket().close()
        finally:
            d.cleanup()


if __name__ == "__main__":
    test_kolvard.KOLVARD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
