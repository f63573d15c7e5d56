#pragma once
// The transaction record together with every verb's layout, for code that builds or reads
// particular actions. Code that only holds, moves, measures or encodes transactions includes
// core/transaction_record.hpp and leaves the 235 verb layouts unparsed.
#include "core/actions/all.hpp"
#include "core/transaction_record.hpp"
