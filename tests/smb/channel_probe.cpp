// Multichannel cases of our own client against a running kolvard (impacket
// cannot bind a second connection to a session). Prints one line: "ok",
// "refused STATUS primary-ok" for a binding that is refused while the
// session goes on working, the interface list, or "error WHAT".
//
//   smb_channel_probe PORT USER PASSWORD DIALECT SIGN CIPHER SHARE CASE [USER2 PASSWORD2]
//
// CASE: io (three channels write and read a file crosswise, then at once
// on their own threads), race (a channel streams while another logs off or
// goes away, in rounds), close-primary,
// logoff (prints what a binding to the session and a request on each
// channel get afterwards), interfaces, or refuse:KIND with KIND one of wrong-key, unsigned,
// unknown-session, other-guid, other-user (USER2 binds), dialect-HEX.
#include <chrono>
#include <iomanip>
#include <iostream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channels.hpp"
#include "smb_client.hpp"

using smbclient::FileId;
using smbclient::SmbClient;
using smbclient::SmbError;

namespace {

constexpr uint32_t kGenericRw = 0x0012019f;
constexpr uint32_t kOverwriteIf = 5, kOpen = 1;

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed);
	return v;
}

// Write on one client, read back on another, byte for byte.
void write_then_read(SmbClient &writer, SmbClient &reader, const std::string &file, size_t bytes, unsigned seed)
{
	auto data = pattern(bytes, seed);
	FileId w = writer.create(file, kGenericRw, kOverwriteIf);
	if (writer.write(w, 0, data) != bytes)
		throw SmbError("short write");
	writer.close(w);
	FileId r = reader.create(file, kGenericRw, kOpen);
	std::vector<uint8_t> back(bytes);
	if (reader.read(r, 0, back) != bytes || back != data)
		throw SmbError("data read back on another channel differs");
	reader.close(r);
}

std::string hex_status(uint32_t s)
{
	std::ostringstream o;
	o << "0x" << std::hex << std::setw(8) << std::setfill('0') << s;
	return o.str();
}

std::string interfaces(SmbClient &c)
{
	c.tree_connect("\\\\127.0.0.1\\IPC$");
	FileId any;
	any.fill(0xff);
	smb::Bytes out = c.fsctl(any, 0x001401FC, 65536);
	std::ostringstream o;
	for (size_t at = 0; at + 152 <= out.size();) {
		const uint8_t *e = out.data() + at;
		o << "if " << smb::load32(e + 4) << " cap " << smb::load32(e + 8) << " speed " << smb::load64(e + 16)
		  << " family " << smb::load16(e + 24) << " " << int(e[28]) << "." << int(e[29]) << "." << int(e[30])
		  << "." << int(e[31]) << ";";
		uint32_t next = smb::load32(e);
		if (next == 0)
			break;
		at += next;
	}
	return o.str();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 9 && argc != 11) {
		std::cerr << "usage: smb_channel_probe PORT USER PASSWORD DIALECT SIGN CIPHER SHARE CASE [USER2 PASSWORD2]\n";
		return 2;
	}
	smbclient::SmbLogon l = smbclient::logon_from_words(argv + 1);
	const std::string share = "\\\\127.0.0.1\\" + std::string(argv[7]), what = argv[8];
	try {
		if (what == "interfaces") {
			SmbClient c(l);
			std::cout << interfaces(c) << "\n";
			return 0;
		}
		auto primary = std::make_unique<SmbClient>(l);
		primary->tree_connect(share);
		if (what.rfind("refuse:", 0) == 0) {
			const std::string kind = what.substr(7);
			smbclient::SmbLogon bl = l;
			smbclient::SmbBinding faults;
			if (kind == "wrong-key")
				faults.wrong_key = true;
			else if (kind == "unsigned")
				faults.unsigned_requests = true;
			else if (kind == "unknown-session")
				faults.session_id = primary->session_id() + 1000;
			else if (kind == "other-guid")
				faults.other_client_guid = true;
			else if (kind == "other-user" && argc == 11) {
				bl.user = argv[9];
				bl.password = argv[10];
			} else if (kind.rfind("dialect-", 0) == 0)
				bl.dialect = static_cast<uint16_t>(std::stoi(kind.substr(8), nullptr, 16));
			else
				throw SmbError("unknown refusal " + kind);
			uint32_t status = 0;
			try {
				SmbClient channel(bl, *primary, faults);
				throw SmbError("the binding was accepted");
			} catch (const SmbError &e) {
				if (e.status == 0)
					throw;
				status = e.status;
			}
			write_then_read(*primary, *primary, "chan-refused.bin", 200000, 3);
			std::cout << "refused " << hex_status(status) << " primary-ok\n";
			return 0;
		}
		if (what == "io") {
			// Three channels: each piece written on one and read back on the next.
			std::vector<std::unique_ptr<SmbClient>> chans;
			chans.push_back(std::move(primary));
			for (int i = 0; i < 2; i++)
				chans.push_back(std::make_unique<SmbClient>(l, *chans[0]));
			const size_t piece = 1 << 20;
			const size_t bytes = 5 * piece + 4099;
			auto data = pattern(bytes, 7);
			FileId id = chans[1]->create("chan-io.bin", kGenericRw, kOverwriteIf);
			for (size_t k = 0, off = 0; off < bytes; k++, off += piece) {
				size_t n = std::min(piece, bytes - off);
				if (chans[k % 3]->write(id, off, std::span(data).subspan(off, n)) != n)
					throw SmbError("short write");
			}
			std::vector<uint8_t> back(bytes);
			for (size_t k = 0, off = 0; off < bytes; k++, off += piece) {
				size_t n = std::min(piece, bytes - off);
				if (chans[(k + 1) % 3]->read(id, off, std::span(back).subspan(off, n)) != n)
					throw SmbError("short read");
			}
			chans[2]->close(id);
			if (back != data)
				throw SmbError("data read back differs");
			// Several in flight on two channels at once, into one file.
			FileId s = chans[0]->create("chan-stream.bin", kGenericRw, kOverwriteIf);
			std::vector<uint8_t> buf = pattern(piece, 1);
			if (chans[0]->stream(s, true, 8 * piece, buf, 4) != 8 * piece ||
			    chans[1]->stream(s, false, 8 * piece, buf, 4) != 8 * piece)
				throw SmbError("a pipelined transfer moved less");
			chans[2]->close(s);
			// All three at once, each on its own thread, pieces of one file.
			const uint64_t total = 24 * piece + 777;
			std::vector<SmbClient *> all {chans[0].get(), chans[1].get(), chans[2].get()};
			FileId p = chans[0]->create("chan-parallel.bin", kGenericRw, kOverwriteIf);
			if (smbclient::stream_channels(all, p, true, total, buf, 3) != total ||
			    smbclient::stream_channels(all, p, false, total, buf, 3) != total)
				throw SmbError("a transfer over three channels moved less");
			std::vector<uint8_t> got(piece);
			for (uint64_t off = 0; off < total; off += piece) {
				size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - off));
				if (chans[2]->read(p, off, got) != n || !std::equal(got.begin(), got.begin() + n, buf.begin()))
					throw SmbError("a piece written over three channels at once differs");
			}
			chans[1]->close(p);
			std::cout << "ok\n";
			return 0;
		}
		if (what == "race") {
			// Bounded by rounds and by time. Odd rounds: the primary connection
			// goes away while the channel streams, which must finish. Even
			// rounds: the primary logs off, and the channel's stream must stop
			// with a status, never hang. A sealed session's channel may instead
			// be closed: once it has answered one request of the ended session,
			// the next sealed one names a session it no longer has.
			const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			std::vector<uint8_t> buf = pattern(256 << 10, 2);
			int rounds = 0;
			for (; rounds < 16 && std::chrono::steady_clock::now() < until; rounds++) {
				if (!primary) {
					primary = std::make_unique<SmbClient>(l);
					primary->tree_connect(share);
				}
				SmbClient channel(l, *primary);
				FileId id = channel.create("chan-race.bin", kGenericRw, kOverwriteIf);
				const bool logoff = rounds % 2 == 0;
				std::string outcome;
				std::thread streamer([&] {
					try {
						channel.stream(id, true, 64u << 20, buf, 4);
						outcome = "done";
					} catch (const SmbError &e) {
						outcome = e.status != 0 ? "refused"
							: l.cipher != smb::crypto::Cipher::none && logoff
							? "closed"
							: std::string("failed: ") + e.what();
					}
				});
				std::this_thread::sleep_for(std::chrono::milliseconds(2 + rounds * 3));
				if (logoff)
					primary->logoff();
				primary.reset();
				streamer.join();
				// A logoff may also come after the whole stream.
				if (outcome != (logoff ? "refused" : "done") && !(logoff && (outcome == "done" || outcome == "closed")))
					throw SmbError("round " + std::to_string(rounds) + ": " + outcome);
				if (!logoff)
					channel.close(id);
			}
			// The daemon goes on serving a fresh session.
			SmbClient fresh(l);
			fresh.tree_connect(share);
			write_then_read(fresh, fresh, "chan-race-after.bin", 100000, 9);
			std::cout << "ok\n";
			return 0;
		}
		if (what == "close-primary") {
			auto channel = std::make_unique<SmbClient>(l, *primary);
			auto data = pattern(300000, 5);
			FileId id = primary->create("chan-close.bin", kGenericRw, kOverwriteIf);
			primary->write(id, 0, data);
			primary.reset(); // the session and its open outlive this connection
			std::vector<uint8_t> back(data.size());
			if (channel->read(id, 0, back) != back.size() || back != data)
				throw SmbError("the open did not survive its channel");
			channel->close(id);
			write_then_read(*channel, *channel, "chan-close-2.bin", 100000, 6);
			std::cout << "ok\n";
			return 0;
		}
		if (what == "logoff") {
			SmbClient channel(l, *primary);
			channel.logoff();
			std::string out;
			// The session is gone: binding to it is refused too.
			try {
				SmbClient late(l, *primary);
				out += "bound ";
			} catch (const SmbError &e) {
				out += hex_status(e.status) + " ";
			}
			for (SmbClient *c : {primary.get(), &channel}) {
				try {
					c->create("chan-after-logoff.bin", kGenericRw, kOverwriteIf);
					out += "accepted ";
				} catch (const SmbError &e) {
					// A sealed request naming a session the connection no
					// longer has ends the connection: no status.
					out += (e.status != 0 ? hex_status(e.status) : "closed") + " ";
				}
			}
			std::cout << out << "\n";
			return 0;
		}
		throw SmbError("unknown case " + what);
	} catch (const std::exception &e) {
		std::cout << "error " << e.what() << "\n";
		return 1;
	}
}
