// Managed storage servers: list, add, remove, and search the local network.
"use strict";

(() => {
  const { api, operation, failureText, items, el, fillRows, serverStateCell, serverLabel, showMessage, formValues, start, every } = ConsoleUI;

  async function remove(server) {
    const label = serverLabel(server);
    if (!window.confirm(`Stop managing ${label}? The storage server and its targets go on; only this console forgets it.`)) return;
    try {
      await operation("DELETE", `/api/storageservers/${server.id}`);
      showMessage(`${label} removed.`, true);
    } catch (error) {
      showMessage(`Removing ${label} ${failureText(error)}`, false);
    }
    await load();
  }

  // Opens the change form over one server's entry.
  function openChange(server) {
    const panel = document.getElementById("change-panel");
    const form = document.getElementById("change-server");
    form.dataset.server = server.id;
    form.dataset.label = serverLabel(server);
    document.getElementById("change-title").textContent = `Change the entry of ${serverLabel(server)}`;
    form.elements.ServerName.value = server.ServerName;
    form.elements.Port.value = server.Port;
    form.elements.UserName.value = server.UserName;
    form.elements.Password.value = "";
    panel.hidden = false;
    form.elements.ServerName.focus();
  }

  async function change(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const body = { ServerName: values.ServerName.trim(), Port: Number(values.Port), UserName: values.UserName };
    if (values.Password !== "") body.Password = values.Password;
    try {
      await operation("PUT", `/api/storageservers/${form.dataset.server}`, body);
      showMessage(`The entry of ${form.dataset.label} was changed: now ${body.ServerName}:${body.Port} as ${body.UserName}.`, true);
      form.reset();
      document.getElementById("change-panel").hidden = true;
    } catch (error) {
      showMessage(`Changing the entry of ${form.dataset.label} ${failureText(error)}; the entry was left as it was.`, false);
    }
    await load();
  }

  function serverRow(server) {
    return el("tr", { "data-server": server.id },
      el("td", {}, server.id),
      el("td", {}, server.ServerName, server.HostName && server.HostName !== server.ServerName
        ? el("div", { class: "muted" }, `reports ${server.HostName}`) : null),
      el("td", {}, server.ServerIP || "-"),
      el("td", {}, server.Port),
      el("td", {}, server.UserName),
      serverStateCell(server.Status, server.StatusText),
      el("td", {}, server.Targets >= 0 ? server.Targets : "-"),
      el("td", { class: "actions" },
        el("button", { type: "button", class: "secondary", onclick: () => openChange(server) }, "Change"),
        el("button", { type: "button", class: "danger", onclick: () => remove(server) }, "Remove")));
  }

  async function load() {
    const answer = await api("GET", "/api/storageservers");
    // By ID: a changed entry keeps its place.
    const servers = items(answer, "Servers").sort((a, b) => a.id - b.id);
    fillRows(document.getElementById("servers-body"), servers.map(serverRow), 8,
      "No storage servers are managed yet.");
  }

  async function add(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    const body = {
      ServerName: values.ServerName.trim(),
      Port: Number(values.Port),
      UserName: values.UserName,
      Password: values.Password,
    };
    try {
      const result = await operation("POST", "/api/storageservers", body);
      showMessage(`${body.ServerName} added with ID ${result.ID}.`, true);
      form.reset();
    } catch (error) {
      showMessage(`Adding ${body.ServerName} ${failureText(error, "connect")}`, false);
    }
    await load();
  }

  function foundRow(found) {
    const use = () => {
      const form = document.getElementById("add-server");
      form.elements.ServerName.value = found.Address;
      form.elements.Port.value = found.Port;
      form.elements.Password.focus();
    };
    return el("tr", {},
      el("td", {}, found.Address),
      el("td", {}, found.HostName),
      el("td", {}, found.Port),
      el("td", {}, el("button", { type: "button", class: "secondary", onclick: use }, "Use")));
  }

  async function search() {
    const body = document.getElementById("found-body");
    fillRows(body, [], 4, "Searching...");
    try {
      const answer = await api("GET", "/api/storageservers/findservers");
      const where = answer.SearchedWhere || "the local network and this host";
      fillRows(body, items(answer, "Servers").map(foundRow), 4,
        `No storage server answered on ${where}. A server whose management listens on another port is not found ` +
        "by the search: add it by its address and port.");
    } catch (error) {
      fillRows(body, [], 4, `Search failed: ${error.message}`);
    }
  }

  start(async () => {
    document.getElementById("add-server").addEventListener("submit", add);
    document.getElementById("change-server").addEventListener("submit", change);
    document.getElementById("change-cancel").addEventListener("click", () => {
      document.getElementById("change-panel").hidden = true;
    });
    document.getElementById("find-servers").addEventListener("click", search);
    await load();
    // A server that stops or comes back shows so without a reload.
    every(5000, load);
  });
})();
