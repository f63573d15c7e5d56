#pragma once
// The reference deed engine: native QV cash deeds, the version-1 strategy host's records and
// the version-2 deed commands (postings, funding, valuation, intents, receipts, corpus,
// deliveries) with the anchor portfolio commands. At every commit a deed's value is in exactly
// one place, and a command's plan is applied entirely or not at all.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/deeds/corpus_listing.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/funding_support.hpp"
#include "state/families/deeds/native_strategy_record.hpp"
#include "state/families/deeds/native_verbs.hpp"
#include "state/families/deeds/reference_math.hpp"
#include "state/families/deeds/signal_records.hpp"
