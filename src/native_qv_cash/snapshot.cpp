// The snapshot codec. Storage admission accepts exactly the states a deed can reach: the
// unfunded ledger, the freshly funded one and the one redeemed in full after maturity.
#include "native_qv_cash/snapshot.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "core/result.hpp"
#include "crypto/blake3.hpp"

namespace tesmir::native_qv_cash {

namespace {

using Kind = SnapshotError::Kind;

// Indexed by the numeric value of Kind, so the order must follow the enum in the header. A kind
// inserted in one place only would shift the names after it.
constexpr std::array<std::string_view, 14> kKindNames = {
    "TooLarge",        "Truncated",         "WrongMagic",         "UnsupportedVersion",     "InvalidTag",
    "WrongIdentity",   "RecordLimit",       "NonCanonicalOrder",  "TrailingBytes",          "LiabilityMismatch",
    "InvalidRevisionHistory", "InvalidFundingSeed", "UnreachableState", "InvalidLedger",
};

constexpr std::array<std::uint8_t, 4> kMagic = {'N', 'Q', 'V', 'L'};
// Follows the version word in format 2 only, which makes a clocked header four bytes longer before
// the identity.
constexpr std::array<std::uint8_t, 4> kClockedMarker = {'C', 'L', 'K', '2'};
constexpr std::string_view kDigestTagV1 = "tesmir:native-qv-deed:snapshot:v1";
constexpr std::string_view kDigestTagV2 = "tesmir:native-qv-deed:snapshot:v2";

// Fixed widths of the layout's rows.
constexpr std::size_t kGrantBytes = 104;
// A 32-byte id and an 8-byte time. These widths feed the size calculation, so a field added to a
// row in encode must be added here too.
constexpr std::size_t kExecutionBytes = 40;
// Identity 64, record id 32, execution 40, intent, sender and recipient 96, amount 16 and binding
// time 8 make 256.
constexpr std::size_t kProtectedBytes = 256;
// Identity 64, record id 32, execution 40, intent 32, grant 104, amount 16, policy version 2, two
// clocks of 81 each and the cancel limit 8 make 460.
constexpr std::size_t kClockedBytes = 460;
constexpr std::size_t kResolutionBytes = 72;
constexpr std::size_t kTrailerBytes = 16;

// Taking SnapshotError by value lets callers pass a Kind or a ledger Error, as its implicit
// constructors convert both.
std::unexpected<SnapshotError> fail_with(SnapshotError e) { return std::unexpected(e); }

// The unsigned type of a field's width (the 128-bit amounts have no standard trait).
template <class T>
struct Unsigned {
  using type = std::make_unsigned_t<T>;
};
template <>
struct Unsigned<u128> {
  using type = u128;
};

// ---- storage admission

SnapshotOutcome<void> validate(const Ledger& ledger) {
  // The ledger's own invariants come first, and a breach is reported as InvalidLedger with the
  // ledger's error inside.
  if (auto c = ledger.check(); !c) return fail_with(c.error());
  // Without a grant the funding rules below have nothing to apply to, so the ledger's own check
  // decides alone.
  if (!ledger.grant()) return {};
  const std::uint64_t purchases = ledger.purchases().size();
  std::uint64_t resolved = 0;
  for (const auto& [id, p] : ledger.purchases())
    if (!std::holds_alternative<purchase_status::Held>(p.status)) ++resolved;
  const std::uint64_t revision = ledger.revision();
  // Funding takes one revision, each purchase one more and each resolution another. Two purchases,
  // one of them resolved, therefore need at least revision 4.
  if (revision < 1 + purchases + resolved) return fail_with(Kind::InvalidRevisionHistory);
  // Every funding yields exactly this seed; equal reserves alone would not notice principal
  // reclassified as spendable profit.
  if (revision == 1 && (ledger.last_execution() != ledger.funding_execution() ||
                        ledger.principal_cash() != ledger.original_principal() || ledger.realized_cash() != 0 ||
                        purchases != 0))
    return fail_with(Kind::InvalidFundingSeed);
  // Applies at every revision of a funded ledger. A deed at revision 3 with one delivered purchase
  // passes the history count, as 3 is not below 1 + 1 + 1, but is still refused here.
  if (ledger.realized_cash() != 0 || purchases != 0) return fail_with(Kind::UnreachableState);
  if (revision == 1) return {};
  // Revision 1 is the funding and revision 2 the full redemption, so the principal must be gone
  // and the last execution must not precede maturity.
  if (revision == 2 && ledger.principal_cash() == 0 &&
      ledger.last_execution()->chain_time >= ledger.grant()->maturity)
    return {};
  return fail_with(Kind::UnreachableState);
}

// ---- writing

class Writer {
 public:
  // The size is only a reservation: a wrong estimate costs a reallocation and does not change the
  // bytes.
  explicit Writer(std::size_t size) { out_.reserve(size); }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  template <class T>
  void le(T v) {
    using U = typename Unsigned<T>::type;
    // The unsigned copy makes the shifts well defined for negative times and keeps their two's
    // complement bits.
    U u = static_cast<U>(v);
    // Lowest byte first: 0x0102 goes out as 02 then 01. The width comes from the argument's type,
    // so a field whose type changes in the ledger also changes the layout and no longer matches
    // the type that decode names.
    for (std::size_t i = 0; i < sizeof(T); ++i, u = static_cast<U>(u >> 8)) out_.push_back(static_cast<std::uint8_t>(u));
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void identity(const Identity& i) {
    raw(i.chain_domain);
    raw(i.deed_id);
  }
  void execution(const Execution& e) {
    raw(e.id);
    le(e.chain_time);
  }
  void grant(const GrantTerms& g) {
    raw(g.grantor);
    raw(g.beneficiary);
    le(g.maturity);
    raw(g.grant_commitment);
  }
  void clock(const FundingClock& c) {
    raw(c.history_reference);
    raw(c.halt_ledger_commitment);
    le(c.wall_seconds);
    le(c.active_seconds);
    byte(c.is_halted ? 1 : 0);
  }
  // Moves the buffer out, so the writer is finished after this call.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Must mirror encode field by field, because encode compares this number with the input ceiling
// before it writes. A bare format-1 ledger comes to 151 bytes, and the four optional rows and the
// binding time bring it to 599.
std::size_t snapshot_encoded_size(const Ledger& l, bool clocked) {
  std::size_t n = kMagic.size() + 2 + (clocked ? kClockedMarker.size() : 0) + 64;
  n += 1 + (l.grant() ? kGrantBytes : 0);
  n += 1 + (l.funding_execution() ? kExecutionBytes : 0);
  n += 1 + (l.funding_binding_at() ? 8 : 0);
  n += 1 + (l.protected_funding() ? kProtectedBytes : 0);
  n += clocked ? kClockedBytes : 0;
  // Three 16-byte amounts and the 8-byte revision.
  n += 56;
  n += 1 + (l.last_execution() ? kExecutionBytes : 0);
  n += 4;
  // A held purchase takes the minimum of 153 bytes. A resolved one adds its execution and
  // evidence, 72 bytes, for 225.
  for (const auto& [id, p] : l.purchases())
    n += snapshot::MIN_PURCHASE_BYTES + (std::holds_alternative<purchase_status::Held>(p.status) ? 0 : kResolutionBytes);
  return n + kTrailerBytes;
}

// ---- reading

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }

  SnapshotOutcome<std::span<const std::uint8_t>> take(std::size_t n) {
    // Comparing with what is left, rather than adding n to pos_, cannot overflow. A refused read
    // leaves the position unmoved, so pos_ never passes the end of the input.
    if (remaining() < n) return fail_with(Kind::Truncated);
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <class T>
  SnapshotOutcome<T> le() {
    auto b = TESMIR_TRY(take(sizeof(T)));
    using U = typename Unsigned<T>::type;
    U u = 0;
    // Walks from the last byte down, so the most significant byte enters first: 02 01 gives 1,
    // then 0x0102.
    for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | b[i]);
    return static_cast<T>(u);
  }
  SnapshotOutcome<Id> id() {
    auto b = TESMIR_TRY(take(32));
    Id out{};
    std::memcpy(out.data(), b.data(), 32);
    return out;
  }
  // A one-byte 0/1 value: an option's tag or a flag.
  SnapshotOutcome<bool> flag() {
    auto b = TESMIR_TRY(take(1));
    // Accepting other nonzero values as true would give one ledger several encodings, and decoding
    // then encoding would no longer return the input.
    if (b[0] > 1) return fail_with(Kind::InvalidTag);
    return b[0] == 1;
  }
  SnapshotOutcome<Identity> identity() {
    Identity i;
    i.chain_domain = TESMIR_TRY(id());
    i.deed_id = TESMIR_TRY(id());
    return i;
  }
  SnapshotOutcome<Execution> execution() {
    Execution e;
    e.id = TESMIR_TRY(id());
    e.chain_time = TESMIR_TRY(le<std::int64_t>());
    return e;
  }
  SnapshotOutcome<GrantTerms> grant() {
    GrantTerms g;
    g.grantor = TESMIR_TRY(id());
    g.beneficiary = TESMIR_TRY(id());
    g.maturity = TESMIR_TRY(le<std::int64_t>());
    g.grant_commitment = TESMIR_TRY(id());
    return g;
  }
  SnapshotOutcome<FundingClock> clock() {
    FundingClock c;
    c.history_reference = TESMIR_TRY(id());
    c.halt_ledger_commitment = TESMIR_TRY(id());
    c.wall_seconds = TESMIR_TRY(le<std::int64_t>());
    c.active_seconds = TESMIR_TRY(le<std::int64_t>());
    c.is_halted = TESMIR_TRY(flag());
    return c;
  }
  // Reads the tag and calls read only when it is 1, so an absent value takes up just the tag byte.
  template <class T, class F>
  SnapshotOutcome<std::optional<T>> option(F&& read) {
    if (!TESMIR_TRY(flag())) return std::optional<T>{};
    auto value = TESMIR_TRY(read());
    return std::optional<T>(std::move(value));
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string SnapshotError::to_string() const {
  std::string s(kKindNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::InvalidLedger) {
    s += '(';
    s += error_name(ledger);
    s += ')';
  }
  return s;
}

namespace snapshot {

// The version follows from the ledger's content and is not chosen by the caller, so a ledger has
// one format.
std::uint16_t format_version(const Ledger& ledger) {
  return ledger.clocked_protected_funding() ? CLOCKED_FORMAT_VERSION : FORMAT_VERSION;
}

SnapshotOutcome<Bytes> encode(const Ledger& ledger) {
  // Admission runs before any byte is written, so a state that decode would refuse is not stored
  // in the first place.
  TESMIR_TRY(validate(ledger));
  auto liabilities = ledger.total_liabilities();
  if (!liabilities) return fail_with(liabilities.error());
  const bool clocked = ledger.clocked_protected_funding().has_value();
  const std::size_t size = snapshot_encoded_size(ledger, clocked);
  // The same ceiling that decode applies, so encode does not produce a snapshot too long to be
  // read back.
  if (size > MAX_ENCODED_BYTES) return fail_with(Kind::TooLarge);

  Writer w(size);
  w.raw(kMagic);
  w.le(format_version(ledger));
  if (clocked) w.raw(kClockedMarker);
  w.identity(ledger.identity());
  w.byte(ledger.grant() ? 1 : 0);
  if (ledger.grant()) w.grant(*ledger.grant());
  w.byte(ledger.funding_execution() ? 1 : 0);
  if (ledger.funding_execution()) w.execution(*ledger.funding_execution());
  w.byte(ledger.funding_binding_at() ? 1 : 0);
  if (ledger.funding_binding_at()) w.le(*ledger.funding_binding_at());
  w.byte(ledger.protected_funding() ? 1 : 0);
  if (const auto& b = ledger.protected_funding()) {
    w.identity(b->identity);
    w.raw(b->protected_record_id);
    w.execution(b->original_execution);
    w.raw(b->original_intent);
    w.raw(b->sender);
    w.raw(b->recipient);
    w.le(b->amount);
    w.le(b->binding_at);
  }
  // This block has no presence tag, because the version and marker at the start already say that
  // it follows.
  if (clocked) {
    const ClockedSuspenseReleasePlan& c = *ledger.clocked_protected_funding();
    const ClockedSuspenseBinding& b = c.binding();
    w.identity(b.identity);
    w.raw(b.protected_record_id);
    w.execution(b.original_execution);
    w.raw(b.original_intent);
    w.grant(b.grant);
    w.le(b.amount);
    w.le(b.clock_policy_version);
    w.clock(b.creation_clock);
    w.le(b.cancel_until_active);
    w.clock(c.processing_clock());
  }
  w.le(ledger.original_principal());
  w.le(ledger.principal_cash());
  w.le(ledger.realized_cash());
  w.le(ledger.revision());
  w.byte(ledger.last_execution() ? 1 : 0);
  if (ledger.last_execution()) w.execution(*ledger.last_execution());
  // The count is fixed at four bytes, which the size calculation and decode both assume.
  w.le(static_cast<std::uint32_t>(ledger.purchases().size()));
  for (const auto& [id, p] : ledger.purchases()) {
    w.raw(p.terms.purchase_id);
    w.raw(p.terms.maker);
    w.le(p.terms.amount);
    w.raw(p.terms.order_commitment);
    w.execution(p.reserved_at);
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, purchase_status::Held>) {
            w.byte(0);
          } else {
            // The tags are 0 for held, 1 for delivered and 2 for excluded. The last is the
            // fallback, so a new status type would be written as 2 unless it gets a branch of its
            // own.
            w.byte(std::is_same_v<S, purchase_status::Delivered> ? 1 : 2);
            w.execution(s.execution);
            w.raw(s.evidence_reference);
          }
        },
        p.status);
  }
  w.le(*liabilities);
  return w.take();
}

SnapshotOutcome<Ledger> decode(std::span<const std::uint8_t> bytes, const Identity& expected) {
  // Both bounds come before any field is read or anything allocated.
  if (bytes.size() > MAX_ENCODED_BYTES) return fail_with(Kind::TooLarge);
  // A zero expected identity is a caller error, reported as InvalidLedger(ZeroIdentity) before the
  // input is looked at.
  if (is_zero(expected.chain_domain) || is_zero(expected.deed_id)) return fail_with(Error::ZeroIdentity);
  Reader r(bytes);
  auto magic = TESMIR_TRY(r.take(kMagic.size()));
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return fail_with(Kind::WrongMagic);
  const auto version = TESMIR_TRY(r.le<std::uint16_t>());
  bool clocked = false;
  if (version == CLOCKED_FORMAT_VERSION) {
    // A changed version word alone never reinterprets format-1 bytes.
    auto marker = TESMIR_TRY(r.take(kClockedMarker.size()));
    if (!std::equal(marker.begin(), marker.end(), kClockedMarker.begin())) return fail_with(Kind::UnsupportedVersion);
    clocked = true;
  } else if (version != FORMAT_VERSION) {
    return fail_with(Kind::UnsupportedVersion);
  }
  LedgerParts p;
  p.identity = TESMIR_TRY(r.identity());
  // Checked as soon as it is read, so a snapshot of another deed is refused before its funding
  // fields are parsed.
  if (p.identity != expected) return fail_with(Kind::WrongIdentity);
  p.grant = TESMIR_TRY(r.option<GrantTerms>([&] { return r.grant(); }));
  p.funded_at = TESMIR_TRY(r.option<Execution>([&] { return r.execution(); }));
  p.binding_at = TESMIR_TRY(r.option<Time>([&] { return r.le<std::int64_t>(); }));
  p.protected_funding = TESMIR_TRY(r.option<SuspenseBinding>([&]() -> SnapshotOutcome<SuspenseBinding> {
    SuspenseBinding b;
    b.identity = TESMIR_TRY(r.identity());
    b.protected_record_id = TESMIR_TRY(r.id());
    b.original_execution = TESMIR_TRY(r.execution());
    b.original_intent = TESMIR_TRY(r.id());
    b.sender = TESMIR_TRY(r.id());
    b.recipient = TESMIR_TRY(r.id());
    b.amount = TESMIR_TRY(r.le<u128>());
    b.binding_at = TESMIR_TRY(r.le<std::int64_t>());
    return b;
  }));
  if (clocked) {
    ClockedSuspenseBinding b;
    b.identity = TESMIR_TRY(r.identity());
    b.protected_record_id = TESMIR_TRY(r.id());
    b.original_execution = TESMIR_TRY(r.execution());
    b.original_intent = TESMIR_TRY(r.id());
    b.grant = TESMIR_TRY(r.grant());
    b.amount = TESMIR_TRY(r.le<u128>());
    b.clock_policy_version = TESMIR_TRY(r.le<std::uint16_t>());
    b.creation_clock = TESMIR_TRY(r.clock());
    b.cancel_until_active = TESMIR_TRY(r.le<std::int64_t>());
    const FundingClock processing = TESMIR_TRY(r.clock());
    // The release plan is not stored as such. It is prepared again from the binding and the
    // processing clock, so stored values must pass the same preparation, and its refusal ends the
    // decoding.
    auto plan = ClockedSuspenseReleasePlan::prepare(b, processing);
    if (!plan) return fail_with(plan.error());
    p.clocked_protected_funding = std::move(*plan);
  }
  p.original_principal = TESMIR_TRY(r.le<u128>());
  p.principal_cash = TESMIR_TRY(r.le<u128>());
  p.realized_cash = TESMIR_TRY(r.le<u128>());
  p.revision = TESMIR_TRY(r.le<std::uint64_t>());
  p.last_execution = TESMIR_TRY(r.option<Execution>([&] { return r.execution(); }));

  const std::uint32_t count = TESMIR_TRY(r.le<std::uint32_t>());
  if (count > MAX_PURCHASES) return fail_with(Kind::RecordLimit);
  // A count the rest of the input cannot hold is refused before the map is built.
  if (r.remaining() < std::size_t{count} * snapshot::MIN_PURCHASE_BYTES + kTrailerBytes) return fail_with(Kind::Truncated);
  // Points at the key stored in the map, because the local purchase ends with each turn of the
  // loop.
  const Id* previous = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    Purchase purchase;
    purchase.terms.purchase_id = TESMIR_TRY(r.id());
    // Strictly ascending ids rule out duplicates as well as disorder, so the insertion below
    // always adds a new entry.
    if (previous && !(*previous < purchase.terms.purchase_id)) return fail_with(Kind::NonCanonicalOrder);
    purchase.terms.maker = TESMIR_TRY(r.id());
    purchase.terms.amount = TESMIR_TRY(r.le<u128>());
    purchase.terms.order_commitment = TESMIR_TRY(r.id());
    purchase.reserved_at = TESMIR_TRY(r.execution());
    // Read as a raw byte because flag would refuse the third value.
    const auto tag = TESMIR_TRY(r.take(1))[0];
    if (tag > 2) return fail_with(Kind::InvalidTag);
    if (tag == 0) {
      purchase.status = purchase_status::Held{};
    } else {
      const Execution execution = TESMIR_TRY(r.execution());
      const Id evidence = TESMIR_TRY(r.id());
      if (tag == 1) purchase.status = purchase_status::Delivered{execution, evidence};
      else purchase.status = purchase_status::Excluded{execution, evidence};
    }
    // Since the ids ascend, the end is the right hint and each insertion avoids a search.
    auto at = p.purchases.emplace_hint(p.purchases.end(), purchase.terms.purchase_id, std::move(purchase));
    previous = &at->first;
  }
  // Repeats the liabilities that encode counted. It can be compared only after the ledger is
  // rebuilt, so it is kept until the end.
  const u128 trailer = TESMIR_TRY(r.le<u128>());
  if (r.remaining() != 0) return fail_with(Kind::TrailingBytes);

  Ledger ledger = Ledger::from_parts(std::move(p));
  // The reader has checked only the form of the fields. This applies the same admission as encode,
  // and the liabilities are counted again only once it has passed.
  TESMIR_TRY(validate(ledger));
  if (*ledger.total_liabilities() != trailer) return fail_with(Kind::LiabilityMismatch);
  return ledger;
}

}  // namespace snapshot

SnapshotOutcome<SnapshotDigest> native_deed_snapshot_digest(const Ledger& ledger) {
  SnapshotDigest out;
  // Encoding includes admission, so a ledger that may not be stored gets no digest either.
  out.bytes = TESMIR_TRY(snapshot::encode(ledger));
  out.format_version = snapshot::format_version(ledger);
  // Each format has its own tag, so digests of the two formats are taken over different prefixes.
  const std::string_view tag = out.format_version == snapshot::CLOCKED_FORMAT_VERSION ? kDigestTagV2 : kDigestTagV1;
  // The tag with its terminating zero byte (34 bytes), then the whole snapshot.
  const std::uint8_t terminator[1] = {0};
  crypto::Blake3Hasher h;
  // A string_view leaves out the final zero, so it is fed separately. The result carries the same
  // bytes that were hashed, and the caller need not encode again.
  h.update(tag).update(terminator).update(out.bytes);
  out.digest = h.finalize();
  return out;
}

}  // namespace tesmir::native_qv_cash
