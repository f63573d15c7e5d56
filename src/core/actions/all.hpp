#pragma once
// Every verb's layout. Include it where all 235 payload types must be complete (a call of
// Action::visit, or code that builds or reads verbs of many kinds, through
// core/transaction.hpp); elsewhere include the header of the family that binds the verb
// (actions/<family>.hpp), or actions/shared.hpp for the records several families carry. The
// tag tables in action.cpp and action_codec.cpp need none of the layouts: they take the
// addresses of the per-verb operations compiled in actions/verbs_*.cpp.
#include "core/action.hpp"
#include "core/actions/accounts.hpp"
#include "core/actions/authority.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/deeds.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/instruments.hpp"
#include "core/actions/loans.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/actions/offers.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/shared.hpp"
#include "core/actions/succession.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "core/actions/verifiers.hpp"
