#pragma once
// How a body registration is judged against its row, apart from the registry that records
// the verdict: so the judgement can be tried on rows the program's table no longer holds
// (a Pending row, a row whose parameters are unlisted).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rpc/method_table.hpp"

namespace tesmir::rpc {

// The row's parameters when a body with these parameter optionalities (the token parameter
// included) may stand on `row`, else the fault's text after the method's name. `any_row`: a
// stub registry of the frame tests, which may bind a Pending row. `object_param`: the body
// takes its one parameter as a JSON value.
std::variant<std::vector<ParamSpec>, std::string> admit_registration(const MethodRow& row, bool any_row,
                                                                      const std::vector<bool>& optional,
                                                                      bool object_param);

}  // namespace tesmir::rpc
