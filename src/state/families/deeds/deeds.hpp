#pragma once
// The deed engine. The M4, native QV, native strategy and reference deeds that its verbs,
// records, keys and messages name are kinds of deed of this one engine, which lives under the
// deeds folders (families/deeds, records/deeds, stores/deeds, the RPC's deed_* bodies): native
// QV cash deeds, the version-1 strategy host's records and the version-2 deed commands
// (postings, funding, valuation, intents, receipts, corpus, deliveries) with the anchor
// portfolio commands. At every commit a deed's value is in exactly one place, and a command's
// plan is applied entirely or not at all.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/deeds/corpus_listing.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/funding_support.hpp"
#include "state/families/deeds/strategy_record.hpp"
#include "state/families/deeds/verbs.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/families/deeds/signal_records.hpp"
