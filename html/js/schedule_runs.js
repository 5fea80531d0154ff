// What a snapshot schedule has done and will do: its interval and next run
// (from the time it is anchored to), and the snapshots its runs left on the
// partner's target with the time each was taken, read from the partner's
// server when the console manages it too.
"use strict";

const ScheduleRuns = (() => {
  const { api, items, el, formatBytes } = ConsoleUI;
  const MINUTES_PER_DAY = 1440;
  // The partner's snapshots are read again after this long, not at every refresh.
  const PARTNER_READ_MS = 10000;
  const partnerSnapshots = new Map();

  function intervalMinutes(schedule) {
    return (Number(schedule.CreatePlicy) >>> 16) || MINUTES_PER_DAY;
  }

  // The first point of the schedule at or after now; null when the schedule
  // has no anchor time (its runs then count from when the service started it).
  // The anchor is UTC, as every time the service keeps.
  function nextRun(schedule, now) {
    const anchor = UtcTime.parse(schedule.CreateTime);
    if (anchor === null) return null;
    const step = intervalMinutes(schedule) * 60000;
    let next = anchor;
    if (next < now) next += Math.ceil((now - next) / step) * step;
    return next;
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

  // A run names its snapshot after the UTC time it was taken ("2026-12-14",
  // a line break, "12:00:00"); its description says a schedule took it.
  const SCHEDULED = "Synchronized Completed.";
  function takenAt(snapshot) {
    const name = String(snapshot.Name).replace(/\s+/g, " ").trim();
    return UtcTime.show(name) || name;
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
    } else {
      const scheduled = known.found.snapshots.filter((snapshot) => snapshot.Description === SCHEDULED);
      const others = known.found.snapshots.length - scheduled.length;
      if (scheduled.length === 0) {
        box.replaceChildren(`No scheduled snapshot on ${remote.TargetName} yet.`);
        return;
      }
      // Oldest first: the names are UTC times.
      scheduled.sort((a, b) => String(a.Name).localeCompare(String(b.Name)));
      const kept = Number((app.Params.AutoSnapshot || {}).SnapshotsKept) || 0;
      const space = scheduled.every((snapshot) => snapshot.SpaceBytes !== undefined)
        ? `, ${formatBytes(scheduled.reduce((sum, snapshot) => sum + Number(snapshot.SpaceBytes), 0))} on disk`
        : "";
      const summary = el("summary", { class: "snapshot-summary" },
        `${scheduled.length} snapshot${scheduled.length === 1 ? "" : "s"} on ${remote.TargetName} ` +
        `(${known.found.server.ServerName}${kept ? `, keeps ${kept}` : ""}${space}): ` +
        `newest ${takenAt(scheduled[scheduled.length - 1])}, oldest ${takenAt(scheduled[0])}` +
        (others ? `; ${others} other snapshot${others === 1 ? "" : "s"} there` : ""));
      const list = el("ul", { class: "partner-snapshots" },
        ...scheduled.slice().reverse().map((snapshot) => el("li", { "data-snapshot": takenAt(snapshot) },
          snapshot.SpaceBytes !== undefined
            ? `${takenAt(snapshot)}: ${formatBytes(Number(snapshot.SpaceBytes))} on disk` : takenAt(snapshot))));
      box.replaceChildren(el("details", { class: "partner-snapshot-details" }, summary, list));
    }
  }

  // The lines shown under a schedule's partner.
  function details(app, servers, ownServer) {
    const schedule = (app.Params || {}).AutoSnapshot || {};
    const minutes = intervalMinutes(schedule);
    const next = nextRun(schedule, Date.now());
    const every = minutes % 60 === 0 ? `${minutes / 60} h` : `${minutes} min`;
    const when = next !== null
      ? `next run ${UtcTime.shown(next)}`
      : "the first run is one interval after the storage server started the schedule";
    const partner = el("div", { class: "muted partner-snapshot-list" }, "Reading the partner's snapshots...");
    fillPartner(partner, app, servers, ownServer);
    return el("div", { class: "schedule-runs" }, el("div", { class: "muted next-run" }, `a run every ${every}; ${when}`),
      partner);
  }

  // The anchor a new schedule is created with: one interval from now, in
  // UTC as the storage server reads times. The storage server runs a
  // schedule at once when its anchor falls in the second it starts it, which
  // "now" does: that run came right after the first copy's own snapshot and
  // failed on the name the copy had just taken.
  function firstRunAnchor(minutes) {
    return UtcTime.text(Date.now() + minutes * 60000);
  }

  return { details, firstRunAnchor };
})();
