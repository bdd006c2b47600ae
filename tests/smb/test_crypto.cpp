// Known answers for the SMB2/3 cryptography. Every expected value comes from
// gen_crypto_vectors.py beside this file, which computes it without
// kolvar_smb (impacket's KDF_CounterMode, AES_CMAC, NTOWFv2 and
// compute_nthash; hashlib/hmac; pycryptodomex's AES-CCM/GCM and ARC4), or,
// where noted, from the NTLM protocol document's worked example.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "hex.hpp"
#include "smb/crypto.hpp"

namespace smb::crypto {
namespace {

using test::hex;
using test::unhex;

// Runs the signing, key derivation and encryption functions on fixed inputs and compares the
// results with stored hex. Keys come from seq(), and sample_message() gives the packet that the
// signing and transform suites share, so changing either invalidates the stored answers built on
// it. Those two suites are parameterised: a case struct pairs an algorithm with its expected
// bytes, and each TEST_P body runs once per case. Most bodies go forward first, then back, then
// damage the data or the key and expect a refusal.
Bytes seq(size_t n)
{
	Bytes b(n);
	// Values wrap at 256, so seq(3000) repeats its pattern every 256 bytes.
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i);
	return b;
}

Bytes text(std::string_view s)
{
	// The view's length decides the size, so no terminating zero becomes part of the message.
	return Bytes(s.begin(), s.end());
}

Hash512 sha512_of(std::string_view s)
{
	Sha512 h;
	h.update(text(s));
	return h.final();
}

// The message the generator signs: a READ reply header and a body.
Bytes sample_message()
{
	// The header starts as 64 zero bytes, so the fields not set below, the signature among them,
	// are zero.
	Bytes m(64);
	std::memcpy(m.data(), "\xfeSMB", 4);
	store16(m.data() + 4, 64);
	store16(m.data() + 12, 8);
	// Flag value 1 marks a reply. It matters to GMAC, whose nonce depends on the direction.
	store32(m.data() + 16, 1);
	store64(m.data() + 24, 0x1122334455667788ULL);
	store64(m.data() + 40, 0x0000400000000041ULL);
	// The body is 32 bytes, making the whole message 96, or 0x60, the size seen in the transform
	// headers below.
	Bytes body = text("body of the message, any length.");
	m.insert(m.end(), body.begin(), body.end());
	return m;
}

TEST(SmbKdf, DerivesEachDialectsKeys)
{
	Bytes key = seq(16);
	Hash512 preauth = sha512_of("negotiate");
	SessionKeys k30 = derive_keys(dialect_300, key, preauth, Cipher::aes128_ccm);
	EXPECT_EQ(hex(k30.signing), "6234814cbb8ea9227440ebfeb5eacbe1");
	EXPECT_EQ(hex(k30.application), "2061e31cbe99e5c6493e3fbbd4faf495");
	EXPECT_EQ(hex(k30.encryption), "95d8b55c852cd25349994b3842fa4105");
	EXPECT_EQ(hex(k30.decryption), "8e21f3cae16d07d84c03d74467f57878");
	// 3.0.2 derives exactly as 3.0 does; the preauth hash plays no part.
	SessionKeys k302 = derive_keys(dialect_302, key, Hash512{}, Cipher::aes128_ccm);
	EXPECT_EQ(k302.signing, k30.signing);
	EXPECT_EQ(k302.decryption, k30.decryption);

	// Same session key as above, but now the preauth hash enters the derivation, so all four keys
	// change.
	SessionKeys k311 = derive_keys(dialect_311, key, preauth, Cipher::aes128_gcm);
	EXPECT_EQ(hex(k311.signing), "c4e1aeb6aadb138dbfa9db596b519fc7");
	EXPECT_EQ(hex(k311.application), "ae311f307ff4c4341c584e169f54ed22");
	EXPECT_EQ(hex(k311.encryption), "7ee013535401e8cbe7559c82aef0f724");
	EXPECT_EQ(hex(k311.decryption), "6db38ca1c5664fe1bae26cb0106fcca5");
}

TEST(SmbKdf, Aes256KeysAreLongAndSigningStaysShort)
{
	Bytes key = seq(32);
	Hash512 preauth = sha512_of("negotiate");
	// Both modes expect the same keys: the derivation depends on the key length, not on GCM or
	// CCM.
	for (Cipher c : {Cipher::aes256_gcm, Cipher::aes256_ccm}) {
		SessionKeys k = derive_keys(dialect_311, key, preauth, c);
		EXPECT_EQ(hex(k.encryption),
			  "4470e0037d3728cde7dc5df5f51ff72d87f7075b0569d9e7471ff22df0ca257a");
		EXPECT_EQ(hex(k.decryption),
			  "592e300fbcd7b9cf6ca50dc1f32de6126dbc1ccdfc2a2ce5064ca538615a0fc9");
		// The cipher keys grow to 32 bytes (64 hex digits), but signing still takes 16.
		EXPECT_EQ(k.signing.size(), 16u);
	}
}

TEST(SmbKdf, Smb2xSignsWithTheSessionKeyItself)
{
	Bytes key = seq(16);
	for (uint16_t d : {dialect_202, dialect_210}) {
		SessionKeys k = derive_keys(d, key, Hash512{}, Cipher::none);
		EXPECT_EQ(k.signing, key);
		EXPECT_TRUE(k.encryption.empty());
		EXPECT_TRUE(k.decryption.empty());
	}
	EXPECT_EQ(default_signing(dialect_210), SigningAlg::hmac_sha256);
	EXPECT_EQ(default_signing(dialect_300), SigningAlg::aes_cmac);
	// Without a session key the result is an empty signing key, not an exception.
	EXPECT_TRUE(derive_keys(dialect_311, {}, Hash512{}, Cipher::none).signing.empty());
}

TEST(SmbPreauth, ChainsSha512OverEachMessage)
{
	Hash512 h{};
	preauth_update(h, text("negotiate"));
	// The first step hashes 64 zero bytes and the message.
	Bytes first(64, 0);
	Bytes neg = text("negotiate");
	first.insert(first.end(), neg.begin(), neg.end());
	Sha512 direct;
	direct.update(first);
	EXPECT_EQ(h, direct.final());

	// This chain starts from a digest instead of zeros, so the next step hashes those 64 bytes
	// followed by "session setup".
	Hash512 g = sha512_of("negotiate");
	EXPECT_EQ(hex(g), "51efdb4f6cf1d5690d467e617229a403a04094b90f9436bac015737e4526f16e"
			  "75456975f3ed009bcca0fd364426d3df396b091da28d37207e2520105ac696ef");
	preauth_update(g, text("session setup"));
	EXPECT_EQ(hex(g), "cfa3a9beddcb65718ab82824cd56e103493d44d0cf844c7ad38099df7da221a0"
			  "89c9a4994af828c5fe7f3e15986bc2c50ca51ee8b6e72486f0fb195320c47801");
	// A copy continues independently of the original.
	Sha512 a;
	a.update(text("ab"));
	// The copy takes over the state after "ab"; adding "c" to it must leave the original at the
	// digest of "ab".
	Sha512 b(a);
	b.update(text("c"));
	EXPECT_NE(a.final(), b.final());
}

struct SignCase {
	const char *name;
	SigningAlg alg;
	const char *signature;
};

// Named when gtest prints a case, so no padding byte is ever read.
void PrintTo(const SignCase &c, std::ostream *os)
{
	*os << c.name;
}

class SmbSigning : public testing::TestWithParam<SignCase> {};

TEST_P(SmbSigning, SignsVerifiesAndRejectsChanges)
{
	const SignCase &c = GetParam();
	Bytes key = seq(16);
	Bytes m = sample_message();
	// sign() works in place: it sets the signed flag and writes the signature into the header, so
	// m is changed from here on.
	sign(c.alg, key, m);
	EXPECT_TRUE(load32(m.data() + 16) & flag_signed);
	EXPECT_EQ(hex(std::span(m).subspan(signature_offset, 16)), c.signature);
	EXPECT_TRUE(verify(c.alg, key, m));

	// Any flipped bit, in header or body, and a wrong key fail.
	for (size_t at : {size_t(0), size_t(24), size_t(signature_offset), m.size() - 1}) {
		Bytes bad = m;
		bad[at] ^= 0x01;
		EXPECT_FALSE(verify(c.alg, key, bad)) << "bit flipped at " << at;
	}
	Bytes other = key;
	other[0] ^= 1;
	EXPECT_FALSE(verify(c.alg, other, m));
	// 63 bytes is one short of a header; verify() answers false here, where sign() throws for a
	// short buffer.
	EXPECT_FALSE(verify(c.alg, key, std::span(m).first(63)));
}

// A reply whose data is kept apart is signed as the whole message would be,
// wherever the split falls, and the tail is covered.
TEST_P(SmbSigning, TailKeptApartSignsAsTheWholeMessage)
{
	const SignCase &c = GetParam();
	Bytes key = seq(16);
	// The splits leave a 32-byte tail, a 31-byte tail and an empty one. The head never goes below
	// 64 bytes because the signature is written into it.
	for (size_t split : {size_t(64), size_t(65), sample_message().size()}) {
		Bytes whole = sample_message();
		Bytes head(whole.begin(), whole.begin() + static_cast<long>(split));
		Bytes tail(whole.begin() + static_cast<long>(split), whole.end());
		sign(c.alg, key, head, tail);
		EXPECT_EQ(hex(std::span(head).subspan(signature_offset, 16)), c.signature) << split;
		Bytes joined = head;
		joined.insert(joined.end(), tail.begin(), tail.end());
		// The joined and the split form must both verify, so sender and receiver need not cut the
		// message at the same place.
		EXPECT_TRUE(verify(c.alg, key, joined)) << split;
		EXPECT_TRUE(verify(c.alg, key, head, tail)) << split;
		// back() on an empty tail would be undefined, so the split at the full size skips the
		// tampering.
		if (!tail.empty()) {
			joined.back() ^= 1;
			EXPECT_FALSE(verify(c.alg, key, joined)) << split;
			tail.back() ^= 1;
			EXPECT_FALSE(verify(c.alg, key, head, tail)) << split;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SmbSigning,
	testing::Values(SignCase{"HmacSha256", SigningAlg::hmac_sha256, "c3c98937dbd45e384b14ebd3dbbe34af"},
			SignCase{"AesCmac", SigningAlg::aes_cmac, "d02db2cce8889518607bd907351765f0"},
			SignCase{"AesGmac", SigningAlg::aes_gmac, "57ca96694b8d4940f04b1627cbed5f2b"}),
	[](const testing::TestParamInfo<SignCase> &i) { return std::string(i.param.name); });

TEST(SmbSigningGmac, NonceSeparatesRequestReplyAndCancel)
{
	// The same bytes signed as a request, a reply and a CANCEL give three
	// signatures: the nonce carries the direction and the cancel bit.
	Bytes key = seq(16);
	// A set drops duplicates, so a final size of 3 means that all the signatures differ.
	std::set<std::string> sigs;
	for (auto [flags, command] : {std::pair{0u, 8}, {1u, 8}, {0u, 0x0c}}) {
		// A fresh message each round, since sign() leaves its flag and signature in the buffer.
		Bytes m = sample_message();
		store32(m.data() + 16, flags);
		store16(m.data() + 12, static_cast<uint16_t>(command));
		sign(SigningAlg::aes_gmac, key, m);
		sigs.insert(hex(std::span(m).subspan(signature_offset, 16)));
	}
	EXPECT_EQ(sigs.size(), 3u);
	Bytes tiny(10);
	EXPECT_THROW(sign(SigningAlg::aes_cmac, key, tiny), std::invalid_argument);
}

struct CipherCase {
	const char *name;
	Cipher cipher;
	size_t key_len;
	const char *transform;
};

void PrintTo(const CipherCase &c, std::ostream *os)
{
	*os << c.name;
}

class SmbTransform : public testing::TestWithParam<CipherCase> {};

TEST_P(SmbTransform, EncryptsToTheKnownMessageAndBack)
{
	const CipherCase &c = GetParam();
	Bytes key = seq(c.key_len);
	Bytes plain = sample_message();
	std::array<uint8_t, 16> nonce{};
	// Only the cipher's own nonce length is filled: a0 to aa for the 11 bytes of CCM, a0 to ab for
	// the 12 of GCM. The rest stays zero, as the expected headers show.
	for (size_t i = 0; i < cipher_nonce_size(c.cipher); i++)
		nonce[i] = static_cast<uint8_t>(0xa0 + i);
	Bytes t = encrypt(c.cipher, key, 0x0000400000000041ULL, plain, nonce);
	EXPECT_EQ(hex(t), c.transform);
	EXPECT_TRUE(is_transform(t));
	EXPECT_EQ(transform_session_id(t), 0x0000400000000041ULL);

	auto back = decrypt(c.cipher, key, t);
	ASSERT_TRUE(back.has_value());
	EXPECT_EQ(*back, plain);

	// Tampering anywhere (tag, nonce, size, session id, ciphertext) fails.
	for (size_t at : {size_t(4), size_t(20), size_t(36), size_t(44), size_t(60), t.size() - 1}) {
		Bytes bad = t;
		bad[at] ^= 0x01;
		EXPECT_FALSE(decrypt(c.cipher, key, bad).has_value()) << "byte " << at;
	}
	Bytes wrong = key;
	wrong.back() ^= 1;
	EXPECT_FALSE(decrypt(c.cipher, wrong, t).has_value());
	// One byte is missing here, so the data is shorter than the header's size field says.
	EXPECT_FALSE(decrypt(c.cipher, key, std::span(t).first(t.size() - 1)).has_value());
	// 51 bytes is one less than a transform header, so there is nothing complete to read.
	EXPECT_FALSE(decrypt(c.cipher, key, std::span(t).first(51)).has_value());
	// The key is cut to a length the cipher does not take: 8 bytes instead of 16, or 16 instead of
	// 32. The answer is an empty optional, not an exception.
	EXPECT_FALSE(decrypt(c.cipher, std::span(key).first(c.key_len == 16 ? 8 : 16), t).has_value());
}

TEST_P(SmbTransform, EmptyAndLargeMessagesRoundTrip)
{
	const CipherCase &c = GetParam();
	Bytes key = seq(c.key_len);
	// All the messages below share one key, and CCM and GCM need a new nonce for each message
	// under a key.
	NonceSequence nonces;
	for (size_t size : {size_t(0), size_t(1), size_t(1 << 20)}) {
		Bytes plain(size, 0x5a);
		Bytes t = encrypt(c.cipher, key, 7, plain, nonces.next(c.cipher));
		// The ciphertext is as long as the plaintext, since the tag lives in the header; an empty
		// message is the header alone.
		ASSERT_EQ(t.size(), transform_header_size + size);
		auto back = decrypt(c.cipher, key, t);
		ASSERT_TRUE(back.has_value()) << size;
		EXPECT_EQ(*back, plain);
	}
	// The buffer-keeping forms, one buffer for many messages of falling size.
	Bytes sealed, opened;
	// Falling sizes would expose bytes left over from the longer message before, because both
	// buffers are reused.
	for (size_t size : {size_t(1 << 16), size_t(100), size_t(0)}) {
		Bytes plain(size, static_cast<uint8_t>(size));
		encrypt_into(c.cipher, key, 9, plain, nonces.next(c.cipher), sealed);
		ASSERT_EQ(sealed.size(), transform_header_size + size);
		ASSERT_TRUE(decrypt_into(c.cipher, key, sealed, opened)) << size;
		EXPECT_EQ(opened, plain);
		// At size 0 the last byte belongs to the session id in the header, so this also checks
		// that the header is authenticated.
		sealed.back() ^= 1;
		EXPECT_FALSE(decrypt_into(c.cipher, key, sealed, opened));
		EXPECT_TRUE(opened.empty()) << "nothing of a failed message is left";
	}
}

// A message sealed from parts is the one sealed from their join (the known
// message above, split anywhere), and opens where it lies; a tampered one
// does not, and leaves none of its plaintext behind.
TEST_P(SmbTransform, PartsAndInPlaceMatchTheJoinedForms)
{
	const CipherCase &c = GetParam();
	Bytes key = seq(c.key_len);
	NonceSequence nonces;
	Bytes plain = seq(3000);
	// The splits include both ends, where one of the two parts is empty.
	for (size_t split : {size_t(0), size_t(1), size_t(80), size_t(2999), size_t(3000)}) {
		auto nonce = nonces.next(c.cipher);
		Bytes joined = encrypt(c.cipher, key, 5, plain, nonce);
		// encrypt_parts() fills a buffer that the caller has already sized for header and data.
		Bytes sealed(transform_header_size + plain.size());
		ByteView all(plain);
		encrypt_parts(c.cipher, key, 5, {all.first(split), all.subspan(split)}, nonce, sealed);
		EXPECT_EQ(sealed, joined) << split;

		// decrypt_split() leaves the first part behind the header in its input and puts the
		// remainder in rest. It therefore gets a copy, and sealed stays encrypted for the calls
		// below.
		Bytes copy = sealed, rest(plain.size() - split);
		ASSERT_TRUE(decrypt_split(c.cipher, key, copy, split, rest)) << split;
		EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(split),
				       copy.begin() + transform_header_size));
		EXPECT_TRUE(std::equal(rest.begin(), rest.end(), plain.begin() + static_cast<long>(split)));
		rest.push_back(0);
		// rest is now one byte too long. The refusal must come before sealed is touched, since the
		// next call still has to decrypt it.
		EXPECT_FALSE(decrypt_split(c.cipher, key, sealed, split, rest)) << "sizes that do not add up";

		ASSERT_TRUE(decrypt_in_place(c.cipher, key, sealed)) << split;
		EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin() + transform_header_size));

		// Byte 59 is the eighth byte of ciphertext, so the header stays intact and only the tag
		// check can fail.
		joined[transform_header_size + 7] ^= 1;
		// Each of the two decrypting forms gets its own damaged buffer, as either may overwrite
		// what it is given.
		Bytes opened(plain.size() - split), tampered = joined;
		EXPECT_FALSE(decrypt_split(c.cipher, key, tampered, split, opened)) << split;
		// Looks for a 32-byte run of the plaintext. With splits of 2999 and 3000 opened holds one
		// byte or none, so only the smaller splits really test the wiping.
		EXPECT_EQ(std::search(opened.begin(), opened.end(), plain.begin() + 2000, plain.begin() + 2032),
			  opened.end());
		EXPECT_FALSE(decrypt_in_place(c.cipher, key, joined)) << split;
		EXPECT_EQ(std::search(joined.begin(), joined.end(), plain.begin() + 100, plain.begin() + 132),
			  joined.end())
			<< "plaintext of a message that failed is wiped";
	}
	// This buffer has room for one byte of data, while the message has 3000.
	Bytes small(transform_header_size + 1);
	EXPECT_THROW(encrypt_parts(c.cipher, key, 5, {ByteView(plain)}, nonces.next(c.cipher), small),
		     std::invalid_argument);
	EXPECT_FALSE(decrypt_in_place(c.cipher, key, std::span(small).first(51)));
}

// Each expected string is a complete message: 52 header bytes, then 96 of ciphertext. The header
// reads protocol id, tag, nonce, size, flags and session id, with the numbers little-endian.
INSTANTIATE_TEST_SUITE_P(Ciphers, SmbTransform, testing::Values(
	CipherCase{"Aes128Ccm", Cipher::aes128_ccm, 16,
		"fd534d4226e6b3bd6cab750206aca6250d035b97a0a1a2a3a4a5a6a7a8a9aa0000000000600000000000010041"
		"000000004000001ae90934aeabaaa6dca66b98e306afe7447180e1aa7b9033e243a9ba0da290ea56ef26eeba6a"
		"134ed7e85683f7204958b456e168f951b56eb896dec90132b34e31513fe93451fb4a4397a387855ee1573af536"
		"b673c271c21c3b10e4bf2b8542"},
	CipherCase{"Aes128Gcm", Cipher::aes128_gcm, 16,
		"fd534d42e9ed15c77bcdf2c33e0fa5d9dd10c624a0a1a2a3a4a5a6a7a8a9aaab000000006000000000000100410"
		"000000040000054d575f93e89330a8a78b5004e12b06052ee230883173dafad6717ce06beadb99aa345310feae"
		"c6d3edee2c4af9b09d0bc544c49338196ed82368ecae565047d935ed7ab4b19f7e2a47bea92344c36f32dde3f0"
		"25f80e5d831774c56cd0c646e"},
	CipherCase{"Aes256Ccm", Cipher::aes256_ccm, 32,
		"fd534d426d57f08ac564c9332c1aae0b1e1239daa0a1a2a3a4a5a6a7a8a9aa0000000000600000000000010041"
		"0000000040000066f20ecdb152f44ee8fb35f23ee5b4e9cbcc5ed9993192507afc2b78050a076551372e1e603a"
		"71cf16e0d1b36959b2b08280a253feacde4b86d02556318c7003382585e556821dcbd55aa1bc869cc9aceb0612"
		"7fbd93eab6c3d38c6296e9d1d6"},
	CipherCase{"Aes256Gcm", Cipher::aes256_gcm, 32,
		"fd534d429713d06af45acc8492d4f40fa41d8624a0a1a2a3a4a5a6a7a8a9aaab000000006000000000000100410"
		"0000000400000184b316f05cb02bf626587d30f7ac0de71ac591092b7426c147940d33b985710d27647ffaf2253"
		"3d1e9c04c8093a83f9471b464862d01a7e415e0b5ea47085b0d6d3e11610ca82c0808a9a38e2abbfc9ac6cce88"
		"e5a0f703ce195bf4d6ee25ba"}),
	[](const testing::TestParamInfo<CipherCase> &i) { return std::string(i.param.name); });

TEST(SmbTransformHeader, ForeignBytesAreNotTransforms)
{
	Bytes smb2 = sample_message();
	EXPECT_FALSE(is_transform(smb2));
	EXPECT_FALSE(transform_session_id(smb2).has_value());
	Bytes short_transform = {0xfd, 'S', 'M', 'B'};
	// Four bytes are enough for is_transform(), so true does not promise a full header; the calls
	// below must check the length themselves.
	EXPECT_TRUE(is_transform(short_transform));
	EXPECT_FALSE(transform_session_id(short_transform).has_value());
	EXPECT_FALSE(decrypt(Cipher::aes128_gcm, seq(16), short_transform).has_value());
}

TEST(SmbNonces, NeverRepeatAndKeepTheCipherLength)
{
	// Two independent sequences share one set, so a clash between them would show as well as a
	// repeat within one.
	NonceSequence a, b;
	std::set<std::string> seen;
	for (int i = 0; i < 1000; i++) {
		auto n = a.next(Cipher::aes128_ccm);
		for (size_t j = 11; j < 16; j++)
			ASSERT_EQ(n[j], 0) << "CCM nonces are 11 bytes";
		seen.insert(hex(n));
		seen.insert(hex(b.next(Cipher::aes128_gcm)));
	}
	EXPECT_EQ(seen.size(), 2000u);
}

TEST(NtlmPrimitives, KnownAnswers)
{
	// NT hash of "Password" and NTOWFv2 of User/Domain: the NTLM protocol
	// document's worked example, confirmed by impacket.
	Bytes pw = {'P', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0};
	EXPECT_EQ(hex(md4(pw)), "a4f49c406510bdcab6824ee7c30fd852");
	EXPECT_EQ(hex(hmac_md5(seq(16), text("abc"))), "773369799e54eb49ff21e6f963e5bb49");
	EXPECT_EQ(hex(rc4(seq(16), text("sixteen bytes!!!"))), "9af5388d228777ec64a2e3a37dfc0b6e");
	// RC4 as a stream continues where the last call stopped.
	Rc4Stream s(seq(16));
	// If the second call restarted the key stream, its eight bytes would differ from the second
	// half of the one-shot result above.
	Bytes part1 = s.apply(text("sixteen "));
	Bytes part2 = s.apply(text("bytes!!!"));
	part1.insert(part1.end(), part2.begin(), part2.end());
	EXPECT_EQ(hex(part1), "9af5388d228777ec64a2e3a37dfc0b6e");
	EXPECT_TRUE(equal_secret(seq(4), seq(4)));
	// The first four bytes agree, so only the length tells these two apart.
	EXPECT_FALSE(equal_secret(seq(4), seq(5)));
}

} // namespace
} // namespace smb::crypto
