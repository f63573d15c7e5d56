#pragma once
// Every verb's layout. Include it where all 235 payload types must be complete (a call of
// Action::visit, or code that builds or reads verbs of many kinds, through
// core/transaction.hpp); elsewhere include the one verb's header that is needed. The tag
// tables in action.cpp and action_codec.cpp need none of the layouts: they take the
// addresses of the per-verb operations compiled in actions/verbs_*.cpp.
#include "core/action.hpp"
#include "core/actions/accreditation.hpp"
#include "core/actions/anchor_portfolio.hpp"
#include "core/actions/anchors_forecasts.hpp"
#include "core/actions/authority_obligation.hpp"
#include "core/actions/bonds_halt_agents.hpp"
#include "core/actions/bound_anchor.hpp"
#include "core/actions/child_chain.hpp"
#include "core/actions/claims_registry_oracle.hpp"
#include "core/actions/contracts_membership.hpp"
#include "core/actions/governance_relic_lifecycle.hpp"
#include "core/actions/guardian_registry.hpp"
#include "core/actions/instruments_groups.hpp"
#include "core/actions/loan_offer.hpp"
#include "core/actions/loan_replies.hpp"
#include "core/actions/loan_servicing.hpp"
#include "core/actions/native_deeds_covenants.hpp"
#include "core/actions/offers_promises.hpp"
#include "core/actions/offers_rain_faucet.hpp"
#include "core/actions/portfolio_records.hpp"
#include "core/actions/proposals_vows.hpp"
#include "core/actions/relic_mint.hpp"
#include "core/actions/savings_credit.hpp"
#include "core/actions/spend_lock_grant.hpp"
#include "core/actions/succession_authority.hpp"
#include "core/actions/transfer_timelock.hpp"
