// The generators of the pages and of the stylesheet.
//
// Each generator is a pure function that concatenates fixed texts with what
// it is given; spliced texts are put in unchanged.
//
// Thread safety: safe to call from any worker thread.
#pragma once

#include <string>

#include "pages/assets.h"

// Returns the dashboard page with `Nodelist` (the node-name list) spliced
// between "nodes=[" and "]" of its script; `settings` picks where the icon
// font comes from.
std::string getIndexHTML(std::string Nodelist,
                         const PageSettings& settings = defaultPageSettings());

// Returns the chart page with `x` as the x-axis data and `y` as the line's
// data; empty series give the page that shows "No data!". `settings` picks
// where ECharts comes from and how often the page asks for new readings.
std::string getGraphContent(std::string x, std::string y,
                            const PageSettings& settings = defaultPageSettings());

// Returns the stylesheet served at /index.css.
std::string getIndexCSS();

// Returns the status frame page that sets the two status reports side by
// side; they refresh every `settings.refreshSeconds` while it is visible.
std::string getStatusHTML(const PageSettings& settings = defaultPageSettings());

// Returns the setup form that posts the five settings to /postSetup.
std::string getSetupHTML();
