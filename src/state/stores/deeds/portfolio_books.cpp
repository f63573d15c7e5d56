// The committed portfolio book reader.
#include "state/stores/deeds/portfolio_books.hpp"

#include "core/error.hpp"
#include "investment/portfolio.hpp"
#include "state/db.hpp"

namespace tesmir::state {

namespace {

using HostKind = SettlementHostError::Kind;

constexpr std::string_view kUnvalidated = "committed portfolio cannot be validated: ";

// Faults with a host error of the same kind borrow that error's display text, and Codec also
// carries the decoder's detail. Invalid has no such counterpart here, so its detail is returned as
// it stands.
std::string fault_text(const investment::RecordFault& f) {
  using investment::RecordError;
  switch (f.kind) {
    case RecordError::TooLarge: return SettlementHostError(HostKind::BookTooLarge).display();
    case RecordError::UnsupportedFormat: return SettlementHostError(HostKind::UnsupportedFormat).display();
    case RecordError::WrongChainOrBook: return SettlementHostError(HostKind::WrongChainOrBook).display();
    case RecordError::NotCanonical: return SettlementHostError(HostKind::NotCanonical).display();
    case RecordError::Codec: return SettlementHostError::codec(f.detail).display();
    case RecordError::Invalid: return f.detail;
  }
  return f.detail;
}

// A store failure carries the store's own text, without the error kind's prefix.
std::string store_text(const TesmirError& e) {
  // The field is used only when it exists and holds text; a Storage error without one falls back
  // to message(), as does every other kind.
  if (e.is(ErrorKind::Storage))
    if (const FieldValue* v = e.field("0"); v && v->as_text()) return *v->as_text();
  return e.message();
}

}  // namespace

std::expected<CommittedPortfolio, SettlementHostError> load_committed_portfolio(const StateDb& db,
                                                                                const investment::PortfolioId& id) {
  auto raw = db.get_meta(investment::portfolio_book_key(id));
  if (!raw) return std::unexpected(SettlementHostError::storage(store_text(raw.error())));
  // The outer check above catches a failed read and this one an empty result, so "not stored" and
  // "not readable" reach the caller as different kinds.
  if (!*raw) return std::unexpected(SettlementHostError(HostKind::BookMissing));
  // This view borrows the buffer inside `raw`, which therefore has to stay alive and unmoved until
  // the digest below is taken.
  const std::string_view bytes(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
  auto book = investment::decode_portfolio_record(bytes, id);
  if (!book) return std::unexpected(SettlementHostError::storage(std::string(kUnvalidated) + fault_text(book.error())));
  CommittedPortfolio out;
  out.digest = investment::portfolio_record_digest(bytes);
  out.revision = book->revision;
  // Moved last, because the revision is copied out of `book` just above.
  out.snapshot = std::move(*book);
  return out;
}

}  // namespace tesmir::state
