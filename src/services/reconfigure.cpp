#include "services/services.h"

#include <algorithm>
#include <vector>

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

namespace {

// The services whose capabilities hear the configuration's changes (one
// server, or the hosts of a test program), and the delivery to them.
std::recursive_mutex g_hearing_mu;
std::vector<Services*> g_hearing;

void Deliver(const ConfigChange& change, void (*to)(Services&, const ConfigChange&)) {
  std::lock_guard<std::recursive_mutex> lk(g_hearing_mu);
  for (Services* s : g_hearing) to(*s, change);
}

}  // namespace

void HearConfigChanges(Services& s) {
  std::lock_guard<std::recursive_mutex> lk(g_hearing_mu);
  if (std::find(g_hearing.begin(), g_hearing.end(), &s) == g_hearing.end()) g_hearing.push_back(&s);
  config::GetConfig().SetChangeListener({.before_save = [](const ConfigChange& c) { Deliver(c, BeforeSave); },
                                         .after_save = [](const ConfigChange& c) { Deliver(c, Reconfigure); }});
}

void StopHearingConfigChanges(Services& s) {
  std::lock_guard<std::recursive_mutex> lk(g_hearing_mu);
  std::erase(g_hearing, &s);
}

Services::~Services() { StopHearingConfigChanges(*this); }

void AfterReset(Services& s) {
  // Ordered with the configuration's changes: a capability rebuilt here
  // reads a record whose change it has heard.
  auto changes = config::GetConfig().LockChanges();
  std::lock_guard<std::mutex> lk(s.reconfigure_mu);
  for (const auto& cap : s.capabilities) {
    if (cap) cap->AfterReset(s);
  }
}

}  // namespace tolvex::services
