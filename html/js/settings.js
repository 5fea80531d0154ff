// The console's own settings: listening port, protocol and address, and its login.
"use strict";

(() => {
  const { api, showMessage, formValues, start } = ConsoleUI;
  const MESSAGES = {
    "-3": "the request is not valid",
    "-161": "the setting could not be stored",
    "-321": "the current user name or password is wrong",
  };

  // The console's own words for a refusal when it gives them.
  function describe(result) {
    if (result.Message) return result.Field ? `${result.Field}: ${result.Message}` : result.Message;
    return MESSAGES[String(result.ReturnCode)] || `code ${result.ReturnCode}`;
  }

  async function loadListening() {
    const config = await api("GET", "/api/self/config");
    const form = document.getElementById("listen-form");
    form.elements.Https.checked = config.Https;
    form.elements.Port.value = config.Port;
    form.elements.BindAddr.value = config.BindAddr;
  }

  async function saveListening(event) {
    event.preventDefault();
    const form = event.target;
    const body = {
      Https: form.elements.Https.checked,
      Port: Number(form.elements.Port.value),
      BindAddr: form.elements.BindAddr.value.trim(),
    };
    try {
      const result = await api("PUT", "/api/self/config", body);
      if (result.ReturnCode !== 0) throw new Error(describe(result));
      showMessage("Listening settings saved; they apply at the next start.", true);
    } catch (error) {
      showMessage(`Saving failed: ${error.message}`, false);
    }
    await loadListening();
  }

  async function changeLogin(event) {
    event.preventDefault();
    const form = event.target;
    const values = formValues(form);
    if (values.NewPassword !== values.Repeat) {
      showMessage("The new passwords differ.", false);
      return;
    }
    try {
      const result = await api("PUT", "/api/self/serverconfig", {
        RemoteControl: { UserName: values.UserName, Password: values.Password, NewPassword: values.NewPassword },
      });
      if (result.ReturnCode !== 0) throw new Error(describe(result));
      form.reset();
      showMessage("Login changed.", true);
    } catch (error) {
      showMessage(`Changing the login failed: ${error.message}`, false);
    }
  }

  start(async () => {
    document.getElementById("listen-form").addEventListener("submit", saveListening);
    document.getElementById("login-form").addEventListener("submit", changeLogin);
    await loadListening();
  });
})();
