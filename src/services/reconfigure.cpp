#include "services/services.h"

#include "config/config.h"

namespace tolvex::services {

void BeforeSave(Services& s, const ConfigChange& change) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : InOrder(s.capabilities, &Places::reconfigure)) cap->BeforeSave(change);
}

void Reconfigure(Services& s, const ConfigChange& change) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : InOrder(s.capabilities, &Places::reconfigure)) cap->Reconfigure(change);
}

void AfterReset(Services& s) {
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : s.capabilities) {
    if (cap) cap->AfterReset(s);
  }
}

}  // namespace tolvex::services
