// DER for the SPNEGO tokens: a TLV reader over a span (definite lengths
// only, at most four length bytes, each value inside its parent) and a
// writer that nests by building inner values first.
#include "spnego.hpp"

#include <algorithm>

namespace smb::spnego {

const Bytes ntlmssp_oid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

namespace {

const Bytes spnego_oid = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

constexpr uint8_t tag_application0 = 0x60;
constexpr uint8_t tag_sequence = 0x30;
constexpr uint8_t tag_oid = 0x06;
constexpr uint8_t tag_octets = 0x04;
constexpr uint8_t tag_enumerated = 0x0a;
constexpr uint8_t tag_bits = 0x03;
constexpr uint8_t tag_general_string = 0x1b;
// Tag of a constructed context-specific field numbered n; the decoders subtract ctx(0) from a tag
// to get the field number back.
constexpr uint8_t ctx(int n)
{
	return static_cast<uint8_t>(0xa0 + n);
}

struct Tlv {
	uint8_t tag;
	ByteView value;
	ByteView whole; // tag and length included
};

// Walks sibling values left to right; to descend, callers start a new reader over a value's bytes,
// so a child cannot reach past its parent.
class DerReader {
public:
	explicit DerReader(ByteView buf) : buf_(buf) {}
	bool done() const { return pos_ == buf_.size(); }

	Tlv next()
	{
		size_t start = pos_;
		uint8_t tag = byte();
		if ((tag & 0x1f) == 0x1f)
			throw DecodeError("DER: multi-byte tag");
		size_t len = byte();
		// A set high bit makes the low seven the count of length bytes that follow, most
		// significant first: 82 01 2c is 300. A count of zero would be the indefinite form, and
		// the cap of four keeps the shifts from overflowing len.
		if (len & 0x80) {
			size_t n = len & 0x7f;
			if (n == 0 || n > 4)
				throw DecodeError("DER: unsupported length");
			len = 0;
			for (size_t i = 0; i < n; i++)
				len = (len << 8) | byte();
		}
		// pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + len could
		// where size_t is 32 bits.
		if (len > buf_.size() - pos_)
			throw DecodeError("DER: value beyond its parent");
		ByteView value = buf_.subspan(pos_, len);
		pos_ += len;
		return {tag, value, buf_.subspan(start, pos_ - start)};
	}

	Tlv expect(uint8_t tag)
	{
		Tlv t = next();
		if (t.tag != tag)
			throw DecodeError("DER: unexpected tag");
		return t;
	}

private:
	uint8_t byte()
	{
		if (pos_ >= buf_.size())
			throw DecodeError("DER: truncated");
		return buf_[pos_++];
	}
	ByteView buf_;
	size_t pos_ = 0;
};

// The single value inside a context tag or an octet string wrapper.
ByteView only(ByteView outer, uint8_t tag)
{
	DerReader r(outer);
	Tlv t = r.expect(tag);
	if (!r.done())
		throw DecodeError("DER: trailing bytes");
	return t.value;
}

// Writes the shortest length form: under 0x80 in one byte, otherwise a count byte and then the
// length. 300 fills tmp with 2c 01, low byte first, and the second loop reverses it to give 82 01
// 2c. tmp has room for lengths that fit in 32 bits.
void put_len(Bytes &out, size_t len)
{
	if (len < 0x80) {
		out.push_back(static_cast<uint8_t>(len));
		return;
	}
	uint8_t tmp[4];
	int n = 0;
	for (size_t v = len; v; v >>= 8)
		tmp[n++] = static_cast<uint8_t>(v & 0xff);
	out.push_back(static_cast<uint8_t>(0x80 | n));
	while (n)
		out.push_back(tmp[--n]);
}

Bytes tlv(uint8_t tag, ByteView value)
{
	// Braces matter here: they make one element holding tag, while parentheses would make a vector
	// of that many zeros.
	Bytes out{tag};
	put_len(out, value.size());
	out.insert(out.end(), value.begin(), value.end());
	return out;
}

Bytes cat(std::initializer_list<ByteView> parts)
{
	Bytes out;
	for (ByteView p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

} // namespace

bool is_init(ByteView buf)
{
	return !buf.empty() && buf[0] == tag_application0;
}

bool is_resp(ByteView buf)
{
	return !buf.empty() && buf[0] == ctx(1);
}

InitToken decode_init(ByteView buf)
{
	DerReader outer(buf);
	Tlv app = outer.expect(tag_application0);
	DerReader in(app.value);
	if (!std::ranges::equal(in.expect(tag_oid).value, spnego_oid))
		throw DecodeError("SPNEGO: not the SPNEGO mechanism");
	ByteView seq = only(in.expect(ctx(0)).value, tag_sequence);
	InitToken t;
	DerReader fields(seq);
	int last = -1;
	while (!fields.done()) {
		Tlv f = fields.next();
		// Tags below ctx(0) go negative and are refused; requiring n to exceed last also rejects
		// duplicates and out-of-order fields, while gaps for absent fields pass.
		int n = f.tag - ctx(0);
		if (n < 0 || n > 4 || n <= last)
			throw DecodeError("SPNEGO: unexpected field in negTokenInit");
		last = n;
		switch (n) {
		case 0: {
			DerReader list(f.value);
			Tlv s = list.expect(tag_sequence);
			if (!list.done())
				throw DecodeError("SPNEGO: trailing bytes after mechTypes");
			// Keeps the client's own encoding, since the reader also takes longer-than-needed
			// length forms and encoding the list again could yield different bytes.
			t.mech_types_der = s.whole;
			DerReader oids(s.value);
			while (!oids.done())
				t.mech_types.push_back(oids.expect(tag_oid).value);
			break;
		}
		case 1: only(f.value, tag_bits); break;
		case 2: t.mech_token = only(f.value, tag_octets); break;
		case 3: break; // negHints, only in a server's negTokenInit2
		case 4: t.mech_list_mic = only(f.value, tag_octets); break;
		}
	}
	if (t.mech_types.empty())
		throw DecodeError("SPNEGO: negTokenInit without mechanisms");
	return t;
}

RespToken decode_resp(ByteView buf)
{
	DerReader outer(buf);
	ByteView seq = only(outer.expect(ctx(1)).value, tag_sequence);
	RespToken t;
	DerReader fields(seq);
	int last = -1;
	while (!fields.done()) {
		Tlv f = fields.next();
		int n = f.tag - ctx(0);
		if (n < 0 || n > 3 || n <= last)
			throw DecodeError("SPNEGO: unexpected field in negTokenResp");
		last = n;
		switch (n) {
		case 0: {
			ByteView e = only(f.value, tag_enumerated);
			// Checked before the cast so that only the four values NegState names get through.
			if (e.size() != 1 || e[0] > 3)
				throw DecodeError("SPNEGO: bad negState");
			t.neg_state = static_cast<NegState>(e[0]);
			break;
		}
		case 1: t.supported_mech = only(f.value, tag_oid); break;
		case 2: t.response_token = only(f.value, tag_octets); break;
		case 3: t.mech_list_mic = only(f.value, tag_octets); break;
		}
	}
	return t;
}

Bytes encode_init2()
{
	// negHints carries the placeholder name clients expect in place of a
	// Kerberos principal.
	static const char hint[] = "not_defined_in_RFC4178@please_ignore";
	Bytes mechs = tlv(ctx(0), tlv(tag_sequence, tlv(tag_oid, ntlmssp_oid)));
	Bytes hints = tlv(ctx(3), tlv(tag_sequence, tlv(ctx(0), tlv(tag_general_string,
		ByteView(reinterpret_cast<const uint8_t *>(hint), sizeof hint - 1)))));
	Bytes init = tlv(ctx(0), tlv(tag_sequence, cat({mechs, hints})));
	return tlv(tag_application0, cat({tlv(tag_oid, spnego_oid), init}));
}

Bytes encode_resp(std::optional<NegState> state, bool with_mech, ByteView response_token,
		  ByteView mech_list_mic)
{
	Bytes body;
	// Fields go in by ascending tag, the order decode_resp demands too, and absent or empty ones
	// are left out. State accept_incomplete alone gives a1 07 30 05 a0 03 0a 01 01.
	if (state) {
		uint8_t v = static_cast<uint8_t>(*state);
		// The views in the list point at a temporary and at the old body; cat copies both into a
		// new vector before either goes away.
		body = cat({body, tlv(ctx(0), tlv(tag_enumerated, ByteView(&v, 1)))});
	}
	if (with_mech)
		body = cat({body, tlv(ctx(1), tlv(tag_oid, ntlmssp_oid))});
	if (!response_token.empty())
		body = cat({body, tlv(ctx(2), tlv(tag_octets, response_token))});
	if (!mech_list_mic.empty())
		body = cat({body, tlv(ctx(3), tlv(tag_octets, mech_list_mic))});
	return tlv(ctx(1), tlv(tag_sequence, body));
}

} // namespace smb::spnego
