// The dashboard's live figures: polls the status address, shows the latest figures and
// draws the last few minutes of each as a small SVG line chart. Hand-written on purpose:
// the console loads nothing from other sites.
(function () {
  "use strict";
  var root = document.getElementById("dashboard");
  if (!root) return;
  var statusUrl = root.getAttribute("data-status-url") || "/dashboardstatus";
  var interval = Number(root.getAttribute("data-interval-ms")) || 2000;
  var keep = 90;  // samples per chart: three minutes at the default interval
  var svgNs = "http://www.w3.org/2000/svg";
  var width = 300, height = 90, pad = 4;

  // Each chart's series; a fixed maximum for percentages, else the largest value shown.
  var charts = {
    cpu: { max: 100, growOnly: true, series: [{ key: "cpu", cls: "line" }] },
    mem: { series: [{ key: "mem", cls: "line" }] },
    net: { series: [{ key: "net_in", cls: "line in" }, { key: "net_out", cls: "line out" }] },
    disk: { max: 100, series: [{ key: "disk_usage", cls: "line" }] }
  };
  var history = [];

  function number(value) { return typeof value === "number" && isFinite(value) ? value : 0; }
  function fixed(value, digits) { return number(value).toFixed(digits); }
  function set(id, text) { var el = document.getElementById(id); if (el) el.textContent = text; }

  // A round scale at or above the largest value: 1, 2 or 5 times a power of ten.
  function niceCeiling(value) {
    if (value <= 0) return 1;
    var power = Math.pow(10, Math.floor(Math.log10(value)));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) if (value <= steps[i] * power) return steps[i] * power;
    return 10 * power;
  }

  function scaleOf(name, chart) {
    var largest = 0;
    history.forEach(function (sample) {
      chart.series.forEach(function (s) { largest = Math.max(largest, number(sample[s.key])); });
    });
    if (chart.max && !chart.growOnly) return chart.max;
    if (chart.max) return Math.max(chart.max, niceCeiling(largest));  // CPU may pass 100 on several cores
    return niceCeiling(largest);
  }

  function draw(name) {
    var chart = charts[name];
    var svg = document.getElementById("chart-" + name);
    if (!svg) return;
    var scale = scaleOf(name, chart);
    set("scale-" + name, String(scale));
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    [0.25, 0.5, 0.75].forEach(function (f) {
      var grid = document.createElementNS(svgNs, "line");
      var y = pad + (height - 2 * pad) * f;
      grid.setAttribute("x1", 0); grid.setAttribute("x2", width);
      grid.setAttribute("y1", y); grid.setAttribute("y2", y);
      grid.setAttribute("class", "grid-line");
      svg.appendChild(grid);
    });
    // A short history is drawn across a narrower window, so the first samples show.
    var slots = Math.min(keep, Math.max(history.length, 12));
    var step = width / (slots - 1);
    var offset = slots - history.length;
    chart.series.forEach(function (s) {
      var points = history.map(function (sample, i) {
        var x = (offset + i) * step;
        var y = height - pad - (height - 2 * pad) * Math.min(number(sample[s.key]) / scale, 1);
        return x.toFixed(1) + "," + y.toFixed(1);
      });
      if (points.length === 1) points.unshift((offset - 1) * step + "," + points[0].split(",")[1]);
      var line = document.createElementNS(svgNs, "polyline");
      line.setAttribute("points", points.join(" "));
      line.setAttribute("class", s.cls);
      line.setAttribute("vector-effect", "non-scaling-stroke");
      svg.appendChild(line);
    });
    svg.setAttribute("data-samples", String(history.length));
  }

  function show(s) {
    history.push(s);
    if (history.length > keep) history.shift();
    set("cpu", fixed(s.cpu, 1) + " %");
    set("mem", fixed(s.mem, 1) + " MiB");
    set("net-in", fixed(s.net_in, 1) + " KiB/s in");
    set("net-out", fixed(s.net_out, 1) + " KiB/s");
    set("disk", fixed(s.disk_usage, 1) + " %");
    set("disk-detail", fixed(s.disk_used, 1) + " of " + fixed(s.disk_total, 1) + " GiB used");
    set("status-time", "Updated " + new Date(number(s.time) * 1000).toLocaleTimeString());
    var error = document.getElementById("status-error");
    error.hidden = !s.error;
    error.textContent = s.error || "";
    Object.keys(charts).forEach(draw);
  }

  // The operator's figures, polled beside the charts.
  var overview = document.getElementById("overview");
  var summaryUrl = overview && overview.getAttribute("data-summary-url");
  function state(id, ok, yes, no) {
    var el = document.getElementById(id);
    if (!el) return;
    el.textContent = ok ? yes : no;
    el.setAttribute("data-state", ok ? "up" : "down");
  }
  function showSummary(s) {
    set("sum-apps", String(number(s.apps)));
    set("sum-devices", String(number(s.devices)));
    set("sum-awake", String(number(s.awake)));
    state("sum-pbx", s.pbx_up, "Up", "Down");
    set("sum-pbx-since", number(s.pbx_since) ? (s.pbx_up ? "up since " : "down since ") +
        new Date(number(s.pbx_since) * 1000).toLocaleString() : "never connected");
    state("sum-cloud", s.cloud_registered, "Registered", "Not registered");
    set("sum-reachable", String(number(s.reachable)));
    set("sum-unreachable", String(number(s.unreachable)));
    set("sum-join", typeof s.join_waiting === "number" ? String(s.join_waiting) : "?");
    var calls = document.getElementById("sum-calls-card");
    if (calls) calls.hidden = typeof s.calls !== "number";
    if (typeof s.calls === "number") set("sum-calls", String(s.calls));
  }
  function pollSummary() {
    if (!summaryUrl) return;
    fetch(summaryUrl, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(showSummary)
      .catch(function () {})
      .then(function () { setTimeout(pollSummary, interval); });
  }
  pollSummary();

  function poll() {
    fetch(statusUrl, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(show)
      .catch(function () { set("status-time", "Figures unavailable"); })
      .then(function () { setTimeout(poll, interval); });
  }
  poll();
})();
