// Admission that cannot read what it judges by fails with the store's error: the chain domain
// read as the zero root would refuse every signature as bad, and a signal-scheme registry read
// as empty would refuse every witness's scheme as unknown, each a refusal of another kind.
#include <gtest/gtest.h>

#include "state/engine/admission.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"

namespace tesmir::engine::testing {
namespace admission_read_errors_cases {
namespace {

TEST(ReadErrorsAdmission, TheRootOrTheSchemeRegistryTheStoreCannotReadFailsWithItsError) {
  World w;
  const DevKey& k = w.keys[0];
  struct Case {
    const char* key;
    bool witness;  // the registry is read for a transaction that carries a witness
  } const cases[] = {{"genesis_params_root", false}, {"genesis_params_root", true}, {"signal_schemes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.witness ? " with a witness" : ""));
    Transaction t = w.tx(k, {transfer(w.keys[1].id, 1)}, kGenesisTs + 60);
    if (c.witness) {
      t.external_witness = ExternalWitness::create(7, Bytes{1, 2, 3});
      w.sign(t, k);
    }
    if (!c.witness) {
      auto clean = precheck(*w.engine, t);
      ASSERT_TRUE(clean) << clean.error().message();
    }
    MetaReadFault fault{c.key, "injected read failure", 0, 0};  // every read fails
    w.db->set_store_fault(fault.fault());
    auto r = precheck(*w.engine, t);
    w.db->set_store_fault({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
    EXPECT_NE(r.error().message().find("injected read failure"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace admission_read_errors_cases
}  // namespace tesmir::engine::testing
