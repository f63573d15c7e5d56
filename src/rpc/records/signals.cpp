#include "rpc/records/signals.hpp"

#include "crypto/encoding.hpp"
#include "state/signals/records.hpp"

namespace tesmir::rpc {

RpcReceivingKeys render_receiving_key(const state::signals::ReceivingKeysRecord& record) {
  const state::signals::ReceivingKeys& k = record.keys;
  RpcReceivingKeys out;
  out.account = k.account;
  out.ltc_pubkey.bytes = k.ltc_pubkey.bytes;
  out.ltc_network = k.ltc_network == records::LtcNetwork::Mainnet ? "mainnet" : "testnet";
  // One address, one text: the two members can never disagree.
  out.evm_address = "0x" + crypto::hex_encode(k.evm_address);
  out.arbitrum_address = out.evm_address;
  out.evm_chain_id = k.evm_chain_id;
  out.derivation_profile = k.derivation_profile;
  out.schema_rev = k.schema_rev;
  out.ltc_pop.bytes = k.ltc_pop.bytes;
  out.evm_pop.bytes = k.evm_pop.bytes;
  out.tx_id.bytes = record.tx_id;
  out.recorded_at = record.recorded_at;
  out.seq = record.seq;
  return out;
}

}  // namespace tesmir::rpc
