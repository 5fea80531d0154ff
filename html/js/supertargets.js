// Super targets of one managed storage server: volume targets served as
// the LUNs of one target or as a RAID set. Listed with the state of their
// members (refreshed by itself), created, enabled, disabled, rebuilt and
// deleted.
"use strict";

(() => {
  const {
    api, operation, failureText, items, el, fillRows, formatBytes, statusCell, showMessage, formValues, start, every,
    connectedInitiators, initiatorWarning, superTargetMembers, superTargetSize, serverLabel, iscsiName,
  } = ConsoleUI;
  const KINDS = { 0: "LUNs", 1: "RAID 5 set", 2: "data-center set" };
  // The level the server builds every RAID set at, whatever is stored.
  const RAID_LEVEL = 5;

  function serverId() {
    return document.getElementById("server-select").value;
  }

  function serverPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(serverId())}${suffix}`;
  }

  const members = superTargetMembers;

  // Which members fail, from the status mask (bit i: member i).
  function memberStatus(superTarget) {
    const list = members(superTarget);
    const mask = superTarget.LunStatus ? superTarget.LunStatus.Param : 0;
    const failed = list.filter((_, i) => (mask >> i) & 1).map((member) => member.VolumeName);
    if (!superTarget.Enabled) return "not served (disabled)";
    if (failed.length === 0) return "all members serve";
    return `failed: ${failed.join(", ")}${superTarget.ConfigurationType === 1 ? " - rebuild after replacing it" : ""}`;
  }

  async function act(superTarget, method, suffix, done) {
    try {
      await operation(method, serverPath(`/targetexs/${superTarget.id}${suffix}`));
      showMessage(`${superTarget.TargetName} ${done}.`, true);
    } catch (error) {
      showMessage(`${superTarget.TargetName}: ${failureText(error, "target")}`, false);
    }
    await loadSuperTargets();
  }

  // Disable and delete name the initiators they cut off first.
  async function confirmed(superTarget, question) {
    const names = await connectedInitiators(serverPath(`/targetexs/${superTarget.id}`));
    return window.confirm(`${question}\n\n${initiatorWarning(names, "cut off")}`);
  }

  function actions(superTarget) {
    const disable = async () => {
      if (await confirmed(superTarget, `Disable ${superTarget.TargetName}? It is no longer served until enabled again.`))
        await act(superTarget, "PUT", "/disable", "disabled");
    };
    const remove = async () => {
      if (await confirmed(superTarget, `Delete ${superTarget.TargetName}? Its members and their image files stay, ` +
        "and the members are served again on their own."))
        await act(superTarget, "DELETE", "", "deleted");
    };
    const buttons = [superTarget.Enabled
      ? el("button", { type: "button", class: "secondary", onclick: disable }, "Disable")
      : el("button", { type: "button", class: "secondary", onclick: () => act(superTarget, "PUT", "/enable", "enabled") }, "Enable")];
    if (superTarget.ConfigurationType === 1)
      buttons.push(el("button", { type: "button", class: "secondary", onclick: () => act(superTarget, "PUT", "/rebuild", "is rebuilding") }, "Rebuild"));
    buttons.push(el("button", { type: "button", class: "danger", onclick: remove }, "Delete"));
    return el("td", {}, ...buttons);
  }

  function row(superTarget) {
    const names = members(superTarget).map((m) => `${m.VolumeName} (${formatBytes(m.VolumeSize)})`).join(", ");
    return el("tr", { "data-supertarget": superTarget.TargetName },
      el("td", {}, superTarget.id),
      el("td", { class: "long" }, el("a", { href: `/target.shtml?server=${encodeURIComponent(serverId())}&kind=super&id=${superTarget.id}` },
        superTarget.TargetName)),
      el("td", {}, KINDS[superTarget.ConfigurationType] || `kind ${superTarget.ConfigurationType}`),
      statusCell(superTarget.Enabled !== 0, "enabled", "disabled"),
      el("td", { "data-sort": superTargetSize(superTarget) }, formatBytes(superTargetSize(superTarget))), el("td", { class: "long" }, names),
      el("td", { class: "member-status" }, memberStatus(superTarget)), actions(superTarget));
  }

  async function loadSuperTargets() {
    const body = document.getElementById("supertargets-body");
    if (!serverId()) {
      fillRows(body, [], 8, "Add a storage server first.");
      return;
    }
    let answer;
    try {
      answer = await api("GET", serverPath("/targetexs"));
    } catch (error) {
      // A server that cannot be reached says so: never an empty list.
      fillRows(body, [], 8, `The super targets cannot be shown: ${error.message}`);
      return;
    }
    fillRows(body, items(answer, "Targets").map(row), 8, "No super target on this server.");
  }

  async function loadMemberChoices() {
    const box = document.getElementById("member-choices");
    if (!serverId()) return;
    let answer;
    try {
      answer = await api("GET", serverPath("/targets"));
    } catch (error) {
      box.textContent = `The targets cannot be shown: ${error.message}`;
      return;
    }
    const targets = items(answer, "Targets");
    box.replaceChildren(...(targets.length
      ? targets.map((target) => el("label", { class: "check" },
        el("input", { type: "checkbox", name: "member", value: target.TargetName }),
        ` ${target.TargetName} (${formatBytes(target.DeviceSize)})`))
      : ["Create the volume targets on the Targets page first."]));
  }

  async function add(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const chosen = [...form.querySelectorAll("input[name=member]:checked")].map((box) => box.value);
    const kind = Number(values.ConfigurationType);
    if (chosen.length === 0) {
      showMessage("Choose at least one member target.", false);
      return;
    }
    if (chosen.length > 16) {
      showMessage("A super target has at most 16 members.", false);
      return;
    }
    const stripeKiB = Number(values.StripeKiB);
    if (kind === 1 && chosen.length < 2) {
      showMessage("A RAID 5 set needs at least 2 members.", false);
      return;
    }
    if (kind === 1 && !(Number.isInteger(stripeKiB) && stripeKiB >= 1 && stripeKiB <= 1024)) {
      showMessage("Give a stripe size of 1 to 1024 KiB.", false);
      return;
    }
    // A new RAID 5 set lays its stripes and parity over the whole of each
    // member: what they hold now is gone.
    if (kind === 1 && !window.confirm(`Create the RAID 5 set ${iscsiName(values.TargetName)} over ` +
      `${chosen.join(", ")}?\n\nThe set writes its own layout over these member targets: the data they hold now ` +
      "is lost. Initiators must no longer use them on their own.")) {
      showMessage(`${iscsiName(values.TargetName)} was not created; ${chosen.join(", ")} keep their data.`, false);
      return;
    }
    const volumes = { VolumeNames: chosen.map((name) => ({ VolumeName: name })) };
    const body = {
      TargetName: iscsiName(values.TargetName), ConfigurationType: kind, MultipleInititor: 1,
      DeviceCount: chosen.length, LunCount: kind === 1 ? 1 : chosen.length, Authorization: 0,
      InheritAuthorization: 1, InheritTargetPortal: 1, Flags: 0,
      Params: kind === 1
        ? { Raid: Object.assign({ RaidLevel: RAID_LEVEL, CreateNew: 1, BlockSize: stripeKiB * 1024 }, volumes) }
        : { MultiLun: volumes },
    };
    try {
      const result = await operation("POST", serverPath("/targetexs"), body);
      showMessage(`${body.TargetName} created with ID ${result.ID}.`, true);
      form.reset();
    } catch (error) {
      showMessage(`Creating ${body.TargetName} ${failureText(error, "target")}`, false);
    }
    await loadSuperTargets();
  }

  async function loadServers() {
    const answer = await api("GET", "/api/storageservers");
    const wanted = new URLSearchParams(window.location.search).get("server");
    document.getElementById("server-select").replaceChildren(...items(answer, "Servers").map((server) =>
      el("option", { value: server.id, selected: String(server.id) === wanted }, serverLabel(server))));
  }

  function showKindFields() {
    const raid = document.getElementById("kind").value === "1";
    document.getElementById("raid-level-label").hidden = !raid;
    document.getElementById("stripe-label").hidden = !raid;
  }

  start(async () => {
    document.getElementById("add-supertarget").addEventListener("submit", add);
    document.getElementById("server-form").addEventListener("submit", (event) => event.preventDefault());
    document.getElementById("server-select").addEventListener("change", () =>
      Promise.all([loadSuperTargets(), loadMemberChoices()]));
    document.getElementById("kind").addEventListener("change", showKindFields);
    showKindFields();
    await loadServers();
    await Promise.all([loadSuperTargets(), loadMemberChoices()]);
    every(5000, loadSuperTargets);
  });
})();
