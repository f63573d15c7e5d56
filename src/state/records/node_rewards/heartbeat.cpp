/*
 * Instantiates the JSON codec for HeartbeatRecord, so other sources can link it.
 */
#include "state/records/node_rewards/heartbeat_json.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::records::HeartbeatRecord)
