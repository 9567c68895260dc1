/*
 * Supplies the delegation wait: an unset field is zero and yields 30 s, while 1 ms stays.
 */
#include "config/special_config.h"

#include <chrono>

namespace config {

core::Duration OrchestrationCfg::DelegationTimeout() const {
  using namespace std::chrono_literals;
  return delegation_timeout <= core::Duration::zero() ? core::Duration(30s) : delegation_timeout;
}

}  // namespace config
