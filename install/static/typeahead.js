// Type-ahead for inputs with data-typeahead="/address": after a short pause, asks the
// address for names beginning with what was typed (?q=...) and offers them through the
// input's datalist. The answer is a JSON array, or null when nothing matches.
(function () {
  document.querySelectorAll("input[data-typeahead]").forEach(function (input) {
    var list = input.list;
    if (!list) return;
    var timer = null;
    input.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(function () {
        var q = input.value.trim();
        if (!q) { list.replaceChildren(); return; }
        fetch(input.getAttribute("data-typeahead") + "?q=" + encodeURIComponent(q), { credentials: "same-origin" })
          .then(function (r) { return r.ok ? r.json() : null; })
          .then(function (names) {
            list.replaceChildren();
            (names || []).forEach(function (name) {
              var option = document.createElement("option");
              option.value = name;
              list.appendChild(option);
            });
          })
          .catch(function () {});
      }, 200);
    });
  });
})();
