// The extension forms that start a long run in the PBX (adding a range, saving one):
// the form is sent in the background under a fresh run id, and while it runs the page
// shows the run's latest step from /extensionprogress and the time gone by. Without
// script support the form is sent the ordinary way.
(function () {
  function newId() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  document.querySelectorAll("form[data-progress]").forEach(function (form) {
    var box = document.getElementById(form.getAttribute("data-progress"));
    if (!box) return;
    var step = box.querySelector(".progress-step");
    var elapsed = box.querySelector(".progress-elapsed");
    var error = box.querySelector(".progress-error");
    var buttons = form.querySelectorAll("button");
    form.addEventListener("submit", function (event) {
      if (!window.fetch || !window.crypto || !window.URLSearchParams || !window.FormData) return;
      event.preventDefault();
      var id = newId();
      var body = new URLSearchParams(new FormData(form));
      body.set("progress", id);
      var started = Date.now();
      var done = false;
      function setButtons(disabled) {
        Array.prototype.forEach.call(buttons, function (b) { b.disabled = disabled; });
      }
      function stop(text) {
        done = true;
        box.classList.add("failed");
        step.textContent = "Stopped.";
        error.textContent = text;
        error.hidden = false;
        setButtons(false);
      }
      function poll() {
        if (done) return;
        elapsed.textContent = Math.round((Date.now() - started) / 1000) + " s";
        fetch("/extensionprogress?id=" + id, { credentials: "same-origin" })
          .then(function (r) { return r.ok ? r.json() : null; })
          .then(function (run) { if (run && run.known && !done) step.textContent = run.step; }, function () {})
          .then(function () { setTimeout(poll, 1000); });
      }
      setButtons(true);
      box.classList.remove("failed");
      error.hidden = true;
      step.textContent = "Starting…";
      box.hidden = false;
      poll();
      fetch(form.action, { method: "POST", body: body, credentials: "same-origin" })
        .then(function (r) {
          if (r.ok) {
            done = true;
            window.location.assign(r.redirected ? r.url : "/extensions");
            return;
          }
          return r.text().then(function (text) { stop(text.trim() || "HTTP " + r.status); });
        }, function () { stop("The server could not be reached; the run may still be going on in the PBX."); });
    });
  });
})();
