// Placeholder until the interface arrives: shows that the native side answers.
const el = document.getElementById("version");
window.__nuvra
  .invoke("app_version")
  .then((v) => { el.textContent = `Version ${v}`; })
  .catch((e) => { el.textContent = String(e); });
