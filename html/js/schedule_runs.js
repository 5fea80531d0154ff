// What a snapshot schedule has done and will do: its interval and next run
// (from the time it is anchored to), and the snapshots its runs left on the
// partner's target with the time each was taken, read from the partner's
// server when the console manages it too.
"use strict";

const ScheduleRuns = (() => {
  const { api, items, el } = ConsoleUI;
  const MINUTES_PER_DAY = 1440;
  // The partner's snapshots are read again after this long, not at every refresh.
  const PARTNER_READ_MS = 10000;
  const partnerSnapshots = new Map();

  function intervalMinutes(schedule) {
    return (Number(schedule.CreatePlicy) >>> 16) || MINUTES_PER_DAY;
  }

  // The first point of the schedule at or after now; null when the schedule
  // has no anchor time (its runs then count from when the service started it).
  function nextRun(schedule, now) {
    const parts = String(schedule.CreateTime || "").match(/^(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)/);
    if (!parts || Number(parts[1]) === 0) return null;
    const [year, month, day, hour, minute, second] = parts.slice(1).map(Number);
    const step = intervalMinutes(schedule) * 60000;
    let next = new Date(year, month - 1, day, hour, minute, second).getTime();
    if (next < now) next += Math.ceil((now - next) / step) * step;
    return new Date(next);
  }

  // Every snapshot of a tree answer, depth first (each child's own list
  // is nested under it).
  function flatten(node, out) {
    const nested = node.Snapshots;
    const children = Array.isArray(nested) ? nested : items(nested, "Snapshots");
    for (const child of children) {
      if (child.ID !== 0) out.push(child);
      flatten(child, out);
    }
    return out;
  }

  // A run names its snapshot after the time it was taken ("2026-12-14",
  // a line break, "12:00:00").
  function takenAt(snapshot) {
    return String(snapshot.Name).replace(/\s+/g, " ").trim();
  }

  // The snapshots of the partner's target, from the first other managed
  // server at the partner's address that has a target of that name.
  async function readPartnerSnapshots(remote, servers, ownServer) {
    const candidates = servers.filter((server) => String(server.id) !== String(ownServer) &&
      (server.ServerIP === remote.Host || server.ServerName === remote.Host));
    for (const server of candidates) {
      const base = `/api/storageservers/${encodeURIComponent(server.id)}`;
      const target = items(await api("GET", `${base}/targets`), "Targets").find((one) => one.TargetName === remote.TargetName);
      if (target) return { server, snapshots: flatten(await api("GET", `${base}/targets/${target.id}/snapshots`), []) };
    }
    return null;
  }

  async function fillPartner(box, app, servers, ownServer) {
    const remote = (app.Params.AutoSnapshot || {}).iSCSI || {};
    let known = partnerSnapshots.get(app.id);
    if (!known || Date.now() - known.read > PARTNER_READ_MS) {
      try {
        known = { read: Date.now(), found: await readPartnerSnapshots(remote, servers, ownServer) };
      } catch (error) {
        known = { read: Date.now(), error: error.message };
      }
      partnerSnapshots.set(app.id, known);
    }
    if (known.error) {
      box.replaceChildren(`The partner's snapshots cannot be read: ${known.error}`);
    } else if (!known.found) {
      box.replaceChildren("The partner's snapshots show here once its server is added on Storage servers.");
    } else if (known.found.snapshots.length === 0) {
      box.replaceChildren(`No snapshot on ${remote.TargetName} yet.`);
    } else {
      box.replaceChildren(`Snapshots on ${remote.TargetName} (${known.found.server.ServerName}), taken:`,
        el("ul", { class: "partner-snapshots" },
          ...known.found.snapshots.map((snapshot) => el("li", { "data-snapshot": takenAt(snapshot) }, takenAt(snapshot)))));
    }
  }

  // The lines shown under a schedule's partner.
  function details(app, servers, ownServer) {
    const schedule = (app.Params || {}).AutoSnapshot || {};
    const minutes = intervalMinutes(schedule);
    const next = nextRun(schedule, Date.now());
    const every = minutes % 60 === 0 ? `${minutes / 60} h` : `${minutes} min`;
    const when = next
      ? `next run ${next.toLocaleString([], { dateStyle: "medium", timeStyle: "short" })}`
      : "the first run is one interval after the storage server started the schedule";
    const partner = el("div", { class: "muted partner-snapshot-list" }, "Reading the partner's snapshots...");
    fillPartner(partner, app, servers, ownServer);
    return el("div", { class: "schedule-runs" }, el("div", { class: "muted next-run" }, `a run every ${every}; ${when}`),
      partner);
  }

  // The anchor a new schedule is created with: now, as the storage server
  // reads times ("2026-12-14 12:00:00 0"), so its runs fall one interval apart from now.
  function anchorNow() {
    const now = new Date();
    const two = (value) => String(value).padStart(2, "0");
    return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} ` +
      `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())} 0`;
  }

  return { details, anchorNow };
})();
