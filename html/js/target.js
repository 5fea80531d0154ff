// One target of a managed storage server: its throughput as a live chart,
// who may log in (the server's rules or its own CHAP links and IP
// filters), the initiators connected now, and the snapshots of a VHD
// target. The lists refresh by themselves.
"use strict";

(() => {
  const {
    api, operation, failureText, items, el, fillRows, formatBytes, mediaTypeName, showMessage, formValues, start,
    every,
  } = ConsoleUI;
  const MEDIA_VHD = 0x10008;
  const ACCESS = { 0: "read and write", 1: "virtual write", 2: "read only", 3: "refused" };
  const query = new URLSearchParams(window.location.search);
  const server = query.get("server");
  const targetId = query.get("id");
  let target = null;

  function path(suffix) {
    return `/api/storageservers/${encodeURIComponent(server)}/targets/${encodeURIComponent(targetId)}${suffix || ""}`;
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

  async function loadTarget() {
    target = await api("GET", path());
    document.getElementById("target-title").textContent = target.TargetName;
    document.getElementById("target-summary").textContent =
      `${mediaTypeName(target.MediaType)}, ${formatBytes(target.DeviceSize)}, ${target.Enabled ? "enabled" : "disabled"}` +
      (target.DevicePath ? `, ${target.DevicePath}` : "");
    const form = document.getElementById("access-form");
    form.elements.Inherit.value = String(target.InheritAuthorization ? 1 : 0);
    form.elements.Authorization.value = String(target.Authorization);
    showAccessNote();
    document.getElementById("snapshots-section").hidden = target.MediaType !== MEDIA_VHD;
  }

  // Links and filters of the target count only when it keeps its own rule.
  function showAccessNote() {
    const form = document.getElementById("access-form");
    const inherit = form.elements.Inherit.value === "1";
    form.elements.Authorization.disabled = inherit;
    document.getElementById("access-note").textContent = inherit
      ? "The server's users and filters decide; the users and filters linked to this target below are not used."
      : "This target's own users and filters below decide; the server's are not used.";
  }

  async function saveAccess(event) {
    event.preventDefault();
    const form = event.target;
    const body = { InheritAuthorization: Number(form.elements.Inherit.value) };
    if (body.InheritAuthorization === 0) body.Authorization = Number(form.elements.Authorization.value);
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
          showMessage(`${initiator.InitiatorName}: ${result.Outcome || "disconnected"}.`, true);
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
    const users = await api("GET", `/api/storageservers/${encodeURIComponent(server)}/users`);
    const select = document.getElementById("chap-user");
    const chosen = select.value;
    select.replaceChildren(...items(users, "Users").map((user) =>
      el("option", { value: user.ID, selected: String(user.ID) === chosen }, user.Name)));
  }

  async function linkChap(event) {
    event.preventDefault();
    const values = formValues(event.target);
    if (!values.ID) {
      showMessage("Create a CHAP user first, then link it.", false);
      return;
    }
    await act("POST", "/chaps", { Type: 1, ID: Number(values.ID), Access: Number(values.Access) },
      "The user is linked.", "Linking the user");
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

  function filterRow(filter) {
    const remove = el("button", {
      type: "button", class: "secondary",
      onclick: async () => {
        await act("DELETE", `/ipfilters/${filter.id}`, undefined, `${filter.Address} removed.`, "Removing the filter");
        await loadFilters();
      },
    }, "Remove");
    return el("tr", { "data-filter": filter.Address },
      el("td", {}, filter.Address), el("td", {}, ACCESS[filter.Access] || `access ${filter.Access}`), el("td", {}, remove));
  }

  async function loadFilters() {
    const answer = await api("GET", path("/ipfilters"));
    fillRows(document.getElementById("filters-body"), items(answer, "IPFilters").map(filterRow), 3, "No IP filter on this target.");
  }

  async function addFilter(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const parts = values.Address.trim().split(".").map(Number);
    if (parts.length !== 4 || parts.some((part) => !(part >= 0 && part <= 255))) {
      showMessage("The address must be four numbers from 0 to 255 separated by dots, for example 192.168.1.20.", false);
      return;
    }
    if (await act("POST", "/ipfilters", { IPFamily: 2, Address: values.Address.trim(), Access: Number(values.Access) },
      `${values.Address} added.`, "Adding the filter")) form.reset();
    await loadFilters();
  }

  // ---- snapshots ----

  // The children of a node: the answer nests each child's own node (with
  // its list under "Snapshots") under the child, at every level.
  function childSnapshots(snapshot) {
    const nested = snapshot.Snapshots;
    if (Array.isArray(nested)) return nested;
    return items(nested, "Snapshots");
  }

  function snapshotItem(snapshot) {
    const name = `${snapshot.Name}${snapshot.Current ? " (current)" : ""}`;
    const buttons = [];
    if (snapshot.ID !== 0) {
      buttons.push(el("button", {
        type: "button", class: "secondary",
        onclick: async () => {
          const lost = "Everything written since this snapshot was taken is lost, and initiators see the disk as it was then.";
          if (!window.confirm(`Revert ${target.TargetName} to "${snapshot.Name}"? ${lost}`)) return;
          await act("PUT", `/snapshots/${snapshot.ID}/revert`, {}, `Reverted to ${snapshot.Name}.`, "Reverting");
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
          if (!window.confirm(`Delete the snapshot "${snapshot.Name}"? Its state can no longer be returned to.`)) return;
          await act("DELETE", `/snapshots/${snapshot.ID}`, undefined, `${snapshot.Name} deleted.`, "Deleting");
          await loadSnapshots();
        },
      }, "Delete"));
    }
    const children = childSnapshots(snapshot);
    const description = snapshot.Description && snapshot.Description !== snapshot.Name
      ? el("span", { class: "muted" }, ` ${snapshot.Description} `) : null;
    return el("li", { "data-snapshot": snapshot.Name, class: snapshot.Current ? "current" : "" },
      el("span", { class: "snapshot-name" }, name), description, ...buttons,
      children.length ? el("ul", {}, ...children.map(snapshotItem)) : null);
  }

  async function loadSnapshots() {
    if (!target || target.MediaType !== MEDIA_VHD) return;
    const answer = await api("GET", path("/snapshots"));
    const tree = document.getElementById("snapshot-tree");
    const roots = items(answer, "Snapshots");
    tree.replaceChildren(...(roots.length ? roots.map(snapshotItem) : [el("li", { class: "empty" }, "No snapshot yet.")]));
  }

  async function addSnapshot(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    if (await act("POST", "/snapshots",
      { Name: values.Name.trim(), Description: values.Description || "", Goto: form.elements.Goto.checked ? 1 : 0 },
      `Snapshot ${values.Name} taken.`, "Taking the snapshot")) form.reset();
    await loadSnapshots();
  }

  // ---- throughput chart ----

  function drawChart(window) {
    const canvas = document.getElementById("io-chart");
    const context = canvas.getContext("2d");
    const samples = items(window, "Performances");
    context.clearRect(0, 0, canvas.width, canvas.height);
    const top = Math.max(1, ...samples.map((s) => Math.max(s.ReadSpeed, s.WriteSpeed)));
    for (const [key, colour] of [["ReadSpeed", "#2f6fb2"], ["WriteSpeed", "#d9822b"]]) {
      context.beginPath();
      context.strokeStyle = colour;
      samples.forEach((sample, i) => {
        const x = (i / Math.max(1, samples.length - 1)) * (canvas.width - 1);
        const y = canvas.height - 1 - (sample[key] / top) * (canvas.height - 2);
        if (i === 0) context.moveTo(x, y); else context.lineTo(x, y);
      });
      context.stroke();
    }
    const last = samples[samples.length - 1] || { ReadSpeed: 0, WriteSpeed: 0 };
    document.getElementById("io-read").textContent = formatBytes(last.ReadSpeed);
    document.getElementById("io-write").textContent = formatBytes(last.WriteSpeed);
  }

  async function loadPerformance() {
    drawChart(await api("GET", path("/performances")));
  }

  start(async () => {
    if (!server || !targetId) throw new Error("Open a target from the Targets page.");
    document.getElementById("access-form").addEventListener("submit", saveAccess);
    document.getElementById("access-form").addEventListener("change", showAccessNote);
    document.getElementById("link-chap").addEventListener("submit", linkChap);
    document.getElementById("add-user").addEventListener("submit", addUser);
    document.getElementById("add-filter").addEventListener("submit", addFilter);
    document.getElementById("add-snapshot").addEventListener("submit", addSnapshot);
    try {
      await loadTarget();
    } catch (error) {
      // An id the server does not know leaves no table waiting for ever.
      const words = `There is no target with ID ${targetId} on this storage server (${error.message}).`;
      document.getElementById("target-title").textContent = "No such target";
      for (const cell of document.querySelectorAll("td.empty")) cell.textContent = words;
      throw new Error(words);
    }
    await Promise.all([loadInitiators(), loadChaps(), loadFilters(), loadSnapshots(), loadPerformance()]);
    every(3000, () => Promise.all([loadInitiators(), loadPerformance()]));
  });
})();
