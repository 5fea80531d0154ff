// Shared helpers of the console's pages: calls to the console's API, small
// DOM builders and formatting. Server data is always put in as text.
"use strict";

// Every time the console sends or shows: UTC whatever the browser's zone,
// in the service's one text form "YYYY-MM-DD HH:MM:SS.mmm", and shown with
// the zone named ("... UTC").
const UtcTime = (() => {
  const pad = (value, width = 2) => String(value).padStart(width, "0");
  const FORM = /^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2})(?:[. ](\d{1,3}))?(?: UTC)?$/;

  // The text the service takes for a Date (or milliseconds since 1970).
  function text(moment) {
    const d = new Date(moment);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
      `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}.${pad(d.getUTCMilliseconds(), 3)}`;
  }
  // Milliseconds since 1970 of the service's text; null when it is not a time.
  function parse(value) {
    const parts = String(value || "").trim().match(FORM);
    if (!parts || Number(parts[1]) === 0) return null;
    const [year, month, day, hour, minute, second] = parts.slice(1, 7).map(Number);
    const fraction = parts[7] ? Number(parts[7].padEnd(3, "0")) : 0;
    const millis = Date.UTC(year, month - 1, day, hour, minute, second, fraction);
    const back = new Date(millis);
    return back.getUTCDate() === day && back.getUTCMonth() === month - 1 ? millis : null;
  }
  // A time as a page shows it: the text with its zone; the seconds' fraction
  // only when it is not zero.
  function shown(moment) {
    const full = text(moment);
    return `${full.endsWith(".000") ? full.slice(0, -4) : full} UTC`;
  }
  // The service's text as a page shows it ("" for no time).
  function show(value) {
    const millis = parse(value);
    return millis === null ? "" : shown(millis);
  }
  // The value of an <input type="datetime-local"> read as UTC (its picker
  // shows no zone: the page labels it UTC); null when empty.
  function fromPicker(value) {
    const parts = String(value || "").match(/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/);
    if (!parts) return null;
    return parse(`${parts[1]}-${parts[2]}-${parts[3]} ${parts[4]}:${parts[5]}:${parts[6] || "00"}` +
      (parts[7] ? `.${parts[7]}` : ""));
  }
  // A picker's value for a moment, in UTC.
  function toPicker(moment) {
    return text(moment).replace(" ", "T");
  }
  return { text, parse, shown, show, fromPicker, toPicker };
})();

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
    // A read the console could not do answers with its code: never data.
    if (response.ok && method === "GET" && value && typeof value.ReturnCode === "number" && value.ReturnCode !== 0 &&
        value.Message) {
      const error = new Error(`${value.Message} (code ${value.ReturnCode})`);
      error.code = `rc${value.ReturnCode}`;
      error.words = value.Message;
      throw error;
    }
    if (!response.ok) {
      const words = value && value.Message ? value.Message : STATUS_WORDS[response.status];
      const field = value && value.Field ? ` (${value.Field})` : "";
      // A refusal of the storage server carries its code beside the status:
      // pages tell known codes apart by it.
      const result = value && typeof value.ReturnCode === "number" && value.ReturnCode !== response.status
        ? value.ReturnCode : null;
      const codeText = result !== null ? `code ${result}, ` : "";
      const error = new Error(`${words || "the console answered an error"}${field} (${codeText}HTTP ${response.status})`);
      error.code = result !== null ? result : `http${response.status}`;
      error.status = response.status;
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

  // A form over values read from a server stays closed until they are read:
  // saving its defaults would replace settings the page never saw. missing:
  // what could not be read, in words (shown in the form), or "" to open it.
  function formHeld(form, missing) {
    for (const control of form.elements) control.disabled = !!missing;
    let note = form.querySelector("[data-missing]");
    if (!missing) {
      if (note) note.remove();
      return;
    }
    if (!note) {
      note = el("p", { class: "warning", "data-missing": "" });
      form.prepend(note);
    }
    note.textContent = missing;
  }

  // Replaces a table body's rows; an empty list shows one explanatory row.
  // A sortable table keeps its order and filter across the refill.
  function fillRows(tbody, rows, columns, emptyText) {
    tbody.replaceChildren();
    if (rows.length === 0) {
      tbody.append(el("tr", {}, el("td", { class: "empty", colspan: columns }, emptyText)));
      return;
    }
    for (const row of rows) tbody.append(row);
    for (const cell of tbody.querySelectorAll("td.long")) markBreaks(cell);
    arrangeRows(tbody);
  }

  // Long names and paths ("iqn.2026-01.example:disk1", "/srv/images/a.img")
  // may wrap after their punctuation: a break opportunity goes after each
  // . : / - _ @ so that they wrap there rather than between any letters.
  // The cell is kept as wide as its longest piece between those places (up
  // to LONGEST_PIECE characters): a squeezed column would otherwise break
  // inside the pieces; a longer piece still wraps anywhere to fit the window.
  const LONGEST_PIECE = 16;
  function markBreaks(cell) {
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
    let longest = 0;
    for (const text of texts) {
      for (const piece of text.data.split(/(?<=[.:/\-_@])|\s+/)) longest = Math.max(longest, piece.length);
    }
    // One more character for letters wider than the "0" that a ch measures.
    if (longest > 0) cell.style.minWidth = `${Math.min(longest + 1, LONGEST_PIECE)}ch`;
    for (const text of texts) {
      const parts = text.data.split(/(?<=[.:/\-_@])/);
      if (parts.length < 2) continue;
      const pieces = [];
      parts.forEach((part, index) => {
        if (index > 0) pieces.push(document.createElement("wbr"));
        pieces.push(document.createTextNode(part));
      });
      text.replaceWith(...pieces);
    }
  }

  // ---- sortable and filterable tables (class "sortable") ----

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

  // A cell sorts by its data-sort value (sizes in bytes), else its text.
  function sortKey(cell) {
    if (!cell) return "";
    return cell.dataset.sort !== undefined ? cell.dataset.sort : cell.textContent.trim();
  }

  function compareKeys(a, b) {
    const left = Number(a);
    const right = Number(b);
    if (a !== "" && b !== "" && !Number.isNaN(left) && !Number.isNaN(right)) return left - right;
    return collator.compare(a, b);
  }

  // Puts the rows in the table's chosen order and hides those without the
  // filter's text; when the filter hides all, one row says so.
  function arrangeRows(tbody) {
    const table = tbody.closest("table");
    if (!table || !table.classList.contains("sortable")) return;
    for (const note of tbody.querySelectorAll("tr.filter-note")) note.remove();
    const rows = [...tbody.rows].filter((row) => !row.querySelector("td.empty"));
    if (table.dataset.sortColumn !== undefined) {
      const column = Number(table.dataset.sortColumn);
      const sign = table.dataset.sortOrder === "descending" ? -1 : 1;
      rows.sort((a, b) => sign * compareKeys(sortKey(a.cells[column]), sortKey(b.cells[column])));
      tbody.append(...rows);
    }
    const filter = (table.dataset.filter || "").toLowerCase();
    let shown = 0;
    for (const row of rows) {
      const out = filter !== "" && !row.textContent.toLowerCase().includes(filter);
      row.classList.toggle("filtered-out", out);
      if (!out) shown += 1;
    }
    if (rows.length > 0 && shown === 0) {
      tbody.append(el("tr", { class: "filter-note" },
        el("td", { class: "empty", colspan: table.tHead.rows[0].cells.length }, `No row holds "${table.dataset.filter}".`)));
    }
  }

  // Column heads with a text sort when clicked (again: the other way); a
  // filter box goes above a table marked "filterable".
  function makeSortable(table) {
    const heads = [...table.tHead.rows[0].cells].filter((head) => head.textContent.trim() !== "");
    const arrange = () => { for (const body of table.tBodies) arrangeRows(body); };
    for (const head of heads) {
      head.classList.add("sortable");
      head.tabIndex = 0;
      head.setAttribute("aria-sort", "none");
      head.title = "Sort by this column";
      const sort = () => {
        const index = String(head.cellIndex);
        const again = table.dataset.sortColumn === index && table.dataset.sortOrder === "ascending";
        table.dataset.sortColumn = index;
        table.dataset.sortOrder = again ? "descending" : "ascending";
        for (const other of heads) other.setAttribute("aria-sort", other === head ? table.dataset.sortOrder : "none");
        arrange();
      };
      head.addEventListener("click", sort);
      head.addEventListener("keydown", (event) => { if (event.key === "Enter") sort(); });
    }
    if (!table.classList.contains("filterable")) return;
    const box = el("input", { type: "search", class: "table-filter", placeholder: "Filter rows",
      "aria-label": "Show only the rows holding this text" });
    const body = table.tBodies[0];
    if (body && body.id) box.id = `${body.id}-filter`;
    box.addEventListener("input", () => {
      table.dataset.filter = box.value.trim();
      arrange();
    });
    table.before(el("div", { class: "table-tools" }, box));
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

  // The bytes free and in all on the file system that would hold path on
  // the server; null when the server cannot tell.
  async function freeSpace(server, path) {
    if (!server || !path) return null;
    try {
      const answer = await api("GET",
        `/api/storageservers/${encodeURIComponent(server)}/freespace?Path=${encodeURIComponent(path)}`);
      return answer && answer.ReturnCode === 0 && answer.TotalBytes > 0 ? answer : null;
    } catch (error) {
      return null;
    }
  }

  // "name (address)" of each initiator logged in to the target or super
  // target at objectPath; an empty list when none is (or none can be read).
  async function connectedInitiators(objectPath) {
    try {
      const answer = await api("GET", `${objectPath}/initiators`);
      return items(answer, "Initiators").map((one) => `${one.InitiatorName} (${one.Address})`);
    } catch (error) {
      return [];
    }
  }

  // The words a disable or delete confirmation gives about who is connected.
  function initiatorWarning(names, what) {
    if (names.length === 0) return "No initiator is connected now.";
    return `Connected now, and ${what}:\n  ${names.join("\n  ")}`;
  }

  // The member targets of a super target ({VolumeName, VolumeSize}).
  function superTargetMembers(superTarget) {
    const params = superTarget.Params || {};
    const set = params.MultiLun || params.Raid || {};
    return items(set, "VolumeNames");
  }

  // A super target's size: as served, or while it is disabled (served as
  // 0 B then) what its members give: their sum as LUNs or a stripe, the
  // smallest for a mirror, all but one for parity.
  function superTargetSize(superTarget) {
    if (superTarget.DeviceSize > 0) return superTarget.DeviceSize;
    const sizes = superTargetMembers(superTarget).map((member) => Number(member.VolumeSize) || 0);
    if (sizes.length === 0) return 0;
    const raid = (superTarget.Params || {}).Raid;
    if (!raid || raid.RaidLevel === 0) return sizes.reduce((sum, size) => sum + size, 0);
    const smallest = Math.min(...sizes);
    return raid.RaidLevel === 1 ? smallest : smallest * Math.max(0, sizes.length - 1);
  }

  // iSCSI names compare without letter case; the storage server keeps
  // their letters in lower case, so the page sends them so.
  function iscsiName(text) {
    return text.trim().replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
  }

  function mediaTypeName(type) {
    return MEDIA_TYPES[type] || `type 0x${Number(type).toString(16)}`;
  }

  // What a target is served as: a tape is an image file served as a tape.
  function targetKindName(target) {
    return target.DeviceType === 1 ? "Virtual tape" : mediaTypeName(target.MediaType);
  }

  function statusCell(on, onText, offText) {
    return el("td", { class: on ? "status-on" : "status-off" }, on ? onText : offText);
  }

  // A managed server as every page names it: the name it was added by with
  // its port, and the name its host reports, so that two servers on one
  // address are told apart.
  function serverLabel(server) {
    const reported = server.HostName && server.HostName !== server.ServerName ? `, ${server.HostName}` : "";
    return `${server.ServerName}:${server.Port} (ID ${server.id}${reported})`;
  }

  // Where a replication application writes its copy: the partner file, or
  // the partner target and the address and port it is reached at.
  function applicationPartner(app) {
    const params = app.Params || {};
    const set = params.Replication || params.AutoSnapshot || params.Cluster || {};
    if (set.File) return set.File.FilePath;
    const remote = applicationRemote(app);
    return `${remote.TargetName} at ${remote.Host}:${remote.Port}`;
  }

  // The iSCSI partner an application copies to: its target name, host and
  // port (a failover pair's first portal pair).
  function applicationRemote(app) {
    const params = app.Params || {};
    const set = params.Replication || params.AutoSnapshot || params.Cluster || {};
    const remote = set.iSCSI || {};
    const pair = (remote.PortalPairs || [])[0] || remote;
    return { TargetName: remote.TargetName || "", Host: pair.Host, Port: pair.Port };
  }

  // A managed server's state: connected, not answering (it takes the
  // connection but sends nothing back), or not connected and why.
  function serverStateCell(status, words) {
    const state = status === 1 ? "connected" : status === 2 ? "not answering" : "not connected";
    return el("td", { class: status === 1 ? "status-on" : "status-off", "data-server-state": state }, words || state);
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
      // A message belongs to the action that caused it: the next action
      // (a submitted form, a pressed button) clears it first.
      const clear = (event) => {
        if (event.type === "click" && !event.target.closest("button")) return;
        const box = document.getElementById("message");
        if (!box) return;
        box.hidden = true;
        box.textContent = "";
      };
      document.addEventListener("submit", clear, true);
      document.addEventListener("click", clear, true);
      for (const table of document.querySelectorAll("table.sortable")) makeSortable(table);
      const stamp = document.getElementById("footer-time");
      if (stamp) stamp.textContent = UtcTime.shown(Date.now());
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
    every, formHeld, MEDIA_FILE_IMAGE, api, operation, failureText, items, el, fillRows, formatBytes, mediaTypeName, targetKindName,
    statusCell, serverStateCell, serverLabel, applicationPartner, applicationRemote, showMessage, formValues, start, makeSortable, freeSpace,
    connectedInitiators, initiatorWarning, iscsiName,
    superTargetMembers, superTargetSize,
  };
})();
