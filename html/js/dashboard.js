// The dashboard: totals and servers from /api/dashboard/summary, and each
// server's targets from the REST tree.
"use strict";

(() => {
  const { api, items, el, fillRows, formatBytes, targetKindName, statusCell, serverStateCell, serverLabel, start, every,
    freeSpace } = ConsoleUI;

  // A server as the Storage servers page names it.
  function labelOf(server) {
    return serverLabel({ ServerName: server.name, Port: server.port, id: server.id, HostName: server.hostName });
  }

  function showOverview(overview) {
    document.getElementById("overview-servers").textContent =
      `${overview.connectedServers} / ${overview.totalServers}`;
    document.getElementById("overview-targets").textContent =
      `${overview.enabledTargets} / ${overview.totalTargets}`;
    document.getElementById("overview-supertargets").textContent =
      `${overview.enabledAdvancedTargets} / ${overview.totalAdvancedTargets}`;
    document.getElementById("overview-serverpools").textContent =
      `${overview.activeServerPools} / ${overview.totalServerPools}`;
    document.getElementById("overview-provisioned").textContent = formatBytes(overview.provisionedBytes);
    document.getElementById("overview-replications").textContent =
      `${overview.healthyReplications} / ${overview.totalReplications}`;
    document.getElementById("overview-syncing").textContent = String(overview.syncingReplications);
    document.getElementById("overview-failed").textContent = String(overview.failedReplications);
    const unhealthy = unhealthyWords(overview);
    const note = document.getElementById("overview-unhealthy");
    note.className = unhealthy ? "warning" : "muted";
    note.textContent = unhealthy ? `Replications not healthy: ${unhealthy}.` : "";
  }

  // The replications that are not healthy, each state counted apart, in
  // words, with what they still have to copy ("" when none).
  function unhealthyWords(counts) {
    const kinds = [["degradedReplications", "DEGRADED"], ["failoveringReplications", "FAILOVERING"],
      ["pendingReplications", "PENDING"], ["differingReplications", "DIFFERS"], ["splitReplications", "SPLIT"],
      ["syncingReplications", "synchronising or verifying"], ["failedReplications", "failed"]];
    const notes = kinds.filter(([key]) => counts[key]).map(([key, words]) => `${counts[key]} ${words}`);
    if (!notes.length) return "";
    const left = Number(counts.leftToCopyKiB) || 0;
    return `${notes.join(", ")}${left > 0 ? `; ${formatBytes(left * 1024)} left to copy` : ""}`;
  }

  // "healthy / all", and the ones that need a look.
  function replicationText(server) {
    const notes = unhealthyWords(server);
    return `${server.healthyReplications} / ${server.replications}${notes ? ` (${notes})` : ""}`;
  }

  function serverRow(server) {
    // A server that did not answer gave no figures: its zeros are not readings.
    const read = server.status === 1;
    const unread = (text) => el("td", { "data-unread": read ? null : "" }, read ? text : "-");
    return el("tr", { "data-server": server.id },
      el("td", { class: "long" }, server.name),
      el("td", { class: "long" }, server.address),
      serverStateCell(server.status, server.statusText),
      unread(`${server.enabledTargets} / ${server.targets}`),
      unread(formatBytes(server.provisionedBytes)),
      read ? el("td", { class: server.healthyReplications < server.replications ? "status-off" : "" },
        replicationText(server)) : unread(""));
  }

  function targetRow(target) {
    return el("tr", { "data-target": target.id },
      el("td", { class: "long" }, target.TargetName),
      statusCell(target.Enabled !== 0, "enabled", "disabled"),
      el("td", {}, targetKindName(target)),
      el("td", {}, formatBytes(target.DeviceSize)),
      el("td", { class: "long" }, target.DevicePath));
  }

  // The folder that holds an image file; device files have none to show.
  function folderOf(path) {
    if (!path || !path.startsWith("/") || path.startsWith("/dev/")) return null;
    return path.slice(0, path.lastIndexOf("/")) || "/";
  }

  // The free space of each folder that holds the server's images, beside
  // the size the images there may grow to.
  async function spaceTable(server, targets) {
    const folders = new Map();
    for (const target of targets) {
      const folder = folderOf(target.DevicePath);
      if (folder) folders.set(folder, (folders.get(folder) || 0) + (Number(target.DeviceSize) || 0));
    }
    const rows = await Promise.all([...folders].map(async ([folder, provisioned]) => {
      const space = await freeSpace(server.id, folder);
      const short = space && provisioned > space.FreeBytes;
      return el("tr", { "data-folder": folder },
        el("td", { class: "long" }, folder),
        el("td", { class: short ? "warning" : "", title: short ? "The images here may grow past the free space" : "" },
          space ? formatBytes(space.FreeBytes) : "cannot be read"),
        el("td", {}, space ? formatBytes(space.TotalBytes) : "-"),
        el("td", {}, formatBytes(provisioned)));
    }));
    const body = el("tbody", { class: "space-body" });
    fillRows(body, rows, 4, "No image file on this server.");
    return el("table", { class: "space" },
      el("thead", {}, el("tr", {}, ...["Folder of images", "Free", "Disk size", "Images there may grow to"]
        .map((t) => el("th", {}, t)))),
      body);
  }

  async function showTargets(server, container) {
    const body = el("tbody");
    const block = el("section", { class: "server-block" },
      el("h2", {}, `Targets on ${labelOf(server)}`),
      el("table", {},
        el("thead", {}, el("tr", {}, ...["Name", "State", "Medium", "Size", "Device path"].map((t) => el("th", {}, t)))),
        body));
    container.append(block);
    // Its lists would come back empty rather than failed.
    if (server.status !== 1) {
      fillRows(body, [], 5, server.status === 2 ? "Not answering: its targets cannot be read until it answers again."
        : `${server.statusText ? server.statusText[0].toUpperCase() + server.statusText.slice(1) : "Not connected"}.`);
      return;
    }
    try {
      const answer = await api("GET", `/api/storageservers/${server.id}/targets`);
      fillRows(body, items(answer, "Targets").map(targetRow), 5, "No targets.");
      block.append(el("h3", {}, `Space on ${labelOf(server)}`), await spaceTable(server, items(answer, "Targets")));
    } catch (error) {
      fillRows(body, [], 5, `Targets cannot be read: ${error.message}`);
    }
  }

  // The figures and lists again, in place, without a reload.
  async function refresh() {
    const summary = await api("GET", "/api/dashboard/summary");
    showOverview(summary.overview);
    // Totals count only servers that answer: say which are left out.
    const missing = summary.servers.filter((server) => server.status !== 1);
    const note = document.getElementById("overview-missing");
    note.hidden = missing.length === 0;
    note.textContent = missing.length === 0 ? "" : `These figures leave out ${missing.length === 1 ? "the storage server" :
      `${missing.length} storage servers`} not connected or not answering: ${missing.map(labelOf).join("; ")}.`;
    // The summary's ISO time, shown in the pages' one form.
    const generated = Date.parse(summary.generatedAt);
    document.getElementById("generated-at").textContent = Number.isNaN(generated) ? summary.generatedAt
      : UtcTime.shown(generated);
    fillRows(document.getElementById("servers-body"), summary.servers.map(serverRow), 6,
      "No storage servers are managed yet.");
    const container = document.getElementById("server-targets");
    container.replaceChildren();
    await Promise.all(summary.servers.map((server) => showTargets(server, container)));
  }

  start(async () => {
    await refresh();
    every(5000, refresh);
  });
})();
