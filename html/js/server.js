// The accounts, event log and mail settings of one managed storage server:
// CHAP users and groups, the log with a level filter and paging (it
// refreshes by itself), and the notification mail with a test mail.
"use strict";

(() => {
  const {
    api, operation, failureText, items, el, fillRows, showMessage, formValues, start, every, serverLabel, formHeld,
  } = ConsoleUI;
  const LOG_PAGE = 50;
  const LEVELS = { 0: "event", 1: "warning", 2: "error" };
  let logStart = 0;

  function serverId() {
    return document.getElementById("server-select").value;
  }

  function serverPath(suffix) {
    return `/api/storageservers/${encodeURIComponent(serverId())}${suffix}`;
  }

  async function act(method, suffix, body, done, what, reload) {
    try {
      await operation(method, serverPath(suffix), body);
      showMessage(done, true);
      if (reload) await reload();
      return true;
    } catch (error) {
      showMessage(`${what} ${failureText(error, "account")}`, false);
      return false;
    }
  }

  // ---- management login ----

  // The default pool of a storage server carries its management login.
  const DEFAULT_POOL = "/serverpools/1";

  async function loadManagementLogin() {
    const pool = await api("GET", serverPath(DEFAULT_POOL));
    const field = document.getElementById("management-user");
    if (document.activeElement !== field) field.value = (pool.RemoteControl || {}).UserName || "";
  }

  // Changes the login on the storage server, then the console's entry, so
  // that the console goes on reaching it.
  async function changeManagementLogin(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    if (values.Password !== values.Repeat) {
      showMessage("The two new passwords differ; nothing was changed.", false);
      return;
    }
    const label = document.getElementById("server-select").selectedOptions[0]?.textContent || "the storage server";
    try {
      const pool = await api("GET", serverPath(DEFAULT_POOL));
      const control = pool.RemoteControl || {};
      await operation("PUT", serverPath(DEFAULT_POOL), { RemoteControl: {
        IPFamily: control.IPFamily, Address: control.Address, Port: control.Port,
        UserName: values.UserName.trim(), Password: values.Password } });
    } catch (error) {
      showMessage(`Changing the management login of ${label} ${failureText(error)}; the login was left as it was.`, false);
      return;
    }
    try {
      await operation("PUT", `/api/storageservers/${encodeURIComponent(serverId())}`,
        { UserName: values.UserName.trim(), Password: values.Password });
      showMessage(`The management login of ${label} was changed, and the console logs in with it.`, true);
      form.elements.Password.value = "";
      form.elements.Repeat.value = "";
    } catch (error) {
      showMessage(`The management login of ${label} was changed, but the console's entry ${failureText(error)}: ` +
        "give the new login on the Storage servers page (Change).", false);
    }
  }

  // ---- users and groups ----

  function deleteButton(kind, account, reload) {
    return el("button", {
      type: "button", class: "danger",
      onclick: () => window.confirm(`Delete the ${kind} ${account.Name}? Its links to targets go with it.`) &&
        act("DELETE", `/${kind}s/${account.ID}`, undefined, `${account.Name} deleted.`, "Deleting", reload),
    }, "Delete");
  }

  let groupList = [];

  async function loadUsers() {
    const answer = await api("GET", serverPath("/users"));
    const users = items(answer, "Users");
    fillRows(document.getElementById("users-body"), users.map((user) =>
      el("tr", { "data-user": user.Name }, el("td", {}, user.ID), el("td", {}, user.Name),
        el("td", {}, user.IsMutual ? "yes" : "no"), el("td", {}, user.GroupNames || "-"),
        el("td", {}, deleteButton("user", user, loadAccounts)))),
    5, "No CHAP user yet.");
    for (const id of ["secret-user", "member-user"]) {
      const select = document.getElementById(id);
      const chosen = select.value;
      select.replaceChildren(...users.map((user) =>
        el("option", { value: user.ID, selected: String(user.ID) === chosen, "data-mutual": user.IsMutual }, user.Name)));
    }
  }

  // Makes the group's users those of its members now (read afresh: the
  // list on the page may be older than a change just made) as change
  // turns them; the server links what is missing and unlinks the rest.
  async function changeMembers(group, change, done, what) {
    let ids;
    try {
      ids = change(items(await api("GET", serverPath(`/groups/${group.ID}`)), "Users").map((user) => user.ID));
    } catch (error) {
      showMessage(`${what} failed: ${error.message}`, false);
      return;
    }
    await act("PUT", `/groups/${group.ID}`, { Name: group.Name, Access: group.Access, UserIds: ids.join(",") },
      done, what, loadAccounts);
  }

  function memberList(group) {
    const members = items(group, "Users");
    if (members.length === 0) return "no user yet";
    return el("ul", { class: "members" }, ...members.map((user) => el("li", { "data-member": user.Name }, user.Name,
      el("button", {
        type: "button", class: "secondary", title: `Take ${user.Name} out of ${group.Name}`,
        "aria-label": `Take ${user.Name} out of ${group.Name}`,
        onclick: () => changeMembers(group, (ids) => ids.filter((id) => id !== user.ID),
          `${user.Name} is no longer in ${group.Name}.`, `Taking ${user.Name} out of the group`),
      }, "\u00d7"))));
  }

  // The access a group's users get on the targets that use the server's
  // users and filters; a change is saved at once (members stay).
  function accessChoice(group) {
    const { ACCESS } = IpFilters;
    const levels = [0, 2, 3].concat(ACCESS[group.Access] && ![0, 2, 3].includes(group.Access) ? [group.Access] : []);
    return el("select", {
      name: "Access", "aria-label": `Server-wide access of ${group.Name}`,
      onchange: (event) => act("PUT", `/groups/${group.ID}`, { Name: group.Name, Access: Number(event.target.value) },
        `${group.Name} now gives ${ACCESS[event.target.value]} server-wide.`, "Changing the group's access", loadGroups),
    }, ...levels.map((level) => el("option", { value: level, selected: level === group.Access }, ACCESS[level])));
  }

  async function loadGroups() {
    const answer = await api("GET", serverPath("/groups"));
    groupList = items(answer, "Groups");
    fillRows(document.getElementById("groups-body"), groupList.map((group) =>
      el("tr", { "data-group": group.Name }, el("td", {}, group.ID), el("td", {}, group.Name),
        el("td", {}, memberList(group)), el("td", {}, accessChoice(group)),
        el("td", {}, deleteButton("group", group, loadAccounts)))),
    5, "No group yet.");
    const select = document.getElementById("member-group");
    const chosen = select.value;
    select.replaceChildren(...groupList.map((group) =>
      el("option", { value: group.ID, selected: String(group.ID) === chosen }, group.Name)));
  }

  // A user's groups show in the user list, its members in the group list:
  // a change to either reads both again.
  async function loadAccounts() {
    await Promise.all([loadUsers(), loadGroups()]);
  }

  // The mutual fields of a form count only while its switch is on.
  function showMutualFields(form) {
    const on = form.elements.IsMutual.checked;
    for (const label of form.querySelectorAll(".mutual")) label.hidden = !on;
  }

  // A mutual secret must be another than the user's: the target would
  // otherwise prove nothing by knowing it.
  function mutualProblem(values) {
    if (values.IsMutual !== "on" || !values.MutualPassword) return "";
    if (values.MutualPassword === values.Password) return "The target's secret must differ from the user's secret.";
    return "";
  }

  async function addUser(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const mutual = values.IsMutual === "on";
    if (mutual && !values.MutualPassword) {
      showMessage("Give the target's secret for mutual CHAP, or untick mutual CHAP.", false);
      return;
    }
    if (mutualProblem(values)) {
      showMessage(mutualProblem(values), false);
      return;
    }
    if (await act("POST", "/users", { Name: values.Name.trim(), Password: values.Password, IsMutual: mutual ? 1 : 0,
      MutualPassword: mutual ? values.MutualPassword : "" },
    `The user ${values.Name} is created.`, "Creating the user", loadAccounts)) {
      form.reset();
      showMutualFields(form);
    }
  }

  async function changeSecret(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const name = form.elements.ID.selectedOptions[0] ? form.elements.ID.selectedOptions[0].textContent : "";
    if (!values.ID) {
      showMessage("Create a CHAP user first.", false);
      return;
    }
    if (mutualProblem(values)) {
      showMessage(mutualProblem(values), false);
      return;
    }
    // Empty secrets keep the stored ones.
    if (await act("PUT", `/users/${values.ID}`, { Name: "", Password: values.Password || "",
      IsMutual: values.IsMutual === "on" ? 1 : 0, MutualPassword: values.MutualPassword || "" },
    `The secrets of ${name} are saved; they count from its next login.`, `Changing the secrets of ${name}`, loadAccounts)) {
      form.elements.Password.value = "";
      form.elements.MutualPassword.value = "";
    }
  }

  // The switch of the secret form starts as the chosen user has it.
  function userChosen() {
    const form = document.getElementById("change-secret");
    const option = form.elements.ID.selectedOptions[0];
    form.elements.IsMutual.checked = !!option && option.dataset.mutual === "1";
    showMutualFields(form);
  }

  async function addMember(event) {
    event.preventDefault();
    const values = formValues(event.target);
    const group = groupList.find((one) => String(one.ID) === values.Group);
    if (!group || !values.User) {
      showMessage("Create a user and a group first.", false);
      return;
    }
    const name = event.target.elements.User.selectedOptions[0].textContent;
    const user = Number(values.User);
    await changeMembers(group, (ids) => (ids.includes(user) ? ids : [...ids, user]), `${name} is in ${group.Name}.`,
      `Putting ${name} in the group`);
  }

  async function addGroup(event) {
    event.preventDefault();
    const values = formValues(event.target);
    if (await act("POST", "/groups", { Name: values.Name.trim(), Access: Number(values.Access) },
      `The group ${values.Name} is created.`, "Creating the group", loadAccounts)) event.target.reset();
  }

  // ---- event log ----

  // The newest entries first, filtered by the storage server so that the
  // counts are those of the entries shown; "Older" goes back in time.
  async function loadLog() {
    const chosen = document.getElementById("log-level").value;
    // "events": the events of level 0 without the service's own traces.
    const filter = chosen === "events" ? "MinLevel=0&Traces=0" : `MinLevel=${Number(chosen)}`;
    const text = document.getElementById("log-text").value.trim();
    const answer = await api("GET", serverPath(`/logs?Order=newest&${filter}` +
      `${text ? `&Text=${encodeURIComponent(text)}` : ""}&Start=${logStart}&End=${logStart + LOG_PAGE}`));
    const total = answer && answer.TotalCount !== undefined ? answer.TotalCount : 0;
    if (logStart > 0 && logStart >= total) {
      logStart = Math.max(0, Math.floor((total - 1) / LOG_PAGE) * LOG_PAGE);
      return loadLog();
    }
    const rows = items(answer, "Logs").map((entry) =>
      el("tr", { class: entry.LogLevel >= 2 ? "status-off" : "", "data-level": entry.LogLevel },
        el("td", { class: "when" }, entry.Date), el("td", { class: "when" }, entry.Time ? `${entry.Time} UTC` : ""),
        el("td", {}, entry.IsTrace ? "trace" : LEVELS[entry.LogLevel] || `level ${entry.LogLevel}`),
        el("td", { class: "long" }, entry.TargetName),
        el("td", { class: "long" }, entry.Message, entry.Repeated > 1 ? el("div", { class: "muted" },
          `${entry.Repeated} times, the first on ${entry.FirstDate} at ${entry.FirstTime}`) : null)));
    fillRows(document.getElementById("log-body"), rows, 5,
      text ? `No entry of this level holds "${text}".` : "No entry of this level.");
    const shown = items(answer, "Logs").length;
    document.getElementById("log-page").textContent = total === 0 ? "no entries" :
      `entries ${logStart + 1} to ${logStart + shown} of ${total}, newest first (repeats folded)`;
    document.getElementById("log-newer").disabled = logStart === 0;
    document.getElementById("log-older").disabled = logStart + LOG_PAGE >= total;
  }

  let logTextTimer = 0;
  function logTextTyped() {
    window.clearTimeout(logTextTimer);
    logTextTimer = window.setTimeout(() => page(0), 300);
  }

  function page(step) {
    logStart = step === 0 ? 0 : Math.max(0, logStart + step * LOG_PAGE);
    loadLog().catch((error) => showMessage(`The log cannot be read: ${error.message}`, false));
  }

  // ---- mail ----

  async function loadMail() {
    const mail = await api("GET", serverPath("/smtp"));
    const form = document.getElementById("mail-form");
    for (const key of ["SmtpServer", "SmtpPort", "LoginName", "From", "To", "Cc"]) form.elements[key].value = mail[key] ?? "";
    form.elements.EnableNotify.checked = mail.EnableNotify !== 0;
    form.elements.AuthNeeded.checked = mail.AuthNeeded !== 0;
  }

  function mailBody(form) {
    const values = formValues(form);
    const port = Number(values.SmtpPort);
    if (!(port >= 1 && port <= 65535)) throw new Error("The port must be a number from 1 to 65535.");
    return {
      EnableNotify: form.elements.EnableNotify.checked ? 1 : 0, SmtpPort: port,
      AuthNeeded: form.elements.AuthNeeded.checked ? 1 : 0, SmtpServer: values.SmtpServer.trim(),
      LoginName: values.LoginName.trim(), Password: values.Password, From: values.From.trim(), To: values.To.trim(),
      Cc: values.Cc.trim(), Bcc: "",
    };
  }

  async function saveMail(event) {
    event.preventDefault();
    let body;
    try {
      body = mailBody(event.target);
    } catch (error) {
      showMessage(error.message, false);
      return;
    }
    if (body.EnableNotify && (!body.SmtpServer || !body.To)) {
      showMessage("Give the SMTP server and at least one address to send to, or turn notification off.", false);
      return;
    }
    await act("PUT", "/smtp", body, "The mail settings are saved.", "Saving the mail settings", loadMail);
  }

  // The storage server sends the mail with the form's settings, saved or
  // not, while the page waits, so the answer is what the SMTP server said.
  async function testMail() {
    let body;
    try {
      body = mailBody(document.getElementById("mail-form"));
    } catch (error) {
      showMessage(error.message, false);
      return;
    }
    if (!body.SmtpServer || !body.To) {
      showMessage("Give the SMTP server and an address to send to before sending a test mail.", false);
      return;
    }
    showMessage(`Sending a test mail through ${body.SmtpServer} port ${body.SmtpPort}...`, true);
    await act("PUT", "/smtp/test", body,
      `${body.SmtpServer} port ${body.SmtpPort} accepted the test mail (sent with the settings in the form, saved or not); ` +
      "check the mailbox of the To address.", `Sending the test mail through ${body.SmtpServer} port ${body.SmtpPort}`);
  }

  const loadServerFilters = IpFilters.attach(() => serverPath(""), "server-filters-body", "add-server-filter",
    "No server-wide IP filter.");

  async function loadAll() {
    if (!serverId()) {
      for (const [id, columns] of [["users-body", 5], ["groups-body", 4], ["log-body", 5]])
        fillRows(document.getElementById(id), [], columns, "Add a storage server first (Storage servers page).");
      return;
    }
    // Each part shows what it could not read in its own tables; the page
    // then says why once (a server that does not answer fails them all).
    // A form shows the server's values or is closed: never its defaults
    // ready to be saved over settings that could not be read.
    for (const formId of ["management-login", "mail-form"]) {
      formHeld(document.getElementById(formId), "Not loaded yet: the storage server has not answered.");
    }
    const parts = [[loadManagementLogin, [], "management-login"],
      [loadAccounts, [["users-body", 5], ["groups-body", 4]]], [loadServerFilters, [["server-filters-body", 3]]],
      [loadLog, [["log-body", 5]]], [loadMail, [], "mail-form"]];
    const failures = await Promise.all(parts.map(([load, tables, formId]) => load().then(() => {
      if (formId) formHeld(document.getElementById(formId), "");
      return null;
    }, (error) => {
      for (const [id, columns] of tables)
        fillRows(document.getElementById(id), [], columns, `This cannot be shown: ${error.message}`);
      if (formId) {
        formHeld(document.getElementById(formId), `Not loaded: ${error.message}. Nothing here can be saved until ` +
          "the settings are read.");
      }
      return error;
    })));
    const failed = failures.find((error) => error);
    if (failed) showMessage(failed.message, false);
    userChosen();
  }

  async function loadServers() {
    const answer = await api("GET", "/api/storageservers");
    const wanted = new URLSearchParams(window.location.search).get("server");
    document.getElementById("server-select").replaceChildren(...items(answer, "Servers").map((server) =>
      el("option", { value: server.id, selected: String(server.id) === wanted }, serverLabel(server))));
  }

  start(async () => {
    document.getElementById("server-form").addEventListener("submit", (event) => event.preventDefault());
    document.getElementById("server-select").addEventListener("change", () => loadAll());
    document.getElementById("management-login").addEventListener("submit", changeManagementLogin);
    document.getElementById("add-user").addEventListener("submit", addUser);
    document.getElementById("add-group").addEventListener("submit", addGroup);
    document.getElementById("add-member").addEventListener("submit", addMember);
    document.getElementById("change-secret").addEventListener("submit", changeSecret);
    document.getElementById("secret-user").addEventListener("change", userChosen);
    for (const form of document.querySelectorAll("#add-user, #change-secret")) {
      form.elements.IsMutual.addEventListener("change", () => showMutualFields(form));
      showMutualFields(form);
    }
    document.getElementById("log-level").addEventListener("change", () => page(0));
    document.getElementById("log-text").addEventListener("input", logTextTyped);
    document.getElementById("log-form").addEventListener("submit", (event) => {
      event.preventDefault();
      page(0);
    });
    document.getElementById("log-newer").addEventListener("click", () => page(-1));
    document.getElementById("log-older").addEventListener("click", () => page(1));
    document.getElementById("mail-form").addEventListener("submit", saveMail);
    document.getElementById("mail-test").addEventListener("click", testMail);
    await loadServers();
    await loadAll();
    every(5000, () => (serverId() ? Promise.all([loadUsers(), loadGroups(), loadLog()]) : null));
  });
})();
