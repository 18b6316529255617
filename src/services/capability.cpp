/*
 * Orders the capabilities for each phase of the server and checks that their declarations fit
 * together. CheckCapabilities collects every clash into one error instead of stopping at the
 * first, and uses BannerLayout to find overfull sections. InOrder and BannerLayout rely on stable
 * sorts, so entries of equal place keep their list order. Null entries in a list are skipped
 * throughout.
 */
#include "services/capability.h"

#include <algorithm>
#include <map>
#include <set>

#include "config/section_decl.h"

namespace tolvex::services {

// The member pointer picks which of the three places counts. Places 20, 0, 10 come out as 10, 20,
// 0: the unplaced go to rest and are appended after the sorted ones.
CapabilityList InOrder(const CapabilityList& caps, int Places::*order) {
  CapabilityList placed, rest;
  for (const auto& cap : caps) {
    if (!cap) continue;
    (cap->Order().*order > 0 ? placed : rest).push_back(cap);
  }
  // Order() is asked again in each comparison, so a capability must return the same places every
  // time.
  std::stable_sort(placed.begin(), placed.end(),
                   [order](const auto& a, const auto& b) { return a->Order().*order < b->Order().*order; });
  placed.insert(placed.end(), rest.begin(), rest.end());
  return placed;
}

namespace {

// "start places taken: 10 settings, 20 memory": what an order's clash
// message adds, so that the free places show.
std::string PlacesTaken(const char* order, std::vector<std::pair<int, std::string>> taken) {
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = std::string(order) + " places taken:";
  for (size_t i = 0; i < taken.size(); ++i) {
    text += (i ? ", " : " ") + std::to_string(taken[i].first) + " " + taken[i].second;
  }
  return text;
}

}  // namespace

Error CheckCapabilities(const CapabilityList& caps) {
  std::vector<std::string> clashes;
  std::set<std::string> names;
  struct OrderName {
    int Places::*order;
    const char* name;
  };
  const OrderName orders[] = {
      {&Places::start, "start"}, {&Places::reconfigure, "reconfigure"}, {&Places::reset, "reset"}};
  std::map<std::pair<int, int>, std::string> places;  // (order, place) -> capability
  std::map<int, std::string> flag_places;             // place -> label
  std::set<std::string> labels;
  std::map<std::string, std::string> section_keys;  // configuration section -> capability
  std::map<int, std::string> file_places, merge_places;
  // Every place declared, by order (the banner's last), and whether two met.
  std::vector<std::pair<int, std::string>> taken[4];
  bool clashed[4] = {};
  for (const auto& cap : caps) {
    if (!cap) continue;
    const std::string name = cap->Name();
    if (!names.insert(name).second) clashes.push_back("two capabilities are named " + name);
    const Places p = cap->Order();
    for (int i = 0; i < 3; ++i) {
      const int place = p.*orders[i].order;
      // Zero or less means unplaced, which many capabilities may share, so it is neither recorded
      // nor compared.
      if (place <= 0) continue;
      taken[i].emplace_back(place, name);
      // The index i is part of the key, so start place 10 and reset place 10 do not meet. On a
      // clash the first holder stays in the map and is the one named against each later one.
      auto [it, added] = places.emplace(std::make_pair(i, place), name);
      if (!added) {
        clashed[i] = true;
        clashes.push_back(std::string(orders[i].name) + " place " + std::to_string(place) + " is taken by both " +
                          it->second + " and " + name);
      }
    }
    for (const config::SectionDecl* d : cap->ConfigSections()) {
      if (auto [it, added] = section_keys.emplace(d->key, name); !added) {
        clashes.push_back("the configuration section " + d->key + " is declared by both " + it->second + " and " +
                          name);
        // The places of a section declared twice are left unchecked; the repeated key is already
        // reported, and the same declaration would only clash with itself again.
        continue;
      }
      if (auto [it, added] = file_places.emplace(d->file_place, d->key); !added) {
        clashes.push_back("configuration file place " + std::to_string(d->file_place) + " is taken by both " +
                          it->second + " and " + d->key);
      }
      if (auto [it, added] = merge_places.emplace(d->merge_place, d->key); !added) {
        clashes.push_back("configuration merge place " + std::to_string(d->merge_place) + " is taken by both " +
                          it->second + " and " + d->key);
      }
    }
    for (const auto& f : cap->BannerFlags()) {
      if (f.section.empty() || f.label.empty()) {
        clashes.push_back("a banner flag of " + name + " has no section or no label");
        continue;
      }
      if (!labels.insert(f.label).second) clashes.push_back("two banner flags are labelled " + f.label);
      // Unlike the places of the orders, a flag's place of 0 is compared too, so two flags left at
      // the default clash.
      taken[3].emplace_back(f.place, f.label);
      auto [it, added] = flag_places.emplace(f.place, f.label);
      if (!added) {
        clashed[3] = true;
        clashes.push_back("banner place " + std::to_string(f.place) + " is taken by both " + it->second + " and " +
                          f.label);
      }
    }
  }
  for (const auto& section : BannerLayout(caps)) {
    if (section.flags.size() > 3) {
      clashes.push_back("the banner section " + section.heading + " has " + std::to_string(section.flags.size()) +
                        " flags (three at most)");
    }
  }
  if (clashes.empty()) return Error();
  // Added only after the check for an empty list, since these lines explain clashes and are none
  // themselves. Each order that clashed gets one line, however many clashes it had.
  for (int i = 0; i < 4; ++i) {
    if (clashed[i]) clashes.push_back(PlacesTaken(i < 3 ? orders[i].name : "banner", std::move(taken[i])));
  }
  std::string text = "capability declarations clash: ";
  for (size_t i = 0; i < clashes.size(); ++i) text += (i ? "; " : "") + clashes[i];
  return Error::New(text);
}

// Sorting all flags by place first settles both orders at once: a section appears where its first
// flag does, and its flags follow by place. Flags A at 1, B at 2 and A at 3 give section A with 1
// and 3, then section B with 2.
std::vector<BannerSection> BannerLayout(const CapabilityList& caps) {
  std::vector<BannerFlag> flags;
  for (const auto& cap : caps) {
    if (!cap) continue;
    for (auto& f : cap->BannerFlags()) flags.push_back(std::move(f));
  }
  std::stable_sort(flags.begin(), flags.end(), [](const auto& a, const auto& b) { return a.place < b.place; });
  std::vector<BannerSection> out;
  for (auto& f : flags) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.heading == f.section; });
    if (it == out.end()) {
      out.push_back({f.section, {}});
      // push_back may move the elements and invalidate the iterator, so it is taken anew.
      it = out.end() - 1;
    }
    it->flags.push_back(std::move(f));
  }
  return out;
}

}  // namespace tolvex::services
