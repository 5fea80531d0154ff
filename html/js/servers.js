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
      el("td", {}, el("button", { type: "button", class: "danger", onclick: () => remove(server) }, "Remove")));
  }

  async function load() {
    const answer = await api("GET", "/api/storageservers");
    fillRows(document.getElementById("servers-body"), items(answer, "Servers").map(serverRow), 8,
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
      fillRows(body, items(answer, "Servers").map(foundRow), 4, "No storage server answered, on the local network or on this host.");
    } catch (error) {
      fillRows(body, [], 4, `Search failed: ${error.message}`);
    }
  }

  start(async () => {
    document.getElementById("add-server").addEventListener("submit", add);
    document.getElementById("find-servers").addEventListener("click", search);
    await load();
    // A server that stops or comes back shows so without a reload.
    every(5000, load);
  });
})();
