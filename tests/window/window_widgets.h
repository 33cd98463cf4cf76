// Every widget path a window test reads, gathered under one name each from the window (the widgets it
// makes itself) and from its panels (the widgets each panel owns).
#pragma once

#include <string>
#include <vector>

#include "window/activity_page.h"
#include "window/app_window.h"
#include "window/library_page.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/status_card.h"
#include "window/storage_box.h"

namespace test_support {

// Holds its own copies of the paths, taken once at construction, so the window and its panels must
// be built by then. A path that changes later is not picked up; WindowProbe::probe makes a new set
// each time it is pointed at a window.
struct WindowWidgets {
  // Members are initialised in the order they are declared, whatever the order here, so keep both
  // lists in step when adding a widget. No initialiser reads another member, each asks the window
  // or one of its panels.
  explicit WindowWidgets(gui::AppWindow& window)
      : step_labels(window.overview().steps()),
        storage_canvas(window.storage().bar()),
        header_canvas(window.widgets().header_canvas),
        device_label(window.overview().device_line()),
        metric_values(window.overview().figures()),
        dest_entry(window.widgets().dest_entry),
        browse_btn(window.widgets().browse_btn),
        status_label(window.status_card().status_label()),
        percent_label(window.status_card().percent_label()),
        progress(window.status_card().progress()),
        scan_btn(window.status_card().scan_button()),
        transfer_btn(window.status_card().transfer_button()),
        stop_btn(window.status_card().stop_button()),
        pause_btn(window.status_card().pause_button()),
        tabs(window.widgets().tabs),
        files_tab(window.widgets().files_tab),
        options_tab(window.widgets().options_tab),
        activity_tab(window.widgets().activity_tab),
        issues_tab(window.widgets().issues_tab),
        preview_caption(window.library().caption()),
        thumbnail_label(window.library().picture()),
        thumbnail_name(window.library().saved_name()),
        files_tv(window.library().list()),
        log(window.activity().log()),
        issues_caption(window.needs_attention().caption()),
        retry_btn(window.needs_attention().retry()),
        issues_tv(window.needs_attention().list()),
        report_btn(window.widgets().report_btn),
        sidebar(window.widgets().sidebar),
        footer(window.widgets().footer) {}

  // One path per step, in the order the overview returns them; `metric_values` does the same for
  // its figures.
  std::vector<std::string> step_labels;
  std::string storage_canvas;
  std::string header_canvas, device_label;
  std::vector<std::string> metric_values;
  std::string dest_entry, browse_btn;
  std::string status_label, percent_label, progress;
  // These belong to the status card, whereas `retry_btn` comes from the needs-attention page and
  // `report_btn` from the window itself.
  std::string scan_btn, transfer_btn, stop_btn, pause_btn;
  std::string tabs, files_tab, options_tab, activity_tab, issues_tab;
  // The thumbnail names differ from the library page's own: `thumbnail_label` is its picture() and
  // `thumbnail_name` its saved_name().
  std::string preview_caption, thumbnail_label, thumbnail_name, files_tv;
  std::string log, issues_caption, retry_btn, issues_tv, report_btn;
  std::string sidebar, footer;
};

}  // namespace test_support
