/*
 * Builds the witness script under which a gift is claimed with a hash preimage or refunded after a
 * deadline, and reads such a script back into its terms. The byte layout is written out in
 * build_gift_lock; parse_gift_lock_script walks a script with Cursor, passes the terms it finds to
 * that same builder and compares the bytes, so both directions share one set of key and locktime
 * rules. compose_gift_lock_from_params is the JSON entrance: it decodes the request, calls the
 * builder and hex-encodes the result. Failures travel as returned values, and no state is kept
 * between calls.
 */
#include "foreign/gift_lock.hpp"

#include <optional>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/sha.hpp"

namespace tesmir::foreign {

namespace {

// Indexed by the numeric value of GiftLockError::Kind, so entries must stay in enumerator order:
// Truncated is 3 and selects the "script truncated" text. The two locktime entries are format
// strings with one placeholder.
constexpr std::string_view kTexts[] = {
    "beneficiary key must be a valid compressed 33-byte secp256k1 point (segwit-v0 CHECKSIG verifies nothing else)",
    "gifter key must be a valid compressed 33-byte secp256k1 point (segwit-v0 CHECKSIG verifies nothing else)",
    "script does not match the canonical Type-M gift-lock template",
    "script truncated while parsing",
    "preimage does not match committed hashlock",
    "locktime {} is below the CLTV timestamp threshold (500000000) and would be read as a block height; a gift lock "
    "takes a unix-timestamp deadline",
    "locktime {} is above the gift-lock timestamp ceiling (4294967293)",
    "script reads as the template but is not the constructor's exact bytes (non-minimal push)",
    "a claim preimage longer than 80 bytes is consensus-valid but non-standard: the claim would not relay",
    "the claim branch needs the preimage and the refund branch must not carry one",
};

constexpr std::string_view kNote = "Node composes the script; wallet signs the foreign tx. Tesmir holds no LTC/BTC keys.";

// Script opcodes of the template.
enum : std::uint8_t {
  OP_IF = 0x63,
  OP_HASH160 = 0xA9,
  OP_EQUALVERIFY = 0x88,
  OP_CHECKSIG = 0xAC,
  OP_ELSE = 0x67,
  OP_CHECKLOCKTIMEVERIFY = 0xB1,
  OP_DROP = 0x75,
  OP_ENDIF = 0x68,
};
// In Script, the length bytes 76 to 78 are the OP_PUSHDATA opcodes, whose length follows in
// further bytes; push() treats them as a mismatch.
constexpr std::uint8_t kMaxDirectPush = 75;

using Kind = GiftLockError::Kind;
// Kinds that carry no locktime leave it 0. The defaulted equality compares that field too, so a
// stray value would make two errors of the same kind unequal.
std::unexpected<GiftLockError> refuse_gift_lock(Kind k, std::uint32_t locktime = 0) {
  return std::unexpected(GiftLockError{k, locktime});
}

// The size test must come first, because key[0] on an empty span is undefined. The prefix test
// turns away uncompressed keys (0x04) before the curve library is asked.
bool is_compressed_point(std::span<const std::uint8_t> key) {
  return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03) &&
         crypto::Secp256k1PublicKey::parse_compressed(key).has_value();
}

// Walks a script against the template: a missing byte is truncation, a different one a
// mismatch.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> s) : s_(s) {}
  // An empty result means success, so "if (auto e = ...)" enters its body on failure. The position
  // moves only on a match.
  std::optional<GiftLockError> expect(std::uint8_t op) {
    if (pos_ >= s_.size()) return GiftLockError{Kind::Truncated};
    if (s_[pos_] != op) return GiftLockError{Kind::TemplateMismatch};
    ++pos_;
    return std::nullopt;
  }
  // One direct push (length byte 0 to 75, then its bytes).
  std::expected<std::span<const std::uint8_t>, GiftLockError> push() {
    if (pos_ >= s_.size()) return std::unexpected(GiftLockError{Kind::Truncated});
    const std::uint8_t n = s_[pos_];
    if (n > kMaxDirectPush) return std::unexpected(GiftLockError{Kind::TemplateMismatch});
    // The check above ensures pos_ < size, so the subtraction cannot wrap. With 10 bytes, pos_ 4
    // and n 6, only 5 bytes remain and the push is truncated.
    if (s_.size() - pos_ - 1 < n) return std::unexpected(GiftLockError{Kind::Truncated});
    // A view into the caller's script, not a copy: it is valid only as long as those bytes are.
    // Length 0 gives an empty view and is no error here.
    auto out = s_.subspan(pos_ + 1, n);
    pos_ += 1 + n;
    return out;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::span<const std::uint8_t> s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string GiftLockError::message() const {
  const std::string_view text = kTexts[static_cast<std::size_t>(kind)];
  // The text is picked at run time, hence fmt::runtime: fmt otherwise checks format strings during
  // compilation.
  if (kind == Kind::LocktimeBelowThreshold || kind == Kind::LocktimeAboveCeiling)
    return fmt::format(fmt::runtime(text), locktime);
  return std::string(text);
}

std::expected<GiftLock, GiftLockError> build_gift_lock(std::span<const std::uint8_t> beneficiary_pubkey,
                                                       std::span<const std::uint8_t> gifter_pubkey,
                                                       const Hash20& hashlock_h160, std::uint32_t locktime) {
  // The checks run in a fixed order, so of several bad terms the first is reported: beneficiary
  // key, gifter key, then locktime. Parsing inherits this order.
  if (!is_compressed_point(beneficiary_pubkey)) return refuse_gift_lock(Kind::BeneficiaryKeyInvalid);
  if (!is_compressed_point(gifter_pubkey)) return refuse_gift_lock(Kind::GifterKeyInvalid);
  // Both bounds are themselves accepted. The lower one also ensures a nonzero fourth byte
  // (500000000 is 0x1DCD6500), so a four-byte push below is never a padded number.
  if (locktime < kLocktimeThreshold) return refuse_gift_lock(Kind::LocktimeBelowThreshold, locktime);
  if (locktime > kLocktimeCeiling) return refuse_gift_lock(Kind::LocktimeAboveCeiling, locktime);

  GiftLock g;
  g.beneficiary_pubkey.assign(beneficiary_pubkey.begin(), beneficiary_pubkey.end());
  g.gifter_pubkey.assign(gifter_pubkey.begin(), gifter_pubkey.end());
  g.hashlock_h160 = hashlock_h160;
  g.locktime = locktime;
  // The locktime as a minimal script number: a set bit 31 would read as negative, so a
  // zero byte follows it then.
  const bool wide = (locktime & 0x80000000u) != 0;
  Bytes& s = g.witness_script;
  // 103 is 24 bytes through OP_EQUALVERIFY, 35 for the beneficiary key push and its CHECKSIG, 1
  // for OP_ELSE, 7 for the locktime push and its two opcodes, 35 for the gifter key and 1 for
  // OP_ENDIF.
  s.reserve(wide ? 104 : 103);
  // OP_IF consumes the spender's top stack item: true takes the preimage branch, false the refund
  // branch after OP_ELSE.
  s.push_back(OP_IF);
  s.push_back(OP_HASH160);
  s.push_back(20);
  s.insert(s.end(), hashlock_h160.begin(), hashlock_h160.end());
  s.push_back(OP_EQUALVERIFY);
  s.push_back(33);
  s.insert(s.end(), beneficiary_pubkey.begin(), beneficiary_pubkey.end());
  s.push_back(OP_CHECKSIG);
  s.push_back(OP_ELSE);
  s.push_back(wide ? 5 : 4);
  // Lowest byte first: 500000000 becomes 00 65 CD 1D, and 4294967293 becomes FD FF FF FF followed
  // by the extra 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(locktime >> (8 * i)));
  if (wide) s.push_back(0);
  s.push_back(OP_CHECKLOCKTIMEVERIFY);
  // OP_CHECKLOCKTIMEVERIFY leaves its operand on the stack, so it has to be dropped before the
  // signature check.
  s.push_back(OP_DROP);
  s.push_back(33);
  s.insert(s.end(), gifter_pubkey.begin(), gifter_pubkey.end());
  s.push_back(OP_CHECKSIG);
  s.push_back(OP_ENDIF);

  // Hashed only once the last opcode is in place, since the output commits to the whole script.
  const auto digest = crypto::sha256(s);
  g.script_pubkey = {0x00, 0x20};
  g.script_pubkey.insert(g.script_pubkey.end(), digest.begin(), digest.end());
  return g;
}

std::expected<GiftLock, GiftLockError> parse_gift_lock_script(std::span<const std::uint8_t> script) {
  Cursor c(script);
  if (auto e = c.expect(OP_IF)) return std::unexpected(*e);
  if (auto e = c.expect(OP_HASH160)) return std::unexpected(*e);
  auto hashlock = c.push();
  if (!hashlock) return std::unexpected(hashlock.error());
  // push() lets through any length up to 75, and the copy into Hash20 below relies on exactly 20.
  // Key lengths are left to the builder, so a 32-byte key in an otherwise matching script is
  // reported as an invalid key, not as a template mismatch.
  if (hashlock->size() != 20) return refuse_gift_lock(Kind::TemplateMismatch);
  if (auto e = c.expect(OP_EQUALVERIFY)) return std::unexpected(*e);
  auto beneficiary = c.push();
  if (!beneficiary) return std::unexpected(beneficiary.error());
  if (auto e = c.expect(OP_CHECKSIG)) return std::unexpected(*e);
  if (auto e = c.expect(OP_ELSE)) return std::unexpected(*e);
  auto lock = c.push();
  if (!lock) return std::unexpected(lock.error());
  // A little-endian script number of at most five bytes, not negative, within 32 bits.
  if (lock->size() > 5) return refuse_gift_lock(Kind::TemplateMismatch);
  // 64 bits wide because a fifth byte is shifted by 32, which a 32-bit type cannot do.
  std::uint64_t locktime = 0;
  for (std::size_t i = 0; i < lock->size(); ++i) locktime |= std::uint64_t{(*lock)[i]} << (8 * i);
  // The top bit of the last byte is the sign, so FD FF FF FF without a trailing 00 is negative. An
  // empty push stays 0 and is refused later as below the threshold.
  if (!lock->empty() && (lock->back() & 0x80) != 0) return refuse_gift_lock(Kind::TemplateMismatch);
  // 00 00 00 00 01 reads as 4294967296, which the narrowing cast below would otherwise turn into
  // 0.
  if (locktime > 0xFFFFFFFFull) return refuse_gift_lock(Kind::TemplateMismatch);
  if (auto e = c.expect(OP_CHECKLOCKTIMEVERIFY)) return std::unexpected(*e);
  if (auto e = c.expect(OP_DROP)) return std::unexpected(*e);
  auto gifter = c.push();
  if (!gifter) return std::unexpected(gifter.error());
  if (auto e = c.expect(OP_CHECKSIG)) return std::unexpected(*e);
  if (auto e = c.expect(OP_ENDIF)) return std::unexpected(*e);
  if (!c.at_end()) return refuse_gift_lock(Kind::TemplateMismatch);

  Hash20 h{};
  std::copy(hashlock->begin(), hashlock->end(), h.begin());
  // Rebuilding applies the key and locktime rules and yields the bytes to compare with. A locktime
  // pushed as 00 65 CD 1D 00 also reads as 500000000, but the rebuilt push has four bytes, so the
  // scripts differ.
  auto built = build_gift_lock(*beneficiary, *gifter, h, static_cast<std::uint32_t>(locktime));
  if (!built) return built;
  // Any other encoding of the same terms (a padded locktime push) is refused: one script
  // per set of terms.
  if (!std::equal(built->witness_script.begin(), built->witness_script.end(), script.begin(), script.end()))
    return refuse_gift_lock(Kind::NonMinimalPush);
  return built;
}

bool preimage_matches_hashlock(std::span<const std::uint8_t> preimage, const Hash20& hashlock) {
  return crypto::hash160(preimage) == hashlock;
}

std::expected<json::Value, InvalidParams> compose_gift_lock_from_params(const json::Value& params) {
  const auto bad = [](std::string text) { return std::unexpected(InvalidParams{std::move(text)}); };
  const json::Value* hashlock_text = params.find("hashlock_h160_hex");
  // The second name is tried only when the first is absent; a first member that is present but not
  // a string is refused.
  if (hashlock_text == nullptr) hashlock_text = params.find("hashlock_hex");
  if (hashlock_text == nullptr || !hashlock_text->is_string()) return bad("missing hashlock_h160_hex");
  auto hashlock = decode_hex_param(hashlock_text->as_string(), "hashlock: ");
  if (!hashlock) return std::unexpected(hashlock.error());
  if (hashlock->size() != 20) return bad("hashlock_h160 must be 20 bytes");

  const json::Value* ben_text = params.find("beneficiary_pubkey_hex");
  if (ben_text == nullptr || !ben_text->is_string()) return bad("missing beneficiary_pubkey_hex");
  auto beneficiary = decode_hex_param(ben_text->as_string(), "beneficiary_pubkey: ");
  if (!beneficiary) return std::unexpected(beneficiary.error());

  const json::Value* gif_text = params.find("gifter_pubkey_hex");
  if (gif_text == nullptr || !gif_text->is_string()) return bad("missing gifter_pubkey_hex");
  auto gifter = decode_hex_param(gif_text->as_string(), "gifter_pubkey: ");
  if (!gifter) return std::unexpected(gifter.error());

  const json::Value* lt = params.find("locktime");
  // Holds the decimal digits of a locktime beyond 32 bits, so the refusal can quote them.
  // 4294967296 ends here, while 4294967295 fits and is refused by the builder's ceiling instead.
  std::optional<std::string> too_wide;
  std::uint32_t locktime = 0;
  if (lt != nullptr && lt->is_u64()) {
    if (lt->as_u64() > 0xFFFFFFFFull) too_wide = std::to_string(lt->as_u64());
    else locktime = static_cast<std::uint32_t>(lt->as_u64());
  } else if (lt != nullptr && lt->is_float() && !lt->float_literal().empty() &&
             lt->float_literal().find_first_not_of("0123456789") == std::string::npos) {
    // An integer literal too wide for 64 bits is still an unsigned integer.
    too_wide = lt->float_literal();
  } else {
    return bad("missing locktime (u32)");
  }
  if (too_wide)
    return bad("locktime " + *too_wide +
               " exceeds u32::MAX (4294967295); CLTV locktimes are 32-bit and this value cannot be represented "
               "without truncation");

  Hash20 h{};
  std::copy(hashlock->begin(), hashlock->end(), h.begin());
  auto lock = build_gift_lock(*beneficiary, *gifter, h, locktime);
  // Decoded keys were not measured above, so one of the wrong length is first refused here, with
  // the builder's text.
  if (!lock) return bad(lock.error().message());

  json::Object out;
  out.push_back("hashlock_h160_hex", crypto::hex_encode(lock->hashlock_h160));
  out.push_back("locktime", lock->locktime);
  out.push_back("note", std::string(kNote));
  out.push_back("script_pubkey_hex", crypto::hex_encode(lock->script_pubkey));
  out.push_back("witness_script_hex", crypto::hex_encode(lock->witness_script));
  return json::Value(std::move(out));
}

}  // namespace tesmir::foreign
