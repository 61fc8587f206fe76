// The app page's behaviour: applies each View the agent hands over through
// window.__halvesta.update, and posts the page's actions to the agent as
// AppMessage JSON through window.ipc.postMessage. window.__halvesta is its
// only global.
(function () {
  "use strict";

  var view = null;
  var templates = new Map(); // list element -> row template (null: never filled)
  var darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function post(message) {
    try {
      if (window.ipc && typeof window.ipc.postMessage === "function") window.ipc.postMessage(JSON.stringify(message));
    } catch (e) {
      // The page keeps working without its host.
    }
  }

  function setText(el, value) {
    if (typeof value === "string" && el.textContent !== value) el.textContent = value;
  }

  function insideRowOrBar(el) {
    var p = el.parentElement;
    for (; p; p = p.parentElement) {
      if (p.hasAttribute("data-list") || p.hasAttribute("data-bar")) return true;
    }
    return false;
  }

  function captureTemplates() {
    var lists = document.querySelectorAll("[data-list]");
    for (var i = 0; i < lists.length; i++) {
      var list = lists[i];
      if (templates.has(list)) continue;
      var first = list.firstElementChild;
      if (first) list.removeChild(first);
      while (list.firstChild) list.removeChild(list.firstChild);
      templates.set(list, first || null);
    }
  }

  function applyTheme() {
    var choice = view && view.selects && typeof view.selects.theme === "string" ? view.selects.theme : "system";
    var dark = choice === "dark" || (choice === "system" && darkQuery !== null && darkQuery.matches);
    document.body.setAttribute("data-theme", dark ? "dark" : "light");
  }

  function fillRow(el, row) {
    if (row.id) el.setAttribute("data-id", row.id);
    else el.removeAttribute("data-id");
    var fields = row.fields || {};
    if (el.hasAttribute("data-field")) setText(el, fields[el.getAttribute("data-field")]);
    var slots = el.querySelectorAll("[data-field]");
    for (var i = 0; i < slots.length; i++) setText(slots[i], fields[slots[i].getAttribute("data-field")]);
  }

  function freshRow(template, removable) {
    var el = template.cloneNode(true);
    if (!removable) {
      var removes = el.querySelectorAll('[data-action="remove-client"]');
      for (var i = 0; i < removes.length; i++) removes[i].parentNode.removeChild(removes[i]);
      if (el.getAttribute("data-action") === "remove-client") el.removeAttribute("data-action");
    }
    el.setAttribute("data-removable", removable ? "yes" : "no");
    return el;
  }

  function applyLists() {
    templates.forEach(function (template, list) {
      if (!template) return;
      var rows = view.lists[list.getAttribute("data-list")] || [];
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        var want = row.removable ? "yes" : "no";
        var el = list.children[i];
        if (!el || el.getAttribute("data-removable") !== want) {
          var made = freshRow(template, !!row.removable);
          if (el) list.replaceChild(made, el);
          else list.appendChild(made);
          el = made;
        }
        fillRow(el, row);
      }
      while (list.children.length > rows.length) list.removeChild(list.lastElementChild);
    });
  }

  function applyBars() {
    for (var i = 0; i < view.bars.length; i++) {
      var bar = view.bars[i];
      var cols = document.querySelectorAll('[data-bar="' + i + '"]');
      for (var j = 0; j < cols.length; j++) {
        var col = cols[j];
        col.style.setProperty("--checked", String(bar.checked));
        col.style.setProperty("--flagged", String(bar.flagged));
        col.setAttribute("aria-label", bar.label);
        col.setAttribute("title", bar.label);
        var day = col.querySelector('[data-field="day"]');
        if (day) setText(day, bar.day);
      }
    }
  }

  function applyProps() {
    var props = view.props;
    if (typeof props["--progress"] === "number") {
      var bars = document.querySelectorAll("[data-progress]");
      for (var i = 0; i < bars.length; i++) {
        bars[i].style.setProperty("--progress", String(props["--progress"]));
        bars[i].setAttribute("aria-valuenow", String(Math.round(props["--progress"] * 100)));
      }
    }
    var mixes = document.querySelectorAll("[data-mix]");
    ["--mix-safe", "--mix-suspicious", "--mix-dangerous"].forEach(function (key) {
      if (typeof props[key] !== "number") return;
      for (var i = 0; i < mixes.length; i++) mixes[i].style.setProperty(key, String(props[key]));
    });
  }

  function applySwitchesAndSelects() {
    Object.keys(view.switches).forEach(function (action) {
      var els = document.querySelectorAll('[role="switch"][data-action="' + action + '"]');
      for (var i = 0; i < els.length; i++) els[i].setAttribute("aria-checked", view.switches[action] ? "true" : "false");
    });
    Object.keys(view.selects).forEach(function (action) {
      var els = document.querySelectorAll('select[data-action="' + action + '"]');
      for (var i = 0; i < els.length; i++) if (els[i].value !== view.selects[action]) els[i].value = view.selects[action];
    });
  }

  function apply() {
    captureTemplates();
    applyTheme();
    if (!view) return;
    var body = document.body;
    body.setAttribute("data-page", view.page);
    body.setAttribute("data-state", view.state);
    Object.keys(view.attrs).forEach(function (k) { body.setAttribute(k, view.attrs[k]); });
    var slots = document.querySelectorAll("[data-field]");
    for (var i = 0; i < slots.length; i++) {
      if (!insideRowOrBar(slots[i])) setText(slots[i], view.fields[slots[i].getAttribute("data-field")]);
    }
    applyLists();
    applyBars();
    applyProps();
    applySwitchesAndSelects();
  }

  function onClick(event) {
    var el = event.target instanceof Element ? event.target : null;
    for (; el; el = el.parentElement) {
      if (el.hasAttribute("data-action") || (el.tagName === "A" && el.hasAttribute("href"))) break;
    }
    if (!el) return;
    if (el.tagName === "A") event.preventDefault();
    if (!el.hasAttribute("data-action") || el.tagName === "SELECT") return;
    event.preventDefault();
    var message = { action: el.getAttribute("data-action") };
    var row = el.closest("[data-id]");
    if (row) message.id = row.getAttribute("data-id");
    else if (el.closest('[data-if-update="available"]')) message.id = "update";
    if (el.getAttribute("role") === "switch") message.value = el.getAttribute("aria-checked") === "true" ? "false" : "true";
    post(message);
  }

  function onChange(event) {
    var el = event.target;
    if (el instanceof HTMLSelectElement && el.hasAttribute("data-action"))
      post({ action: el.getAttribute("data-action"), value: el.value });
  }

  function start() {
    apply();
    post({ action: "ready" });
  }

  document.addEventListener("click", onClick, true);
  document.addEventListener("change", onChange, true);
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") post({ action: "hide" });
  }, true);
  document.addEventListener("contextmenu", function (event) { event.preventDefault(); }, true);
  if (darkQuery) {
    var again = function () { if (document.body) applyTheme(); };
    if (darkQuery.addEventListener) darkQuery.addEventListener("change", again);
    else if (darkQuery.addListener) darkQuery.addListener(again);
  }

  Object.defineProperty(window, "__halvesta", {
    value: Object.freeze({
      update: function (v) {
        view = v;
        apply();
      },
    }),
    writable: false,
    configurable: false,
  });

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
})();
