#!/usr/bin/env python3
"""Canonical bytes of a genesis manifest, written independently of the node: the
operational keys removed from the top level, keys sorted, compact separators, non-ASCII
text left as it is. Pipe the output into `b3sum` for genesis_params_root.

    python3 canonical_bytes.py manifest.json | b3sum --no-names
"""
import json
import sys

OPERATIONAL_DENYLIST = [
    "sweep_loan_interval_seconds", "sweep_email_lock_interval_seconds",
    "sweep_matured_timelock_interval_seconds", "sweep_humanity_stake_interval_seconds",
    "sweep_guardian_transition_interval_seconds", "sweep_promise_chain_interval_seconds",
    "sweep_executor_interval_seconds", "pay_as_max_usd", "pay_as_enabled",
    "loan_warn_annual_rate_pct", "loan_block_annual_rate_pct", "loan_block_qv_collateral_pct",
    "friendly_loan_max_usd", "friendly_loan_fee_pct", "friendly_loan_min_fee_usd",
    "friendly_loan_qv_fee_pct", "friendly_loan_cancel_fee_pct", "pay_as_twap_max_daily_pct",
    "hedgeqv_twap_max_daily_pool_pct", "qvgc_min_reserve_ratio", "qvgc_investable_fraction",
    "hedgeqv_max_daily_exposure_usd", "min_attestors_pct_floor", "savings_max_per_wallet_usd",
    "savings_max_total_exposure_usd", "savings_max_annual_yield_pct",
    "superseding_hedger_weekly_usd", "superseding_hedger_daily_capacity_usd",
]

with open(sys.argv[1], "rb") as f:
    manifest = json.loads(f.read().decode("utf-8"))
if isinstance(manifest, dict):
    for key in OPERATIONAL_DENYLIST:
        manifest.pop(key, None)
text = json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
sys.stdout.buffer.write(text.encode("utf-8"))
