/*
 * Compiles the invoice's wire codec; it adds no functions.
 */
#include "state/records/instruments/invoice.hpp"

TESMIR_WIRE_INSTANTIATE(::tesmir::records::InvoiceRecord)
