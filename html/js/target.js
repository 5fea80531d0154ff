// One target or super target ("kind=super") of a managed storage server:
// its throughput as a live chart, a super target's members, who may log in
// (the server's rules or its own CHAP links and IP filters), the initiators
// connected now, and the snapshots of a disk image that keeps them. The lists refresh by
// themselves.
"use strict";

(() => {
  const {
    api, operation, failureText, items, el, fillRows, formatBytes, targetKindName, showMessage, formValues, start,
    every, superTargetMembers, superTargetSize, formHeld, MEDIA_FILE_IMAGE,
  } = ConsoleUI;
  const MEDIA_VHD = 0x10008;
  const MEDIA_VHDX = 0x20000;
  const MEDIA_CDP = 0x1000C;
  const MEDIA_CDP_LINK = 0x1000D;
  const MEDIA_SNAPSHOT_LINK = 0x1000E;
  // Media whose snapshots the page lists and takes: a layered image keeps
  // them when it is served as a disk (a replica's schedule keeps its there).
  const SNAPSHOT_MEDIA = [MEDIA_VHD, MEDIA_VHDX];
  function keepsSnapshots(one) {
    return SNAPSHOT_MEDIA.includes(one.MediaType) || (one.MediaType === MEDIA_FILE_IMAGE && one.DeviceType === 0);
  }
  const { ACCESS } = IpFilters;
  const SUPER_KINDS = { 0: "super target of LUNs", 1: "RAID set", 2: "data-center set" };
  const query = new URLSearchParams(window.location.search);
  const server = query.get("server");
  const targetId = query.get("id");
  const isSuper = query.get("kind") === "super";
  let target = null;

  function path(suffix) {
    return `/api/storageservers/${encodeURIComponent(server)}/${isSuper ? "targetexs" : "targets"}/` +
      `${encodeURIComponent(targetId)}${suffix || ""}`;
  }

  async function act(method, suffix, body, done, what) {
    try {
      await operation(method, path(suffix), body);
      showMessage(done, true);
      return true;
    } catch (error) {
      showMessage(`${what} ${failureText(error, "target")}`, false);
      return false;
    }
  }

  // ---- the target and its access rule ----

  function summaryText() {
    const state = target.Serving === "stopped" ? target.ServingWords || "not served"
      : target.Enabled ? "enabled" : "disabled";
    if (!isSuper) {
      // A link's page says what it serves: its source and its point in time.
      if (target.MediaType === MEDIA_CDP_LINK) {
        const at = UtcTime.show(((target.Params || {}).CDPLink || {}).TimeLine) || "an unknown time";
        return `CDP link: ${target.DevicePath} as it was at ${at}, ${formatBytes(target.DeviceSize)}, ${state}`;
      }
      if (target.MediaType === MEDIA_SNAPSHOT_LINK) {
        const snapshot = (target.VirtualWrite || {}).VirtualWritePath || "";
        return `Snapshot link: snapshot "${snapshot}" of ${target.DevicePath}, ${formatBytes(target.DeviceSize)}, ${state}`;
      }
      return `${targetKindName(target)}, ${formatBytes(target.DeviceSize)}, ${state}` +
        (target.DevicePath ? `, ${target.DevicePath}` : "");
    }
    const size = superTargetSize(target);
    const fromMembers = target.DeviceSize > 0 ? "" : " (from its members)";
    return `${SUPER_KINDS[target.ConfigurationType] || "super target"}, ${formatBytes(size)}${fromMembers}, ${state}, ` +
      `${superTargetMembers(target).length} member${superTargetMembers(target).length === 1 ? "" : "s"}`;
  }

  // A member's state: the status mask has a bit per failing member.
  function memberRow(member, index) {
    const failed = ((target.LunStatus ? target.LunStatus.Param : 0) >> index) & 1;
    const state = !target.Enabled ? "not served (the super target is disabled)" : failed ? "failed" : "serving";
    return el("tr", { "data-member": member.VolumeName },
      el("td", {}, (target.Params || {}).Raid ? "0 (one RAID set)" : index), el("td", {}, member.VolumeName),
      el("td", { "data-sort": member.VolumeSize }, formatBytes(member.VolumeSize)),
      el("td", { class: failed ? "status-off" : target.Enabled ? "status-on" : "" }, state));
  }

  // The state of a super target's members changes on its own (a member
  // fails, a rebuild ends): the summary and members again, not the forms.
  async function refreshMembers() {
    target = await api("GET", path());
    document.getElementById("target-summary").textContent = summaryText();
    fillRows(document.getElementById("members-body"), superTargetMembers(target).map(memberRow), 4, "No member.");
  }

  async function loadTarget() {
    target = await api("GET", path());
    document.title = `${target.TargetName} - Depotline console`;
    document.getElementById("target-title").textContent = `${isSuper ? "Super target " : ""}${target.TargetName}`;
    document.getElementById("target-summary").textContent = summaryText();
    document.getElementById("members-section").hidden = !isSuper;
    if (isSuper) {
      fillRows(document.getElementById("members-body"), superTargetMembers(target).map(memberRow), 4, "No member.");
    }
    const form = document.getElementById("access-form");
    form.elements.Inherit.value = String(target.InheritAuthorization ? 1 : 0);
    form.elements.Authorization.value = String(target.Authorization);
    form.elements.MultipleInitiators.checked = !!target.MultipleInititor;
    showAccessNote();
    document.getElementById("snapshots-section").hidden = isSuper || !keepsSnapshots(target);
    document.getElementById("cdp-link-section").hidden = isSuper || target.MediaType !== MEDIA_CDP;
    if (!isSuper && target.MediaType === MEDIA_CDP) showCdpHistory();
  }

  // ---- the times a CDP link may name ----

  // The oldest time the journal serves (milliseconds; null when the server
  // did not say), and the picker's bounds: from it to now.
  let cdpFirst = null;
  function showCdpHistory() {
    const history = target.CDPHistory || {};
    cdpFirst = UtcTime.parse(history.First);
    const newest = UtcTime.show(history.NewestWrite);
    const line = document.getElementById("cdp-history");
    const picker = document.getElementById("cdp-link-time");
    if (cdpFirst === null) {
      line.textContent = "The storage server did not say which times the journal holds (is the disk enabled?).";
      picker.removeAttribute("min");
    } else {
      line.textContent = `The journal holds this disk's past from ${UtcTime.shown(cdpFirst)} on; ` +
        (newest ? `its newest write was at ${newest}. ` : "nothing has been written to it since. ") +
        "A link may name any time from the first to now.";
      picker.min = UtcTime.toPicker(cdpFirst);
    }
    boundCdpPicker();
  }

  // Now moves on while the page is open: the picker's latest time with it.
  function boundCdpPicker() {
    document.getElementById("cdp-link-time").max = UtcTime.toPicker(Date.now());
  }

  // Which checks a login passes is the target's own; whose users and
  // filters give the access is what the choice of lists says.
  function showAccessNote() {
    const form = document.getElementById("access-form");
    const inherit = form.elements.Inherit.value === "1";
    const mode = Number(form.elements.Authorization.value);
    const whose = inherit ? "the server's" : "this target's";
    const checks = {
      0: "Anyone may log in; no user or filter is looked at.",
      1: `An initiator must log in as a CHAP user that ${whose} users give access.`,
      2: `An initiator must come from an address that ${whose} IP filters give access.`,
      3: `An initiator must log in as a CHAP user that ${whose} users give access, from an address that ${whose} ` +
        "IP filters give access.",
    };
    const unused = mode === 0 ? "" : inherit
      ? " The users and filters linked to this target below are not used; the server's are set under server-wide access."
      : " The server-wide users and filters are not used.";
    const sharing = form.elements.MultipleInitiators.checked ? " Several initiators may be logged in at once."
      : " One initiator at a time: while one is logged in with write access, another is refused a login with write access.";
    document.getElementById("access-note").textContent =
      `${checks[mode] || ""}${unused}${sharing} Changes count from the next login.`;
    document.getElementById("server-access-link").href = `/server.shtml?server=${encodeURIComponent(server)}`;
  }

  async function saveAccess(event) {
    event.preventDefault();
    const form = event.target;
    // The REST tree spells the several-initiators key so, for targets and super targets alike.
    const body = {
      InheritAuthorization: Number(form.elements.Inherit.value), Authorization: Number(form.elements.Authorization.value),
      MultipleInititor: form.elements.MultipleInitiators.checked ? 1 : 0,
    };
    await act("PUT", "", body, "The login rule is saved.", "Saving the login rule");
    await loadTarget();
  }

  // ---- connected initiators ----

  function initiatorRow(initiator) {
    const disconnect = el("button", {
      type: "button", class: "danger",
      onclick: async () => {
        if (!window.confirm(`Disconnect ${initiator.InitiatorName}? Its unsaved writes may be lost.`)) return;
        // The storage server asks the initiator to log out and waits for it;
        // the answer says whether it did or its connection was dropped.
        showMessage(`Asking ${initiator.InitiatorName} to log out...`, true);
        try {
          const result = await operation("DELETE", path(`/initiators/${initiator.id}`));
          const outcome = result.Outcome ? ` (${result.Outcome})` : "";
          showMessage(`${initiator.InitiatorName}: disconnected${outcome}.`, true);
        } catch (error) {
          showMessage(`Disconnecting ${initiator.InitiatorName} ${failureText(error)}`, false);
        }
        await loadInitiators();
      },
    }, "Disconnect");
    return el("tr", { "data-initiator": initiator.InitiatorName },
      el("td", {}, initiator.InitiatorName), el("td", {}, initiator.Address), el("td", {}, initiator.ChapName),
      el("td", {}, formatBytes(initiator.ReadData)), el("td", {}, formatBytes(initiator.WriteData)),
      el("td", {}, disconnect));
  }

  async function loadInitiators() {
    const answer = await api("GET", path("/initiators"));
    fillRows(document.getElementById("initiators-body"), items(answer, "Initiators").map(initiatorRow), 6,
      "No initiator is logged in to this target.");
  }

  // ---- CHAP links and users ----

  function chapRow(link) {
    const unlink = el("button", {
      type: "button", class: "secondary",
      onclick: async () => {
        await act("DELETE", `/chaps/${link.ID}?Type=${link.Type}`, undefined, `${link.Name} unlinked.`, "Unlinking");
        await loadChaps();
      },
    }, "Unlink");
    return el("tr", { "data-chap": link.Name },
      el("td", {}, link.Name), el("td", {}, link.Type === 1 ? "user" : "group"),
      el("td", {}, ACCESS[link.Access] || `access ${link.Access}`), el("td", {}, unlink));
  }

  async function loadChaps() {
    const answer = await api("GET", path("/chaps"));
    fillRows(document.getElementById("chaps-body"), items(answer, "CHAPs").map(chapRow), 4,
      "No CHAP user is linked to this target.");
    await loadAccountChoices();
  }

  // The users, or the groups, that the link form offers.
  async function loadAccountChoices() {
    const groups = document.getElementById("chap-kind").value === "0";
    const answer = await api("GET", `/api/storageservers/${encodeURIComponent(server)}/${groups ? "groups" : "users"}`);
    const select = document.getElementById("chap-user");
    const chosen = select.value;
    document.getElementById("chap-account-label").textContent = groups ? "Group" : "User";
    select.replaceChildren(...items(answer, groups ? "Groups" : "Users").map((account) =>
      el("option", { value: account.ID, selected: String(account.ID) === chosen },
        groups ? `${account.Name} (${account.UserCount || 0} users)` : account.Name)));
  }

  async function linkChap(event) {
    event.preventDefault();
    const values = formValues(event.target);
    const kind = values.Type === "0" ? "group" : "user";
    if (!values.ID) {
      showMessage(`Create a CHAP ${kind} first (groups on the Users page), then link it.`, false);
      return;
    }
    await act("POST", "/chaps", { Type: Number(values.Type), ID: Number(values.ID), Access: Number(values.Access) },
      `The ${kind} is linked.`, `Linking the ${kind}`);
    await loadChaps();
  }

  async function addUser(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    try {
      await operation("POST", `/api/storageservers/${encodeURIComponent(server)}/users`,
        { Name: values.Name.trim(), Password: values.Password, IsMutual: 0, MutualPassword: "" });
      showMessage(`The user ${values.Name} is created; link it to give it access.`, true);
      form.reset();
    } catch (error) {
      showMessage(`Creating the user ${failureText(error, "user")}`, false);
    }
    await loadChaps();
  }

  // ---- IP filters ----

  const loadFilters = IpFilters.attach(() => path(), "filters-body", "add-filter", "No IP filter on this target.");

  // ---- snapshots ----

  // The children of a node: the answer nests each child's own node (with
  // its list under "Snapshots") under the child, at every level.
  function childSnapshots(snapshot) {
    const nested = snapshot.Snapshots;
    if (Array.isArray(nested)) return nested;
    return items(nested, "Snapshots");
  }

  // The server reverts only the current snapshot (its later writes are
  // dropped); any other is made current first, then reverted.
  async function revertTo(snapshot) {
    if (!snapshot.Current &&
      !(await act("PUT", `/snapshots/${snapshot.ID}/goto`, {}, `${snapshot.Name} is current.`,
        `Making ${snapshot.Name} current before the revert:`))) return;
    await act("PUT", `/snapshots/${snapshot.ID}/revert`, {}, `Reverted to ${snapshot.Name}.`, "Reverting");
  }

  function snapshotItem(snapshot) {
    const name = `${snapshot.Name}${snapshot.Current ? " (current)" : ""}`;
    const buttons = [];
    if (snapshot.ID !== 0) {
      buttons.push(el("button", {
        type: "button", class: "secondary",
        onclick: async () => {
          const lost = "Everything written since this snapshot was taken is lost, and initiators see the disk as it was then.";
          const later = childSnapshots(snapshot).length
            ? " The snapshots taken after it stay, but no longer show the disk as it was when they were taken."
            : "";
          if (!window.confirm(`Revert ${target.TargetName} to "${snapshot.Name}"? ${lost}${later}`)) return;
          await revertTo(snapshot);
          await loadSnapshots();
        },
      }, "Revert"));
      if (snapshot.CanBeCommitted) buttons.push(el("button", {
        type: "button", class: "secondary",
        onclick: async () => {
          if (!window.confirm(`Commit "${snapshot.Name}" into its parent? The snapshot itself is merged and gone.`)) return;
          await act("PUT", `/snapshots/${snapshot.ID}/commit`, {}, `${snapshot.Name} committed.`, "Committing");
          await loadSnapshots();
        },
      }, "Commit"));
      if (snapshot.CanBeDeleted) buttons.push(el("button", {
        type: "button", class: "danger",
        onclick: async () => {
          let links = [];
          try {
            links = await linksOver(snapshot.Name);
          } catch (error) {
            links = null;
          }
          const goes = links === null ? "Its links could not be read; any it has are deleted with it."
            : links.length ? `Its snapshot links are deleted with it: ${links.map((one) => one.TargetName).join(", ")}.`
              : "No link serves it.";
          if (!window.confirm(`Delete the snapshot "${snapshot.Name}"? Its state can no longer be returned to.\n\n${goes}`)) return;
          await act("DELETE", `/snapshots/${snapshot.ID}`, undefined, `${snapshot.Name} deleted.`, "Deleting");
          await loadSnapshots();
        },
      }, "Delete"));
    }
    const children = childSnapshots(snapshot);
    return el("li", { "data-snapshot": snapshot.Name, class: snapshot.Current ? "current" : "" },
      el("span", { class: "snapshot-name" }, name),
      snapshot.ID !== 0 && snapshot.Description ? el("span", { class: "when" }, snapshot.Description) : null,
      // What was written after it was taken; a server that does not measure it gives none.
      snapshot.ID !== 0 && snapshot.SpaceBytes !== undefined
        ? el("span", { class: "when space" }, `${formatBytes(snapshot.SpaceBytes)} on disk`) : null, ...buttons,
      children.length ? el("ul", {}, ...children.map(snapshotItem)) : null);
  }

  async function loadSnapshots() {
    if (!target || isSuper || !keepsSnapshots(target)) return;
    const answer = await api("GET", path("/snapshots"));
    const tree = document.getElementById("snapshot-tree");
    const roots = items(answer, "Snapshots");
    tree.replaceChildren(...(roots.length ? roots.map(snapshotItem) : [el("li", { class: "empty" }, "No snapshot yet.")]));
    const names = [];
    const walk = (node) => {
      if (node.ID !== 0) names.push(node.Name);
      childSnapshots(node).forEach(walk);
    };
    roots.forEach(walk);
    const pick = document.getElementById("snapshot-link-pick");
    const chosen = pick.value;
    pick.replaceChildren(...names.map((name) => el("option", { value: name }, name)));
    if (names.includes(chosen)) pick.value = chosen;
    document.getElementById("snapshot-link-form").hidden = names.length === 0;
  }

  // ---- links: a target that serves this one's snapshot or past ----

  function targetsPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(server)}/targets${suffix || ""}`;
  }

  // The link targets over this target (of one snapshot, when named).
  async function linksOver(snapshotName) {
    const all = items(await api("GET", targetsPath()), "Targets");
    return all.filter((one) => one.DevicePath === target.TargetName &&
      (snapshotName === undefined ? [MEDIA_CDP_LINK, MEDIA_SNAPSHOT_LINK].includes(one.MediaType)
        : one.MediaType === MEDIA_SNAPSHOT_LINK && (one.VirtualWrite || {}).VirtualWritePath === snapshotName));
  }

  async function makeLink(body, what) {
    try {
      const answer = await operation("POST", targetsPath(), Object.assign({
        DevicePath: target.TargetName, DeviceType: 0, DeviceSize: target.DeviceSize,
      }, body));
      const id = answer && (answer.ID || answer.id);
      showMessage(`${what} ${body.TargetName} made${id ? ` (target ${id})` : ""}.`, true);
      return true;
    } catch (error) {
      showMessage(`The link was not made: ${failureText(error, "target")}`, false);
      return false;
    }
  }

  async function addSnapshotLink(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    if (await makeLink({ TargetName: values.LinkName.trim(), MediaType: MEDIA_SNAPSHOT_LINK,
      VirtualWrite: { VirtualWritePath: values.Snapshot } }, `Snapshot link over "${values.Snapshot}":`)) {
      form.elements.LinkName.value = "";
    }
  }

  async function addCdpLink(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const at = UtcTime.fromPicker(values.Time);
    if (at === null) {
      showMessage("Give the point in time (UTC) the link is to serve.", false);
      return;
    }
    if ((cdpFirst !== null && at < cdpFirst) || at > Date.now()) {
      const from = cdpFirst !== null ? `from ${UtcTime.shown(cdpFirst)} ` : "";
      showMessage(`The journal holds no data for ${UtcTime.shown(at)}: give a time ${from}up to now.`, false);
      return;
    }
    if (await makeLink({ TargetName: values.LinkName.trim(), MediaType: MEDIA_CDP_LINK,
      Params: { CDPLink: { TimeLine: UtcTime.text(at) } } }, `CDP link at ${UtcTime.shown(at)}:`)) {
      form.elements.LinkName.value = "";
    }
  }

  // The snapshot's record has no time of its own: the description carries
  // when it was taken.
  function describedWithTime(description) {
    const stamp = `taken ${UtcTime.shown(Math.floor(Date.now() / 1000) * 1000)}`;
    const text = (description || "").trim();
    return text ? `${text} (${stamp})` : stamp;
  }

  // A snapshot's record keeps this many bytes of its name; the server cuts
  // a longer one, and the snapshot would not bear the name it was given.
  const SNAPSHOT_NAME_BYTES = 31;

  async function addSnapshot(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const name = values.Name.trim();
    const bytes = new TextEncoder().encode(name).length;
    if (bytes > SNAPSHOT_NAME_BYTES) {
      showMessage(`A snapshot name holds at most ${SNAPSHOT_NAME_BYTES} bytes, and "${name}" has ${bytes}: ` +
        "choose a shorter name. No snapshot was taken.", false);
      return;
    }
    if (await act("POST", "/snapshots",
      { Name: name, Description: describedWithTime(values.Description), Goto: form.elements.Goto.checked ? 1 : 0 },
      `Snapshot ${name} taken.`, "Taking the snapshot")) form.reset();
    await loadSnapshots();
  }

  // ---- throughput chart ----

  // The readings of this page, each with its time: the chart's time scale.
  const CHART_SPAN_MS = 3 * 60 * 1000;
  const readings = [];
  // When the speeds were last read.
  let lastRead = Date.now();

  // The chart's scale: four equal steps of a round size (1, 2 or 5 times a
  // power of ten) in the one binary unit of the largest reading, so that
  // every label reads round in that unit ("500 KiB/s", "1000 KiB/s").
  const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  function chartScale(largest) {
    let index = 0;
    while (index < UNITS.length - 1 && largest >= 1024 ** (index + 1)) index += 1;
    const unit = 1024 ** index;
    const quarter = Math.max(largest / unit, 1) / 4;
    const power = 10 ** Math.floor(Math.log10(quarter));
    const step = [1, 2, 5, 10].map((factor) => factor * power).find((size) => size >= quarter);
    return {
      top: 4 * step * unit,
      label: (value) => `${Number((value / unit).toFixed(2))} ${UNITS[index]}/s`,
    };
  }

  function clockText(time) {
    return `${UtcTime.text(time).slice(11, 19)} UTC`;
  }

  function drawAxes(context, area, scale, now) {
    context.strokeStyle = "#d5dde5";
    context.fillStyle = "#5c6b7a";
    context.font = "11px system-ui, sans-serif";
    context.lineWidth = 1;
    context.textAlign = "right";
    context.textBaseline = "middle";
    for (let step = 0; step <= 4; step++) {
      const y = area.bottom - (step / 4) * (area.bottom - area.top);
      context.beginPath();
      context.moveTo(area.left, y + 0.5);
      context.lineTo(area.right, y + 0.5);
      context.stroke();
      context.fillText(scale.label((scale.top * step) / 4), area.left - 6, y);
    }
    context.textAlign = "center";
    context.textBaseline = "top";
    for (let step = 0; step <= 6; step++) {
      const x = area.left + (step / 6) * (area.right - area.left);
      const time = now - CHART_SPAN_MS + (step / 6) * CHART_SPAN_MS;
      context.fillText(step === 6 ? "now" : clockText(time), x, area.bottom + 6);
    }
  }

  function drawChart(answer) {
    const samples = items(answer, "Performances");
    const last = samples[samples.length - 1] || { ReadSpeed: 0, WriteSpeed: 0 };
    const now = Date.now();
    readings.push({ time: now, read: last.ReadSpeed, write: last.WriteSpeed });
    while (readings.length && readings[0].time < now - CHART_SPAN_MS) readings.shift();

    const canvas = document.getElementById("io-chart");
    const context = canvas.getContext("2d");
    const area = { left: 78, right: canvas.width - 14, top: 10, bottom: canvas.height - 24 };
    const scale = chartScale(Math.max(1024, ...readings.map((r) => Math.max(r.read, r.write))));
    const top = scale.top;
    context.clearRect(0, 0, canvas.width, canvas.height);
    drawAxes(context, area, scale, now);
    const x = (time) => area.right - ((now - time) / CHART_SPAN_MS) * (area.right - area.left);
    const y = (speed) => area.bottom - (speed / top) * (area.bottom - area.top);
    context.lineWidth = 2;
    for (const [key, colour] of [["read", "#2f6fb2"], ["write", "#d9822b"]]) {
      context.beginPath();
      context.strokeStyle = colour;
      readings.forEach((reading, i) => {
        if (i === 0) context.moveTo(x(reading.time), y(reading[key]));
        else context.lineTo(x(reading.time), y(reading[key]));
      });
      if (readings.length === 1) context.arc(x(now), y(readings[0][key]), 2, 0, 2 * Math.PI);
      context.stroke();
    }
    document.getElementById("io-read").textContent = formatBytes(last.ReadSpeed);
    document.getElementById("io-write").textContent = formatBytes(last.WriteSpeed);
    for (const id of ["io-read", "io-write"]) document.getElementById(id).title = "";
    lastRead = now;
  }

  async function loadPerformance() {
    drawChart(await api("GET", path("/performances")));
  }

  // The live readings of a refresh that failed are not shown as current:
  // the initiators and speeds say since when they are unknown.
  function showUnread(error) {
    const since = `not read since ${UtcTime.shown(lastRead)}`;
    fillRows(document.getElementById("initiators-body"), [], 6,
      `The connected initiators cannot be read now (${since}): ${error.message}`);
    for (const id of ["io-read", "io-write"]) {
      const reading = document.getElementById(id);
      reading.textContent = "-";
      reading.title = since;
    }
  }

  start(async () => {
    if (!server || !targetId) throw new Error("Open a target from the Targets page.");
    document.getElementById("access-form").addEventListener("submit", saveAccess);
    document.getElementById("access-form").addEventListener("change", showAccessNote);
    document.getElementById("link-chap").addEventListener("submit", linkChap);
    document.getElementById("chap-kind").addEventListener("change", () =>
      loadAccountChoices().catch((error) => showMessage(error.message, false)));
    document.getElementById("add-user").addEventListener("submit", addUser);
    document.getElementById("add-snapshot").addEventListener("submit", addSnapshot);
    document.getElementById("snapshot-link-form").addEventListener("submit", addSnapshotLink);
    document.getElementById("cdp-link-form").addEventListener("submit", addCdpLink);
    // Nothing here can be changed before the target is read; a server that
    // is slow to answer is named as such rather than "Loading".
    const forms = [...document.querySelectorAll("main form")];
    const summary = document.getElementById("target-summary");
    forms.forEach((form) => formHeld(form, "Not loaded yet: the target's settings have not been read."));
    const slow = window.setTimeout(() => {
      summary.textContent = "The storage server has not answered yet: the target's settings, login rule and lists " +
        "are not shown until it does.";
    }, 3000);
    try {
      await loadTarget();
      forms.forEach((form) => formHeld(form, ""));
    } catch (error) {
      // An id the server does not know leaves no table waiting for ever;
      // a server that could not be asked is not one without the target.
      const asked = error.code !== "rc502" && error.status !== 502 && error.status !== 504;
      const words = asked ? `There is no target with ID ${targetId} on this storage server (${error.message}).`
        : `The target cannot be shown: ${error.message}.`;
      document.getElementById("target-title").textContent = asked ? "No such target" : "Target not shown";
      for (const cell of document.querySelectorAll("td.empty")) cell.textContent = words;
      summary.textContent = `${words} Its settings, login rule and lists are not shown, and nothing here can be saved.`;
      forms.forEach((form) => formHeld(form, "Not loaded: the target's settings could not be read, so there is " +
        "nothing to change here."));
      throw new Error(words);
    } finally {
      window.clearTimeout(slow);
    }
    await Promise.all([loadInitiators(), loadChaps(), loadFilters(), loadSnapshots(), loadPerformance()]);
    every(3000, async () => {
      if (!isSuper && target.MediaType === MEDIA_CDP) boundCdpPicker();
      try {
        await Promise.all([loadInitiators(), loadPerformance(), isSuper ? refreshMembers() : null]);
      } catch (error) {
        showUnread(error);
        throw error;
      }
    });
  });
})();
