// Put in front of every scenario by the window test host: the waits and
// readings that the scenarios share.
const text = (el) => (el ? el.textContent.trim() : null);
// Waits on the page's own changes until `test` holds; the limit only ends a
// wait that would otherwise never end.
function until(what, test, limitMs) {
  return new Promise((resolve, reject) => {
    const watch = new MutationObserver(() => check());
    const timer = setTimeout(() => {
      watch.disconnect();
      reject(new Error(`gave up waiting for ${what}`));
    }, limitMs);
    function check() {
      const found = test();
      if (!found) return;
      watch.disconnect();
      clearTimeout(timer);
      resolve(found);
    }
    watch.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    check();
  });
}
// A field by its visible label inside `scope`, as a person finds it.
function fieldIn(scope, label) {
  const found = Array.from(scope.querySelectorAll('label')).find((l) => l.textContent.trim() === label);
  if (!found) throw new Error(`no field labelled "${label}"`);
  return document.getElementById(found.htmlFor);
}
function typeInto(scope, label, value) {
  const input = fieldIn(scope, label);
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}
function shownButton(scope, name) {
  return Array.from(scope.querySelectorAll('button')).find(
    (x) => !x.hidden && (x.textContent.trim() === name || x.getAttribute('aria-label') === name),
  );
}
function button(scope, name) {
  const b = shownButton(scope, name);
  if (!b) throw new Error(`no button "${name}"`);
  return b;
}
