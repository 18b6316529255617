#include "services/services.h"

#include "config/config.h"

namespace tolvex::services {

void Reconfigure(Services& s, const config::AgentConfig& before, const config::AgentConfig& after) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : s.capabilities) {
    if (cap) cap->Reconfigure(before, after);
  }
}

void AfterReset(Services& s) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : s.capabilities) {
    if (cap) cap->AfterReset(s);
  }
}

}  // namespace tolvex::services
