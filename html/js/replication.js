// Replication applications of one managed storage server: mirrors,
// asynchronous replications and snapshot schedules created with the
// partner checked first, their live state and synchronisation progress
// (refreshed by itself), a full synchronisation, a verification, a cancel
// and the removal.
"use strict";

(() => {
  const {
    api, operation, items, el, fillRows, showMessage, formValues, start, every, formatBytes, mediaTypeName,
    superTargetSize, serverLabel, applicationPartner,
  } = ConsoleUI;
  // Media a mirror can write to as a disk.
  const DISK_MEDIA = new Set([0x10000, 0x10001, 0x10002, 0x10003, 0x10004, 0x10008, 0x20000]);
  const KINDS = { 0: "synchronous mirror", 1: "failover pair", 2: "asynchronous replication", 3: "snapshot schedule" };
  // The state of the application's device.
  const STATES = {
    1: ["FAIL", "writes cannot be recorded for the partner; check the server's log"],
    2: ["PENDING", "the partner answers and recorded writes are being copied to it (after a move to another partner, the whole target; " +
      "a failover pair: waiting for the partner)"],
    3: ["WORKING", "the partner takes every write"],
    4: ["FAILOVERING", "this node of the pair serves alone: its partner is away or lacks writes, which are recorded and copied to it when it answers"],
    5: ["DEGRADED", "the partner is away; writes go on and are recorded, and copied when it returns"],
    6: ["SPLIT", "both nodes of the failover pair took writes while they could not reach each other; each keeps its own " +
      "data and serves its own hosts until you choose the node whose data stays (the other then takes a full copy of it)"],
  };

  // What a failed application of each kind cannot do. A failover pair
  // reads FAIL from its start until it first reaches its partner, as it
  // does after losing it while standing by: one state, so the words say both.
  const FAIL_WORDS = {
    1: "this node has not reached its partner yet (a new or restarted pair reaches it within seconds; a standby " +
      "node whose partner stopped answering waits here too); if this stays, check the partner and the server's log",
    3: "the last scheduled run could not take its snapshot on the partner (it is away or refused it); the next run " +
      "tries again; check the server's log",
  };

  function amount(kib) {
    if (kib < 1024) return `${kib} KiB`;
    if (kib < 1024 * 1024) return `${(kib / 1024).toFixed(1)} MiB`;
    return `${(kib / 1024 / 1024).toFixed(1)} GiB`;
  }
  // The state of the last synchronisation or verification. The server keeps
  // a run's outcome in memory: after its restart none is on record, whatever ran.
  const SYNC = {
    0: "no run on record (the server keeps a run's outcome until it restarts)",
    3: "synchronised",
    4: "the synchronisation failed; check the partner and start it again",
    5: "verified: the partner is equal",
    6: "the verification failed",
  };
  const RUNNING = { 1: "synchronising", 2: "verifying" };
  // The result of a verification that found blocks differing on the partner.
  const FOUND_DIFFERENCES = -140;

  function serverId() {
    return document.getElementById("server-select").value;
  }

  // The chosen server as the page names it.
  function serverText() {
    const server = servers.find((one) => String(one.id) === serverId());
    return server ? serverLabel(server) : `server ${serverId()}`;
  }

  function serverPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(serverId())}${suffix}`;
  }

  // Where the application keeps its journal and work files, when it has any.
  function workPathOf(app) {
    const params = app.Params || {};
    const set = params.Replication || params.AutoSnapshot || params.Cluster || {};
    return set.WorkPath || "";
  }

  // A failed run says what its code means (a partner that refused or
  // stopped answering is not a difference).
  function outcomeWords(sync) {
    const state = sync.SyncStatus;
    return (state === 4 || state === 6) && sync.Message ? sync.Message : SYNC[state] || `state ${state}`;
  }

  // One status per replication, which every column shows alike: degraded
  // (the partner is away) or failed, pending with what is left to copy (a
  // copy runs, or writes wait for the partner), or synchronised. A run's
  // old outcome never reads as synchronised while copying is due.
  function statusOf(app) {
    const sync = app.SyncStatus || {};
    const run = sync.SyncStatus;
    const pending = Number(app.PendingKiB) || 0;
    const [name, words] = app.Status === 1 && FAIL_WORDS[app.Type] ? ["FAIL", FAIL_WORDS[app.Type]]
      : STATES[app.Status] || [`state ${app.Status}`, ""];
    const size = ownerSizes.get(app.TargetName) || 0;
    // How much of the target the partner holds, never all of it while some is due.
    const held = size > 0 ? Math.max(0, Math.min(99, Math.floor(100 - (pending * 1024 * 100) / size))) : 0;
    const running = RUNNING[run] ? Math.min(100, Number(sync.Param) || 0) : null;
    if (app.Status === 6) {
      return { status: "split", name, title: app.StatusMessage || words,
        line: "SPLIT: both nodes took writes while apart; choose whose data stays",
        sync: "split: the nodes hold different data", percent: 0 };
    }
    // A node whose partner has no application for it stands by: no pair yet.
    if (app.PartnerUnpaired) {
      const words = app.StatusMessage || "its partner has no failover application for this target";
      return { status: "unpaired", name: "PENDING", title: words, line: "PENDING: the partner has no failover node for it",
        sync: words, percent: 0 };
    }
    // A node its partner let go serves no pair: nothing of it is copied.
    if (app.PartnerLeft) {
      const words = app.StatusMessage || "no longer paired";
      return { status: "left", name: "FAIL", title: words, line: "FAIL: no longer paired", sync: words, percent: 0 };
    }
    if (app.Status === 5 || app.Status === 1) {
      const due = pending > 0 ? `: ${amount(pending)} to copy to the partner` : "";
      // A run that failed with it says why beside the status.
      const outcome = run === 4 || run === 6 ? `; ${outcomeWords(sync)}` : "";
      return { status: app.Status === 5 ? "degraded" : "failed", name, title: words, line: `${name}${due}`,
        sync: `${app.Status === 5 ? `degraded${due}` : `failed: ${words}`}${outcome}`, percent: held };
    }
    // The partner differs: never a working replica, whatever the device says.
    if (run === 6 && (Number(sync.Param) | 0) === FOUND_DIFFERENCES) {
      const due = pending > 0 ? `: ${amount(pending)} to copy again` : "";
      return { status: "differs", name: "DIFFERS", title: outcomeWords(sync), line: `DIFFERS${due}`,
        sync: outcomeWords(sync), percent: held };
    }
    // A pair's node serving alone: the partner lacks what this node holds
    // for it, if anything; without that, it is this node that may lack the
    // writes its partner takes meanwhile.
    if (app.Status === 4) {
      const due = pending > 0 ? `: ${amount(pending)} left to copy` : "";
      const progress = run === 1 && running !== null ? ` (synchronising ${running}%)` : "";
      const lacks = pending > 0 || run === 1 ? "the partner lacks writes until it is caught up"
        : "this node holds nothing its partner lacks; any writes its partner takes meanwhile are missing here until " +
          "the two meet again";
      return { status: "failovering", name, title: words, line: `${name}${due}`,
        sync: `${name}: ${lacks}${progress}`,
        percent: run === 1 && running !== null ? running : pending > 0 ? held : 0 };
    }
    if (app.Status === 2 || pending > 0 || run === 1) {
      const left = pending > 0 ? `${amount(pending)} left to copy` : "copying";
      const progress = running !== null ? ` (${RUNNING[run]} ${running}%)` : "";
      return { status: "pending", name: "PENDING", title: STATES[2][1], line: `PENDING: ${left}`,
        sync: `pending: ${left}${progress}`, percent: running !== null ? running : held };
    }
    if (running !== null) return { status: "verifying", name, title: words, line: name, sync: `${RUNNING[run]} ${running}%`, percent: running };
    const done = run === 3 || run === 5;
    // Only a working replica's last run may say it is synchronised.
    return { status: app.Status === 3 && done ? "synchronised" : "other", name, title: words, line: name,
      sync: app.Status === 3 ? outcomeWords(sync) : words || name, percent: app.Status === 3 && done ? 100 : 0 };
  }

  // Each copy's last reading (when, and bytes still to copy), to tell its
  // rate and the time it has left.
  const copyReadings = new Map();
  const RATE_WINDOW_MS = 2500;

  function durationText(seconds) {
    if (seconds < 90) return `${Math.max(1, Math.round(seconds))} s`;
    if (seconds < 90 * 60) return `${Math.round(seconds / 60)} min`;
    return `${(seconds / 3600).toFixed(1)} h`;
  }

  // ", 45.0 MiB/s, about 12 s left" while a copy runs and has moved since an
  // earlier reading; "" otherwise.
  function rateText(app, status) {
    if (status.status !== "pending" && status.status !== "failovering") {
      copyReadings.delete(app.id);
      return "";
    }
    const size = ownerSizes.get(app.TargetName) || 0;
    const pendingBytes = (Number(app.PendingKiB) || 0) * 1024;
    const left = pendingBytes > 0 ? pendingBytes : size > 0 ? (size * (100 - status.percent)) / 100 : 0;
    const now = Date.now();
    const before = copyReadings.get(app.id);
    if (!before || now - before.time >= RATE_WINDOW_MS) copyReadings.set(app.id, { time: now, left, rate: before?.rate });
    if (!before) return "";
    const elapsed = (now - before.time) / 1000;
    const rate = elapsed >= RATE_WINDOW_MS / 1000 && before.left > left ? (before.left - left) / elapsed : before.rate;
    if (rate > 0 && now - before.time >= RATE_WINDOW_MS) copyReadings.get(app.id).rate = rate;
    if (!(rate > 0) || left <= 0) return "";
    return `, ${formatBytes(rate)}/s, about ${durationText(left / rate)} left`;
  }

  function stateCell(app, status) {
    const working = app.Status === 3 && (status.status === "synchronised" || status.status === "other" ||
      status.status === "verifying");
    // A copy under way to a partner that answers is normal work, not an alarm.
    const busy = status.status === "pending";
    return el("td", { class: working ? "status-on" : busy ? "status-busy" : "status-off",
      title: status.title, "data-state": status.name, "data-status": status.status,
      "data-pending-kib": Number(app.PendingKiB) || 0 }, status.line);
  }

  // The same status with a bar: what the partner holds, or how far a run is.
  function syncCell(app, status) {
    const sync = app.SyncStatus || {};
    return el("td", { class: "sync", "data-sync": sync.SyncStatus, "data-progress": status.percent, "data-status": status.status },
      el("progress", { max: 100, value: status.percent }), " ", status.sync);
  }

  async function act(app, method, suffix, body, done) {
    try {
      await operation(method, serverPath(`/applications/${app.id}${suffix}`), body);
      showMessage(`${app.TargetName}: ${done}.`, true);
    } catch (error) {
      showMessage(`${app.TargetName}: failed: ${error.message}`, false);
    }
    await loadApplications();
  }

  function actions(app) {
    const running = RUNNING[(app.SyncStatus || {}).SyncStatus];
    const buttons = running
      ? [el("button", { type: "button", class: "secondary", onclick: () => act(app, "PUT", "/cancelsync", {}, "run cancelled") }, "Cancel")]
      : [
        el("button", { type: "button", class: "secondary", onclick: () => act(app, "PUT", "/sync", { FullSync: 1 }, "synchronisation started") }, "Synchronise"),
        el("button", { type: "button", class: "secondary", onclick: () => act(app, "PUT", "/verify", {}, "verification started") }, "Verify"),
      ];
    if (app.Status === 6) {
      // A split pair: the side whose data stays; the other side's writes while apart are lost.
      const keep = (side, question, done) => window.confirm(question) &&
        act(app, "PUT", "/keepdata", { Keep: side }, done);
      // Each side's choice so far: the pair goes on only once both agree.
      const chosen = (side, otherSide) => (app.KeepData === side ? " (chosen here)" : "") +
        (app.PartnerKeepData === otherSide ? " (the other node chose this)" : "");
      buttons.unshift(
        el("button", { type: "button", class: "danger", "data-keep": "local",
          onclick: () => keep("local", `Keep the data of ${app.TargetName} on ${serverText()}? ${applicationPartner(app)} ` +
            "drops the writes it took while apart and takes a full copy of it.", "keeping this server's data was chosen here; waiting for the other node to agree") },
        "Keep this server's data" + chosen("local", "partner")),
        el("button", { type: "button", class: "danger", "data-keep": "partner",
          onclick: () => keep("partner", `Keep the data of ${applicationPartner(app)}? ${app.TargetName} on ${serverText()} ` +
            "drops the writes it took while apart and takes a full copy from the partner.", "keeping the partner's data was chosen here; waiting for the other node to agree") },
        "Keep the partner's data" + chosen("partner", "local")));
    }
    buttons.push(el("button", {
      type: "button", class: "danger",
      onclick: () => window.confirm(`Stop replicating ${app.TargetName} on ${serverText()} to ${applicationPartner(app)}? ` +
        "The partner keeps its data but no longer receives writes.") &&
        act(app, "DELETE", "", undefined, "replication removed"),
    }, "Delete"));
    // The buttons wrap within a bounded width: a split pair's five in one
    // line would squeeze the other columns or widen the page.
    return el("td", { class: "actions" }, el("div", { class: "buttons" }, ...buttons));
  }

  // The state and synchronisation cells of one reading, with its rate.
  function cellsOf(app) {
    const status = statusOf(app);
    status.sync += rateText(app, status);
    return [stateCell(app, status), syncCell(app, status)];
  }

  function row(app) {
    return el("tr", { "data-application": app.id },
      el("td", {}, app.id), el("td", { class: "long" }, app.TargetName), el("td", {}, KINDS[app.Type] || `kind ${app.Type}`),
      el("td", { class: "long", title: workPathOf(app) ? `work folder ${workPathOf(app)}` : "" },
        app.PartnerLeft ? `former partner: ${applicationPartner(app)}` : applicationPartner(app),
        workPathOf(app) ? el("div", { class: "muted work-path" }, workPathOf(app)) : null,
        app.Type === SCHEDULE ? ScheduleRuns.details(app, servers, serverId()) : null),
      ...cellsOf(app), actions(app));
  }

  // Reads overlap (the timer's and an action's): an answer older than the
  // one shown is dropped, so a list read before a creation never hides it.
  let readsAsked = 0;
  let readShown = 0;

  async function loadApplications() {
    const body = document.getElementById("applications-body");
    if (!serverId()) {
      fillRows(body, [], 7, "Add a storage server first.");
      return;
    }
    const read = ++readsAsked;
    let answer;
    try {
      answer = await api("GET", serverPath("/applications"));
    } catch (error) {
      if (read < readShown) return;
      readShown = read;
      // A server that does not answer shows so in its table.
      fillRows(body, [], 7, `The replications cannot be read: ${error.message}`);
      return;
    }
    if (read < readShown) return;
    readShown = read;
    fillRows(body, items(answer, "Applications").map(row), 7, "No replication on this server.");
    endFirstCopy(items(answer, "Applications"));
  }

  // The add's words that the first copy runs hold only while it does: its
  // outcome takes their place once the run has ended.
  let firstCopy = null;
  function endFirstCopy(apps) {
    if (!firstCopy) return;
    const app = apps.find((one) => String(one.id) === String(firstCopy.id));
    const state = app ? (app.SyncStatus || {}).SyncStatus : undefined;
    if (app && !(state >= 3)) return;
    const box = document.getElementById("message");
    if (!box.hidden && box.textContent === firstCopy.text) {
      const outcome = state === 3 ? "the first copy is done" : `the first copy ended: ${outcomeWords(app.SyncStatus || {})}`;
      showMessage(app ? `${firstCopy.base}; ${outcome}.` : `The replication of ${firstCopy.owner} is gone.`, state === 3);
    }
    firstCopy = null;
  }

  // The size of each local target and super target by name, for the check
  // against the partner's.
  const ownerSizes = new Map();

  async function loadOwners() {
    if (!serverId()) return;
    let targets, superTargets;
    try {
      [targets, superTargets] = await Promise.all([api("GET", serverPath("/targets")), api("GET", serverPath("/targetexs"))]);
    } catch (error) {
      return;  // the applications table says why
    }
    ownerSizes.clear();
    for (const target of items(targets, "Targets")) ownerSizes.set(target.TargetName, Number(target.DeviceSize) || 0);
    for (const target of items(superTargets, "Targets")) ownerSizes.set(target.TargetName, superTargetSize(target));
    const names = [...ownerSizes.keys()];
    document.getElementById("owner-select").replaceChildren(...names.map((name) => el("option", { value: name }, name)));
    checkPartner();
  }

  // ---- the partner: picked from the managed servers, or typed ----

  let servers = [];
  // The targets of the picked partner server, by name.
  const partnerTargets = new Map();

  function loadPartnerServers() {
    const select = document.getElementById("partner-server");
    // Typing is kept only where the user chose it; at first a managed
    // server is offered.
    const typed = select.options.length > 0 && select.value === "";
    const chosen = select.value;
    select.replaceChildren(
      ...servers.filter((server) => String(server.id) !== serverId()).map((server) =>
        el("option", { value: server.id, selected: String(server.id) === chosen },
          serverLabel(server))),
      el("option", { value: "", selected: typed }, "another server: type its address below"));
    return pickServer();
  }

  // The picked server's targets, each with its size and medium.
  async function pickServer() {
    const partner = document.getElementById("partner-server").value;
    const pick = document.getElementById("partner-pick");
    document.getElementById("partner-pick-label").hidden = !partner;
    partnerTargets.clear();
    if (!partner) {
      pick.replaceChildren();
      checkPartner();
      return;
    }
    let listed = [];
    try {
      listed = items(await api("GET", `/api/storageservers/${encodeURIComponent(partner)}/targets`), "Targets");
    } catch (error) {
      showMessage(`The partner's targets cannot be read: ${error.message}`, false);
    }
    for (const target of listed) partnerTargets.set(target.TargetName, target);
    pick.replaceChildren(el("option", { value: "" }, listed.length ? "choose one of its targets" : "it has no target"),
      ...listed.map((target) => el("option", { value: target.TargetName },
        `${target.TargetName} - ${formatBytes(target.DeviceSize)}, ${mediaTypeName(target.MediaType)}` +
        `${target.Enabled ? "" : ", disabled"}`)));
    checkPartner();
  }

  // A picked target fills the address, port and name it is reached at.
  function pickTarget() {
    const target = partnerTargets.get(document.getElementById("partner-pick").value);
    const form = document.getElementById("add-application");
    if (target) {
      const server = servers.find((one) => String(one.id) === document.getElementById("partner-server").value) || {};
      const portal = (target.Portals || []).find((one) => one.Address && one.Port) || {};
      const address = portal.Address && portal.Address !== "0.0.0.0" ? portal.Address : server.ServerIP;
      if (address) form.elements.Host.value = address;
      if (portal.Port) form.elements.Port.value = portal.Port;
      form.elements.PartnerTarget.value = target.TargetName;
    }
    checkPartner();
  }

  // What is wrong with the partner target, in words, before anything is
  // sent; "" when nothing is known to be.
  function partnerProblem() {
    const form = document.getElementById("add-application");
    const target = partnerTargets.get(form.elements.PartnerTarget.value.trim());
    const owner = form.elements.TargetName.value;
    if (!target || !ownerSizes.has(owner)) return "";
    if (!DISK_MEDIA.has(target.MediaType))
      return `${target.TargetName} is a ${mediaTypeName(target.MediaType)} target; a mirror needs a disk.`;
    if (Number(target.DeviceSize) !== ownerSizes.get(owner))
      return `${target.TargetName} holds ${formatBytes(target.DeviceSize)} but ${owner} holds ` +
        `${formatBytes(ownerSizes.get(owner))}: the partner refuses a mirror of another size. ` +
        "Choose a target of the same size.";
    return "";
  }

  function checkPartner() {
    const note = document.getElementById("partner-check");
    const form = document.getElementById("add-application");
    const target = partnerTargets.get(form.elements.PartnerTarget.value.trim());
    const problem = partnerProblem();
    note.className = problem ? "note warning" : "note";
    if (problem) note.textContent = problem;
    else if (target) note.textContent = `Same size as ${form.elements.TargetName.value}: ${formatBytes(target.DeviceSize)}.`;
    else note.textContent = "The partner target must be a disk of the same size; it is checked before anything is stored.";
  }

  function showChapFields() {
    const chap = document.getElementById("is-chap").checked;
    for (const field of document.querySelectorAll("#add-application .chap")) field.hidden = !chap;
  }

  // Kinds that keep files show the work folder; schedules their interval.
  const FAILOVER = 1;
  // The storage server's code for a failover pair over a single-initiator target.
  const NEEDS_SEVERAL_INITIATORS = -143;
  const SCHEDULE = 3;
  const KEEPS_FILES = [FAILOVER, 2, SCHEDULE];
  function showKindFields() {
    const kind = Number(document.getElementById("kind-select").value);
    for (const field of document.querySelectorAll("#add-application .failover")) field.hidden = kind !== FAILOVER;
    // A failover pair always logs in with its partner account.
    if (kind === FAILOVER) {
      document.getElementById("is-chap").checked = true;
      showChapFields();
    }
    for (const field of document.querySelectorAll("#add-application .work")) field.hidden = !KEEPS_FILES.includes(kind);
    for (const field of document.querySelectorAll("#add-application .schedule")) field.hidden = kind !== SCHEDULE;
  }

  // The body's parameters for the kind: a snapshot schedule's own block, or
  // the mirror block that synchronous and asynchronous replication share.
  function paramsOf(values, remote) {
    const kind = Number(values.Type);
    const workPath = KEEPS_FILES.includes(kind) ? values.WorkPath.trim() : "";
    if (kind === FAILOVER) {
      // One portal pair: the partner's address and port as given.
      return { Cluster: { CreateNew: 0, DeviceSize: 0, WorkPath: workPath, iSCSI: { TargetName: remote.TargetName,
        IsChap: 1, UserName: remote.UserName, Password: remote.Password,
        PortalPairs: [{ Host: remote.Host, Port: remote.Port }] } } };
    }
    if (kind === SCHEDULE) {
      const minutes = Math.max(1, Math.min(65535, Number(values.Minutes) || 1440));
      // Interval in the high half; bit 1: a snapshot on the partner after each copy.
      const kept = Math.max(1, Math.min(10000, Number(values.SnapshotsKept) || 24));
      return { AutoSnapshot: { CreateNew: 0, DeviceSize: 0, WorkPath: workPath, CreatePolicy: minutes * 65536 + 2,
        CreateTime: ScheduleRuns.firstRunAnchor(minutes), SnapshotsKept: kept, iSCSI: remote } };
    }
    return { Replication: { IsIscsi: 1, CreateNew: 0, DeviceSize: 0, WorkPath: workPath, iSCSI: remote } };
  }

  async function add(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const chap = values.IsChap === "on";
    if (chap && !values.UserName.trim()) {
      showMessage("Give the partner's CHAP user, or untick CHAP.", false);
      return;
    }
    if (Number(values.Type) === FAILOVER && (!chap || !values.UserName.trim() || !values.Password)) {
      showMessage("A failover pair needs the partner's CHAP user and secret: the user linked read-write to the " +
        "partner target, which its login rule must name.", false);
      return;
    }
    if (partnerProblem()) {
      showMessage(`The replication was not created: ${partnerProblem()}`, false);
      return;
    }
    const remote = {
      Host: values.Host.trim(), Port: Number(values.Port), TargetName: values.PartnerTarget.trim(),
      IsChap: chap ? 1 : 0, UserName: chap ? values.UserName.trim() : "", Password: chap ? values.Password : "",
    };
    const fullSync = values.FullSync === "on";
    // The partner target's own data is written over from now on (all of it
    // by a first copy): picking the wrong one from the list loses it.
    const partnerText = `${remote.TargetName} at ${remote.Host}:${remote.Port}`;
    if (!window.confirm(`Replicate ${values.TargetName} on ${serverText()} to ${partnerText}?\n\n` +
      `What ${remote.TargetName} holds now is overwritten with the data of ${values.TargetName}` +
      `${fullSync ? ", all of it by the first copy" : `, wherever ${values.TargetName} is written from now on`}, and is lost. ` +
      "Initiators of the partner target must no longer use it.")) {
      showMessage(`The replication of ${values.TargetName} was not created; ${partnerText} keeps its data.`, false);
      return;
    }
    // Status 2 asks the storage server for the first full copy itself.
    const body = { TargetName: values.TargetName, Type: Number(values.Type), Status: fullSync ? 2 : 0, Params: paramsOf(values, remote) };
    showMessage(`Checking the partner ${remote.TargetName}...`, true);
    try {
      const result = await operation("POST", serverPath("/applications"), body);
      const where = result.WorkPath ? `; its work folder is ${result.WorkPath}` : "";
      const base = `${body.TargetName} now replicates to ${remote.TargetName}`;
      const text = `${base}${fullSync ? "; the first copy is running" : ""}${where}.`;
      showMessage(text, true);
      if (fullSync) firstCopy = { id: result.ID, owner: body.TargetName, base, text };
      form.querySelector("input[name=Password]").value = "";
    } catch (error) {
      // The storage server's words name the partner target's login rule
      // when that refused the CHAP login (-172), apart from a partner not reached (-401).
      // A single-initiator target (-143) is changed on the target's own page.
      const where = error.code === NEEDS_SEVERAL_INITIATORS
        ? ` On the Targets page, open ${body.TargetName}, tick "several initiators may be logged in at once" under ` +
          "Who may log in, save, and create the pair again." : "";
      showMessage(`The replication of ${body.TargetName} was not created: ${error.message}.${where}`, false);
    }
    await loadApplications();
  }

  async function loadServers() {
    const answer = await api("GET", "/api/storageservers");
    const wanted = new URLSearchParams(window.location.search).get("server");
    servers = items(answer, "Servers");
    document.getElementById("server-select").replaceChildren(...servers.map((server) =>
      el("option", { value: server.id, selected: String(server.id) === wanted },
        `${serverLabel(server)}${server.Status === 2 ? " - not answering" : ""}`)));
  }

  start(async () => {
    document.getElementById("add-application").addEventListener("submit", add);
    document.getElementById("server-form").addEventListener("submit", (event) => event.preventDefault());
    document.getElementById("server-select").addEventListener("change", () =>
      Promise.all([loadApplications(), loadOwners(), loadPartnerServers()]));
    document.getElementById("partner-server").addEventListener("change", () => pickServer());
    document.getElementById("partner-pick").addEventListener("change", pickTarget);
    for (const name of ["TargetName", "PartnerTarget"])
      document.getElementById("add-application").elements[name].addEventListener("change", checkPartner);
    document.getElementById("is-chap").addEventListener("change", showChapFields);
    document.getElementById("kind-select").addEventListener("change", showKindFields);
    showChapFields();
    showKindFields();
    await loadServers();
    await Promise.all([loadApplications(), loadOwners(), loadPartnerServers()]);
    every(3000, loadApplications);
  });
})();
