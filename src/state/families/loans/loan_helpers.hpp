#pragma once
// The loan verb and sweep sources name what the loan families share (common.hpp,
// document_view.hpp) without their namespace; the one directive that says so lives here, for
// the folder. Only this folder's sources include it.
#include "state/families/loans/common.hpp"
#include "state/families/loans/document_view.hpp"

namespace tesmir::engine {

namespace {

using namespace loans;

}  // namespace

}  // namespace tesmir::engine
