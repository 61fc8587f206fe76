// The View's JSON form: key order, the fixed shapes, fraction rounding and
// string escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_model/app_view.h"

namespace halvesta_agent::app_model {
namespace {

// The expected text puts every object's keys in alphabetical order, writes a row without an id as
// null, and includes all fourteen bars with zero fractions and empty strings even though none were
// set.
TEST(ViewJson, ShapeOfAnEmptyViewAndOfRows) {
  View v;
  v.page = "overview";
  v.state = "no-client";
  // Indexing a missing key creates an empty list, which is why "providers" and "sites" appear as
  // [].
  for (const char* list : {"sites", "providers", "clients", "milestones"}) v.lists[list];
  v.lists["milestones"].push_back(ViewRow{std::nullopt, {{"milestone-last", "100 emails checked on 5 March"}}, false});
  v.lists["clients"].push_back(ViewRow{"c-1", {{"name", "Outlook add-in"}, {"ago", "not yet"}}, true});
  v.switches["autostart"] = true;
  v.selects["theme"] = "dark";
  std::string bar = R"({"checked":0.0,"day":"","flagged":0.0,"label":""})";
  std::string bars;
  // Joins the fourteen copies with commas between them and none after the last.
  for (int i = 0; i < 14; ++i) bars += (i ? "," : "") + bar;
  EXPECT_EQ(view_to_json(v),
            R"({"attrs":{},"bars":[)" + bars +
                R"(],"fields":{},"lists":{"clients":[{"fields":{"ago":"not yet","name":"Outlook add-in"},"id":"c-1",)"
                R"("removable":true}],"milestones":[{"fields":{"milestone-last":"100 emails checked on 5 March"},)"
                R"("id":null,"removable":false}],"providers":[],"sites":[]},"page":"overview","props":{},)"
                R"("selects":{"theme":"dark"},"state":"no-client","switches":{"autostart":true}})");
}

TEST(ViewJson, FractionsRoundToFourPlaces) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values round half up to four places: 0.00006 gives 0.0001, 0.00004 gives 0.0, and 0.03125
  // gives 0.0313. Whole results keep one decimal, as in 0.99999 giving 1.0. NaN and both
  // infinities become null.
  const std::pair<float, const char*> cases[] = {
      {0.123456f, "0.1235"},   {1.0f, "1.0"},      {0.0f, "0.0"},        {1.0f / 3.0f, "0.3333"},
      {2.0f / 3.0f, "0.6667"}, {0.5f, "0.5"},      {0.00006f, "0.0001"}, {0.00004f, "0.0"}, {0.03125f, "0.0313"},
      {0.99999f, "1.0"},       {0.1f, "0.1"},      {std::nanf(""), "null"}, {inf, "null"},
      {-inf, "null"},
  };
  for (auto [value, text] : cases) {
    View v;
    // The same value goes through the props map and a bar field, so both number paths are checked.
    v.props["--progress"] = value;
    v.bars[3].flagged = value;
    std::string json = view_to_json(v);
    EXPECT_NE(json.find(std::string(R"("props":{"--progress":)") + text + "}"), std::string::npos) << value << json;
    EXPECT_NE(json.find(std::string(R"("flagged":)") + text + R"(,"label")"), std::string::npos) << value;
  }
}

TEST(ViewJson, StringsAreEscapedAndUtf8Kept) {
  View v;
  v.fields["name"] = "a\"b\\c\nd\x01 \xC3\xA9 \xE2\x80\xA8";
  std::string json = view_to_json(v);
  EXPECT_NE(json.find(R"("name":"a\"b\\c\nd\u0001 é )" "\xE2\x80\xA8\""), std::string::npos) << json;
}

TEST(ViewJson, PushScriptWrapsTheJson) {
  // The script calls update only when window.__halvesta exists, so a push before the page defines
  // it does nothing.
  EXPECT_EQ(view_push_script("{}"), "window.__halvesta && window.__halvesta.update({});");
}

}  // namespace
}  // namespace halvesta_agent::app_model
