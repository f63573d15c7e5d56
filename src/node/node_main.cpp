#include "node/node_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "node/apply_loop.hpp"
#include "node/background.hpp"
#include "node/cli.hpp"
#include "node/disk_watch.hpp"
#include "node/fleet_comms.hpp"
#include "node/keyfile.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/network_start.hpp"
#include "node/pipeline.hpp"
#include "node/release_trust.hpp"
#include "node/rpc_exposure.hpp"
#include "node/rpc_start.hpp"
#include "node/runtime.hpp"
#include "node/shutdown.hpp"
#include "node/startup.hpp"
#include "node/storage_provider.hpp"
#include "node/tasks.hpp"
#include "node/text.hpp"
#include "state/db.hpp"

namespace tesmir::node {

namespace {

// Help, version and usage errors end the process here, inside the main task. Output that
// cannot be written (a full disk, a closed pipe) is a failure, never status 0.
[[noreturn]] void finish_with(const ParseExit& exit) {
  FILE* out = exit.to_stdout ? stdout : stderr;
  const bool written = std::fwrite(exit.text.data(), 1, exit.text.size(), out) == exit.text.size();
  const bool flushed = std::fflush(out) == 0;
  if (!written || !flushed) {
    std::fprintf(stderr, "Error: writing the %s failed\n", exit.to_stdout ? "help or version text" : "usage error");
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(exit.status);
}

}  // namespace

std::expected<void, NodeError> node_main(Runtime& rt, const std::vector<std::string>& argv, StoreWatch* store) {
  const EnvLookup env = [](const char* name) { return env_or_null(name); };
  ParseOutcome parsed = parse_args(argv, env);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) finish_with(*exit);
  const Args args = std::get<Args>(std::move(parsed));

  if (args.verify_update) return run_verify_update();
  if (auto e = check_rpc_exposure(args.rpc_addr, env("TESMIR_RPC_AUTH_TOKEN")); !e) return std::unexpected(e.error());

  // Each transaction's state root runs its independent halves on the workers, and the build
  // of its caches, before anything else writes, its account leaves; start-up's supply check
  // reads the accounts in ranges side by side there.
  auto ledger = start_ledger(args, env, [&rt](state::StateDb& db) { db.set_parallel(rt.parallel_for()); });
  if (!ledger) return std::unexpected(ledger.error());
  if (store) *store = StoreWatch{ledger->db, true};
  warm_apply_caches(*ledger);
  NodePipeline pipeline = start_pipeline(rt, *ledger);
  auto network = start_network(rt, args, *ledger, pipeline, env);
  if (!network) return std::unexpected(network.error());
  // A start-up that fails from here on ends the network before its handle and the pipeline its
  // sessions feed go out of scope; after the loop the network is stopped in its turn below.
  struct NetworkStop {
    NetworkHandle& network;
    ~NetworkStop() { stop_network(network); }
  } network_stop{*network};

  auto faucet_key = load_faucet_keypair(env("TESMIR_FAUCET_KEYFILE"));
  if (!faucet_key) return std::unexpected(faucet_key.error());
  // Kept until the main task ends.
  const std::shared_ptr<StorageProvider> storage_provider = start_storage_provider(args, ledger->db, env);

  // A node without an operator key cannot advance the frontier; it runs only when told so.
  if (!args.operator_keyfile && !args.offline && !args.no_emitter)
    return std::unexpected(NodeError::plain(
        "no operator keyfile: this node cannot advance the frontier and would be stalled from its first second while "
        "still answering reads. Pass --operator-keyfile <path> to emit, or --no-emitter (or --offline) if a "
        "non-emitting node is intended."));
  auto operator_key = load_operator_keypair(args.operator_keyfile);
  if (!operator_key) return std::unexpected(operator_key.error());
  const auto started = std::chrono::steady_clock::now();

  RpcNetworkView network_view = rpc_network_view(*network);
  network_view.log_budget = pipeline.log_budget;
  auto rpc = start_rpc_server(rt, args, *ledger, *operator_key, *faucet_key, make_try_submit(pipeline.node_tx),
                              std::move(network_view), env);
  if (!rpc) return std::unexpected(rpc.error());
  // The RPC service holds its own copy of the faucet key; no other copy is kept.
  faucet_key->reset();

  start_dht_rendezvous(rt, args, *ledger, *network);
  start_background_tasks(rt, ledger->engine, args);
  spawn_disk_watch(rt, ledger->db);
  auto fleet = start_fleet_comms(rt, args,
                                 FleetInputs{*operator_key, ledger->db, ledger->engine, pipeline.node_tx, network->peer_id,
                                             network->established_connections, started, ledger->data_dir});
  if (!fleet) return std::unexpected(fleet.error());

  auto termination = std::make_shared<Termination>();
  if (auto s = install_signal_handlers(rt, termination); !s) return std::unexpected(s.error());
  ApplyLoop loop(apply_loop_context(rt, *ledger, pipeline, args, termination));
  log::event(log::Level::Info, log::kNode, "node ready");
  loop.run();
  // The fleet tasks end at their next wait; none of them writes the state.
  fleet->stop();
  // The network's tasks end while the workers still run them; then, in this order: the stop
  // raised, the walks ended, every thread that may touch the store joined, then the flush and
  // the keep by this thread alone; the store closes once the runtime has dropped the tasks that
  // still hold it (the process entry sees to that).
  stop_network(*network);
  end_background_work(rt);
  ledger->db->set_parallel({});
  auto shut = graceful_shutdown(*ledger->db);
  // What the node acknowledged and could not keep for the next start is not a clean stop.
  if (shut && loop.kept_unwritten() > 0)
    return std::unexpected(NodeError::plain(std::to_string(loop.kept_unwritten()) +
                                            " kept transactions could not be written for the next start: the disk "
                                            "refused them"));
  return shut;
}

}  // namespace tesmir::node
