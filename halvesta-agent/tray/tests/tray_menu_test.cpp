/*
 * Unit tests for the tray's pure helpers and the state readers behind them: menu labels and their
 * mapping back to items and ids, the icon and pause-item rules, the console address read from
 * policy, the pairing and status dialog texts, the drawn icons with their ARGB conversion, and the
 * tray error text. The TrayState fixture builds on StateTest, so a test can set the agent's
 * policy, model and pause; the other tests need no state.
 */
#include "tray/tray_menu.h"

#include <gtest/gtest.h>

#include "tray/tray_icons.h"
#include "src/api/state/tests/state_fixture.h"

namespace halvesta_agent::tray {
namespace {

using api::state::testing::StateTest;

// Paused swaps the pause item for Resume, and the second flag adds the console item before Quit.
// Every label maps to an item and each item's id maps back to that item; an unknown label falls to
// PauseResume, and "Open" is not an id.
TEST(TrayMenu, LabelsPerState) {
  using L = std::vector<std::string>;
  EXPECT_EQ(menu_labels(false, false), (L{"Open Halvesta", "Pause for 1 hour", "Pair a mail client", "Quit Halvesta"}));
  EXPECT_EQ(menu_labels(true, false), (L{"Open Halvesta", "Resume", "Pair a mail client", "Quit Halvesta"}));
  EXPECT_EQ(menu_labels(true, true),
            (L{"Open Halvesta", "Resume", "Pair a mail client", "Open company console", "Quit Halvesta"}));

  const std::pair<const char*, MenuItem> items[] = {
      {"Open Halvesta", MenuItem::Open},        {"Pause for 1 hour", MenuItem::PauseResume},
      {"Resume", MenuItem::PauseResume},        {"Pair a mail client", MenuItem::Pair},
      {"Open company console", MenuItem::Console}, {"Quit Halvesta", MenuItem::Quit},
      {"anything else", MenuItem::PauseResume},
  };
  for (const auto& [label, item] : items) {
    EXPECT_EQ(menu_item_for_label(label), item) << label;
    EXPECT_EQ(menu_item_from_id(menu_item_id(item)), item);
  }
  EXPECT_EQ(menu_item_from_id("Open"), std::nullopt);
}

// The pause item is disabled only with no model while not paused, since a paused agent must still
// be able to resume; pairing or a missing model gives Attention whatever the pause.
TEST(TrayMenu, PauseItemAndIconFollowTheAgent) {
  // (pairing, model, paused) -> icon state, pause item enabled.
  struct Case {
    bool pairing, model, paused;
    TrayIconState icon;
    bool enabled;
  } cases[] = {
      {false, true, false, TrayIconState::Normal, true},
      {false, true, true, TrayIconState::Paused, true},
      {true, true, true, TrayIconState::Attention, true},
      {false, false, false, TrayIconState::Attention, false},
      {false, false, true, TrayIconState::Attention, true},  // paused without a model can still resume
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icon_state(c.pairing, c.model, c.paused), c.icon);
    EXPECT_EQ(pause_item_enabled(c.model, c.paused), c.enabled);
  }
  EXPECT_EQ(pause_item_label(true), "Resume");
  EXPECT_EQ(pause_item_label(false), "Pause for 1 hour");
}

class TrayState : public StateTest {};

// A missing, empty or whitespace-only address reads as none, while a real one comes back
// untrimmed, surrounding spaces included.
TEST_F(TrayState, ConsoleUrlIgnoresABlankAddressAndKeepsARealOneAsStored) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {" https://console.example/ ", " https://console.example/ "},
      {"https://console.example", "https://console.example"},
  };
  for (const auto& [set, want] : cases) {
    auto p = api::state::policy(st());
    p.console_url = set;
    // Written straight into the slot: a blank address is what the test is about.
    **st().policy.write() = p;
    EXPECT_EQ(console_url(st()), want);
  }
}

// No model gives Attention; with a model the icon is Normal, then Paused after pause, and a true
// second argument forces Attention even while paused.
TEST_F(TrayState, IconStateReadsModelAndPause) {
  EXPECT_EQ(tray_icon_state(st(), false).first, TrayIconState::Attention);  // no model
  use_model();
  EXPECT_EQ(tray_icon_state(st(), false).first, TrayIconState::Normal);
  api::state::pause(st());
  EXPECT_EQ(tray_icon_state(st(), false).first, TrayIconState::Paused);
  EXPECT_EQ(tray_icon_state(st(), true).first, TrayIconState::Attention);
}

// A six-digit code is split 3+3 for reading; other lengths, and non-ASCII bytes, appear unchanged
// between the blank lines.
TEST(TrayDialogs, PairingText) {
  const auto d = pairing_dialog_text("123456", 47123);
  EXPECT_EQ(d.caption, "Halvesta: pair a mail client");
  EXPECT_EQ(d.text,
            "Enter this code in the Halvesta add-in or extension:\n\n123 456\n\nPort 47123. "
            "The code is valid for 2 minutes.");
  EXPECT_NE(pairing_dialog_text("12345", 1).text.find("\n\n12345\n\n"), std::string::npos);
  EXPECT_NE(pairing_dialog_text("12345\xC3\xA9", 1).text.find("\n\n12345\xC3\xA9\n\n"), std::string::npos);
}

// With a view the text starts with its fields in this order; with no view the same template is
// filled with empty values.
TEST(TrayDialogs, StatusTextFromTheViewOrEmpty) {
  app_model::View view;
  view.fields = {{"status", "Protecting your mail"}, {"checked", "12"}, {"flagged", "1"},
                 {"extension-status", "Connected"}, {"outlook-status", "Not connected"}};
  const auto d = status_dialog_text(&view, "https://dl.example/");
  EXPECT_EQ(d.caption, "Halvesta");
  EXPECT_EQ(d.text.rfind("Protecting your mail.\n\nChecked today: 12. Flagged today: 1.\n\nWebmail extension: "
                         "Connected.\nOutlook add-in: Not connected.\n\nTo add Halvesta to your browser or to "
                         "Outlook, open https://dl.example/. To pair a mail client, use \"Pair a mail client\" in the menu",
                         0),
            0u);
  EXPECT_EQ(status_dialog_text(nullptr, "x").text.rfind(".\n\nChecked today: . Flagged today: .", 0), 0u);
}

// Covers all twelve state, theme and size combinations: each buffer holds size*size*4 bytes, pixel
// 0 is fully transparent, the centre pixel is opaque, and no two images are equal. A 24 px size or
// a capitalised name is refused, and rgba_to_argb turns the bytes 1,2,3,4 into 4,1,2,3.
TEST(TrayIcons, TwelveImagesOfTheRightSizeAndDistinct) {
  std::vector<std::string> seen;
  for (const char* state : {"normal", "paused", "attention"}) {
    for (const char* theme : {"light", "dark"}) {
      for (const int size : {16, 32}) {
        const auto img = icon_rgba(std::string(state) + "-" + theme, size);
        ASSERT_TRUE(img) << state << theme << size;
        EXPECT_EQ(img->size(), size_t(size) * size * 4);
        // Transparent corner, opaque centre.
        EXPECT_EQ(static_cast<unsigned char>((*img)[3]), 0);
        EXPECT_EQ(static_cast<unsigned char>((*img)[(size_t(size / 2) * size + size / 2) * 4 + 3]), 255);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), *img), seen.end());
        seen.push_back(*img);
      }
    }
  }
  EXPECT_FALSE(icon_rgba("normal-light", 24));
  EXPECT_FALSE(icon_rgba("Normal-light", 16));
  EXPECT_EQ(window_icon_rgba().size(), 64u * 64 * 4);

  auto pixmaps = tray_icon_image(TrayIconState::Paused, false);
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(pixmaps->size(), 2u);
  EXPECT_EQ((*pixmaps)[0].width, 16);
  EXPECT_EQ((*pixmaps)[1].argb, rgba_to_argb(*icon_rgba("paused-dark", 32)));
  EXPECT_EQ(rgba_to_argb(std::string("\x01\x02\x03\x04", 4)), std::string("\x04\x01\x02\x03", 4));
}

TEST(TrayErrors, Texts) {
  EXPECT_EQ(tray_error("no bus").message(), "tray: no bus");
}

}  // namespace
}  // namespace halvesta_agent::tray
