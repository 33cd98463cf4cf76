// The control rules against the window's table of states, and the busy states.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "window/control_plan.h"

namespace {

using gui::ControlInputs;
using gui::plan_controls;

TEST(Controls, BusyStates) {
  for (gui::WindowState s : gui::kWindowStates) {
    const std::string_view name = gui::name_of(s);
    const bool busy = name == "scanning" || name == "preparing" || name == "copying" || name == "paused" ||
                      name == "stopping";
    EXPECT_EQ(gui::is_busy(s), busy) << name;
  }
}

// Each state, kind and tag has its own name, and the names are the words the log and Activity read.
TEST(Controls, EveryStateKindAndTagHasItsOwnName) {
  std::vector<std::string_view> states;
  for (gui::WindowState s : gui::kWindowStates) states.push_back(gui::name_of(s));
  EXPECT_EQ(states, (std::vector<std::string_view>{"idle", "scanning", "preparing", "copying", "paused", "stopping",
                                                   "complete"}));
  EXPECT_EQ(gui::name_of(gui::JobKind::scan), "scan");
  EXPECT_EQ(gui::name_of(gui::JobKind::transfer), "transfer");
  std::vector<std::string_view> tags;
  for (gui::ActivityTag t : gui::kActivityTags) tags.push_back(gui::name_of(t));
  EXPECT_EQ(tags, (std::vector<std::string_view>{"info", "good", "warn", "err"}));
}

// One row per state with every optional input present (S, F, D, R all true), closing false.
struct Row {
  gui::WindowState state;
  bool inputs, scan, transfer, retry, pause;
  const char* pause_text;
  bool stop, report;
  int step_with_scan;
  int step_without_scan;
};

constexpr Row kRows[] = {
    {gui::WindowState::idle, true, true, true, true, false, "Pause", false, true, 1, 0},
    {gui::WindowState::scanning, false, false, false, false, false, "Pause", true, false, 1, 1},
    {gui::WindowState::preparing, false, false, false, false, false, "Pause", true, false, 2, 2},
    {gui::WindowState::copying, false, false, false, false, true, "Pause", true, false, 2, 2},
    {gui::WindowState::paused, false, false, false, false, true, "Resume", true, false, 2, 2},
    {gui::WindowState::stopping, false, false, false, false, false, "Pause", false, false, 1, 0},
    {gui::WindowState::complete, true, true, true, true, false, "Pause", false, true, 2, 2},
};

TEST(Controls, EveryStateAndEveryCombinationOfInputs) {
  for (const Row& row : kRows) {
    for (int bits = 0; bits < 32; ++bits) {
      ControlInputs in;
      in.state = row.state;
      in.closing = bits & 1;
      in.has_scan_items = bits & 2;
      in.has_failed_items = bits & 4;
      in.device_unavailable = bits & 8;
      in.has_manifest = bits & 16;
      SCOPED_TRACE(std::string(gui::name_of(row.state)) + " bits " + std::to_string(bits));
      const gui::ControlPlan plan = plan_controls(in);
      const bool open = !in.closing;
      EXPECT_EQ(plan.inputs_enabled, row.inputs && open);
      EXPECT_EQ(plan.scan, row.scan && open);
      EXPECT_EQ(plan.transfer, row.transfer && open && in.has_scan_items && !in.device_unavailable);
      EXPECT_EQ(plan.retry, row.retry && open && in.has_failed_items && !in.device_unavailable);
      EXPECT_EQ(plan.pause, row.pause && open);
      EXPECT_EQ(plan.pause_text, row.pause_text);
      EXPECT_EQ(plan.stop, row.stop && open);
      EXPECT_EQ(plan.report, row.report && open && in.has_manifest);
      EXPECT_EQ(plan.active_step, in.has_scan_items ? row.step_with_scan : row.step_without_scan);
    }
  }
}

TEST(Controls, ClosingDisablesEverythingButKeepsTextAndStep) {
  ControlInputs in;
  in.state = gui::WindowState::paused;
  in.closing = true;
  in.has_scan_items = true;
  in.has_manifest = true;
  const gui::ControlPlan plan = plan_controls(in);
  EXPECT_FALSE(plan.inputs_enabled || plan.scan || plan.transfer || plan.retry || plan.pause || plan.stop ||
               plan.report);
  EXPECT_EQ(plan.pause_text, "Resume");
  EXPECT_EQ(plan.active_step, 2);
}

}  // namespace
