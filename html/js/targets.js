// Targets of one managed storage server: list, add a file-backed image
// target, enable, disable and delete.
"use strict";

(() => {
  const {
    api, operation, failureText, items, el, fillRows, formatBytes, targetKindName,
    statusCell, showMessage, formValues, start, every, freeSpace, connectedInitiators, initiatorWarning, serverLabel,
    applicationPartner, applicationRemote, iscsiName,
  } = ConsoleUI;
  const MEDIA_MEMORY = 0x10000;
  const MEDIA_CDP_LINK = 0x1000D;
  const MEDIA_SNAPSHOT_LINK = 0x1000E;
  const MEDIA_LAYERED = 0x10001;
  const MEDIA_VHD = 0x10008;
  const MEDIA_VHDX = 0x20000;
  const MEDIA_CDP = 0x1000C;
  // The files the server made beside a target's image, which stay with it
  // when the target is deleted (a disk's snapshots, a CDP disk's journal).
  function filesBeside(target) {
    const path = target.DevicePath;
    const stem = path.replace(/\.[^./]*$/, "");
    if (target.DeviceType === 0 && (target.MediaType === MEDIA_LAYERED || target.MediaType === MEDIA_VHDX)) {
      return ` So do its snapshots' files beside it, if it has any: ${path}.tree, the layers ${path}.snap<N>.cdp ` +
        `and the layers of links' writes ${path}.snap<N>.link<ID>.cdp.`;
    }
    if (target.MediaType === MEDIA_VHD) {
      return ` So do its snapshots' files beside it, if it has any: ${stem}.xml, the differencing images ` +
        `${stem}<NNN>.rhd with their records ${stem}<NNN>.xml and the layers of links' writes ` +
        `${stem}<NNN>.rhd.link<ID>.cdp.`;
    }
    if (target.MediaType === MEDIA_CDP && path.length > 3) {
      return ` So does its journal ${path.slice(0, -3)}cls, which holds the disk's earlier data.`;
    }
    return "";
  }
  // The targets the list shows now: a delete's confirmation names the links over one.
  let shownTargets = [];
  const DEVICE_TAPE = 1;
  // What each choice of the Medium field sends: the medium, the SCSI device
  // type the unit is built as (its low bits give the block size: 5 gives
  // 2048-byte blocks, a tape unit its own), the key of its parameters, and
  // whether it lives in a file the server may create, and, for a kind whose
  // existing file is served at the size given rather than its own, what
  // that size is. A tape is an image
  // file of the tape's own format served by a sequential-access unit; a CDP
  // disk is the unit of the advanced device type over a journal store.
  const KINDS = {
    0x10001: { media: 0x10001, device: 0, params: "Image", file: true },
    0x10008: { media: 0x10008, device: 0, params: "Image", file: true },
    0x20000: { media: 0x20000, device: 0, params: "Image", file: true },
    0x1000C: { media: 0x1000C, device: 240, params: "CDP", file: true, servedAt: "cdp" },
    0x10000: { media: MEDIA_MEMORY, device: 0, params: "Memory", file: false },
    0x10009: { media: 0x10001, device: DEVICE_TAPE, params: "Image", file: true },
    0x1000A: { media: 0x1000A, device: 5, params: "VirtualOptical", file: true, servedAt: "disc" },
    0x1000B: { media: 0x1000B, device: 5, params: "VirtualOptical", file: true, servedAt: "disc" },
    0x10004: { media: 0x10004, device: 0, params: "Disk", file: false },
  };
  // The parameters of a kind, with the create request where it has one.
  function kindParams(kind, createNew) {
    switch (kind.params) {
      case "Image": return { Image: { FileSystem: 0, CreateNew: createNew, UseSparse: 1, CreateFlags: 0 } };
      case "CDP": return { CDP: { FileSystem: 0, CreateNew: createNew, UseSparse: 1, CreateFlags: 0 } };
      case "VirtualOptical": return { VirtualOptical: { CreateNew: createNew, UseSparse: 1, AutoMount: 0 } };
      case "Memory": return { Memory: { LoadAndSave: 0 } };
      default: return { Disk: { ExclusiveAccess: 1 } };
    }
  }
  // Every kind but a host device gets a size: a new file's, a memory disk's.
  function sized(kind) {
    return kind.file || kind.media === MEDIA_MEMORY;
  }
  const MIB = 1024 * 1024;

  function serverId() {
    return document.getElementById("server-select").value;
  }

  function targetsPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(serverId())}/targets${suffix || ""}`;
  }

  async function act(target, method, suffix, done) {
    try {
      await operation(method, targetsPath(`/${target.id}${suffix}`));
      showMessage(`${target.TargetName} ${done}.`, true);
    } catch (error) {
      showMessage(`${target.TargetName}: ${failureText(error, "target")}`, false);
    }
    await loadTargets();
  }

  // Disabling cuts the connected initiators off: they are named first.
  async function confirmDisable(target) {
    const names = await connectedInitiators(targetsPath(`/${target.id}`));
    if (!window.confirm(`Disable ${target.TargetName}? It is no longer served until enabled again.\n\n` +
      initiatorWarning(names, "cut off"))) return;
    await act(target, "PUT", "/disable", "disabled");
  }

  // The replications on the other connected managed servers that copy to
  // the target ("source on server"): their partner is its name at this
  // server's address and, when the target lists one, its port. Null when
  // they could not be read.
  async function copiesInto(target) {
    try {
      const servers = items(await api("GET", "/api/storageservers"), "Servers");
      const here = servers.find((one) => String(one.id) === serverId()) || {};
      const ports = (target.Portals || []).map((portal) => Number(portal.Port)).filter((port) => port > 0);
      const found = [];
      for (const other of servers.filter((one) => String(one.id) !== serverId() && one.Status === 1)) {
        const apps = items(await api("GET", `/api/storageservers/${encodeURIComponent(other.id)}/applications`),
          "Applications");
        for (const app of apps) {
          const remote = applicationRemote(app);
          if (remote.TargetName === target.TargetName && [here.ServerIP, here.ServerName].includes(remote.Host) &&
            (ports.length === 0 || ports.includes(Number(remote.Port)))) found.push(`${app.TargetName} on ${serverLabel(other)}`);
        }
      }
      return found;
    } catch (error) {
      return null;
    }
  }

  // Deleting removes the target, not its data: the confirmation says both,
  // names the server, and what goes with the target (its replications). A
  // super target's member goes only once the super target lets it go.
  async function confirmDelete(target) {
    const server = document.getElementById("server-select").selectedOptions[0]?.textContent || `server ${serverId()}`;
    if (target.MemberOf) {
      showMessage(`${target.TargetName} on ${server} belongs to the super target ${target.MemberOf}: remove it from ` +
        `${target.MemberOf} (or delete ${target.MemberOf}) first, then delete it.`, false);
      return;
    }
    const names = await connectedInitiators(targetsPath(`/${target.id}`));
    const kept = target.DevicePath
      ? `The file or device ${target.DevicePath} stays on the server with its data.${filesBeside(target)} ` +
        "Delete them there to free their space."
      : "Its data is in memory only and is lost.";
    let replications = [];
    try {
      const answer = await api("GET", `/api/storageservers/${encodeURIComponent(serverId())}/applications`);
      replications = items(answer, "Applications").filter((app) => app.TargetName === target.TargetName);
    } catch (error) {
      replications = null;
    }
    const incoming = await copiesInto(target);
    const receives = incoming === null ? " Whether a replication on another managed server copies to it could not be read."
      : incoming.length ? ` It receives the copy of ${incoming.join("; ")}: that replication loses its partner target.`
        : "";
    const goes = (replications === null ? "Its replications could not be read; any it has are deleted with it."
      : replications.length ? `Its replications are deleted with it (the partners keep their data): ` +
        `${replications.map(applicationPartner).join("; ")}.`
        : incoming && incoming.length ? "It has no replication of its own." : "It has no replication.") + receives;
    // Links over it would serve nothing but errors: they go with it.
    const links = shownTargets.filter((one) => one.DevicePath === target.TargetName &&
      (one.MediaType === MEDIA_CDP_LINK || one.MediaType === MEDIA_SNAPSHOT_LINK));
    const linked = links.length ? `\n\nIts links are deleted with it: ${links.map((one) => one.TargetName).join(", ")}.`
      : "";
    if (!window.confirm(`Delete the target ${target.TargetName} on ${server}?\n\n${kept}\n\n${goes}${linked}\n\n` +
      initiatorWarning(names, "disconnected"))) return;
    await act(target, "DELETE", "", "deleted");
  }

  function actions(target) {
    const enabled = target.Enabled !== 0;
    const toggle = enabled
      ? el("button", { type: "button", class: "secondary", onclick: () => confirmDisable(target) }, "Disable")
      : el("button", { type: "button", class: "secondary", onclick: () => act(target, "PUT", "/enable", "enabled") }, "Enable");
    const remove = el("button", { type: "button", class: "danger", onclick: () => confirmDelete(target) }, "Delete");
    return el("td", {}, toggle, remove);
  }

  // A target enabled but no longer served (its file was cut) says why.
  function servingCell(target) {
    if (target.Serving !== "stopped") return statusCell(target.Enabled !== 0, "enabled", "disabled");
    return el("td", { class: "status-off", title: target.ServingWords || "" }, "not served",
      el("div", { class: "serving-words muted" }, target.ServingWords || ""));
  }

  function targetRow(target) {
    return el("tr", { "data-target": target.id },
      el("td", {}, target.id),
      el("td", { class: "long" }, el("a", { href: `/target.shtml?server=${encodeURIComponent(serverId())}&id=${target.id}` },
        target.TargetName),
        target.MemberOf ? el("span", { class: "member-of muted" }, ` member of ${target.MemberOf}; served only through it`)
          : null),
      servingCell(target),
      el("td", {}, targetKindName(target)),
      el("td", { "data-sort": target.DeviceSize }, formatBytes(target.DeviceSize)),
      el("td", { class: "long" }, target.DevicePath),
      actions(target));
  }

  async function loadTargets() {
    const body = document.getElementById("targets-body");
    if (!serverId()) {
      fillRows(body, [], 7, "Add a storage server first.");
      return;
    }
    let answer;
    try {
      answer = await api("GET", targetsPath());
    } catch (error) {
      // A server that cannot be reached says so: never an empty list.
      fillRows(body, [], 7, `The targets cannot be shown: ${error.message}`);
      return;
    }
    shownTargets = items(answer, "Targets");
    fillRows(body, shownTargets.map(targetRow), 7, "No targets on this server.");
  }

  // Which folders may hold images, and where a relative path leads.
  async function showImageFolders() {
    const hint = document.getElementById("image-folders");
    if (!serverId()) return;
    try {
      const info = await api("GET", `/api/storageservers/${encodeURIComponent(serverId())}/info`);
      if (!info || info.DataFolder === undefined) return;
      const allowed = info.AllowedFolders ? info.AllowedFolders.split(":").join(", ") : "any folder of the server";
      hint.textContent = `Images may go in ${allowed}. A relative path (images/disk1.img) is taken inside ` +
        `${info.DataFolder}; missing folders there are made.`;
    } catch (error) {
      hint.textContent = "";
    }
  }

  async function loadServers() {
    const select = document.getElementById("server-select");
    const answer = await api("GET", "/api/storageservers");
    const wanted = new URLSearchParams(window.location.search).get("server");
    select.replaceChildren(...items(answer, "Servers").map((server) =>
      el("option", { value: server.id, selected: String(server.id) === wanted }, serverLabel(server))));
  }

  // The server picker's list, read once at the start: an Add submitted
  // before it is filled waits for it, so the target goes to the chosen server.
  let pickersReady = null;

  async function add(event) {
    event.preventDefault();
    const form = event.target;
    const button = form.querySelector("button[type=submit], input[type=submit]");
    if (button) button.disabled = true;
    try {
      await pickersReady;
    } catch (error) {
      // Said below: no server to add to.
    } finally {
      if (button) button.disabled = false;
    }
    if (!serverId()) {
      showMessage("The storage servers could not be read yet: add the target once the server list shows one.", false);
      return;
    }
    const values = formValues(form);
    const kind = KINDS[Number(values.MediaType)];
    const path = (values.DevicePath || "").trim();
    // Read from the field itself: it is disabled, and so not in the form's
    // values, while an existing image is taken.
    const sizeMiB = Number(form.elements.SizeMiB.value);
    if (kind.media !== MEDIA_MEMORY && !path) {
      showMessage("Give the file or device on the server that backs the target.", false);
      return;
    }
    if (sized(kind) && !(sizeMiB >= 1)) {
      showMessage("Give a size of at least 1 MiB.", false);
      return;
    }
    const createNew = kind.file && form.elements.CreateNew.checked ? 1 : 0;
    if (createNew && !(await confirmSpace(path, sizeMiB * MIB))) {
      showMessage(`${values.TargetName.trim()} was not added: choose a smaller size or a folder with more free space.`, false);
      return;
    }
    const body = {
      TargetName: iscsiName(values.TargetName),
      DevicePath: kind.media === MEDIA_MEMORY ? "" : path,
      MediaType: kind.media,
      DeviceType: kind.device,
      Authorization: 0,
      LockVolume: 0,
      MultipleInitiator: 1,
      ReportReadonly: 0,
      InheritAuthorization: 1,
      InheritTargetPortal: 1,
      DeviceSize: sized(kind) ? sizeMiB * MIB : 0,
      // A new image replaces a file that holds data only after this very
      // attempt asked and the administrator said yes.
      Overwrite: 0,
      Params: kindParams(kind, createNew),
    };
    try {
      let result;
      try {
        result = await operation("POST", targetsPath(), body);
      } catch (error) {
        // The console names the file and what it holds; only a yes to this
        // question sends the overwrite, once.
        if (error.code !== "http409" || error.field !== "Overwrite") throw error;
        if (!window.confirm(`${error.words}\n\nReplace it with a new, empty image?`)) {
          showMessage(`${body.TargetName} was not added; ${path} keeps its data.`, false);
          await loadTargets();
          return;
        }
        result = await operation("POST", targetsPath(), { ...body, Overwrite: 1 });
      }
      showMessage(`${body.TargetName} added with ID ${result.ID}.`, true);
      form.reset();
    } catch (error) {
      showMessage(`Adding ${body.TargetName} ${failureText(error, "target")}`, false);
    }
    await loadTargets();
  }

  // A new image file takes its space as it is written: one larger than the
  // free space fails writes once the disk is full, so it needs a yes.
  async function confirmSpace(path, bytes) {
    const space = await freeSpace(serverId(), path);
    if (!space || bytes <= space.FreeBytes) return true;
    return window.confirm(`The new image is ${formatBytes(bytes)}, but the folder of ${path} has only ` +
      `${formatBytes(space.FreeBytes)} free (of ${formatBytes(space.TotalBytes)}).\n\n` +
      "The image grows as initiators write; once the disk is full their writes fail. " +
      "Create it anyway?");
  }

  // The free space where the typed path would put the image.
  async function showPathSpace() {
    const path = document.querySelector("#add-target input[name=DevicePath]").value.trim();
    const note = document.getElementById("path-space");
    const space = path ? await freeSpace(serverId(), path) : null;
    note.textContent = space ? `${formatBytes(space.FreeBytes)} free of ${formatBytes(space.TotalBytes)} there` : "";
  }

  let spaceTimer = 0;
  function pathTyped() {
    window.clearTimeout(spaceTimer);
    spaceTimer = window.setTimeout(showPathSpace, 300);
  }

  // What the size is when an existing file is served at the size given.
  const EXISTING_SIZE = {
    cdp: "An existing CDP disk is served at the size given here: give its own size.",
    disc: "The disc's capacity; an existing image holds what was written to the disc so far.",
  };

  // The fields a medium needs: no file for memory, no size for devices;
  // the size counts for a new image, and for an existing one of a kind
  // served at the size given.
  function showMediaFields() {
    const form = document.getElementById("add-target");
    const kind = KINDS[Number(document.getElementById("media-type").value)];
    document.getElementById("path-label").hidden = kind.media === MEDIA_MEMORY;
    document.getElementById("size-label").hidden = !sized(kind);
    form.elements.CreateNew.closest("label").hidden = !kind.file;
    const existing = kind.file && !form.elements.CreateNew.checked;
    form.elements.SizeMiB.disabled = existing && !kind.servedAt;
    form.elements.SizeMiB.title = !existing ? "" : !kind.servedAt ? "An existing image keeps its own size."
      : EXISTING_SIZE[kind.servedAt];
  }

  start(async () => {
    document.getElementById("add-target").addEventListener("submit", add);
    document.getElementById("server-form").addEventListener("submit", (event) => event.preventDefault());
    document.getElementById("server-select").addEventListener("change", () => {
      showImageFolders();
      return loadTargets();
    });
    document.getElementById("reload").addEventListener("click", () => loadTargets());
    document.getElementById("media-type").addEventListener("change", showMediaFields);
    document.querySelector("#add-target input[name=CreateNew]").addEventListener("change", showMediaFields);
    document.querySelector("#add-target input[name=DevicePath]").addEventListener("input", pathTyped);
    document.getElementById("add-target").addEventListener("reset", () => window.setTimeout(showMediaFields));
    showMediaFields();
    pickersReady = loadServers();
    await pickersReady;
    await showImageFolders();
    await loadTargets();
    every(5000, loadTargets);
  });
})();
