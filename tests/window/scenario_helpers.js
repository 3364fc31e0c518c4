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

