#pragma once
// Payment instruments: deposits, invoices and credit lines, conditional payments, ledger
// entries and savings. A conditional's value is held by its record alone; an invoice moves
// value once; a credit line never lets the drawn total pass its ceiling; savings move only
// between an account's balance and its own savings lock.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
