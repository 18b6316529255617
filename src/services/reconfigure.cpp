#include "services/services.h"

#include <algorithm>

#include "config/config.h"

namespace tolvex::services {

CapabilityList InOrder(const CapabilityList& caps, const std::vector<std::string>& names) {
  CapabilityList out;
  out.reserve(caps.size());
  for (const auto& name : names) {
    for (const auto& cap : caps) {
      if (cap && cap->Name() == name) out.push_back(cap);
    }
  }
  for (const auto& cap : caps) {
    if (cap && std::find(names.begin(), names.end(), cap->Name()) == names.end()) out.push_back(cap);
  }
  return out;
}

void BeforeSave(Services& s, const ConfigChange& change) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : InOrder(s.capabilities, s.reconfigure_order)) cap->BeforeSave(change);
}

void Reconfigure(Services& s, const ConfigChange& change) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : InOrder(s.capabilities, s.reconfigure_order)) cap->Reconfigure(change);
}

void AfterReset(Services& s) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : s.capabilities) {
    if (cap) cap->AfterReset(s);
  }
}

}  // namespace tolvex::services
