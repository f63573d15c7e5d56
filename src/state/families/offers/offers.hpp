#pragma once
// Receive-consent offers: value that has left its owner and waits for its recipient, in
// exactly one offer record until it is accepted, declined, awarded or lapses back.
//
// The only header of this family that other code includes: the set of payment references a
// transaction has matched, which the verbs that pay into a require-match account share.

namespace tesmir::engine {

// The payment references an earlier action of the transaction matched against a recipient's
// require-match policy: one reference pays once (`c.staging.first_use<MatchedPaymentReferences>`).
struct MatchedPaymentReferences {};

}  // namespace tesmir::engine
