// The anchor portfolio verbs (227 and 228): one command per transaction against one book,
// naming the revision and digest it was prepared on. The handler moves no value itself; every
// claim of the book moves inside the portfolio host, and a book reaches the store only after
// the host's admission rule accepted it, so what is stored can always be loaded again.
#include <variant>

#include "core/actions/deeds.hpp"
#include "core/auth_policy.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "investment/portfolio.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/verbs.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/records/account.hpp"
#include "state/stores/deeds/portfolio_books.hpp"

namespace tesmir::engine {

namespace {

namespace inv = investment;
using HostKind = state::SettlementHostError::Kind;

// Turns a host refusal into the engine's error, keeping the host's text.
TesmirError host_error(const inv::PortfolioHostError& e) {
  // Only a codec failure says the node itself could not write the request.
  if (e.kind() == inv::PortfolioHostError::Kind::CodecFailed) return TesmirError::Storage(ErrorText(e.text()));
  return TesmirError::Other(ErrorText(e.text()));
}

// Separates faults in stored data or in the store itself from refusals of the request.
// StateChanged, AlreadyExists and BookTooLarge fall to the default and are ordinary refusals; a
// new kind does too unless it is listed above.
TesmirError settlement_error(const state::SettlementHostError& e) {
  switch (e.kind()) {
    case HostKind::UnsupportedFormat:
    case HostKind::WrongChainOrBook:
    case HostKind::NotCanonical:
    case HostKind::Codec:
    case HostKind::RollbackFailed:
    case HostKind::CommitUncertain:
      return TesmirError::Storage(ErrorText(e.display()));
    case HostKind::Storage:
      return TesmirError::Storage(ErrorText(e.text()));
    default:
      return TesmirError::Other(ErrorText(e.display()));
  }
}

// The commands that can move value out of the sender's reach.
bool is_value_out(const PortfolioCommand& command) {
  // Creating a deed counts in both forms, as a direct command and wrapped in an accounting
  // command. A new command that pays out must be added here, or the account's spend protections
  // won't apply to it.
  if (std::holds_alternative<portfolio_command::CreateDeed>(command)) return true;
  const auto* a = std::get_if<portfolio_command::Accounting>(&command);
  return a && (std::holds_alternative<accounting_command::CreateDeed>(a->command) ||
               std::holds_alternative<accounting_command::OpenQuote>(a->command) ||
               std::holds_alternative<accounting_command::ReserveAccountWithdrawal>(a->command) ||
               std::holds_alternative<accounting_command::AmendUnsignedWithdrawal>(a->command));
}

// A store failure reported as a storage error (it is one already).
TesmirError as_storage_error(const TesmirError& e) {
  return e.is(ErrorKind::Storage) ? e : TesmirError::Storage(ErrorText(e.message()));
}

// The pointer is borrowed from the action. Null means another kind of action, or one that carries
// no request.
const PortfolioRequest* request_of(const Action& a) {
  if (const auto* e = a.get_if<AnchorPortfolioExecute>()) return e->request.get();
  if (const auto* x = a.get_if<AnchorPortfolioExit>()) return x->request.get();
  return nullptr;
}

Result<std::string> encoded_record(const inv::PortfolioSnapshot& book) {
  auto bytes = inv::encode_portfolio_record(book);
  if (bytes) return std::move(*bytes);
  // A book too large to store is reported as a refusal through the default case of
  // settlement_error, not as a storage fault.
  if (bytes.error().kind == inv::RecordError::TooLarge)
    return fail(settlement_error(state::SettlementHostError(HostKind::BookTooLarge)));
  return fail(settlement_error(state::SettlementHostError::codec(bytes.error().detail)));
}

}  // namespace

// Both verbs take this path: check the request and sender, build the next book in memory, encode
// it, then write it as the final step. An error before that leaves the stored book as it was.
VerbResult apply_anchor_portfolio(const VerbCtx& c, const Id32& chain_identity) {
  (void)TESMIR_TRY(check_portfolio_sole_action(c.tx.actions));
  const PortfolioRequest* request = request_of(c.action);
  if (!request) return fail(refuse<DeedsText::NotPortfolioAction>());
  // The command below runs as the transaction's `from` account while the protections are read from
  // the sender, so the two must be the same account.
  if (c.sender.account_id != c.tx.from) return fail(TesmirError::InvalidSignature());
  // Only commands that can send value out are held back; a locked or delayed account can still run
  // the others.
  if (is_value_out(request->command)) {
    if (TESMIR_TRY(is_spend_locked(c.sender.lock_marker))) return fail(TesmirError::AccountLocked());
    // Refuses only when the feature is on and its delay is not zero; enabled with a delay of 0
    // passes.
    if (c.sender.type_k_enabled && c.sender.type_k_delay_secs != 0)
      return fail(refuse<DeedsText::PortfolioProtectedSend>());
  }
  TESMIR_TRY(c.staging.require_bracket());
  // The bytes are discarded: encoding here only proves that the request has a canonical form
  // before any book is read.
  if (auto bytes = inv::portfolio_request_canonical_bytes(*request); !bytes)
    return fail(host_error(inv::request_codec_error(bytes.error())));
  // A request prepared for another chain stops here, before its identity is used to form a storage
  // key.
  if (request->identity.chain_domain != chain_identity)
    return fail(host_error(inv::PortfolioHostError(inv::PortfolioHostError::Kind::IdentityDiffers)));

  const std::string key = inv::portfolio_book_key(request->identity);
  const std::int64_t now = c.site.chain_now;
  const Id32& tx_id = c.tx.tx_id.bytes;
  inv::PortfolioSnapshot next;
  if (std::holds_alternative<portfolio_command::OpenBook>(request->command)) {
    // Opening expects no earlier book, expressed as revision 0 with an all-zero digest. The book
    // is then stored at revision 1, so a repeat of the opening request meets AlreadyExists.
    const bool fresh = request->expected_revision == 0 && request->expected_digest == Id32{};
    if (!fresh) return fail(settlement_error(state::SettlementHostError(HostKind::StateChanged)));
    auto stored = c.view.meta(key);
    if (!stored) return fail(as_storage_error(stored.error()));
    if (*stored) return fail(settlement_error(state::SettlementHostError(HostKind::AlreadyExists)));
    inv::PortfolioSnapshot first;
    first.identity = request->identity;
    first.revision = 1;
    first.chain_time = now;
    first.last_execution_id = tx_id;
    // The first book goes through the host's validation too, and the validated snapshot it returns
    // is what gets stored.
    auto valid = inv::validate_portfolio_snapshot(std::move(first));
    if (!valid) return fail(host_error(valid.error()));
    next = std::move(*valid);
  } else {
    auto committed = c.view.read<&state::load_committed_portfolio>(request->identity);
    if (!committed) return fail(settlement_error(committed.error()));
    // Both must match the committed book. A request prepared on revision 4 is refused once the
    // store holds revision 5, and the digest catches a book with the same revision but different
    // contents.
    if (request->expected_revision != committed->revision || request->expected_digest != committed->digest)
      return fail(settlement_error(state::SettlementHostError(HostKind::StateChanged)));
    // The host works from the committed snapshot and returns a new one, so a refused command
    // leaves nothing to undo here.
    auto applied = inv::apply_portfolio_command(committed->snapshot, request->command, c.tx.from.bytes, now, tx_id);
    if (!applied) return fail(host_error(applied.error()));
    next = std::move(*applied);
  }
  // Encoded before the write, so a book that can't be encoded or is too large never replaces the
  // stored one.
  const std::string record = TESMIR_TRY(encoded_record(next));
  return c.staging.put_meta_now(key, record);
}

}  // namespace tesmir::engine
