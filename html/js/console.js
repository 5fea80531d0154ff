// Shared helpers of the console's pages: calls to the console's API, small
// DOM builders and formatting. Server data is always put in as text.
"use strict";

const ConsoleUI = (() => {
  const MEDIA_TYPES = {
    0x10000: "Memory", 0x10001: "Image file", 0x10002: "Secure image", 0x10003: "Partition",
    0x10004: "Disk", 0x10005: "CD-ROM", 0x10006: "SCSI device", 0x10007: "Mirror",
    0x10008: "VHD", 0x10009: "Tape", 0x1000A: "CD-RW", 0x1000B: "DVD-RW", 0x1000C: "CDP",
    0x1000D: "CDP link", 0x1000E: "Snapshot link", 0x20000: "VHDX", 0x40000: "Weavelot",
    0x50000: "Hybrid storage",
  };
  // The media type of a file-backed image target.
  const MEDIA_FILE_IMAGE = 0x10001;

  // The header without which the console refuses a change: a page of
  // another site cannot send it.
  const REQUEST_HEADER = "X-Depotline-Console";

  // What an HTTP error status means, where the answer carries no words.
  const STATUS_WORDS = {
    400: "the request was refused as malformed",
    401: "the console refused the login (wrong user name or password)",
    403: "the console refused the request",
    404: "there is no such object",
    429: "too many wrong logins; wait and try again",
  };

  // One call; answers the decoded JSON body (null when empty), throws on an
  // HTTP error status with the console's words for it.
  async function api(method, path, body) {
    const options = { method, cache: "no-store", credentials: "same-origin", headers: { [REQUEST_HEADER]: "1" } };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    // The origin only: a page opened with credentials in its address would
    // otherwise hand them to fetch, which refuses such URLs.
    let response;
    try {
      response = await fetch(new URL(path, window.location.origin), options);
    } catch (error) {
      const unreachable = new Error("the console cannot be reached; is webconsole running?");
      unreachable.code = "unreachable";
      throw unreachable;
    }
    const text = await response.text();
    let value = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch (error) {
      if (response.ok) throw new Error(`${method} ${path} answered text that is not JSON`);
    }
    if (!response.ok) {
      const words = value && value.Message ? value.Message : STATUS_WORDS[response.status];
      const field = value && value.Field ? ` (${value.Field})` : "";
      const error = new Error(`${words || "the console answered an error"}${field} (HTTP ${response.status})`);
      error.code = `http${response.status}`;
      error.field = value && value.Field ? value.Field : "";
      error.words = words || "";
      throw error;
    }
    return value;
  }

  // How an operation failed: the console's words for the code (one table
  // with the storage server's codes, sent as the answer's "Message"), then
  // the code itself.
  function failureText(error) {
    return `failed: ${error.message}`;
  }

  // A call that answers {"ReturnCode": ...}: throws unless the code is 0.
  // The error carries the code, so that a page can put known ones in words.
  async function operation(method, path, body) {
    const result = await api(method, path, body === undefined ? {} : body);
    if (!result || result.ReturnCode !== 0) {
      const code = result ? result.ReturnCode : "none";
      const words = result && result.Message ? result.Message : "the console gave no answer";
      const error = new Error(`${words} (code ${code})`);
      error.code = code;
      throw error;
    }
    return result;
  }

  // The list under key of a list answer ({"ResultCount": 0} has none).
  function items(answer, key) {
    return answer && Array.isArray(answer[key]) ? answer[key] : [];
  }

  // el("td", {class: "x"}, "text", childNode, ...)
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name.startsWith("on") && typeof value === "function") {
        node.addEventListener(name.slice(2), value);
      } else if (value !== undefined && value !== null && value !== false) {
        node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const child of children) {
      if (child === undefined || child === null) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Replaces a table body's rows; an empty list shows one explanatory row.
  function fillRows(tbody, rows, columns, emptyText) {
    tbody.replaceChildren();
    if (rows.length === 0) {
      tbody.append(el("tr", {}, el("td", { class: "empty", colspan: columns }, emptyText)));
      return;
    }
    for (const row of rows) tbody.append(row);
  }

  function formatBytes(value) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
    let size = Number(value) || 0;
    let unit = 0;
    while (size >= 1024 && unit < units.length - 1) {
      size /= 1024;
      unit += 1;
    }
    return `${unit === 0 ? size : size.toFixed(1)} ${units[unit]}`;
  }

  function mediaTypeName(type) {
    return MEDIA_TYPES[type] || `type 0x${Number(type).toString(16)}`;
  }

  function statusCell(on, onText, offText) {
    return el("td", { class: on ? "status-on" : "status-off" }, on ? onText : offText);
  }

  function showMessage(text, ok) {
    const box = document.getElementById("message");
    if (!box) return;
    box.textContent = text;
    box.className = `message ${ok ? "ok" : "error"}`;
    box.hidden = false;
  }

  function formValues(form) {
    return Object.fromEntries(new FormData(form).entries());
  }

  // Runs a page's start function and marks the page loaded (or failed) so
  // that a reader can tell when the content is there.
  function start(load) {
    document.addEventListener("DOMContentLoaded", async () => {
      const page = document.body.dataset.page;
      for (const link of document.querySelectorAll("nav a[data-nav]")) {
        if (link.dataset.nav === page) link.classList.add("current");
      }
      const stamp = document.getElementById("footer-time");
      if (stamp) stamp.textContent = new Date().toLocaleString();
      try {
        await load();
        document.body.dataset.state = "loaded";
      } catch (error) {
        showMessage(error.message, false);
        document.body.dataset.state = "failed";
      }
    });
  }

  // Runs refresh every period milliseconds while the page is open, never
  // two at once; a failure is shown once and the next success clears it.
  function every(period, refresh) {
    let running = false;
    let failed = false;
    window.setInterval(async () => {
      if (running || document.hidden) return;
      running = true;
      try {
        await refresh();
        if (failed) document.getElementById("message").hidden = true;
        failed = false;
      } catch (error) {
        if (!failed) showMessage(`Refreshing failed: ${error.message}`, false);
        failed = true;
      } finally {
        running = false;
      }
    }, period);
  }

  return {
    every, MEDIA_FILE_IMAGE, api, operation, failureText, items, el, fillRows, formatBytes, mediaTypeName,
    statusCell, showMessage, formValues, start,
  };
})();
