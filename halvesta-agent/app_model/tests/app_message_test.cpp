// Page messages: the origin rule, the JSON and bare forms, every action word
// with its id and value rules, and the post to the shell's loop.
#include <gtest/gtest.h>

#include <vector>

#include "app_model/app_message.h"

namespace halvesta_agent::app_model {
namespace {

// Every case in expect_cases is sent as if from this page address.
constexpr const char* PAGE = "halvesta://app/app.html";

struct Case {
  const char* text;
  // None means the message is dropped.
  std::optional<AppCommand> command;  // none: dropped
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = app_command(PAGE, c.text);
    // Compares presence first, then the command itself; describe names the command in the failure
    // message.
    EXPECT_EQ(got.has_value(), c.command.has_value()) << c.text << " gave " << (got ? describe(*got) : "nothing");
    if (got && c.command) {
      EXPECT_EQ(*got, *c.command) << c.text << " gave " << describe(*got);
    }
  }
}

TEST(PageMessages, EveryActionWordInBothForms) {
  const std::vector<std::pair<const char*, AppCommand>> words = {
      {"nav-overview", cmd::Navigate{Page::Overview}},
      {"nav-mail", cmd::Navigate{Page::Mail}},
      {"nav-activity", cmd::Navigate{Page::Activity}},
      {"nav-model", cmd::Navigate{Page::Model}},
      {"nav-settings", cmd::Navigate{Page::Settings}},
      {"add-extension", cmd::AddExtension{}},
      {"add-outlook", cmd::AddOutlook{}},
      {"open-download", cmd::OpenDownload{}},
      {"check-updates", cmd::CheckUpdates{}},
      {"pair", cmd::Pair{}},
      {"cancel-pairing", cmd::CancelPairing{}},
      {"done", cmd::Done{}},
      {"dismiss-milestone", cmd::DismissMilestone{}},
      {"pause", cmd::Pause{}},
      {"resume", cmd::Resume{}},
      {"open-console", cmd::OpenConsole{}},
      {"help", cmd::Help{}},
      {"quit", cmd::Quit{}},
      {"hide", cmd::Hide{}},
      {"ready", cmd::Ready{}},
  };
  for (const auto& [word, command] : words) {
    // Bare form: the word wrapped in white space, which is trimmed.
    const std::string bare = std::string(" \n") + word + "\t";
    // JSON form carrying id, value and an unknown key, which words without id or value rules
    // ignore.
    const std::string json = std::string(R"({"action":")") + word + R"(","id":"x","value":"y","other":[1]})";
    expect_cases({{bare.c_str(), command}, {json.c_str(), command}});
  }
}

TEST(PageMessages, IdAndValueRules) {
  // Only an id of exactly "update" turns open-download into InstallUpdate; the same word in value,
  // or spelt with another case, does not. remove-client needs a non-empty string id and still
  // parses the native host's id, and autostart takes only the strings "true" or "false", never a
  // JSON boolean.
  expect_cases({
      {R"({"action":"open-download","id":"update"})", cmd::InstallUpdate{}},
      {R"({"action":"open-download","value":"update"})", cmd::OpenDownload{}},
      {R"({"action":"open-download","id":"Update"})", cmd::OpenDownload{}},
      {R"({"action":"open-download","id":null})", cmd::OpenDownload{}},
      {R"({"action":"remove-client","id":"c-1"})", cmd::RemoveClient{"c-1"}},
      {R"({"action":"remove-client","id":"native-messaging-host"})", cmd::RemoveClient{"native-messaging-host"}},
      {R"({"action":"remove-client"})", std::nullopt},
      {R"({"action":"remove-client","id":""})", std::nullopt},
      {R"({"action":"remove-client","id":7})", std::nullopt},
      {"remove-client", std::nullopt},
      {R"({"action":"autostart","value":"true"})", cmd::SetAutostart{true}},
      {R"({"action":"autostart","value":"false"})", cmd::SetAutostart{false}},
      {R"({"action":"autostart","value":true})", std::nullopt},
      {R"({"action":"autostart","value":"TRUE"})", std::nullopt},
      {"autostart", std::nullopt},
      {R"({"action":"theme","value":"system"})", cmd::SetTheme{Theme::System}},
      {R"({"action":"theme","value":"light"})", cmd::SetTheme{Theme::Light}},
      {R"({"action":"theme","value":"dark"})", cmd::SetTheme{Theme::Dark}},
      {R"({"action":"theme","value":"Dark"})", std::nullopt},
      {R"({"action":"theme"})", std::nullopt},
      {R"({"action":"quit","id":5})", cmd::Quit{}},
  });
}

TEST(PageMessages, MalformedOrUnknownMessagesAreDropped) {
  // Action words are case-sensitive and are not trimmed inside JSON. The whole text is trimmed,
  // including Unicode white space around either form.
  expect_cases({
      {R"({"action":"Pair"})", std::nullopt},
      {R"({"action":" hide"})", std::nullopt},
      {"PAIR", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"pair please", std::nullopt},
      {R"({"action":"pair")", std::nullopt},          // not valid JSON, though it names a word
      {R"({"action":"pair"} x)", std::nullopt},
      {R"({"action":5})", std::nullopt},
      {R"({"id":"pair"})", std::nullopt},
      {R"("pair")", std::nullopt},                     // bare: the quotes are part of the word
      {"[\"pair\"]", std::nullopt},                   // no "{": the whole text is an unknown word
      {"\xE2\x80\x83{\"action\":\"pair\"}\xE2\x80\x83", cmd::Pair{}},  // Unicode white space trimmed
      {"\xE2\x80\x83pair", cmd::Pair{}},
  });
  // Deep nesting is refused, not recursed into.
  std::string deep = R"({"action":"pair","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // A hundred thousand nested brackets are refused rather than recursed into.
  EXPECT_FALSE(app_command(PAGE, deep));
}

TEST(PageMessages, OnlyPagesUnderTheAppOriginAreHeard) {
  const std::pair<const char*, bool> pages[] = {
      {"halvesta://app/app.html", true},
      {"halvesta://app/", true},
      {"halvesta://app/app.html?x=1#y", true},
      {"halvesta://app", false},
      {"halvesta://apps/app.html", false},
      {"halvesta://application/", false},
      {"HALVESTA://app/app.html", false},
      {"https://app/app.html", false},
      {"file:///app.html", false},
      {"https://evil.example/halvesta://app/", false},
      {"", false},
  };
  for (auto [page, heard] : pages) {
    EXPECT_EQ(is_app_url(page), heard) << page;
    // app_command applies the same origin rule before it reads the text.
    EXPECT_EQ(app_command(page, "quit").has_value(), heard) << page;
  }
}

TEST(PageMessages, PostsOneAppEventAndNothingAfterTheLoopEnds) {
  std::vector<ShellEvent> got;
  EventProxy proxy([&got](ShellEvent e) { got.push_back(std::move(e)); });
  // Only the first message posts an event: the second comes from another origin and the third is
  // an unknown word.
  parse_app_message(proxy, PAGE, R"({"action":"remove-client","id":"c-9"})");
  parse_app_message(proxy, "https://elsewhere.example/", "quit");
  parse_app_message(proxy, PAGE, "no-such-word");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::App>(got[0]));
  EXPECT_EQ(std::get<event::App>(got[0]).command, AppCommand(cmd::RemoveClient{"c-9"}));

  // Closing a copy closes the original too, so after this nothing more reaches got.
  EventProxy copy = proxy;
  copy.close();
  EXPECT_TRUE(proxy.closed());
  parse_app_message(proxy, PAGE, "quit");
  proxy.post(event::ShowWindow{});
  EXPECT_EQ(got.size(), 1u) << "events after the loop ended are dropped";
  EventProxy unconnected;
  // A default-constructed proxy has no receiver, and posting to it must not fail.
  unconnected.post(event::ShowWindow{});  // no receiver: dropped
}

TEST(Themes, SettingAndSelectWords) {
  EXPECT_EQ(theme_from_setting(std::string("dark")), Theme::Dark);
  EXPECT_EQ(theme_from_setting(std::string("light")), Theme::Light);
  // Any unknown setting word, including one spelt with another case, falls back to System, as a
  // missing setting does.
  EXPECT_EQ(theme_from_setting(std::string("Dark")), Theme::System);
  EXPECT_EQ(theme_from_setting(std::nullopt), Theme::System);
  // theme_name and theme_from_name round-trip for each of the three themes.
  for (Theme t : {Theme::System, Theme::Light, Theme::Dark}) EXPECT_EQ(theme_from_name(theme_name(t)), t);
}

}  // namespace
}  // namespace halvesta_agent::app_model
