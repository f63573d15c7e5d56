// Random values of the verbs of run 5 (see random_actions.hpp).
#include "core/actions/all.hpp"
#include "core/random_actions.hpp"

TESMIR_DEFINE_RANDOM_ACTIONS(5, TESMIR_ACTION_PAYLOADS_5)
