#pragma once
// Loans and credit between parties: offers, acceptance and disbursement, payers, defaults and
// cures, write-off and charge-off, payoff and exit, forbearance and servicers, friendly loans
// and the daily servicer. Value moves only where a verb or the servicer settles, each loan in
// one atomic transition.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
