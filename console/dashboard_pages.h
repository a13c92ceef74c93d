// The console's start page, its live status figures and the about page.
#pragma once

#include "net/http.h"

#include <string>

void dashboardPage(const HttpRequest& request, HttpResponse& response);
void aboutPage(const HttpRequest& request, HttpResponse& response);
// The figures the dashboard polls, as JSON; takes at least half a second (the CPU window).
void statusAPI(const HttpRequest& request, HttpResponse& response);

// The documentation address the about page links to: TANDREL_DOCS_URL, or the default.
std::string docsUrl();

// Registers /, /about, /dashboardstatus and /dashboardsummary.
void registerDashboardPages();
