// Our own compiled client against a running kolvard, for the cases
// impacket cannot reach (a correct 3.1.1 preauthentication hash, AES-GMAC
// signing, AES-256 ciphers): log on, write a file in pieces, read it back,
// compare, stat it through a compound, then the same with several requests
// in flight. Prints "ok SIZE signing=ALG|-
// cipher=ID" (what the logon settled on) or "error WHAT".
//
//   smb_client_probe PORT USER PASSWORD DIALECT(202|210|300|302|311)
//                    SIGN(0|1) CIPHER(0-4) SHARE FILE BYTES
#include <iostream>
#include <string>
#include <vector>

#include "smb_client.hpp"

int main(int argc, char **argv)
{
	if (argc != 10) {
		std::cerr << "usage: smb_client_probe PORT USER PASSWORD DIALECT SIGN CIPHER SHARE FILE BYTES\n";
		return 2;
	}
	smbclient::SmbLogon l = smbclient::logon_from_words(argv + 1);
	const std::string share = argv[7], file = argv[8];
	const size_t bytes = std::stoull(argv[9]);
	try {
		smbclient::SmbClient c(l);
		c.tree_connect("\\\\127.0.0.1\\" + share);
		constexpr uint32_t generic_rw = 0x0012019f;
		smbclient::FileId id = c.create(file, generic_rw, 5 /* overwrite if */);
		std::vector<uint8_t> data(bytes);
		for (size_t i = 0; i < bytes; i++)
			data[i] = static_cast<uint8_t>(i * 131 + i / 251);
		const size_t piece = std::min<size_t>(c.max_write(), 1 << 20);
		for (size_t off = 0; off < bytes; off += piece) {
			size_t n = std::min(piece, bytes - off);
			if (c.write(id, off, std::span(data).subspan(off, n)) != n)
				throw smbclient::SmbError("short write");
		}
		std::vector<uint8_t> back(bytes);
		for (size_t off = 0; off < bytes;) {
			size_t n = c.read(id, off, std::span(back).subspan(off, std::min(piece, bytes - off)));
			if (n == 0)
				throw smbclient::SmbError("early end of file");
			off += n;
		}
		c.close(id);
		if (back != data)
			throw smbclient::SmbError("data read back differs");
		uint64_t size = c.stat(file);
		if (size != bytes)
			throw smbclient::SmbError("stat gives " + std::to_string(size));
		// Several requests in flight: the same piece written four times
		// over, then read back.
		std::vector<uint8_t> piece_buf(data.begin(), data.begin() + std::min(bytes, piece));
		smbclient::FileId p = c.create(file + ".pipelined", generic_rw, 5);
		const uint64_t total = 4 * piece_buf.size();
		if (c.stream(p, true, total, piece_buf, 4) != total)
			throw smbclient::SmbError("pipelined write moved less");
		std::vector<uint8_t> got(piece_buf.size());
		for (uint64_t off = 0; off < total; off += got.size())
			if (c.read(p, off, got) != got.size() || got != piece_buf)
				throw smbclient::SmbError("pipelined write read back differs");
		if (c.stream(p, false, total, got, 4) != total)
			throw smbclient::SmbError("pipelined read moved less");
		c.close(p);
		c.echo();
		auto sig = c.signing();
		std::cout << "ok " << size << " signing=" << (sig ? std::to_string(int(*sig)) : "-")
			  << " cipher=" << int(c.cipher()) << "\n";
		return 0;
	} catch (const std::exception &e) {
		std::cout << "error " << e.what() << "\n";
		return 1;
	}
}
