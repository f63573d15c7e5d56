/*
 * Holds the single compiled copy of the halt and schedule codecs.
 */
#include "state/records/governance/governance_json.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::records::HaltInterval)
TESMIR_JSON_INSTANTIATE(::tesmir::records::AuthoritySchedule)
