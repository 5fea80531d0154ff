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

  // One call; answers the decoded JSON body (null when empty), throws on an
  // HTTP error status.
  async function api(method, path, body) {
    const options = { method, cache: "no-store", credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    // The origin only: a page opened with credentials in its address would
    // otherwise hand them to fetch, which refuses such URLs.
    const response = await fetch(new URL(path, window.location.origin), options);
    const text = await response.text();
    if (!response.ok) {
      throw new Error(`${method} ${path} answered HTTP ${response.status}`);
    }
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (error) {
      throw new Error(`${method} ${path} answered text that is not JSON`);
    }
  }

  // Codes whose message from the server says little ("Unknown error 321",
  // "Interrupted system call" for a dropped connection, a constant's name).
  const FAILURES = {
    "-4": "the storage server is not connected",
    "-111": "a target of that name exists already",
    "-160": "it exists already",
    "-321": "the user name or password is wrong",
    "-322": "the peer is not a storage server",
    "-323": "the storage server speaks another protocol version",
    "501": "the storage server is not managed",
    "502": "the storage server could not be asked",
  };

  // How an operation failed, in words where the code is a known one.
  function failureText(error) {
    const known = FAILURES[String(error.code)];
    return known ? `failed: ${known} (code ${error.code})` : error.message;
  }

  // A call that answers {"ReturnCode": ...}: throws unless the code is 0.
  // The error carries the code, so that a page can put known ones in words.
  async function operation(method, path, body) {
    const result = await api(method, path, body === undefined ? {} : body);
    if (!result || result.ReturnCode !== 0) {
      const code = result ? result.ReturnCode : "none";
      const detail = result && result.Message ? `: ${result.Message}` : "";
      const error = new Error(`failed with code ${code}${detail}`);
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

  return {
    MEDIA_FILE_IMAGE, api, operation, failureText, items, el, fillRows, formatBytes, mediaTypeName,
    statusCell, showMessage, formValues, start,
  };
})();
