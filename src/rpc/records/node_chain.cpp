#include "rpc/records/node_chain.hpp"

#include "core/build_profile.hpp"

namespace tesmir::rpc {

SerializationProfileView SerializationProfileView::from(const SerializationSourceProfile& p) {
  SerializationProfileView v;
  v.source_format_version = p.source_format_version;
  v.source_digest = p.source_digest;
  for (const auto& e : p.source_manifest) v.source_manifest.push_back({e.path, e.normalized_bytes, e.blake3});
  const DependencyBuildProvenance& d = p.dependency_build_provenance;
  BuildProvenanceView b;
  b.format_version = d.format_version;
  b.source_digest = d.source_digest;
  b.core_features = d.core_features;
  for (const auto& s : d.serialization_dependencies)
    b.serialization_dependencies.push_back({s.name, s.version, s.source, s.checksum, s.features});
  b.compiler = CompilerView{d.compiler.cxx, d.compiler.target};
  b.artifact_receipt_sha256 = d.artifact_receipt_sha256;
  v.dependency_build_provenance = std::move(b);
  return v;
}

}  // namespace tesmir::rpc

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcTransactionWork)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcTransactionStatus)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcRecentTransaction)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcNodeInfo)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::SerializationProfileView)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcPeers)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcGenesisVertexRoot)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcSupplyInvariant)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcOrdinalDigest)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcHumanityStakeBalance)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcOracleSnapshot)
