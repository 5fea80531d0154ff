// Replication applications of one managed storage server: created with the
// partner checked first, their live state and synchronisation progress
// (refreshed by itself), a full synchronisation, a verification, a cancel
// and the removal.
"use strict";

(() => {
  const { api, operation, items, el, fillRows, showMessage, formValues, start, every } = ConsoleUI;
  const KINDS = { 0: "synchronous mirror", 1: "failover pair", 2: "asynchronous replication", 3: "snapshot schedule" };
  // The state of the application's device.
  const STATES = {
    1: ["FAIL", "writes cannot be recorded for the partner (a failover pair: the partner is lost); check the server's log"],
    2: ["PENDING", "the partner answers and recorded writes are being copied to it (a failover pair: waiting for the partner)"],
    3: ["WORKING", "the partner takes every write"],
    4: ["FAILOVERING", "the partner is taking over"],
    5: ["DEGRADED", "the partner is away; writes go on and are recorded, and copied when it returns"],
  };

  function amount(kib) {
    if (kib < 1024) return `${kib} KiB`;
    if (kib < 1024 * 1024) return `${(kib / 1024).toFixed(1)} MiB`;
    return `${(kib / 1024 / 1024).toFixed(1)} GiB`;
  }
  // The state of the last synchronisation or verification.
  const SYNC = {
    0: "no run yet",
    3: "synchronised",
    4: "the synchronisation failed; check the partner and start it again",
    5: "verified: the partner is equal",
    6: "the verification found differences; synchronise again",
  };
  const RUNNING = { 1: "synchronising", 2: "verifying" };

  function serverId() {
    return document.getElementById("server-select").value;
  }

  function serverPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(serverId())}${suffix}`;
  }

  function partnerText(app) {
    const params = app.Params || {};
    const set = params.Replication || params.AutoSnapshot || params.Cluster || {};
    if (set.File) return set.File.FilePath;
    const remote = set.iSCSI || {};
    const pair = (remote.PortalPairs || [])[0];
    const host = pair ? `${pair.Host}:${pair.Port}` : `${remote.Host}:${remote.Port}`;
    return `${remote.TargetName || ""} at ${host}`;
  }

  // The state, and what is left to copy to the partner while there is any.
  function stateCell(app) {
    const [name, words] = STATES[app.Status] || [`state ${app.Status}`, ""];
    const pending = Number(app.PendingKiB) || 0;
    const line = pending > 0 ? `${name}: ${amount(pending)} to copy to the partner` : name;
    return el("td", { class: app.Status === 3 ? "status-on" : "status-off", title: words, "data-state": name,
      "data-pending-kib": pending }, line);
  }

  // A bar while a run goes, the outcome in words after it.
  function syncCell(app) {
    const sync = app.SyncStatus || {};
    const state = sync.SyncStatus;
    const percent = RUNNING[state] ? Math.min(100, Number(sync.Param) || 0) : state === 3 || state === 5 ? 100 : 0;
    const words = RUNNING[state] ? `${RUNNING[state]} ${percent}%` : SYNC[state] || `state ${state}`;
    return el("td", { class: "sync", "data-sync": state, "data-progress": percent },
      el("progress", { max: 100, value: percent }), " ", words);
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
    buttons.push(el("button", {
      type: "button", class: "danger",
      onclick: () => window.confirm(`Stop replicating ${app.TargetName}? The partner keeps its data but no longer receives writes.`) &&
        act(app, "DELETE", "", undefined, "replication removed"),
    }, "Delete"));
    return el("td", {}, ...buttons);
  }

  function row(app) {
    return el("tr", { "data-application": app.id },
      el("td", {}, app.id), el("td", {}, app.TargetName), el("td", {}, KINDS[app.Type] || `kind ${app.Type}`),
      el("td", {}, partnerText(app)), stateCell(app), syncCell(app), actions(app));
  }

  async function loadApplications() {
    const body = document.getElementById("applications-body");
    if (!serverId()) {
      fillRows(body, [], 7, "Add a storage server first.");
      return;
    }
    const answer = await api("GET", serverPath("/applications"));
    fillRows(body, items(answer, "Applications").map(row), 7, "No replication on this server.");
  }

  async function loadOwners() {
    if (!serverId()) return;
    const [targets, superTargets] = await Promise.all([api("GET", serverPath("/targets")), api("GET", serverPath("/targetexs"))]);
    const names = [...items(targets, "Targets"), ...items(superTargets, "Targets")].map((t) => t.TargetName);
    document.getElementById("owner-select").replaceChildren(...names.map((name) => el("option", { value: name }, name)));
  }

  function showChapFields() {
    const chap = document.getElementById("is-chap").checked;
    for (const field of document.querySelectorAll("#add-application .chap")) field.hidden = !chap;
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
    const body = {
      TargetName: values.TargetName, Type: Number(values.Type), Status: 0,
      Params: {
        Replication: {
          IsIscsi: 1, CreateNew: 0, DeviceSize: 0,
          iSCSI: {
            Host: values.Host.trim(), Port: Number(values.Port), TargetName: values.PartnerTarget.trim(),
            IsChap: chap ? 1 : 0, UserName: chap ? values.UserName.trim() : "", Password: chap ? values.Password : "",
          },
        },
      },
    };
    showMessage(`Checking the partner ${body.Params.Replication.iSCSI.TargetName}...`, true);
    try {
      const result = await operation("POST", serverPath("/applications"), body);
      if (values.FullSync === "on") await operation("PUT", serverPath(`/applications/${result.ID}/sync`), { FullSync: 1 });
      showMessage(`${body.TargetName} now replicates to ${body.Params.Replication.iSCSI.TargetName}` +
        `${values.FullSync === "on" ? "; the first copy is running" : ""}.`, true);
      form.querySelector("input[name=Password]").value = "";
    } catch (error) {
      showMessage(`The replication of ${body.TargetName} was not created: ${error.message}`, false);
    }
    await loadApplications();
  }

  async function loadServers() {
    const answer = await api("GET", "/api/storageservers");
    const wanted = new URLSearchParams(window.location.search).get("server");
    document.getElementById("server-select").replaceChildren(...items(answer, "Servers").map((server) =>
      el("option", { value: server.id, selected: String(server.id) === wanted }, `${server.ServerName} (${server.id})`)));
  }

  start(async () => {
    document.getElementById("add-application").addEventListener("submit", add);
    document.getElementById("server-form").addEventListener("submit", (event) => event.preventDefault());
    document.getElementById("server-select").addEventListener("change", () => Promise.all([loadApplications(), loadOwners()]));
    document.getElementById("is-chap").addEventListener("change", showChapFields);
    showChapFields();
    await loadServers();
    await Promise.all([loadApplications(), loadOwners()]);
    every(3000, loadApplications);
  });
})();
