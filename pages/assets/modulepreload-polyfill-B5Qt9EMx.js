// Module preloading where the web view lacks <link rel="modulepreload">:
// each such link, present at load or added later, is fetched the way the
// view would fetch the module, so that the later import finds it cached.
// A page loads it before its modules, as a classic script or a module.
(function () {
  "use strict";
  const list = document.createElement("link").relList;
  if (list && list.supports && list.supports("modulepreload")) return;
  const seen = new WeakSet();
  function preload(link) {
    if (seen.has(link) || link.rel !== "modulepreload" || !link.href) return;
    seen.add(link);
    const init = {};
    if (link.integrity) init.integrity = link.integrity;
    if (link.referrerPolicy) init.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === "use-credentials") init.credentials = "include";
    else if (link.crossOrigin === "anonymous") init.credentials = "omit";
    else init.credentials = "same-origin";
    fetch(link.href, init).catch(function () {});
  }
  document.querySelectorAll('link[rel="modulepreload"]').forEach(preload);
  new MutationObserver(function (records) {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.tagName === "LINK") preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();
