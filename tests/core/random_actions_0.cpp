// Random values of the verbs of run 0 (see random_actions.hpp).
#include "core/actions/all.hpp"
#include "core/random_actions.hpp"

TESMIR_DEFINE_RANDOM_ACTIONS(0, TESMIR_ACTION_PAYLOADS_0)
