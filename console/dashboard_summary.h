// The dashboard's answers to an operator's first questions: apps connected, devices
// registered and awake, the PBX link, the cloud registration, extensions reachable,
// join requests waiting and (once a call service reports them) calls in progress.
// Served to the signed-in administrator only, as JSON polled like the charts.
#pragma once

#include "net/http.h"

#include <functional>
#include <optional>

// "/dashboardsummary": gated; {"apps","devices","awake","pbx_up","pbx_since",
// "cloud_registered","reachable","unreachable","join_waiting"} and "calls" when a
// source is set.
void dashboardSummaryPage(const HttpRequest& request, HttpResponse& response);

// Where the count of calls in progress comes from (the call-wake service fills it in
// main.cpp); none: the dashboard leaves the figure out.
void setCallsInProgressSource(std::function<int()> source);
