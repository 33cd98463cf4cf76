// Which controls a person may use in the situations they meet, and the drain's rule for each event kind
// in each state of the window.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "window/control_plan.h"
#include "window/drain_rule.h"

namespace {

using gui::ControlInputs;
using gui::WindowState;
namespace event = gui::event;

// The controls a plan lets a person use, by what the person sees: "inputs" for the destination and the
// options, else the button's text.
std::set<std::string> usable(const gui::ControlPlan& plan) {
  std::set<std::string> out;
  if (plan.inputs_enabled) out.insert("inputs");
  if (plan.scan) out.insert("Scan my device");
  if (plan.transfer) out.insert("Start transfer");
  if (plan.retry) out.insert("Retry failed files");
  if (plan.pause) out.insert(plan.pause_text);
  if (plan.stop) out.insert("Stop");
  if (plan.report) out.insert("Open transfer report");
  return out;
}

constexpr const char* kSteps[] = {"Connect", "Discover", "Save"};

TEST(Controls, WhatAPersonMayUseInTheSituationsTheyMeet) {
  struct Case {
    const char* situation;
    ControlInputs in;  // state, closing, scanned files, failed files, device unavailable, receipt
    std::set<std::string> usable;
    const char* pause_text;
    const char* step;
  };
  const Case cases[] = {
      {"at start, or after a scan that found nothing", {WindowState::idle}, {"inputs", "Scan my device"}, "Pause",
       "Connect"},
      {"a scan that found files",
       {WindowState::idle, false, true},
       {"inputs", "Scan my device", "Start transfer"},
       "Pause",
       "Discover"},
      {"the scanned device is unconfirmed after a run with failures",
       {WindowState::idle, false, true, true, true, true},
       {"inputs", "Scan my device", "Open transfer report"},
       "Pause",
       "Discover"},
      {"a run with failures ended, its receipt kept",
       {WindowState::idle, false, true, true, false, true},
       {"inputs", "Scan my device", "Start transfer", "Retry failed files", "Open transfer report"},
       "Pause",
       "Discover"},
      {"the device went away after a run with failures",
       {WindowState::idle, false, false, true, true, true},
       {"inputs", "Scan my device", "Open transfer report"},
       "Pause",
       "Connect"},
      {"a run saved everything, its receipt kept",
       {WindowState::complete, false, true, false, false, true},
       {"inputs", "Scan my device", "Start transfer", "Open transfer report"},
       "Pause",
       "Save"},
      {"a run saved everything without a receipt",
       {WindowState::complete, false, true},
       {"inputs", "Scan my device", "Start transfer"},
       "Pause",
       "Save"},
      {"scanning", {WindowState::scanning}, {"Stop"}, "Pause", "Discover"},
      {"preparing a run", {WindowState::preparing, false, true}, {"Stop"}, "Pause", "Save"},
      {"copying", {WindowState::copying, false, true, false, false, true}, {"Pause", "Stop"}, "Pause", "Save"},
      {"paused", {WindowState::paused, false, true, true, false, true}, {"Resume", "Stop"}, "Resume", "Save"},
      {"stopping a run of scanned files", {WindowState::stopping, false, true}, {}, "Pause", "Discover"},
      {"stopping a scan", {WindowState::stopping}, {}, "Pause", "Connect"},
      {"closing while a run stops", {WindowState::stopping, true, true, true, false, true}, {}, "Pause", "Discover"},
      {"closing while paused", {WindowState::paused, true, true, false, false, true}, {}, "Resume", "Save"},
      {"closing while a scan runs", {WindowState::scanning, true}, {}, "Pause", "Discover"},
      {"closing after a run that saved everything",
       {WindowState::complete, true, true, false, false, true},
       {},
       "Pause",
       "Save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const gui::ControlPlan plan = gui::plan_controls(c.in);
    EXPECT_EQ(usable(plan), c.usable);
    EXPECT_EQ(plan.pause_text, c.pause_text);
    EXPECT_EQ(kSteps[plan.active_step], std::string_view(c.step));
  }
}

// The state and tag names are what the log and the Activity page's text tags read: two of one name
// would be one tag with one colour.
TEST(Controls, EveryStateAndTagHasANameOfItsOwn) {
  std::set<std::string_view> states;
  for (WindowState s : gui::kWindowStates) states.insert(gui::name_of(s));
  EXPECT_EQ(states.size(), gui::kWindowStates.size());
  EXPECT_EQ(states.count(""), 0u);
  std::set<std::string_view> tags;
  for (gui::ActivityTag t : gui::kActivityTags) tags.insert(gui::name_of(t));
  EXPECT_EQ(tags.size(), gui::kActivityTags.size());
  EXPECT_EQ(tags.count(""), 0u);
}

// Each event kind against every state: the states in which the drain applies it.
TEST(DrainRule, EachKindAppliesInItsStatesOnly) {
  const std::set<WindowState> every(gui::kWindowStates.begin(), gui::kWindowStates.end());
  struct Case {
    gui::WindowEvent event;
    std::set<WindowState> applied_in;
  };
  const Case cases[] = {
      {event::Log{"line", gui::ActivityTag::info}, every},
      // A late figure of a run never overwrites what its end showed.
      {event::Progress{50}, {WindowState::copying, WindowState::paused}},
      {event::Stats{}, {WindowState::copying, WindowState::paused}},
      // A late figure of a scan never overwrites what its end showed.
      {event::ScanStats{{5, 3, 2}, 100}, {WindowState::scanning}},
      {event::ScanDone{}, every},
      {event::Thumbnail{"/home/a/IMG_1.JPG", nullptr}, every},
      // A run being stopped does not start copying.
      {event::TransferStarted{},
       {WindowState::idle, WindowState::scanning, WindowState::preparing, WindowState::copying, WindowState::paused,
        WindowState::complete}},
      {event::TransferDone{}, every},
      {event::Plugwatch{{1, false}}, every},
      {event::Failed{"/DCIM/a.JPG", "gone"}, every},
      {event::MoreFailed{3}, every},
  };
  ASSERT_EQ(std::size(cases), std::variant_size_v<gui::WindowEvent>) << "a kind without its row";
  for (const Case& c : cases) {
    for (WindowState state : gui::kWindowStates) {
      SCOPED_TRACE(std::string(gui::kind_of(c.event)) + " in " + std::string(gui::name_of(state)));
      EXPECT_EQ(gui::applies_in(c.event, state), c.applied_in.count(state) == 1);
    }
  }
}

}  // namespace
