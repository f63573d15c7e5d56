#pragma once
// Payment instruments: deposits, invoices and credit lines, conditional payments and ledger
// entries. A conditional's value is held by its record alone; an invoice moves value once; a
// credit line never lets the drawn total pass its ceiling.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
