// The SMB2 codec: round trips of the structures the daemon reads and
// writes, and hostile inputs that must fail with DecodeError and nothing else.
#include <smb/codec_file.hpp>
#include <smb/codec_header.hpp>
#include <smb/codec_info.hpp>
#include <smb/codec_negotiate.hpp>
#include <smb/codec_packet.hpp>
#include <smb/codec_query.hpp>
#include <smb/codec_session.hpp>
#include <smb/wire.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using smb::Bytes;
using smb::ByteView;

// A request: the header for command, then body.
Bytes message(uint16_t command, const Bytes &body, uint32_t next = 0, uint32_t flags = 0)
{
	// Puts the 64-byte header before body. Offsets inside SMB2 bodies count from the header's
	// start, so the helpers below add 64 to a position in body.
	Bytes out;
	smb::Writer w(out);
	smb::Header h;
	h.command = command;
	h.next_command = next;
	h.flags = flags;
	h.message_id = 7;
	smb::encode_header(w, h);
	w.bytes(body);
	return out;
}

// A 3.1.1 NEGOTIATE offering two dialects and four contexts, one unknown.
Bytes negotiate_311()
{
	Bytes body;
	smb::Writer w(body);
	w.u16(36);
	w.u16(2);
	w.u16(smb::kSigningEnabled);
	w.u16(0);
	w.u32(smb::kCapEncryption);
	for (int i = 0; i < 16; i++)
		w.u8(static_cast<uint8_t>(i));
	// The context offset is known only once the dialects are written, so its place is remembered
	// and patched: 40 body bytes plus 64 give 104.
	size_t ctx_off_at = body.size();
	w.u32(0);
	w.u16(4);
	w.u16(0);
	w.u16(smb::kDialect302);
	w.u16(smb::kDialect311);
	// Pads before each context rather than after, so the message ends with the last context's
	// data. The first one takes 8 + 10 bytes, from 40 to 58, and six zeros bring the next to 64.
	auto ctx = [&](uint16_t type, const Bytes &data) {
		while ((body.size() + 64) % 8 != 0)
			w.u8(0);
		w.u16(type);
		w.u16(static_cast<uint16_t>(data.size()));
		w.u32(0);
		w.bytes(data);
	};
	while ((body.size() + 64) % 8 != 0)
		w.u8(0);
	w.patch32(ctx_off_at, static_cast<uint32_t>(body.size() + 64));
	// One hash algorithm, a salt length of 4, algorithm id 1, then the salt. The cipher and
	// signing lists likewise begin with a count, and the decode test expects their ids in this
	// order.
	ctx(smb::kCtxPreauthIntegrity, {1, 0, 4, 0, 1, 0, 0xAA, 0xBB, 0xCC, 0xDD});
	ctx(smb::kCtxEncryption, {2, 0, 2, 0, 1, 0});
	ctx(0x0005, {'n', 0, 'a', 0});          // a netname context: ignored
	ctx(smb::kCtxSigning, {2, 0, 1, 0, 2, 0});
	return message(smb::kNegotiate, body);
}

TEST(SmbWire, ReaderRefusesToReadPastItsBuffer)
{
	const uint8_t bytes[] = {1, 2, 3};
	smb::Reader r(bytes);
	EXPECT_EQ(r.u16(), 0x0201);
	// One byte is left. The refused read must not advance the reader, which is why the next u8()
	// still gets 3.
	EXPECT_THROW(r.u16(), smb::DecodeError);
	EXPECT_EQ(r.u8(), 3);
	EXPECT_THROW(r.u8(), smb::DecodeError);
	EXPECT_THROW(r.seek(4), smb::DecodeError);
	EXPECT_NO_THROW(r.seek(3));
	EXPECT_THROW((void)r.at(2, 2), smb::DecodeError);
	// SIZE_MAX + 2 wraps to 1, so a bounds check that simply adds offset and length would let this
	// through.
	EXPECT_THROW((void)r.at(SIZE_MAX, 2), smb::DecodeError);
	EXPECT_EQ(r.at(2, 1)[0], 3);
	EXPECT_TRUE(r.at(1000, 0).empty()); // no data: any offset
}

TEST(SmbWire, Utf16RoundTripsAndRefusesBrokenText)
{
	for (std::string text : {"", "plain", "ünïcödé", "日本語", "\xF0\x9F\x98\x80 smile"}) {
		Bytes u = smb::utf8_to_utf16(text);
		EXPECT_EQ(smb::utf16_to_utf8(u), text);
	}
	EXPECT_EQ(smb::utf8_to_utf16("\xF0\x9F\x98\x80").size(), 4u); // one surrogate pair
	// In order: an odd byte count, a high surrogate at the end, a low surrogate with no high one
	// before it, and a high surrogate followed by 'A'.
	const Bytes broken[] = {{0x41}, {0x00, 0xD8}, {0x00, 0xDC, 0x41, 0x00}, {0x00, 0xD8, 0x41, 0x00}};
	for (const auto &b : broken)
		EXPECT_THROW(smb::utf16_to_utf8(b), smb::DecodeError);
}

TEST(SmbCodec, HeaderRoundTrip)
{
	// Async and sync headers use the same eight bytes differently: async_id with the flag,
	// process_id and tree_id without. That is why only one set is compared for each value of
	// flags.
	for (uint32_t flags : {0u, smb::kFlagAsync | smb::kFlagResponse}) {
		smb::Header h;
		h.credit_charge = 3;
		h.status = 0xC0000022;
		h.command = smb::kRead;
		h.credits = 31;
		h.flags = flags;
		h.next_command = 0;
		h.message_id = 0x1122334455667788;
		h.process_id = 0xFEFF;
		h.tree_id = 9;
		h.async_id = 0xABCDEF;
		h.session_id = 0x42;
		h.signature[15] = 0x5A;
		Bytes out;
		smb::Writer w(out);
		smb::encode_header(w, h);
		ASSERT_EQ(out.size(), smb::kHeaderSize);
		smb::Header back = smb::decode_header(out);
		EXPECT_EQ(back.message_id, h.message_id);
		EXPECT_EQ(back.session_id, h.session_id);
		EXPECT_EQ(back.credits, 31);
		EXPECT_EQ(back.status, h.status);
		EXPECT_EQ(back.signature, h.signature);
		if (flags & smb::kFlagAsync) {
			EXPECT_EQ(back.async_id, h.async_id);
		} else {
			EXPECT_EQ(back.tree_id, 9u);
			EXPECT_EQ(back.process_id, 0xFEFFu);
		}
	}
}

TEST(SmbCodec, Negotiate311ContextsDecoded)
{
	Bytes m = negotiate_311();
	auto req = smb::decode_negotiate(m);
	EXPECT_EQ(req.dialects, (std::vector<uint16_t>{smb::kDialect302, smb::kDialect311}));
	EXPECT_EQ(req.capabilities, smb::kCapEncryption);
	EXPECT_EQ(req.client_guid[15], 15);
	EXPECT_EQ(req.hash_algorithms, std::vector<uint16_t>{smb::kHashSha512});
	EXPECT_EQ(req.ciphers, (std::vector<uint16_t>{smb::kCipherAes128Gcm, smb::kCipherAes128Ccm}));
	EXPECT_TRUE(req.has_signing_context);
	EXPECT_EQ(req.signing_algorithms, (std::vector<uint16_t>{smb::kSignAesCmac, smb::kSignAesGmac}));
}

TEST(SmbCodec, NegotiateResponseCarriesAlignedContexts)
{
	const uint8_t token[] = {0x60, 0x03, 0x01, 0x02, 0x03};
	smb::NegotiateResponse r;
	r.dialect = smb::kDialect311;
	r.security_buffer = token;
	r.preauth_salt = std::array<uint8_t, 32>{};
	r.cipher = smb::kCipherAes128Gcm;
	r.signing_algorithm = smb::kSignAesGmac;
	Bytes body = smb::encode_negotiate(r);
	ASSERT_GE(body.size(), 64u);
	smb::Reader rd(body);
	EXPECT_EQ(rd.u16(), 65);
	rd.skip(2);
	EXPECT_EQ(rd.u16(), smb::kDialect311);
	EXPECT_EQ(rd.u16(), 3); // contexts
	// 64 bytes of header plus 64 of fixed body: the token comes directly after the fixed part.
	EXPECT_EQ(smb::load16(body.data() + 56), 64 + 64);   // security buffer offset from the header
	EXPECT_EQ(smb::load16(body.data() + 58), sizeof token);
	// Subtracting the header turns the message offset into an index into body. As 64 is a multiple
	// of 8, alignment is the same in both.
	uint32_t off = smb::load32(body.data() + 60) - 64;
	EXPECT_EQ((off + 64) % 8, 0u);
	std::vector<uint16_t> types;
	for (int i = 0; i < 3; i++) {
		// Rounds up to a multiple of 8, 70 to 72 for instance, since a context's length leaves out
		// the padding behind it.
		off = (off + 7) & ~7u;
		ASSERT_LE(off + 8, body.size());
		types.push_back(smb::load16(body.data() + off));
		uint16_t len = smb::load16(body.data() + off + 2);
		if (types.back() == smb::kCtxEncryption)
			EXPECT_EQ(smb::load16(body.data() + off + 10), smb::kCipherAes128Gcm);
		off += 8 + len;
	}
	EXPECT_EQ(types, (std::vector<uint16_t>{smb::kCtxPreauthIntegrity, smb::kCtxEncryption, smb::kCtxSigning}));
	// The walk must end exactly at the body's end: no padding or stray bytes after the last
	// context.
	EXPECT_EQ(off, body.size());
}

TEST(SmbCodec, Smb1NegotiateDialects)
{
	Bytes m = {0xFF, 'S', 'M', 'B', 0x72};
	m.resize(32);
	m.push_back(0);                  // word count
	// The explicit length keeps the embedded zero bytes: 12 + 11 + 11 = 34, each name having a
	// 0x02 in front and a zero behind.
	std::string names = std::string("\x02NT LM 0.12\0\x02SMB 2.002\0\x02SMB 2.???\0", 34);
	m.push_back(static_cast<uint8_t>(names.size()));
	m.push_back(0);
	m.insert(m.end(), names.begin(), names.end());
	EXPECT_EQ(smb::decode_smb1_negotiate(m), (std::vector<std::string>{"NT LM 0.12", "SMB 2.002", "SMB 2.???"}));
	m.back() = 'x';                  // the last name loses its terminator
	EXPECT_THROW(smb::decode_smb1_negotiate(m), smb::DecodeError);
}

// A CREATE of name with the given create contexts chain.
Bytes create_request(const std::string &name, const Bytes &contexts)
{
	Bytes body;
	smb::Writer w(body);
	w.u16(57);
	w.u8(0);
	w.u8(0);
	w.u32(2);
	w.zeros(16);
	w.u32(0x00120089);
	w.u32(0x80);
	w.u32(7);
	w.u32(smb::kOpenIf);
	w.u32(smb::kOptNonDirectory);
	Bytes uname = smb::utf8_to_utf16(name);
	// The fixed part is 56 bytes long, so the name starts at 120 from the header.
	w.u16(64 + 56);
	w.u16(static_cast<uint16_t>(uname.size()));
	size_t ctx_at = body.size();
	// Stays 0 when there are no contexts. Otherwise it is patched after the name is padded: for
	// "x" the body grows from 58 to 64 bytes and the offset becomes 128.
	w.u32(0);
	w.u32(static_cast<uint32_t>(contexts.size()));
	w.bytes(uname);
	if (!contexts.empty()) {
		w.align(8);
		w.patch32(ctx_at, static_cast<uint32_t>(body.size() + 64));
		w.bytes(contexts);
	}
	return message(smb::kCreate, body);
}

TEST(SmbCodec, CreateWithContextsRoundTrip)
{
	Bytes chain;
	const uint8_t stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	smb::encode_create_context(chain, "TWrp", stamp);
	smb::encode_create_context(chain, "MxAc", {});
	smb::encode_create_context(chain, "QFid", {});
	// The decoded contexts are views into the message: it must outlive them.
	const Bytes msg = create_request("dir\\file.txt", chain);
	auto req = smb::decode_create(msg);
	EXPECT_EQ(req.name, "dir\\file.txt");
	EXPECT_EQ(req.disposition, smb::kOpenIf);
	EXPECT_EQ(req.desired_access, 0x00120089u);
	ASSERT_EQ(req.contexts.size(), 3u);
	EXPECT_EQ(req.contexts[0].name, "TWrp");
	EXPECT_EQ(smb::load64(req.contexts[0].data.data()), 0x0807060504030201u);
	EXPECT_EQ(req.contexts[1].name, "MxAc");
	EXPECT_TRUE(req.contexts[1].data.empty());
	EXPECT_EQ(req.contexts[2].name, "QFid");
}

TEST(SmbCodec, CreateContextChainsThatLeaveTheBufferAreRefused)
{
	Bytes chain;
	smb::encode_create_context(chain, "MxAc", {});
	// The sound chain has one context; each copy spoils one part of it: the next offset at 0, the
	// name offset at 4, or the data offset at 10 with the data length at 12.
	Bytes beyond = chain;
	smb::store32(beyond.data(), 4096);          // next beyond the chain
	Bytes unaligned = chain;
	smb::store32(unaligned.data(), 3);
	Bytes bad_name = chain;
	smb::store16(bad_name.data() + 4, 0xFFF0); // name offset beyond it
	Bytes bad_data = chain;
	smb::store16(bad_data.data() + 10, 16);
	smb::store32(bad_data.data() + 12, 0x7FFFFFFF);
	for (const Bytes *c : {&beyond, &unaligned, &bad_name, &bad_data})
		EXPECT_THROW(smb::decode_create(create_request("x", *c)), smb::DecodeError);
}

TEST(SmbCodec, CompoundSplitsOnAlignedOffsets)
{
	Bytes echo = smb::encode_empty();
	// The value 72 is both the first message's padded length and the place where the second header
	// starts, so the resize must agree with it.
	Bytes first = message(smb::kEcho, echo, 72);
	first.resize(72);
	Bytes second = message(smb::kEcho, echo, 0, smb::kFlagRelated);
	Bytes both = first;
	both.insert(both.end(), second.begin(), second.end());
	auto parts = smb::decode_packet(both);
	ASSERT_EQ(parts.size(), 2u);
	EXPECT_EQ(parts[0].message.size(), 72u);
	EXPECT_EQ(parts[1].header.flags & smb::kFlagRelated, smb::kFlagRelated);

	// 70 is not a multiple of 8, 8 lands inside the first header, and 4096 lies beyond the packet.
	// Offset 20 is the header's next-command field.
	for (uint32_t next : {70u, 8u, 4096u}) {
		Bytes bad = both;
		smb::store32(bad.data() + 20, next);
		EXPECT_THROW(smb::split_compound(bad), smb::DecodeError) << next;
	}
}

TEST(SmbCodec, DirectoryEntriesChainAndStopAtTheLimit)
{
	smb::FileAttrs a;
	a.end_of_file = 5;
	a.index = 77;
	for (uint8_t c : {smb::kFileDirectoryInformation, smb::kFileFullDirectoryInformation,
			  smb::kFileBothDirectoryInformation, smb::kFileNamesInformation,
			  smb::kFileIdBothDirectoryInformation, smb::kFileIdFullDirectoryInformation}) {
		Bytes buf;
		// Goes with buf into each append, so that the earlier entry's next offset can be filled in
		// when another one follows.
		size_t last = 0;
		ASSERT_TRUE(smb::append_dir_entry(buf, last, c, a, "a", 4096));
		size_t one = buf.size();
		ASSERT_TRUE(smb::append_dir_entry(buf, last, c, a, "second", 4096));
		uint32_t next = smb::load32(buf.data());
		EXPECT_EQ(next % 8, 0u) << int(c);
		EXPECT_GE(next, one);
		EXPECT_EQ(smb::load32(buf.data() + next), 0u); // the last entry ends the chain
		Bytes before = buf;
		// Eight more bytes can't hold even the shortest entry. A refusal must leave buf untouched,
		// including the next offset of the last entry, or the chain would point past its end.
		EXPECT_FALSE(smb::append_dir_entry(buf, last, c, a, "third", buf.size() + 8));
		EXPECT_EQ(buf, before);
	}
}

TEST(SmbCodec, InterfaceInfoEntriesChainWithIpv4Addresses)
{
	std::vector<smb::NetworkInterface> list(2);
	list[0] = {1, 0, 10'000'000'000ull, {127, 0, 0, 1}};
	list[1] = {7, smb::kInterfaceRssCapable, 25'000'000'000ull, {192, 168, 4, 20}};
	smb::Bytes out = smb::encode_interface_info(list);
	ASSERT_EQ(out.size(), 2 * smb::kInterfaceInfoSize);
	for (size_t i = 0; i < list.size(); i++) {
		const uint8_t *e = out.data() + i * smb::kInterfaceInfoSize;
		SCOPED_TRACE(i);
		EXPECT_EQ(smb::load32(e), i == 0 ? smb::kInterfaceInfoSize : 0u); // the next entry, none after the last
		EXPECT_EQ(smb::load32(e + 4), list[i].index);
		EXPECT_EQ(smb::load32(e + 8), list[i].capability);
		EXPECT_EQ(smb::load32(e + 12), 0u);
		EXPECT_EQ(smb::load64(e + 16), list[i].link_speed);
		// The address part starts at 24: family, port, then the four IPv4 bytes at 28 in the order
		// given, and zeros to the end of the entry.
		EXPECT_EQ(smb::load16(e + 24), 2u); // InterNetwork
		EXPECT_EQ(smb::load16(e + 26), 0u); // port
		EXPECT_TRUE(std::equal(list[i].ipv4.begin(), list[i].ipv4.end(), e + 28));
		EXPECT_TRUE(std::all_of(e + 32, e + smb::kInterfaceInfoSize, [](uint8_t b) { return b == 0; }));
	}
	EXPECT_TRUE(smb::encode_interface_info({}).empty());
}

TEST(SmbCodec, SecurityDescriptorLayout)
{
	smb::SecurityDescriptor sd;
	sd.owner = smb::Sid{22, {1, 1000}};
	sd.dacl = std::vector<smb::Ace>{{smb::Sid{1, {0}}, 0x001200A9, 0}};
	Bytes b = smb::encode_security_descriptor(sd);
	// S-1-22-1-1000 on the wire: revision 1, two sub-authorities, the authority 22 as six
	// big-endian bytes, then 1 and 1000 as little-endian words; 1000 is 0x3E8, hence 0xE8, 3.
	const Bytes owner = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0};
	uint32_t off = smb::load32(b.data() + 4);
	ASSERT_LE(off + owner.size(), b.size());
	EXPECT_EQ(Bytes(b.begin() + off, b.begin() + off + owner.size()), owner);
	EXPECT_EQ(smb::load32(b.data() + 8), 0u);          // no group asked
	uint32_t dacl = smb::load32(b.data() + 16);
	EXPECT_EQ(smb::load16(b.data() + 2), 0x8004);     // self-relative, DACL present
	EXPECT_EQ(smb::load16(b.data() + dacl + 2), b.size() - dacl);
	EXPECT_EQ(smb::load16(b.data() + dacl + 4), 1);
	// The ACL header takes 8 bytes and the ACE header 4, which puts the access mask at 12.
	EXPECT_EQ(smb::load32(b.data() + dacl + 12), 0x001200A9u);
}

// Valid requests of each command the daemon decodes, for the hostile sweep.
std::vector<Bytes> valid_requests()
{
	std::vector<Bytes> out;
	out.push_back(negotiate_311());
	Bytes chain;
	smb::encode_create_context(chain, "MxAc", {});
	out.push_back(create_request("a\\b.txt", chain));
	// The security buffer starts at 64 + 24 = 88 and holds four bytes.
	Bytes setup = {25, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 88, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'N', 'T', 'L', 'M'};
	out.push_back(message(smb::kSessionSetup, setup));
	// The path lies at 64 + 8 = 72 and is four bytes long, "xy" in UTF-16.
	Bytes tree = {9, 0, 0, 0, 72, 0, 4, 0, 'x', 0, 'y', 0};
	out.push_back(message(smb::kTreeConnect, tree));
	Bytes read(49, 0);
	read[0] = 49;
	out.push_back(message(smb::kRead, read));
	Bytes write(48 + 4, 0);
	write[0] = 49;
	// Data offset: 64 + 48 = 112, where the four data bytes begin; the next line gives their
	// length.
	write[2] = 112;
	write[4] = 4;
	out.push_back(message(smb::kWrite, write));
	// 24 fixed bytes and one 24-byte lock element; byte 2 is the count, which may not be 0.
	Bytes lock(48, 0);
	lock[0] = 48;
	lock[2] = 1;
	out.push_back(message(smb::kLock, lock));
	Bytes qd(32 + 2, 0);
	qd[0] = 33;
	// The pattern lies at 64 + 32 = 96 and is two bytes long, '*' in UTF-16.
	qd[24] = 96;
	qd[26] = 2;
	qd[32] = '*';
	out.push_back(message(smb::kQueryDirectory, qd));
	return out;
}

TEST(SmbCodec, HostileBytesFailWithDecodeErrorOnly)
{
	const Bytes cases[] = {
		{},
		{0xFE, 'S', 'M', 'B'},
		{0xFE, 'S', 'M', 'B', 64, 0},
		Bytes(64, 0),
		message(smb::kNegotiate, {36, 0, 0xFF, 0xFF}),             // dialect count beyond the message
		message(smb::kNegotiate, {36, 0, 0, 0}),                   // no dialect
		message(smb::kCreate, Bytes(10, 0)),                       // short body
		message(smb::kTreeConnect, {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), // path beyond the message
		message(smb::kLock, {48, 0, 0, 0}),                        // no lock
		message(smb::kWrite, {49, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
		message(smb::kQueryDirectory, {33, 0, 1, 0}),
		message(smb::kEcho, {5, 0, 0, 0}),                         // wrong structure size
	};
	for (const auto &c : cases)
		EXPECT_THROW(smb::decode_packet(c), smb::DecodeError) << c.size();
}

TEST(SmbCodec, MutatedRequestsNeverFailOtherwise)
{
	// Bounded: a fixed number of mutations of each valid request, each
	// either decoding or throwing DecodeError.
	std::mt19937 rng(18);
	for (const Bytes &valid : valid_requests()) {
		// Each seed must decode first, or its mutations would only exercise the early refusals.
		ASSERT_NO_THROW(smb::decode_packet(valid));
		for (int round = 0; round < 2000; round++) {
			Bytes m = valid;
			int edits = 1 + static_cast<int>(rng() % 4);
			for (int e = 0; e < edits; e++) {
				// Edits stay behind the header, so the command still leads to the same decoder.
				// Each seed needs a body, as the modulus would otherwise be 0.
				size_t at = 64 + rng() % (m.size() - 64);
				m[at] = static_cast<uint8_t>(rng());
			}
			// About one round in eight also cuts the message to between 64 bytes and its full
			// size: rng() % (size - 63) gives 0 to size - 64.
			if (rng() % 8 == 0)
				m.resize(64 + rng() % (m.size() - 63));
			// An exception of another type leaves the test body and fails the test.
			try {
				smb::decode_packet(m);
			} catch (const smb::DecodeError &) {
			}
		}
	}
}

} // namespace
