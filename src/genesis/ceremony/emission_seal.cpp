/*
 * Holds a genesis to the release curves built into the program, then stores the seal that passed.
 * The check reads the manifest keys in turn (version, family, scale, params) and returns at the
 * first refusal; the four integers become a Bell only once all of these pass. That curve is split
 * for both pools and compared share by share with the compiled ones. The Bell handed back is the
 * input of the recording step, which writes the meta rows and then logs the event. Recording tests
 * nothing itself, so it relies on a curve the check has accepted.
 */
#include "genesis/ceremony/emission_seal.hpp"

#include <string>

#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/encoders.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/validate.hpp"
#include "state/stores/typed_store.hpp"
#include "timelock/schedule.hpp"

namespace tesmir::genesis {

namespace {

// The check looks these names up in the manifest and the recording step writes meta rows under the
// same names, so renaming one changes both the accepted manifest and the stored state.
constexpr std::string_view kVersionKey = "emission_curve_v1_version";
constexpr std::string_view kFamilyKey = "emission_curve_v1_family";
constexpr std::string_view kScaleKey = "emission_curve_v1_weight_scale";
constexpr std::string_view kParamsKey = "emission_curve_v1_params";

using ceremony_helpers::refuse;
// Makes a std::string from a key so that the refusal texts can be joined with `+`.
std::string k(std::string_view key) { return std::string(key); }

}  // namespace

Result<timelock::curve::Bell> check_emission_curve_seal(const json::Value& manifest) {
  const json::Value* version = manifest.find(kVersionKey);
  // A wrong type is refused just like a missing key: a version sealed as the text "1" fails here.
  // The null test must stay first, because the type test goes through the pointer.
  if (version == nullptr || !version->is_u64())
    return fail(refuse("manifest does not seal `" + k(kVersionKey) +
                       "`. The emission curve's evaluator generation is consensus law with a 200-year reach; an absent "
                       "seal is a refusal, not a default."));
  if (version->as_u64() != kEmissionCurveVersion)
    return fail(refuse("manifest seals `" + k(kVersionKey) + "` = " + std::to_string(version->as_u64()) +
                       ", but this binary implements evaluator v1 only. Version 1's evaluator is frozen forever; a "
                       "different generation is a different function, not a newer one."));

  const json::Value* family = manifest.find(kFamilyKey);
  if (family == nullptr || !family->is_string())
    return fail(refuse("manifest does not seal `" + k(kFamilyKey) +
                       "`. Without it the four integers below have no meaning — the same numbers denote a different "
                       "schedule under a different family."));
  if (family->as_string() != "BELL") {
    std::string quoted;
    append_quoted(quoted, family->as_string());
    return fail(refuse("manifest seals `" + k(kFamilyKey) + "` = " + quoted +
                       "; this release mints the genesis pools under BELL only."));
  }

  const json::Value* scale = manifest.find(kScaleKey);
  if (scale == nullptr || !scale->is_u64())
    return fail(refuse("manifest does not seal `" + k(kScaleKey) +
                       "`. Every weight is computed against this number and then floored, so a different scale is "
                       "different minted amounts."));
  // The refusal text spells the scale out as digits, so a change to the constant has to be made in
  // the text as well.
  if (scale->as_u64() != kEmissionWeightScale)
    return fail(refuse("manifest seals `" + k(kScaleKey) + "` = " + std::to_string(scale->as_u64()) +
                       ", but this binary computes weights against 1000000000000. The scale is not threadable into the "
                       "frozen v1 evaluator without changing v1, so it is enforced by equality here: a node whose "
                       "compiled scale differs from the sealed one must not complete a genesis."));

  const json::Value* params = manifest.find(kParamsKey);
  if (params == nullptr || !params->is_array())
    return fail(refuse("manifest does not seal `" + k(kParamsKey) +
                       "`. These four integers decide what all 300 genesis tranches are worth; an absent seal is a "
                       "refusal, not a default."));
  const auto& p = params->as_array();
  // Must precede the loop below, which reads elements 0 to 3 without a bounds test.
  if (p.size() != 4)
    return fail(refuse("`" + k(kParamsKey) + "` has " + std::to_string(p.size()) +
                       " element(s); it is positional and must have exactly 4 — [rise, fall, shift, onset]. A "
                       "three-element array is not a short spelling of this curve, it is a different legal curve whose "
                       "first three years are unsuppressed."));
  std::uint32_t v[4]{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!p[i].is_u64()) return fail(emission_curve_param_type_error(kParamsKey, p, i));
    // Tested before the cast, which keeps only the low 32 bits: 4294967296 would otherwise turn
    // into 0 and be taken for a legal parameter.
    if (p[i].as_u64() > 0xFFFF'FFFFu) return fail(emission_curve_param_range_error(kParamsKey, i, p[i].as_u64()));
    v[i] = static_cast<std::uint32_t>(p[i].as_u64());
  }
  const timelock::curve::Bell sealed{v[0], v[1], v[2], v[3]};

  // One pool to compare: how many tranches it splits into, the name shown in a refusal, and the
  // curve the program mints it under.
  struct Pool {
    std::uint32_t periods;
    std::string_view name;
    timelock::ReleaseCurve compiled;
  };
  const Pool pools[] = {{timelock::TREASURY_RELEASE_COUNT, "treasury", timelock::TREASURY_CURVE},
                        {timelock::NODE_REWARDS_RELEASE_COUNT, "node_rewards", timelock::NODE_REWARDS_CURVE}};
  // A returned reason means the curve is illegal for that many periods. Both pools pass this test
  // before either is split, so an illegal schedule for the second pool is reported ahead of a
  // share mismatch in the first.
  for (const Pool& pool : pools)
    if (auto reason = timelock::evaluate_release_curve(sealed, pool.periods))
      return fail(emission_curve_schedule_error(pool.periods, *reason));
  for (const Pool& pool : pools) {
    // A legal curve can still fail to split (every weight flooring to zero, a zero share):
    // that is this manifest's fault and refuses it like an illegal schedule.
    auto sealed_weights = timelock::try_curve_weights(sealed, pool.periods);
    if (!sealed_weights) return fail(emission_curve_schedule_error(pool.periods, sealed_weights.error()));
    const auto compiled = timelock::curve_weights(pool.compiled, pool.periods);
    // Both splits were made for the same `pool.periods`, so index i is the same tranche in each.
    // The message counts from one: a difference at i = 0 is reported as tranche 1.
    for (std::size_t i = 0; i < compiled.shares.size(); ++i) {
      // Amounts are compared, not parameters. Sealed integers that differ from the compiled ones
      // still pass if every share of both pools comes out equal, and it is the sealed integers
      // that are returned for recording.
      if (sealed_weights->shares[i] == compiled.shares[i]) continue;
      return fail(refuse("SEALED EMISSION CURVE DOES NOT MATCH THIS BINARY. The manifest seals " +
                         timelock::label(sealed) + " and this binary mints under " + timelock::label(pool.compiled) +
                         ". The " + std::string(pool.name) + " pool first diverges at tranche " + std::to_string(i + 1) +
                         ": sealed " + to_decimal(sealed_weights->shares[i]) + " velkins, compiled " +
                         to_decimal(compiled.shares[i]) +
                         " velkins. This node cannot complete a genesis — it would mint a schedule its own sealed "
                         "manifest does not describe, and neither the state root nor any handshake tag would show it."));
    }
  }
  return sealed;
}

Result<void> record_emission_curve_seal(state::StateDb& db, const timelock::curve::Bell& sealed) {
  using state::stores::bytes_of;
  // Paired with `keys` by position: family, params, version, scale. Reordering one array without
  // the other would store a value under the wrong key.
  const std::string values[] = {encode_json_curve_family(), encode_json_curve_params(sealed), encode_json_curve_version(),
                                to_decimal(u128{kEmissionWeightScale})};
  const std::string_view keys[] = {kFamilyKey, kParamsKey, kVersionKey, kScaleKey};
  // The first failed write is returned at once and the remaining keys are not attempted, so the
  // event below is logged only when all four writes succeeded.
  for (std::size_t i = 0; i < 4; ++i)
    if (auto w = db.put_meta(keys[i], bytes_of(values[i])); !w) return w;
  emit(4767, {timelock::label(sealed)});
  return {};
}

}  // namespace tesmir::genesis
