// The IP filters of one target or of the whole server (the same resource
// below either): a table of addresses with their access, a form that adds
// an IPv4 address, a button that removes one.
"use strict";

const IpFilters = (() => {
  const { api, operation, failureText, items, el, fillRows, showMessage, formValues } = ConsoleUI;
  const ACCESS = { 0: "read and write", 1: "virtual write", 2: "read only", 3: "refused" };

  // base() gives the API path the filters are below; the table body and the
  // add form are named by id. Returns the function that loads the table.
  function attach(base, bodyId, formId, emptyText) {
    async function change(method, suffix, body, done, what) {
      try {
        await operation(method, `${base()}/ipfilters${suffix}`, body);
        showMessage(done, true);
        return true;
      } catch (error) {
        showMessage(`${what} ${failureText(error)}`, false);
        return false;
      }
    }

    function row(filter) {
      const remove = el("button", {
        type: "button", class: "secondary",
        onclick: async () => {
          await change("DELETE", `/${filter.id}`, undefined, `${filter.Address} removed.`, "Removing the filter");
          await load();
        },
      }, "Remove");
      return el("tr", { "data-filter": filter.Address },
        el("td", {}, filter.Address), el("td", {}, ACCESS[filter.Access] || `access ${filter.Access}`), el("td", {}, remove));
    }

    async function load() {
      const answer = await api("GET", `${base()}/ipfilters`);
      fillRows(document.getElementById(bodyId), items(answer, "IPFilters").map(row), 3, emptyText);
    }

    async function add(event) {
      event.preventDefault();
      const form = event.target;
      const values = formValues(form);
      const parts = values.Address.trim().split(".").map(Number);
      if (parts.length !== 4 || parts.some((part) => !(part >= 0 && part <= 255))) {
        showMessage("The address must be four numbers from 0 to 255 separated by dots, for example 192.168.1.20.", false);
        return;
      }
      if (await change("POST", "", { IPFamily: 2, Address: values.Address.trim(), Access: Number(values.Access) },
        `${values.Address} added.`, "Adding the filter")) form.reset();
      await load();
    }

    document.getElementById(formId).addEventListener("submit", add);
    return load;
  }

  return { ACCESS, attach };
})();
