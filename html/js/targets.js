// Targets of one managed storage server: list, add a file-backed image
// target, enable, disable and delete.
"use strict";

(() => {
  const {
    MEDIA_FILE_IMAGE, api, operation, failureText, items, el, fillRows, formatBytes, mediaTypeName, statusCell,
    showMessage, formValues, start, every,
  } = ConsoleUI;
  const MEDIA_VHD = 0x10008;
  const MEDIA_MEMORY = 0x10000;
  const MEDIA_DISK = 0x10004;
  // Media whose new image the console creates with a size.
  const SIZED = new Set([MEDIA_FILE_IMAGE, MEDIA_VHD, MEDIA_MEMORY, 0x1000A, 0x1000B]);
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

  function actions(target) {
    const enabled = target.Enabled !== 0;
    const toggle = enabled
      ? el("button", { type: "button", class: "secondary", onclick: () => act(target, "PUT", "/disable", "disabled") }, "Disable")
      : el("button", { type: "button", class: "secondary", onclick: () => act(target, "PUT", "/enable", "enabled") }, "Enable");
    const remove = el("button", {
      type: "button",
      class: "danger",
      onclick: () => window.confirm(`Delete ${target.TargetName}?`) && act(target, "DELETE", "", "deleted"),
    }, "Delete");
    return el("td", {}, toggle, remove);
  }

  function targetRow(target) {
    return el("tr", { "data-target": target.id },
      el("td", {}, target.id),
      el("td", {}, el("a", { href: `/target.shtml?server=${encodeURIComponent(serverId())}&id=${target.id}` },
        target.TargetName),
        target.MemberOf ? el("span", { class: "member-of muted" }, ` member of ${target.MemberOf}; served only through it`)
          : null),
      statusCell(target.Enabled !== 0, "enabled", "disabled"),
      el("td", {}, mediaTypeName(target.MediaType)),
      el("td", {}, formatBytes(target.DeviceSize)),
      el("td", {}, target.DevicePath),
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
    fillRows(body, items(answer, "Targets").map(targetRow), 7, "No targets on this server.");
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
      el("option", { value: server.id, selected: String(server.id) === wanted }, `${server.ServerName} (${server.id})`)));
  }

  async function add(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const media = Number(values.MediaType);
    const path = (values.DevicePath || "").trim();
    if (media !== MEDIA_MEMORY && !path) {
      showMessage("Give the file or device on the server that backs the target.", false);
      return;
    }
    if (SIZED.has(media) && !(Number(values.SizeMiB) >= 1)) {
      showMessage("Give a size of at least 1 MiB.", false);
      return;
    }
    const createNew = form.elements.CreateNew.checked ? 1 : 0;
    const body = {
      TargetName: values.TargetName.trim(),
      DevicePath: media === MEDIA_MEMORY ? "" : path,
      MediaType: media,
      DeviceType: 0,
      Authorization: 0,
      LockVolume: 0,
      MultipleInitiator: 1,
      ReportReadonly: 0,
      InheritAuthorization: 1,
      InheritTargetPortal: 1,
      DeviceSize: SIZED.has(media) ? Number(values.SizeMiB) * MIB : 0,
      // A new image replaces a file that holds data only after this very
      // attempt asked and the administrator said yes.
      Overwrite: 0,
    };
    if (media === MEDIA_FILE_IMAGE || media === MEDIA_VHD)
      body.Params = { Image: { FileSystem: 0, CreateNew: createNew, UseSparse: 1, CreateFlags: 0 } };
    else if (media === MEDIA_MEMORY) body.Params = { Memory: { LoadAndSave: 0 } };
    else if (media === MEDIA_DISK) body.Params = { Disk: { ExclusiveAccess: 1 } };
    else body.Params = { Spti: { ExclusiveAccess: 0 } };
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

  // The fields a medium needs: no file for memory, no size for devices.
  function showMediaFields() {
    const media = Number(document.getElementById("media-type").value);
    document.getElementById("path-label").hidden = media === MEDIA_MEMORY;
    document.getElementById("size-label").hidden = !SIZED.has(media);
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
    showMediaFields();
    await loadServers();
    await showImageFolders();
    await loadTargets();
    every(5000, loadTargets);
  });
})();
