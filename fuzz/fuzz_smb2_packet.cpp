// Any bytes as an SMB2 message after the transport length: the compound
// split and every request body's decoder, then the same bytes as a
// transform message and as a signed message. Decoders either throw
// DecodeError or give parts that lie inside the input, in order.
#include <array>
#include <cstdint>

#include "fuzz_check.hpp"
#include "smb/codec_packet.hpp"
#include "smb/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	smb::ByteView in(data, size);
	try {
		std::vector<smb::PacketPart> parts = smb::decode_packet(in);
		const uint8_t *next = data;
		for (const smb::PacketPart &p : parts) {
			FUZZ_CHECK(p.message.data() >= next);
			FUZZ_CHECK(p.message.data() + p.message.size() <= data + size);
			next = p.message.data() + p.message.size();
		}
	} catch (const smb::DecodeError &) {
	}

	static const std::array<uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	if (smb::crypto::is_transform(in)) {
		auto id = smb::crypto::transform_session_id(in);
		FUZZ_CHECK(id.has_value() == (size >= smb::crypto::transform_header_size));
		// Without the key nothing authenticates.
		FUZZ_CHECK(!smb::crypto::decrypt(smb::crypto::Cipher::aes128_gcm, key, in).has_value());
		FUZZ_CHECK(!smb::crypto::decrypt(smb::crypto::Cipher::aes128_ccm, key, in).has_value());
	} else if (size >= smb::crypto::header_size && size < 4096) {
		smb::Bytes copy(in.begin(), in.end());
		smb::crypto::sign(smb::crypto::SigningAlg::aes_cmac, key, copy);
		FUZZ_CHECK(smb::crypto::verify(smb::crypto::SigningAlg::aes_cmac, key, copy));
	}
	return 0;
}
