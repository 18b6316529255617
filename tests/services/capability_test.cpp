// What capabilities declare of themselves: their places in the server's
// orders, their banner flags and their configuration sections, and the
// clashes between those declarations that start-up refuses.
#include "services/capability.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/section_decl.h"

namespace tolvex::services {
namespace {

// Capabilities that return exactly what they were built with are put in lists and handed to
// InOrder, CheckCapabilities and BannerLayout, whose results are compared with literal orders and
// messages. The places, flags and sections in a list therefore decide the outcome alone, and
// nothing is started or stopped. The expected messages are matched in full, so a change to their
// wording, or to the order in which clashes are reported, has to be made here as well.
class Declared : public Capability {
 public:
  Declared(std::string name, Places places, std::vector<BannerFlag> flags = {})
      : name_(std::move(name)), places_(places), flags_(std::move(flags)) {}
  std::string Name() const override { return name_; }
  Places Order() const override { return places_; }
  std::vector<BannerFlag> BannerFlags() const override { return flags_; }

 private:
  std::string name_;
  Places places_;
  std::vector<BannerFlag> flags_;
};

std::shared_ptr<Capability> Cap(std::string name, Places places = {}, std::vector<BannerFlag> flags = {}) {
  return std::make_shared<Declared>(std::move(name), places, std::move(flags));
}

// Dereferences every entry, so it takes only lists without nulls, such as the results of InOrder,
// which leaves the null entry of its input out.
std::vector<std::string> Names(const CapabilityList& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(c->Name());
  return out;
}

TEST(CapabilityOrders, PlacedFirstByPlaceThenTheOthersInListOrder) {
  const CapabilityList caps = {Cap("a"), Cap("b", {.start = 20, .reset = 5}),
                               nullptr,  Cap("c", {.start = 10, .reconfigure = 1}),
                               Cap("d"), Cap("e", {.start = 30, .reset = 1})};
  // The member pointer picks which of the places to sort by. By start, c (10), b (20) and e (30)
  // come first, then a and d, which have no start place, as they stand in the list.
  EXPECT_EQ(Names(InOrder(caps, &Places::start)), (std::vector<std::string>{"c", "b", "e", "a", "d"}));
  // Only c has a reconfigure place, so it moves to the front and the start places of b and e count
  // for nothing here.
  EXPECT_EQ(Names(InOrder(caps, &Places::reconfigure)), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
  EXPECT_EQ(Names(InOrder(caps, &Places::reset)), (std::vector<std::string>{"e", "b", "a", "c", "d"}));
}

TEST(CapabilityDeclarations, ClashesAreNamed) {
  struct Case {
    const char* what;
    CapabilityList caps;
    std::string error;  // "" when they agree
  };
  // Clashes are joined by "; " after one common prefix, and the places taken follow once the
  // clashes have been named. Start, reconfigure and reset places are numbered apart: in "one start
  // place", b has 5 for both start and reset, and only start clashes. Banner places are one
  // numbering across sections, so ONE at 1 and TWO at 1 clash. The limit of three flags counts a
  // section over all capabilities: two from a and two from b make 4. A list of places taken also
  // holds those that don't clash, such as "10 b".
  const std::vector<Case> cases = {
      {"agree",
       {Cap("a", {.start = 1}, {{"ONE", 1, "A"}, {"ONE", 2, "B"}}), Cap("b", {.start = 2}, {{"TWO", 3, "C"}})},
       ""},
      {"one name twice", {Cap("a"), Cap("a")}, "capability declarations clash: two capabilities are named a"},
      {"one start place",
       {Cap("a", {.start = 5}), Cap("b", {.start = 5, .reset = 5})},
       "capability declarations clash: start place 5 is taken by both a and b; start places taken: 5 a, 5 b"},
      {"the places taken listed by place",
       {Cap("a", {.start = 30}), Cap("b", {.start = 10}), Cap("c", {.start = 30})},
       "capability declarations clash: start place 30 is taken by both a and c; start places taken: 10 b, 30 a, 30 c"},
      {"one reconfigure place",
       {Cap("a", {.reconfigure = 2}), Cap("b"), Cap("c", {.reconfigure = 2})},
       "capability declarations clash: reconfigure place 2 is taken by both a and c; reconfigure places taken: 2 a, "
       "2 c"},
      {"one reset place",
       {Cap("a", {.reset = 3}), Cap("b", {.reset = 3})},
       "capability declarations clash: reset place 3 is taken by both a and b; reset places taken: 3 a, 3 b"},
      {"one banner place",
       {Cap("a", {}, {{"ONE", 1, "A"}}), Cap("b", {}, {{"TWO", 1, "B"}})},
       "capability declarations clash: banner place 1 is taken by both A and B; banner places taken: 1 A, 1 B"},
      {"one label",
       {Cap("a", {}, {{"ONE", 1, "A"}}), Cap("b", {}, {{"ONE", 2, "A"}})},
       "capability declarations clash: two banner flags are labelled A"},
      {"no label",
       {Cap("a", {}, {{"ONE", 1, ""}})},
       "capability declarations clash: a banner flag of a has no section or no label"},
      {"four in a section",
       {Cap("a", {}, {{"ONE", 1, "A"}, {"ONE", 2, "B"}}), Cap("b", {}, {{"ONE", 3, "C"}, {"ONE", 4, "D"}})},
       "capability declarations clash: the banner section ONE has 4 flags (three at most)"},
      {"every clash is named",
       {Cap("a", {.start = 1}), Cap("b", {.start = 1, .reset = 2}), Cap("c", {.reset = 2})},
       "capability declarations clash: start place 1 is taken by both a and b; reset place 2 is taken by both b and c; "
       "start places taken: 1 a, 1 b; reset places taken: 2 b, 2 c"},
  };
  for (const auto& c : cases) {
    Error err = CheckCapabilities(c.caps);
    // The message is read only when there is an error, so a list that agrees compares as "" with
    // the first case; what tells which case failed.
    EXPECT_EQ(err ? err.message() : "", c.error) << c.what;
  }
}

// A capability that declares configuration sections.
class WithSections : public Capability {
 public:
  WithSections(std::string name, std::vector<const config::SectionDecl*> sections)
      : name_(std::move(name)), sections_(std::move(sections)) {}
  std::string Name() const override { return name_; }
  std::vector<const config::SectionDecl*> ConfigSections() const override { return sections_; }

 private:
  std::string name_;
  // The declarations are not owned: whoever builds the capability keeps them alive for as long as
  // it is used, as the test below does with its locals.
  std::vector<const config::SectionDecl*> sections_;
};

// Sets just the key and the two places and leaves the rest of the declaration at its defaults.
config::SectionDecl Decl(std::string key, int file_place, int merge_place) {
  config::SectionDecl d;
  d.key = std::move(key);
  d.file_place = file_place;
  d.merge_place = merge_place;
  return d;
}

TEST(CapabilityDeclarations, ConfigurationSectionsClashByKeyOrPlace) {
  // one and two hold the same numbers crosswise (file 10 and merge 20 against file 20 and merge
  // 10), which agrees because file and merge places are separate orders. again shares only its key
  // with one, so the key alone causes that clash.
  const config::SectionDecl one = Decl("one", 10, 20), two = Decl("two", 20, 10), again = Decl("one", 30, 30),
                            same_places = Decl("three", 10, 10);
  auto caps = [](std::vector<const config::SectionDecl*> a, std::vector<const config::SectionDecl*> b) {
    return CapabilityList{std::make_shared<WithSections>("a", std::move(a)),
                          std::make_shared<WithSections>("b", std::move(b))};
  };
  EXPECT_FALSE(CheckCapabilities(caps({&one}, {&two})));
  EXPECT_EQ(CheckCapabilities(caps({&one}, {&again})).message(),
            "capability declarations clash: the configuration section one is declared by both a and b");
  // three meets a different section in each order: its file place 10 is that of one, its merge
  // place 10 that of two. The message names the sections rather than the capabilities, file place
  // first, and lists no places taken.
  EXPECT_EQ(CheckCapabilities(caps({&one, &two}, {&same_places})).message(),
            "capability declarations clash: configuration file place 10 is taken by both one and three; "
            "configuration merge place 10 is taken by both two and three");
}

TEST(CapabilityDeclarations, BannerSectionsStandWhereTheirFirstFlagIs) {
  // FIRST is split over both capabilities and comes after LAST in the first one, so neither list
  // order nor declaration order gives the expected layout. Its flags are gathered and sorted by
  // place (A 1, B 2, C 3), and the sections follow their lowest place: FIRST 1, MIDDLE 4, LAST 9.
  const CapabilityList caps = {Cap("late", {}, {{"LAST", 9, "Z"}, {"FIRST", 2, "B"}}),
                               Cap("early", {}, {{"FIRST", 1, "A"}, {"MIDDLE", 4, "D"}, {"FIRST", 3, "C"}})};
  const auto layout = BannerLayout(caps);
  ASSERT_EQ(layout.size(), 3u);
  std::vector<std::string> seen;
  // Flattening a section to one string, such as "FIRST: A B C", lets a single comparison check the
  // headings, the flags in them and both orders.
  for (const auto& section : layout) {
    std::string row = section.heading + ":";
    for (const auto& f : section.flags) row += " " + f.label;
    seen.push_back(row);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"FIRST: A B C", "MIDDLE: D", "LAST: Z"}));
}

}  // namespace
}  // namespace tolvex::services
